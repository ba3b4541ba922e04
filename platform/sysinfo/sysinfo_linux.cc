#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "platform/sysinfo/sysinfo.h"

namespace zivo::platform::sysinfo {
namespace {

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
  if (name.find('/') != name.npos ||
      !ReadText(roots.sysfs + "/class/dmi/id/" + std::string(name), text))
    return "";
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
    text.clear();
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos || eq == 0)
      continue;
    fields[line.substr(0, eq)] = Unquote(std::string_view(line).substr(eq + 1));
  }
  return fields;
}

Kernel Uname() {
  utsname u{};
  if (uname(&u) != 0)
    return {};
  return {.release = u.release, .machine = u.machine};
}

AntivirusQuery::Fetch AntivirusModel::Next(std::chrono::milliseconds limit) {
  if (next_ >= products_.size())
    return {};
  const Product& p = products_[next_];
  if (p.delay > limit)
    return {.status = Fetch::Status::kTimedOut};
  ++next_;
  return {.status = Fetch::Status::kObject, .display_name = p.display_name};
}

std::unique_ptr<AntivirusQuery> QueryAntivirus() {
  return std::make_unique<AntivirusModel>(std::vector<AntivirusModel::Product>{});
}

}  // namespace zivo::platform::sysinfo
