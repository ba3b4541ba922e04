/*
 * Reads the PC's facts from Linux files: DMI texts from sysfs, os-release fields, uname, and
 * antivirus products recognised from process entries and from systemd unit links.
 * RecognisedAntivirus does all its reading in its first Next, listing processes and enabled units
 * once, testing each product of its table against them, then handing the found names out one per
 * call. Read failures are not reported; they leave texts or lists empty, and the Roots passed in
 * decide every path read.
 */
#include <sys/utsname.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/sysinfo/sysinfo.h"

namespace zivo::platform::sysinfo {
namespace {

// False when the file does not open or a read error occurs; in the second case `out` may already
// be filled.
bool ReadText(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return !in.bad();
}

// One value of the shell-like os-release syntax: unquoted, or in single or double quotes, where
// a backslash keeps the next of ", \, ` and $ as it is.
std::string Unquote(std::string_view v) {
  std::string out;
  char quote = 0;
  // Quotes open and close without being kept, so adjacent pieces join: 'a'"b"c gives abc. Outside
  // single quotes a backslash is dropped and whatever follows kept, so "a \"b\" \$c" gives a "b"
  // $c; a final lone backslash is kept.
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    } else if (c == '\\' && quote != '\'' && i + 1 < v.size()) {
      out += v[++i];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string DmiText(const Roots& roots, std::string_view name) {
  std::string text;
  // A name with a slash is refused so it cannot leave the dmi/id folder: "../id/sys_vendor" gives
  // "".
  if (name.find('/') != name.npos ||
      !ReadText(roots.sysfs + "/class/dmi/id/" + std::string(name), text))
    return "";
  // Only one line feed goes: "X\n\n" gives "X\n".
  if (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

std::map<std::string, std::string> OsRelease(const Roots& roots) {
  std::map<std::string, std::string> fields;
  std::string text;
  for (const auto& path : roots.os_release) {
    if (ReadText(path, text))
      break;
    // A read that failed partway may have filled `text`; clearing it makes a failed file add
    // nothing.
    text.clear();
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    // Blank lines, comments, lines without '=' and lines with an empty key are skipped; a key
    // given twice keeps its last value.
    if (line.empty() || line[0] == '#' || eq == std::string::npos || eq == 0)
      continue;
    fields[line.substr(0, eq)] = Unquote(std::string_view(line).substr(eq + 1));
  }
  return fields;
}

Kernel Uname() {
  utsname u{};
  // On failure both texts are empty.
  if (uname(&u) != 0)
    return {};
  return {.release = u.release, .machine = u.machine};
}

AntivirusQuery::Fetch AntivirusModel::Next(std::chrono::milliseconds limit) {
  if (next_ >= products_.size())
    return {};
  const Product& p = products_[next_];
  // A time-out leaves next_ as it is, so a later call with a longer limit gets the same product: a
  // 50 ms delay times out at a 20 ms limit and comes at 50 ms.
  if (p.delay > limit)
    return {.status = Fetch::Status::kTimedOut};
  ++next_;
  return {.status = Fetch::Status::kObject, .display_name = p.display_name};
}

namespace {

namespace fs = std::filesystem;

// The kernel keeps this many characters of a program's name in comm.
constexpr size_t kCommLength = 15;

struct Process {
  std::string program;  // argv[0]'s base name; "" for a kernel thread
  std::string comm;
};

std::vector<Process> Processes(const std::string& proc) {
  std::vector<Process> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc, ec)) {
    const std::string pid = entry.path().filename().string();
    // Only all-digit entries are processes; names such as "self" are skipped.
    if (pid.empty() ||
        !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    Process p;
    std::string cmdline;
    if (ReadText((entry.path() / "cmdline").string(), cmdline)) {
      // argv[0] ends at the first NUL and its base name follows the last slash, npos + 1 giving 0
      // when there is none: "/usr/sbin/clamd" gives "clamd", a kernel thread's empty cmdline "".
      const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
      p.program = argv0.substr(argv0.rfind('/') + 1);
    }
    if (ReadText((entry.path() / "comm").string(), p.comm) && !p.comm.empty() &&
        p.comm.back() == '\n')
      p.comm.pop_back();
    out.push_back(std::move(p));
  }
  return out;
}

// The enabled units: the names of the links in the *.wants and *.requires folders.
std::set<std::string> EnabledUnits(const std::vector<std::string>& unit_dirs) {
  std::set<std::string> out;
  for (const auto& dir : unit_dirs) {
    std::error_code ec;
    // The error_code form makes a missing folder yield nothing; an error while iterating can still
    // throw, which Next catches.
    for (const auto& wants : fs::directory_iterator(dir, ec)) {
      const auto kind = wants.path().extension();
      if (kind != ".wants" && kind != ".requires")
        continue;
      std::error_code inner;
      for (const auto& link : fs::directory_iterator(wants.path(), inner))
        out.insert(link.path().filename().string());
    }
  }
  return out;
}

bool Runs(const std::vector<Process>& processes, std::string_view name) {
  return std::any_of(processes.begin(), processes.end(), [&](const Process& p) {
    // argv[0]'s base name must equal the name whole; comm is compared with the name's first 15
    // characters, so a 20-character daemon still matches its cut comm.
    return p.program == name || (!p.comm.empty() && p.comm == name.substr(0, kCommLength));
  });
}

bool Enabled(const std::set<std::string>& units, std::string_view unit) {
  const size_t at = unit.find("@.");
  if (at == unit.npos)
    return units.contains(std::string(unit));
  const std::string_view stem = unit.substr(0, at + 1), suffix = unit.substr(at + 1);
  return std::any_of(units.begin(), units.end(), [&](const std::string& u) {
    return u.size() > stem.size() + suffix.size() && u.starts_with(stem) && u.ends_with(suffix);
  });
}

class RecognisedAntivirus final : public AntivirusQuery {
 public:
  RecognisedAntivirus(Roots roots, std::vector<KnownAntivirus> known)
      : roots_(std::move(roots)), known_(std::move(known)) {}

  // The limit is unused: the reading happens here once, and no later call waits.
  Fetch Next(std::chrono::milliseconds) override {
    if (!scanned_) {
      scanned_ = true;
      std::vector<Process> processes;
      std::set<std::string> units;
      // If Processes throws, units stay empty as well; if EnabledUnits throws, the processes
      // already read are kept.
      try {
        processes = Processes(roots_.proc);
        units = EnabledUnits(roots_.unit_dirs);
      } catch (const fs::filesystem_error&) {
        // A folder that stops reading halfway: what was read stands.
      }
      // Walking the table, not the findings, gives each product at most once and in the table's
      // order.
      for (const auto& product : known_) {
        const bool found = std::any_of(product.processes.begin(), product.processes.end(),
                                       [&](std::string_view p) { return Runs(processes, p); }) ||
                           std::any_of(product.units.begin(), product.units.end(),
                                       [&](std::string_view u) { return Enabled(units, u); });
        if (found)
          found_.emplace_back(product.display_name);
      }
    }
    // After the last product every call returns kEnd.
    if (next_ >= found_.size())
      return {};
    return {.status = Fetch::Status::kObject, .display_name = found_[next_++]};
  }

 private:
  Roots roots_;
  std::vector<KnownAntivirus> known_;
  bool scanned_ = false;
  std::vector<std::string> found_;
  size_t next_ = 0;
};

}  // namespace

const std::vector<KnownAntivirus>& KnownAntivirusProducts() {
  static const std::vector<KnownAntivirus> products = {
      {"ClamAV",
       {"clamd", "freshclam", "clamonacc"},
       {"clamav-daemon.service", "clamav-freshclam.service", "clamav-clamonacc.service",
        "clamd@.service"}},
      {"Microsoft Defender for Endpoint", {"wdavdaemon"}, {"mdatp.service"}},
      {"Sophos Protection for Linux", {}, {"sophos-spl.service"}},
      {"Kaspersky Endpoint Security for Linux",
       {"kesl"},
       {"kesl.service", "kesl-supervisor.service"}},
      {"CrowdStrike Falcon", {"falcond", "falcon-sensor"}, {"falcon-sensor.service"}},
      {"Trend Micro Deep Security Agent", {"ds_agent"}, {"ds_agent.service"}},
      {"Bitdefender Endpoint Security Tools", {"bdsecd"}, {"bdsec.service"}},
      {"Trellix Endpoint Security for Linux", {"mfetpd"}, {"mfetpd.service"}},
      {"Dr.Web for Linux", {"drweb-configd"}, {"drweb-configd.service"}},
      {"SentinelOne", {"s1-agent"}, {"sentinelone.service"}},
  };
  return products;
}

std::unique_ptr<AntivirusQuery> RecogniseAntivirus(Roots roots, std::vector<KnownAntivirus> known) {
  return std::make_unique<RecognisedAntivirus>(std::move(roots), std::move(known));
}

std::unique_ptr<AntivirusQuery> QueryAntivirus() {
  return RecogniseAntivirus(Roots{});
}

}  // namespace zivo::platform::sysinfo
