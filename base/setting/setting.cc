#include "base/setting/setting.h"

#include <pwd.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

extern char** environ;

namespace zivo::base {
namespace {

// Read as they stand in a secure start: each picks a behaviour and no place. The window and tray
// models instead of the display's, the network kept on loopback (a test's guard, which only
// narrows), the language.
constexpr std::array<std::string_view, 5> kChoices = {"ZIVO_HEADLESS", "ZIVO_NET_LOOPBACK_ONLY",
                                                      "LC_ALL", "LC_MESSAGES", "LANG"};

// The session bus's address, taken only when it names sockets, in any start: a transport that
// runs a program (unixexec:, autolaunch:) would run it with the program's group, and one over
// TCP would reach a host of the caller's past the kill switch.
constexpr std::string_view kSessionBus = "DBUS_SESSION_BUS_ADDRESS";

// The user's places, which a secure start takes from the system instead of the caller.
constexpr std::string_view kRuntimeFolder = "XDG_RUNTIME_DIR";
constexpr std::string_view kHome = "HOME";

// A display of this machine: ":N", ":N.S" or "unix:N"; a host before the colon is reached over
// TCP.
bool LocalDisplay(std::string_view value) {
  if (value.starts_with("unix:"))
    value.remove_prefix(4);
  if (!value.starts_with(':') || value.size() < 2)
    return false;
  value.remove_prefix(1);
  bool dot = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '.' && !dot && i > 0 && i + 1 < value.size())
      dot = true;
    else if (c < '0' || c > '9')
      return false;
  }
  return true;
}

// A D-Bus address list ("a;b") each of whose entries is "unix:" with a path or an abstract name
// (and at most a guid).
bool SocketBusAddress(std::string_view value) {
  bool any = false;
  while (!value.empty()) {
    const std::size_t semi = value.find(';');
    std::string_view entry = value.substr(0, semi);
    value = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
    if (entry.empty())
      continue;
    if (!entry.starts_with("unix:"))
      return false;
    entry.remove_prefix(5);
    int places = 0;
    while (!entry.empty()) {
      const std::size_t comma = entry.find(',');
      const std::string_view pair = entry.substr(0, comma);
      entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
      const std::string_view key = pair.substr(0, pair.find('='));
      if (key.size() == pair.size() || key.size() + 1 == pair.size())
        return false;  // no value
      if (key == "path" || key == "abstract")
        ++places;
      else if (key != "guid")
        return false;
    }
    if (places != 1)
      return false;
    any = true;
  }
  return any;
}

// A locale's name as the C library's own folders hold them ("de_DE.UTF-8", "sr_RS@latin",
// "C"): no path, so only the system's locale data is read.
bool LocaleName(std::string_view value) {
  return !value.empty() && value.size() <= 64 && value != "." && value != ".." &&
         std::all_of(value.begin(), value.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '@' ||
                  c == '-';
         });
}

// X's input-method choice "@im=NAME", NAME a plain word: it picks among the input methods the
// display announces, and the window's X set-up lets one in only over the X connection or a
// local socket.
bool InputMethodChoice(std::string_view value) {
  if (!value.starts_with("@im="))
    return false;
  value.remove_prefix(4);
  return !value.empty() && value.size() <= 64 &&
         std::all_of(value.begin(), value.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
         });
}

// The only variables a secure start keeps, each with the form its value must have and why it
// is harmless there; every other variable is removed, whatever reads it, since the libraries
// under the program read more than anyone can list (proxies, key logs, module and driver
// folders, resource and cursor files, a library's own hints). The caller's places (HOME,
// XDG_RUNTIME_DIR) are put back from the system instead, see ScrubSecureStart.
struct Kept {
  std::string_view name;
  bool (*form)(std::string_view);
};
constexpr Kept kKept[] = {
    // The X server of this machine, reached by its local socket; a host part would be TCP.
    {"DISPLAY", LocalDisplay},
    // The cookie file for that display: Xlib only reads it, to answer the local server.
    {"XAUTHORITY", [](std::string_view v) { return !v.empty(); }},
    // The session bus at a socket: no transport that runs a program or reaches a host.
    {"DBUS_SESSION_BUS_ADDRESS", SocketBusAddress},
    // The input method's choice among the display's own.
    {"XMODIFIERS", InputMethodChoice},
    // The language and formats, by name from the system's locale data.
    {"LANG", LocaleName},
    {"LC_ALL", LocaleName},
    {"LC_CTYPE", LocaleName},
    {"LC_MESSAGES", LocaleName},
    {"LC_NUMERIC", LocaleName},
    {"LC_TIME", LocaleName},
    {"LC_COLLATE", LocaleName},
    {"LC_MONETARY", LocaleName},
    {"LC_PAPER", LocaleName},
    {"LC_NAME", LocaleName},
    {"LC_ADDRESS", LocaleName},
    {"LC_TELEPHONE", LocaleName},
    {"LC_MEASUREMENT", LocaleName},
    {"LC_IDENTIFICATION", LocaleName},
    // Our own switches that only narrow: the window and tray models in place of the display's,
    // and the network held on loopback.
    {"ZIVO_HEADLESS", [](std::string_view v) { return v == "1"; }},
    {"ZIVO_NET_LOOPBACK_ONLY", [](std::string_view v) { return v == "1"; }},
};

