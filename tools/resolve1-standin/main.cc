// resolve1-standin --bus ADDRESS: the resolver daemon's per-link calls on a bus of a test's own.
// It takes org.freedesktop.resolve1 there, answers SetLinkDNS, SetLinkDomains,
// SetLinkDefaultRoute and RevertLink of org.freedesktop.resolve1.Manager, and prints each call
// as one line on standard output:
//
//   SetLinkDNS IFINDEX [ADDRESS...]
//   SetLinkDomains IFINDEX [DOMAIN:route|DOMAIN:search...]
//   SetLinkDefaultRoute IFINDEX yes|no
//   RevertLink IFINDEX
//
// "ready" comes first, once the name is taken. Runs until it is ended by a signal.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/help/help.h"

namespace {

constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int SetLinkDNS(sd_bus_message* m, void*, sd_bus_error*) {
  int32_t ifindex = 0;
  int r = sd_bus_message_read(m, "i", &ifindex);
  if (r >= 0)
    r = sd_bus_message_enter_container(m, 'a', "(iay)");
  std::string line = "SetLinkDNS " + std::to_string(ifindex);
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "iay")) > 0) {
    int32_t family = 0;
    const void* bytes = nullptr;
    size_t size = 0;
    r = sd_bus_message_read(m, "i", &family);
    if (r >= 0)
      r = sd_bus_message_read_array(m, 'y', &bytes, &size);
    if (r < 0)
      break;
    char text[INET6_ADDRSTRLEN] = "?";
    if ((family == AF_INET && size == 4) || (family == AF_INET6 && size == 16))
      inet_ntop(family, bytes, text, sizeof text);
    line += std::string(" ") + text;
    r = sd_bus_message_exit_container(m);
  }
  if (r >= 0)
    r = sd_bus_message_exit_container(m);
  if (r < 0)
    return r;
  Say(line);
  return sd_bus_reply_method_return(m, "");
}

int SetLinkDomains(sd_bus_message* m, void*, sd_bus_error*) {
  int32_t ifindex = 0;
  int r = sd_bus_message_read(m, "i", &ifindex);
  if (r >= 0)
    r = sd_bus_message_enter_container(m, 'a', "(sb)");
  std::string line = "SetLinkDomains " + std::to_string(ifindex);
  const char* domain = nullptr;
  int route = 0;
  while (r >= 0 && (r = sd_bus_message_read(m, "(sb)", &domain, &route)) > 0)
    line += std::string(" ") + domain + (route ? ":route" : ":search");
  if (r >= 0)
    r = sd_bus_message_exit_container(m);
  if (r < 0)
    return r;
  Say(line);
  return sd_bus_reply_method_return(m, "");
}

int SetLinkDefaultRoute(sd_bus_message* m, void*, sd_bus_error*) {
  int32_t ifindex = 0;
  int on = 0;
  if (int r = sd_bus_message_read(m, "ib", &ifindex, &on); r < 0)
    return r;
  Say("SetLinkDefaultRoute " + std::to_string(ifindex) + (on ? " yes" : " no"));
  return sd_bus_reply_method_return(m, "");
}

int RevertLink(sd_bus_message* m, void*, sd_bus_error*) {
  int32_t ifindex = 0;
  if (int r = sd_bus_message_read(m, "i", &ifindex); r < 0)
    return r;
  Say("RevertLink " + std::to_string(ifindex));
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", SetLinkDNS, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", SetLinkDomains, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", SetLinkDefaultRoute, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RevertLink", "i", "", RevertLink, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int Fail(const char* what, int r) {
  std::fprintf(stderr, "resolve1-standin: %s: %s\n", what, std::strerror(-r));
  return 1;
}

}  // namespace

constexpr std::string_view kUsage = "usage: resolve1-standin --bus ADDRESS\n";

int main(int argc, char** argv) {
  if (zivo::tools::AnswerHelp(argc, argv, kUsage))
    return 0;
  if (argc != 3 || std::strcmp(argv[1], "--bus") != 0) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    return 2;
  }
  sd_bus* bus = nullptr;
  if (int r = sd_bus_new(&bus); r < 0)
    return Fail("bus", r);
  if (int r = sd_bus_set_address(bus, argv[2]); r < 0)
    return Fail("bus address", r);
  sd_bus_set_bus_client(bus, 1);
  if (int r = sd_bus_start(bus); r < 0)
    return Fail("bus", r);
  if (int r = sd_bus_add_object_vtable(bus, nullptr, kPath, kManager, kVtable, nullptr); r < 0)
    return Fail("object", r);
  if (int r = sd_bus_request_name(bus, "org.freedesktop.resolve1", 0); r < 0)
    return Fail("name", r);
  Say("ready");
  for (;;) {
    int r;
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0)
      return Fail("process", r);
    pollfd p{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR)
      return Fail("poll", -errno);
  }
}
