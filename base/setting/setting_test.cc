/*
 * Exercises internal::Decide and internal::SecureKeeps directly, passing the secure flag and the
 * system's places in, so no set-group-id start, real environment or password database is needed.
 * One table covers how each kind of setting reads in a plain and a secure start, one the session
 * bus's address grammar in both starts, and one the forms a secure start keeps in the environment.
 */
#include "base/setting/setting.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zivo::base {
namespace {

// What each kind of setting reads as, set, in a plain start and in a secure one.
TEST(Setting, ASecureStartReadsOnlyChoicesAndTheSystemsPlaces) {
  const auto system = [] { return std::optional<std::string>("/run/user/1000"); };
  const auto none = [] { return std::optional<std::string>(); };
  struct Row {
    const char* kind;
    const char* name;
    const char* value;
    std::optional<std::string> plain, secure;
    // Only the HOME row clears this, to show that a secure start drops the caller's value even
    // when the system has none to give in its place.
    bool system_has = true;
  } rows[] = {
      {"host", "ZIVO_API_BASES", "https://192.0.2.7/v1", "https://192.0.2.7/v1", std::nullopt},
      {"host", "ZIVO_DOH_RESOLVERS", "https://192.0.2.7/q", "https://192.0.2.7/q", std::nullopt},
      {"host", "ZIVO_CONNECTIVITY_HOSTS", "a.test", "a.test", std::nullopt},
      {"url", "ZIVO_REACH_FOREIGN", "https://a.test/", "https://a.test/", std::nullopt},
      {"port", "ZIVO_PING_PORT", "7", "7", std::nullopt},
      {"file", "ZIVO_HOSTS_FILE", "/tmp/h", "/tmp/h", std::nullopt},
      {"file", "ZIVO_FRAME_PNG", "/tmp/f.png", "/tmp/f.png", std::nullopt},
      {"folder", "ZIVO_PIPE_DIR", "/tmp/p", "/tmp/p", std::nullopt},
      {"folder", "ZIVO_CONFIG_HOME", "/tmp/c", "/tmp/c", std::nullopt},
      {"folder", "ZIVO_APP_ASSETS", "/tmp/a", "/tmp/a", std::nullopt},
      {"key", "ZIVO_CA_FILE", "/tmp/ca.pem", "/tmp/ca.pem", std::nullopt},
      {"key", "ZIVO_ENVELOPE_KEYS", "k1:AAAA", "k1:AAAA", std::nullopt},
      {"a name never heard of", "ZIVO_NEW_THING", "x", "x", std::nullopt},
      {"choice", "ZIVO_HEADLESS", "1", "1", "1"},
      {"choice", "ZIVO_NET_LOOPBACK_ONLY", "1", "1", "1"},
      {"choice", "LANG", "de_DE.UTF-8", "de_DE.UTF-8", "de_DE.UTF-8"},
      {"unset choice", "LC_ALL", nullptr, std::nullopt, std::nullopt},
      {"empty", "ZIVO_PIPE_DIR", "", std::nullopt, std::nullopt},
      {"user's place", "XDG_RUNTIME_DIR", "/tmp/r", "/tmp/r", "/run/user/1000"},
      {"user's place, unset", "XDG_RUNTIME_DIR", nullptr, std::nullopt, "/run/user/1000"},
      {"user's place the system lacks", "HOME", "/tmp/h", "/tmp/h", std::nullopt, false},
      {"bus socket", "DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus",
       "unix:path=/run/user/1000/bus", "unix:path=/run/user/1000/bus"},
      {"bus program", "DBUS_SESSION_BUS_ADDRESS", "unixexec:path=/tmp/x", std::nullopt,
       std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.kind) + " " + r.name);
    // Both branches are temporaries of one type, so binding the const reference extends the chosen
    // one's life through the loop body.
    const auto& from = r.system_has ? std::function<std::optional<std::string>()>(system)
                                    : std::function<std::optional<std::string>()>(none);
    // The order of checks inside Decide settles the edge rows: the empty ZIVO_PIPE_DIR is nothing
    // in both starts because the unset-or-empty check precedes the secure filter, while an unset
    // XDG_RUNTIME_DIR still gets /run/user/1000 in a secure start because the place check runs
    // first.
    EXPECT_EQ(internal::Decide(r.name, r.value, false, from), r.plain);
    EXPECT_EQ(internal::Decide(r.name, r.value, true, from), r.secure);
  }
}

// Only an address of sockets opens the session bus, in any start.
TEST(Setting, TheSessionBusIsOnlyASocketAddress) {
  struct Row {
    const char* address;
    // This is true when Decide returns a value, that is, when every non-empty entry is a unix:
    // socket with exactly one path or abstract key.
    bool taken;
  } rows[] = {
      {"unix:path=/run/user/1000/bus", true},
      {"unix:abstract=/tmp/dbus-x,guid=0123456789abcdef0123456789abcdef", true},
      {"unix:path=/a;unix:abstract=b", true},
      {"unix:path=/a;", true},
      {"unixexec:path=/tmp/evil,argv0=x", false},
      {"autolaunch:", false},
      {"tcp:host=192.0.2.7,port=1234", false},
      {"nonce-tcp:host=192.0.2.7,port=1234", false},
      {"unix:path=/a;tcp:host=192.0.2.7,port=1", false},
      {"unix:runtime=yes", false},
      {"unix:tmpdir=/tmp", false},
      {"unix:path=/a,abstract=b", false},
      {"unix:path=", false},
      {"unix:path", false},
      {"unix:", false},
      {";", false},
      {"x-machine-unix:pid=1", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.address);
    // The empty std::function passed as system is never called, since the bus name is neither HOME
    // nor XDG_RUNTIME_DIR, and the bus check runs before the secure filter, so both starts agree.
    // Traced: "unix:path=/a;" is taken because its empty second entry is skipped, ";" is refused
    // because no entry remains, and "unix:path=/a,abstract=b" is refused with two places.
    for (bool secure : {false, true})
      EXPECT_EQ(internal::Decide("DBUS_SESSION_BUS_ADDRESS", r.address, secure, {}).has_value(),
                r.taken);
  }
}

