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
// What the calls set is kept, and shown as the properties DNS, Domains and DefaultRoute of
// org.freedesktop.resolve1.Link at /org/freedesktop/resolve1/link/IFINDEX (the index encoded as
// a bus path's label); as the daemon does, a change of them is not signalled. A line
// "revert IFINDEX" on standard input drops that link's settings as an administrator's revert
// does, and prints "reverted IFINDEX". Its settings live only in memory: a restart of the
// stand-in is the daemon's restart with its saved state wiped.
//
// "ready" comes first, once the name is taken. Runs until it is ended by a signal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tools/help/help.h"

namespace {

constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";

constexpr const char* kLinkPath = "/org/freedesktop/resolve1/link";
constexpr const char* kLink = "org.freedesktop.resolve1.Link";

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

struct Server {
  int32_t family = 0;
  std::vector<uint8_t> bytes;
};
struct Domain {
  std::string name;
  bool route = false;
};
// What the calls set for each link; a link never set holds nothing.
struct Link {
  std::vector<Server> dns;
  std::vector<Domain> domains;
  bool default_route = false;
};
std::map<int32_t, Link> links;

int SetLinkDNS(sd_bus_message* m, void*, sd_bus_error*) {
  int32_t ifindex = 0;
  int r = sd_bus_message_read(m, "i", &ifindex);
  if (r >= 0)
    r = sd_bus_message_enter_container(m, 'a', "(iay)");
  std::string line = "SetLinkDNS " + std::to_string(ifindex);
  std::vector<Server> servers;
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
    const auto* b = static_cast<const uint8_t*>(bytes);
    servers.push_back({family, std::vector<uint8_t>(b, b + size)});
    r = sd_bus_message_exit_container(m);
  }
  if (r >= 0)
    r = sd_bus_message_exit_container(m);
  if (r < 0)
    return r;
  links[ifindex].dns = std::move(servers);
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
  std::vector<Domain> domains;
  while (r >= 0 && (r = sd_bus_message_read(m, "(sb)", &domain, &route)) > 0) {
    line += std::string(" ") + domain + (route ? ":route" : ":search");
    domains.push_back({domain, route != 0});
  }
  if (r >= 0)
    r = sd_bus_message_exit_container(m);
  if (r < 0)
    return r;
  links[ifindex].domains = std::move(domains);
  Say(line);
  return sd_bus_reply_method_return(m, "");
}

int SetLinkDefaultRoute(sd_bus_message* m, void*, sd_bus_error*) {
  int32_t ifindex = 0;
  int on = 0;
  if (int r = sd_bus_message_read(m, "ib", &ifindex, &on); r < 0)
    return r;
  links[ifindex].default_route = on != 0;
  Say("SetLinkDefaultRoute " + std::to_string(ifindex) + (on ? " yes" : " no"));
  return sd_bus_reply_method_return(m, "");
}

int RevertLink(sd_bus_message* m, void*, sd_bus_error*) {
  int32_t ifindex = 0;
  if (int r = sd_bus_message_read(m, "i", &ifindex); r < 0)
    return r;
  links.erase(ifindex);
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

// The link a link object's path names; false when it names none.
bool LinkOf(const char* path, int32_t& ifindex) {
  char* label = nullptr;
  if (sd_bus_path_decode(path, kLinkPath, &label) <= 0)
    return false;
  char* end = nullptr;
  const long v = std::strtol(label, &end, 10);
  const bool ok = *label != '\0' && *end == '\0' && v > 0 && v <= INT32_MAX;
  std::free(label);
  ifindex = static_cast<int32_t>(v);
  return ok;
}

int FindLink(sd_bus*, const char* path, const char*, void*, void** found, sd_bus_error*) {
  int32_t ifindex = 0;
  if (!LinkOf(path, ifindex))
    return 0;
  *found = nullptr;
  return 1;
}

const Link& Held(const char* path) {
  static const Link kNone;
  int32_t ifindex = 0;
  if (!LinkOf(path, ifindex))
    return kNone;
  auto it = links.find(ifindex);
  return it == links.end() ? kNone : it->second;
}

int GetDNS(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void*,
           sd_bus_error*) {
  int r = sd_bus_message_open_container(reply, 'a', "(iay)");
  for (const Server& s : Held(path).dns) {
    if (r >= 0)
      r = sd_bus_message_open_container(reply, 'r', "iay");
    if (r >= 0)
      r = sd_bus_message_append(reply, "i", s.family);
    if (r >= 0)
      r = sd_bus_message_append_array(reply, 'y', s.bytes.data(), s.bytes.size());
    if (r >= 0)
      r = sd_bus_message_close_container(reply);
  }
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

int GetDomains(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void*,
               sd_bus_error*) {
  int r = sd_bus_message_open_container(reply, 'a', "(sb)");
  for (const Domain& d : Held(path).domains) {
    if (r >= 0)
      r = sd_bus_message_append(reply, "(sb)", d.name.c_str(), static_cast<int>(d.route));
  }
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

int GetDefaultRoute(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply,
                    void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", static_cast<int>(Held(path).default_route));
}

const sd_bus_vtable kLinkVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("DNS", "a(iay)", GetDNS, 0, 0),
    SD_BUS_PROPERTY("Domains", "a(sb)", GetDomains, 0, 0),
    SD_BUS_PROPERTY("DefaultRoute", "b", GetDefaultRoute, 0, 0),
    SD_BUS_VTABLE_END,
};

// Reads what came on standard input and acts on each whole line; false once it is closed.
bool Commands(std::string& pending) {
  char chunk[256];
  const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
  if (n <= 0)
    return n < 0 && errno == EINTR;
  pending.append(chunk, static_cast<size_t>(n));
  for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
    const std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    int32_t ifindex = 0;
    if (std::sscanf(line.c_str(), "revert %d", &ifindex) == 1) {
      links.erase(ifindex);
      Say("reverted " + std::to_string(ifindex));
    }
  }
  return true;
}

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
  // Looked at before the bus connection is made, which would take a free descriptor 0.
  bool input = fcntl(STDIN_FILENO, F_GETFD) >= 0;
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
  if (int r = sd_bus_add_fallback_vtable(bus, nullptr, kLinkPath, kLink, kLinkVtable, FindLink,
                                         nullptr);
      r < 0)
    return Fail("link objects", r);
  if (int r = sd_bus_request_name(bus, "org.freedesktop.resolve1", 0); r < 0)
    return Fail("name", r);
  Say("ready");
  std::string pending;
  for (;;) {
    int r;
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0)
      return Fail("process", r);
    pollfd p[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                   {input ? STDIN_FILENO : -1, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR)
      return Fail("poll", -errno);
    // A standard input closed at the other end ends its reading, not the poll's wait.
    if (input && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
      input = Commands(pending);
  }
}
