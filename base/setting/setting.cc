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

// Variables that only libraries read, removed in a secure start: each names code to load or picks
// a host, a file or a folder of the caller's. Matched in full...
constexpr std::array<std::string_view, 22> kLibraryNames = {
    "SSLKEYLOGFILE",  // curl writes the TLS secrets there
    "SSL_CERT_FILE",  // OpenSSL's trust (its own secure-start test ignores them too)
    "SSL_CERT_DIR",
    "OPENSSL_CONF",
    "OPENSSL_MODULES",
    "OPENSSL_ENGINES",
    "CURL_CA_BUNDLE",
    "FONTCONFIG_FILE",  // the view layer names its own configuration
    "FONTCONFIG_PATH",
    "FONTCONFIG_SYSROOT",
    "ICU_DATA",  // the locale data
    "ICU_TIMEZONE_FILES_DIR",
    "IBUS_ADDRESS",  // SDL's input method: a bus address, which may run a program
    "DBUS_SYSTEM_BUS_ADDRESS",
    "GIO_MODULE_DIR",  // GLib, under Pango: modules to load
    "GIO_EXTRA_MODULES",
    "GIO_USE_VFS",
    "GDK_PIXBUF_MODULE_FILE",
    "XKB_CONFIG_ROOT",  // keyboard maps
    "XKB_CONFIG_EXTRA_PATH",
    "XCOMPOSEFILE",
    "XLOCALEDIR",
};
// ... or by the start of their name: SDL's settings that name its libraries are SDL_*_LIBRARY
// and SDL_*_DRIVER among others, so all of SDL's settings but the video driver's choice go; GL,
// EGL and Vulkan loaders take driver and layer folders.
constexpr std::array<std::string_view, 7> kLibraryPrefixes = {
    "SDL_", "LIBGL_", "MESA_", "__GLX_", "__EGL_", "VK_", "GALLIUM_"};
// SDL's choice among the video drivers built into it, which loads nothing it names.
constexpr std::string_view kVideoDriver = "SDL_VIDEODRIVER";

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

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

bool LibraryKeeps(std::string_view name, std::string_view value) {
  if (name == "DISPLAY")
    return LocalDisplay(value);
  if (name.size() >= 6 && EqualNoCase(name.substr(name.size() - 6), "_proxy"))
    return false;  // curl's proxies: http_proxy, HTTPS_PROXY, ALL_PROXY and the rest
  if (name == kVideoDriver)
    return true;
  if (std::find(kLibraryNames.begin(), kLibraryNames.end(), name) != kLibraryNames.end())
    return false;
  return std::none_of(kLibraryPrefixes.begin(), kLibraryPrefixes.end(),
                      [name](std::string_view p) { return name.starts_with(p); });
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
  std::vector<std::string> gone;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0)
      continue;
    if (!internal::LibraryKeeps(entry.substr(0, eq), entry.substr(eq + 1)))
      gone.emplace_back(entry.substr(0, eq));
  }
  for (const std::string& name : gone) {
    SayIgnored(name, kElevated);
    unsetenv(name.c_str());
  }
}

}  // namespace zivo::base