// What a secure start leaves of the environment: only the allow list, each in its harmless form;
// whatever else the libraries read goes, names no one listed included.
TEST(Setting, ASecureStartKeepsOnlyTheAllowList) {
  struct Row {
    const char* name;
    const char* value;
    // kept is SecureKeeps's answer, which ScrubSecureStart follows for the first entry of each
    // name.
    bool kept;
  } rows[] = {
      {"http_proxy", "http://192.0.2.7:3128", false},
      {"HTTPS_PROXY", "http://192.0.2.7:3128", false},
      {"ALL_PROXY", "socks5://192.0.2.7", false},
      {"all_proxy", "socks5://192.0.2.7", false},
      {"SSLKEYLOGFILE", "/tmp/keys", false},
      {"SSL_CERT_FILE", "/tmp/ca.pem", false},
      {"FONTCONFIG_FILE", "/tmp/fonts.conf", false},
      {"FONTCONFIG_SYSROOT", "/tmp", false},
      {"IBUS_ADDRESS", "unixexec:path=/tmp/evil", false},
      {"SDL_DYNAMIC_API", "/tmp/evil.so", false},
      {"SDL_VIDEO_GL_DRIVER", "/tmp/evil.so", false},
      {"SDL_VIDEODRIVER", "x11", false},
      {"SDL_IM_MODULE", "ibus", false},
      {"LIBGL_DRIVERS_PATH", "/tmp", false},
      {"__EGL_VENDOR_LIBRARY_FILENAMES", "/tmp/v.json", false},
      {"VK_ICD_FILENAMES", "/tmp/i.json", false},
      {"GIO_EXTRA_MODULES", "/tmp", false},
      {"XENVIRONMENT", "/tmp/resources", false},
      {"XCURSOR_PATH", "/tmp/cursors", false},
      {"XLOCALEDIR", "/tmp/locale", false},
      {"XCOMPOSEFILE", "/tmp/compose", false},
      {"LOCPATH", "/tmp/locale", false},
      {"GCONV_PATH", "/tmp/gconv", false},
      {"XDG_CONFIG_HOME", "/tmp/config", false},
      {"XDG_DATA_DIRS", "/tmp/share", false},
      {"LD_PRELOAD", "/tmp/evil.so", false},
      {"PATH", "/tmp/bin:/usr/bin", false},
      {"WAYLAND_DISPLAY", "wayland-0", false},
      {"ZIVO_API_BASES", "https://192.0.2.7/v1", false},
      {"ZIVO_APP_LIBRARY", "/tmp/evil.so", false},
      {"A_NAME_NO_ONE_HAS_HEARD_OF", "x", false},
      {"DISPLAY", ":0", true},
      {"DISPLAY", ":10.1", true},
      {"DISPLAY", "unix:0", true},
      {"DISPLAY", "192.0.2.7:0", false},
      {"DISPLAY", "evil.test:0.0", false},
      {"DISPLAY", ":", false},
      {"DISPLAY", ":0.", false},
      {"XAUTHORITY", "/home/u/.Xauthority", true},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus", true},
      {"DBUS_SESSION_BUS_ADDRESS", "tcp:host=192.0.2.7,port=1", false},
      {"DBUS_SESSION_BUS_ADDRESS", "unixexec:path=/bin/sh", false},
      {"XMODIFIERS", "@im=ibus", true},
      {"XMODIFIERS", "@im=kinput2", true},
      {"XMODIFIERS", "@im=none", true},
      {"XMODIFIERS", "@im=", false},
      {"XMODIFIERS", "@im=a@im=b", false},
      {"XMODIFIERS", "@im=../x", false},
      {"XMODIFIERS", "tcp/192.0.2.7:9", false},
      {"LANG", "de_DE.UTF-8", true},
      {"LANG", "sr_RS.UTF-8@latin", true},
      {"LC_ALL", "C", true},
      {"LC_MESSAGES", "ja_JP.UTF-8", true},
      {"LC_CTYPE", "zh_CN.UTF-8", true},
      {"LANG", "/tmp/locale", false},
      {"LC_ALL", "../../tmp/x", false},
      {"LC_ALL", "..", false},
      {"LANGUAGE", "de", false},
      {"ZIVO_HEADLESS", "1", true},
      {"ZIVO_HEADLESS", "/tmp", false},
      {"ZIVO_NET_LOOPBACK_ONLY", "1", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + "=" + r.value);
    // Traced through the forms: DISPLAY ":0." fails because a dot may not end the screen number,
    // and "unix:0" passes as ":0" once "unix" is cut. XMODIFIERS "@im=a@im=b" fails on the '@' in
    // the name, and LC_ALL ".." is refused by name although its characters are allowed.
    EXPECT_EQ(internal::SecureKeeps(r.name, r.value), r.kept);
  }
}

}  // namespace
}  // namespace zivo::base
