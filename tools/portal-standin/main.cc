// portal-standin [--read-only] SCHEME...: the desktop portal's Settings on the session bus for
// tests, holding one setting, org.freedesktop.appearance color-scheme, first the first SCHEME (a
// number). "ready" on standard output once the portal's name is taken; each SIGUSR1 makes the next
// SCHEME the setting, signals it with SettingChanged and prints "changed N". --read-only offers
// only Read, as older portals do. Runs until it is ended by a signal.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/help/help.h"

namespace {

// These two name both the object the vtable is added at and the source of SettingChanged below, so
// the methods and the signal share one path and interface.
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// The current value, returned by both methods and replaced on each SIGUSR1; main sets it to the
// first SCHEME before the bus is opened.
std::uint32_t scheme = 0;

// The setting asked for, or a NotFound error for any other.
int Lookup(sd_bus_message* m, sd_bus_error* error) {
  const char* ns = nullptr;
  const char* key = nullptr;
  if (int r = sd_bus_message_read(m, "ss", &ns, &key); r < 0)
    return r;
  // Both names must match exactly; for example ("org.freedesktop.appearance", "accent-color") gets
  // NotFound, which makes the caller return without replying.
  if (std::strcmp(ns, kNamespace) != 0 || std::strcmp(key, kKey) != 0)
    return sd_bus_error_set(error, "org.freedesktop.portal.Error.NotFound",
                            "Requested setting not found");
  return 1;
}

int ReadOne(sd_bus_message* m, void*, sd_bus_error* error) {
  // Lookup gives 1 on a match, so r <= 0 means a read error or an error already set in error,
  // which sd-bus sends as the reply.
  if (int r = Lookup(m, error); r <= 0)
    return r;
  return sd_bus_reply_method_return(m, "v", "u", scheme);
}

// The older form: the value inside one more variant.
int Read(sd_bus_message* m, void*, sd_bus_error* error) {
  if (int r = Lookup(m, error); r <= 0)
    return r;
  // The reply is built step by step: each step runs only if the previous ones succeeded, and the
  // message is unreferenced on every path.
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0)
    r = sd_bus_message_open_container(reply, 'v', "v");
  if (r >= 0)
    r = sd_bus_message_append(reply, "v", "u", scheme);
  if (r >= 0)
    r = sd_bus_message_close_container(reply);
  if (r >= 0)
    r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// kFull serves both methods, while kReadOnly has only Read, so a client of the read-only portal
// must fall back to the doubly wrapped value.
const sd_bus_vtable kFull[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Read", "ss", "v", Read, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ReadOne", "ss", "v", ReadOne, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("SettingChanged", "ssv", 0),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable kReadOnly[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Read", "ss", "v", Read, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("SettingChanged", "ssv", 0),
    SD_BUS_VTABLE_END,
};

// r is a negative errno, as sd-bus returns; the message is printed and exit status 1 returned.
int Fail(const char* what, int r) {
  std::fprintf(stderr, "portal-standin: %s: %s\n", what, std::strerror(-r));
  return 1;
}

}  // namespace

constexpr std::string_view kUsage = "usage: portal-standin [--read-only] SCHEME...\n";

int main(int argc, char** argv) {
  if (zivo::tools::AnswerHelp(argc, argv, kUsage))
    return 0;
  // --read-only counts only as the first argument; anywhere else it fails the number check below.
  const bool read_only = argc > 1 && std::strcmp(argv[1], "--read-only") == 0;
  std::vector<std::uint32_t> schemes;
  for (int i = read_only ? 2 : 1; i < argc; ++i) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(argv[i], &end, 10);
    // Rejects an empty or partly numeric argument and any value above 2; for example "1x" stops at
    // 'x' and "3" is out of range.
    if (end == argv[i] || *end != '\0' || value > 2) {
      std::fprintf(stderr, "portal-standin: '%s' is not a scheme (0, 1 or 2)\n", argv[i]);
      std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
      return 2;
    }
    schemes.push_back(static_cast<std::uint32_t>(value));
  }
  if (schemes.empty()) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    return 2;
  }
  scheme = schemes.front();
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // SIGUSR1 is blocked so that it waits on the signalfd instead of ending the process through its
  // default action.
  sigprocmask(SIG_BLOCK, &usr1, nullptr);
  const int signals = signalfd(-1, &usr1, SFD_CLOEXEC);

  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_user(&bus); r < 0)
    return Fail("session bus", r);
  if (int r = sd_bus_add_object_vtable(bus, nullptr, kPath, kSettings,
                                       read_only ? kReadOnly : kFull, nullptr);
      r < 0)
    return Fail("object", r);
  if (int r = sd_bus_request_name(bus, "org.freedesktop.portal.Desktop", 0); r < 0)
    return Fail("name", r);
  // Printed only after the name request returned, so a test that waits for it can call the portal
  // at once.
  std::printf("ready\n");
  std::fflush(stdout);

  // Index of the SCHEME for the next SIGUSR1; index 0 is already in use.
  std::size_t next = 1;
  for (;;) {
    // Every pending bus message is handled before waiting, since poll reports only new activity on
    // the descriptor.
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                     {signals, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR)
      return Fail("poll", -errno);
    if (!(fds[1].revents & POLLIN))
      continue;
    signalfd_siginfo info;
    // A SIGUSR1 after the last SCHEME is read and ignored; with schemes 0 1, the first sets 1 and
    // later ones change nothing.
    if (read(signals, &info, sizeof info) != sizeof info || next >= schemes.size())
      continue;
    scheme = schemes[next++];
    if (int r = sd_bus_emit_signal(bus, kPath, kSettings, "SettingChanged", "ssv", kNamespace, kKey,
                                   "u", scheme);
        r < 0)
      return Fail("signal", r);
    // The signal is flushed before "changed N" is printed, so a test that sees the line knows the
    // signal was already sent.
    sd_bus_flush(bus);
    std::printf("changed %u\n", scheme);
    std::fflush(stdout);
  }
}