// logind's runtime folder of the real user, when it is there and the user's alone.
std::optional<std::string> SystemRuntimeFolder() {
  const std::string folder = "/run/user/" + std::to_string(getuid());
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 077) != 0)
    return std::nullopt;
  return folder;
}

// The real user's home in the password database.
std::optional<std::string> SystemHome() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      pw.pw_dir == nullptr || *pw.pw_dir == '\0')
    return std::nullopt;
  return std::string(pw.pw_dir);
}

constexpr std::string_view kElevated = "the program runs elevated (set-group-id)";

// One line for each setting set aside, the first time it is asked for.
void SayIgnored(std::string_view name, std::string_view why) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> said;
  std::lock_guard lock(mu);
  if (!said.emplace(name).second)
    return;
  std::fprintf(stderr, "[zivo] %.*s is ignored: %.*s\n", static_cast<int>(name.size()), name.data(),
               static_cast<int>(why.size()), why.data());
}

}  // namespace

namespace internal {

std::optional<std::string> Decide(std::string_view name, const char* value, bool secure,
                                  const std::function<std::optional<std::string>()>& system) {
  if (secure && (name == kRuntimeFolder || name == kHome))
    return system();
  if (value == nullptr || *value == '\0')
    return std::nullopt;
  if (name == kSessionBus)
    return SocketBusAddress(value) ? std::optional<std::string>(value) : std::nullopt;
  if (secure && std::find(kChoices.begin(), kChoices.end(), name) == kChoices.end())
    return std::nullopt;
  return std::string(value);
}

bool SecureKeeps(std::string_view name, std::string_view value) {
  const auto kept = std::find_if(std::begin(kKept), std::end(kKept),
                                 [name](const Kept& k) { return k.name == name; });
  return kept != std::end(kKept) && kept->form(value);
}

std::vector<std::string_view> SecureKeptNames() {
  std::vector<std::string_view> out;
  for (const Kept& k : kKept)
    out.push_back(k.name);
  return out;
}

}  // namespace internal

bool SecureStart() {
  return getauxval(AT_SECURE) != 0;
}

std::optional<std::string> Setting(const char* name) {
  const bool secure = SecureStart();
  const char* value = std::getenv(name);
  auto got = internal::Decide(name, value, secure, [name]() -> std::optional<std::string> {
    return std::string_view(name) == kHome ? SystemHome() : SystemRuntimeFolder();
  });
  if (!got && value != nullptr && *value != '\0' && std::string_view(name) != kHome &&
      std::string_view(name) != kRuntimeFolder)
    SayIgnored(name, name == kSessionBus ? "not a socket address" : kElevated);
  return got;
}

std::optional<std::string> CodeSetting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0')
    return std::nullopt;
  if (!SecureStart())
    return std::string(value);
  SayIgnored(name, kElevated);
  unsetenv(name);
  return std::nullopt;
}

void ScrubSecureStart() {
  if (!SecureStart())
    return;
  // Only the first entry of a name counts, as getenv reads it; entries without a name go too.
  std::vector<std::pair<std::string, std::string>> kept;
  std::set<std::string, std::less<>> seen, gone;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0)
      continue;
    const std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
    if (!seen.emplace(name).second)
      continue;
    if (internal::SecureKeeps(name, value))
      kept.emplace_back(name, value);
    else if (name != kHome && name != kRuntimeFolder)
      gone.emplace(name);
  }
  clearenv();
  for (const auto& [name, value] : kept)
    setenv(name.c_str(), value.c_str(), 1);
  // The libraries that read the user's places (the input method's bus file, cursor themes) find
  // the system's, as Setting answers.
  if (auto home = SystemHome())
    setenv(std::string(kHome).c_str(), home->c_str(), 1);
  if (auto run = SystemRuntimeFolder())
    setenv(std::string(kRuntimeFolder).c_str(), run->c_str(), 1);
  for (const std::string& name : gone)
    SayIgnored(name, kElevated);
}

}  // namespace zivo::base
