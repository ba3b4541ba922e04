/*
 * A client of the resolver daemon's D-Bus interface, used through sd-bus. Open connects and
 * returns a client only when the daemon's name has an owner on the bus. SetLink gives an interface
 * its servers, a "." routing domain and the default route, and RevertLink undoes that. GetLink
 * reads those three properties back. Follow connects with signal matches that set heard_, and Wait
 * turns those signals into a true result.
 */
#include "platform/iphlp/resolve1.h"

#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

namespace zivo::platform::iphlp::internal {
namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
// A daemon that does not answer in this time is treated as failing, not waited for.
constexpr uint64_t kCallLimitUsec = 5'000'000;

// Prefers the daemon's own error message and falls back to the errno text of the negative return;
// the error code is the positive errno.
base::Error BusError(const char* what, int r, const sd_bus_error& e) {
  const std::string why = sd_bus_error_is_set(&e) && e.message != nullptr
                              ? std::string(e.message)
                              : std::string(strerror(-r));
  return base::Error(fmt::format("resolve1 {}: {}", what, why), -r);
}

// Sends `m` and waits for its answer; takes the message.
base::Result<void> Call(sd_bus* bus, sd_bus_message* m, const char* what) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call(bus, m, kCallLimitUsec, &e, &reply);
  // Both messages are released before the result is checked, so neither path leaks them; the
  // reply's content is never read.
  sd_bus_message_unref(m);
  sd_bus_message_unref(reply);
  if (r < 0) {
    // The error is built before e is freed, since BusError reads e.message.
    base::Error err = BusError(what, r, e);
    sd_bus_error_free(&e);
    return base::Fail(std::move(err));
  }
  return {};
}

base::Error MessageError(const char* what, int r) {
  return base::Error(fmt::format("resolve1 {}: {}", what, strerror(-r)), -r);
}

// A call of `method` with the arguments of `types`.
template <typename... A>
base::Result<void> CallWith(sd_bus* bus, const char* method, const char* types, A... args) {
  sd_bus_message* m = nullptr;
  // Each step runs only while r >= 0, so the first failing step's code is the one reported.
  int r = sd_bus_message_new_method_call(bus, &m, kService, kPath, kManager, method);
  if (r >= 0)
    r = sd_bus_message_append(m, types, args...);
  if (r < 0) {
    sd_bus_message_unref(m);
    return base::Fail(MessageError(method, r));
  }
  return Call(bus, m, method);
}

constexpr const char* kLinkPath = "/org/freedesktop/resolve1/link";
constexpr const char* kLink = "org.freedesktop.resolve1.Link";

// Reads one property of a link object with `read` once its variant of `type` is entered.
template <typename F>
base::Result<void> ReadProperty(sd_bus* bus, const char* path, const char* name, const char* type,
                                F read) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_get_property(bus, kService, path, kLink, name, &e, &reply, type);
  if (r < 0) {
    base::Error err = BusError(name, r, e);
    sd_bus_error_free(&e);
    return base::Fail(std::move(err));
  }
  // The reply is released whether or not read failed.
  r = read(reply);
  sd_bus_message_unref(reply);
  if (r < 0)
    return base::Fail(MessageError(name, r));
  return {};
}

// The loop ends when entering the next struct returns 0 at the end of the array, then leaves the
// array. Entries whose family and length disagree, such as AF_INET with 16 bytes, are skipped.
// Servers are appended, and out is not cleared.
int ReadServers(sd_bus_message* m, std::vector<base::IpAddr>& out) {
  int r = sd_bus_message_enter_container(m, 'a', "(iay)");
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "iay")) > 0) {
    int32_t family = 0;
    const void* bytes = nullptr;
    size_t size = 0;
    r = sd_bus_message_read(m, "i", &family);
    if (r >= 0)
      r = sd_bus_message_read_array(m, 'y', &bytes, &size);
    if (r < 0)
      return r;
    const auto* b = static_cast<const uint8_t*>(bytes);
    if (family == AF_INET && size == 4) {
      out.push_back(base::IpAddr::V4({b[0], b[1], b[2], b[3]}));
    } else if (family == AF_INET6 && size == 16) {
      std::array<uint8_t, 16> a;
      std::copy(b, b + 16, a.begin());
      out.push_back(base::IpAddr::V6(a));
    }
    r = sd_bus_message_exit_container(m);
  }
  return r < 0 ? r : sd_bus_message_exit_container(m);
}

// Only sets out to true, for a "." entry with its routing flag on; otherwise out keeps the
// caller's value.
int ReadRoutesAll(sd_bus_message* m, bool& out) {
  int r = sd_bus_message_enter_container(m, 'a', "(sb)");
  const char* domain = nullptr;
  int route = 0;
  while (r >= 0 && (r = sd_bus_message_read(m, "(sb)", &domain, &route)) > 0) {
    if (route && std::strcmp(domain, ".") == 0)
      out = true;
  }
  return r < 0 ? r : sd_bus_message_exit_container(m);
}

int Heard(sd_bus_message*, void* userdata, sd_bus_error*) {
  *static_cast<bool*>(userdata) = true;
  // Returning 0 lets other handlers of the same message still run.
  return 0;
}

}  // namespace

sd_bus* Resolve1::Connect(const std::string& address) {
  sd_bus* bus = nullptr;
  // An empty address means the system bus. Otherwise a client connection to that address is made;
  // on any failure it is released and null is returned.
  if (address.empty()) {
    if (sd_bus_open_system(&bus) < 0)
      return nullptr;
    return bus;
  }
  if (sd_bus_new(&bus) < 0)
    return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

std::unique_ptr<Resolve1> Resolve1::Open(const std::string& address) {
  sd_bus* bus = Connect(address);
  if (bus == nullptr)
    return nullptr;
  std::unique_ptr<Resolve1> client(new Resolve1(bus));
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int owned = 0;
  const int r =
      sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", &e, &reply, "s", kService);
  // A reply that cannot be read counts as no owner, so null means no bus, a failed call, or no
  // daemon holding the name.
  if (r >= 0 && sd_bus_message_read(reply, "b", &owned) < 0)
    owned = 0;
  sd_bus_message_unref(reply);
  sd_bus_error_free(&e);
  if (r < 0 || !owned)
    return nullptr;
  return client;
}

Resolve1::~Resolve1() {
  // Queued outgoing messages are flushed before the connection closes.
  sd_bus_flush_close_unref(bus_);
}

base::Result<void> Resolve1::SetLink(int ifindex, const std::vector<base::IpAddr>& servers) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, kService, kPath, kManager, "SetLinkDNS");
  if (r >= 0)
    r = sd_bus_message_append(m, "i", ifindex);
  if (r >= 0)
    r = sd_bus_message_open_container(m, 'a', "(iay)");
  // After a failure the rest of the loop does nothing; r is checked once after it.
  for (const base::IpAddr& s : servers) {
    const base::IpAddr a = s.Unmap().WithoutZone();
    if (r >= 0)
      r = sd_bus_message_open_container(m, 'r', "iay");
    if (r >= 0)
      r = sd_bus_message_append(m, "i", a.Is6() ? AF_INET6 : AF_INET);
    if (r >= 0)
      r = sd_bus_message_append_array(m, 'y', a.Bytes().data(), a.Bytes().size());
    if (r >= 0)
      r = sd_bus_message_close_container(m);
  }
  if (r >= 0)
    r = sd_bus_message_close_container(m);
  if (r < 0) {
    sd_bus_message_unref(m);
    return base::Fail(MessageError("SetLinkDNS", r));
  }
  // The three calls run in order, and a failure stops the rest, so servers may be set without the
  // domain or default route.
  ZIVO_TRY(Call(bus_, m, "SetLinkDNS"));
  // One array entry: count 1, domain ".", routing flag true, so the link gets queries for every
  // name.
  ZIVO_TRY(CallWith(bus_, "SetLinkDomains", "ia(sb)", ifindex, 1, ".", 1));
  return CallWith(bus_, "SetLinkDefaultRoute", "ib", ifindex, 1);
}

base::Result<void> Resolve1::RevertLink(int ifindex) {
  return CallWith(bus_, "RevertLink", "i", ifindex);
}

base::Result<Resolve1::Link> Resolve1::GetLink(int ifindex) {
  char* path = nullptr;
  // The index is escaped into a path label; a leading digit is escaped, so index 7 gives
  // ".../link/_37".
  if (int r = sd_bus_path_encode(kLinkPath, std::to_string(ifindex).c_str(), &path); r < 0)
    return base::Fail(MessageError("link path", r));
  std::unique_ptr<char, decltype(&free)> owned(path, free);
  Link link;
  ZIVO_TRY(ReadProperty(bus_, path, "DNS", "a(iay)",
                        [&](sd_bus_message* m) { return ReadServers(m, link.servers); }));
  ZIVO_TRY(ReadProperty(bus_, path, "Domains", "a(sb)",
                        [&](sd_bus_message* m) { return ReadRoutesAll(m, link.routes_all); }));
  ZIVO_TRY(ReadProperty(bus_, path, "DefaultRoute", "b", [&](sd_bus_message* m) {
    int on = 0;
    const int r = sd_bus_message_read(m, "b", &on);
    link.default_route = on != 0;
    return r;
  }));
  return link;
}

std::unique_ptr<Resolve1> Resolve1::Follow(const std::string& address) {
  sd_bus* bus = Connect(address);
  if (bus == nullptr)
    return nullptr;
  std::unique_ptr<Resolve1> client(new Resolve1(bus));
  // One match for the service name changing owner (the daemon starting or stopping), one for any
  // property change it announces.
  const std::string owner = fmt::format(
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',arg0='{}'",
      kService);
  const std::string changed = fmt::format(
      "type='signal',sender='{}',interface='org.freedesktop.DBus.Properties',"
      "member='PropertiesChanged'",
      kService);
  for (const std::string* match : {&owner, &changed}) {
    // The callbacks point into the heap-allocated client, so the pointer stays valid while the bus
    // lives. A null slot ties each match to the bus. On failure, dropping the client closes the
    // bus.
    if (sd_bus_add_match(bus, nullptr, match->c_str(), Heard, &client->heard_) < 0)
      return nullptr;
  }
  return client;
}

base::Result<bool> Resolve1::Wait(uint64_t usec) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(usec);
  for (;;) {
    int r;
    // Queued messages are all dispatched first, because sd_bus_wait can block even when messages
    // are already read into the queue.
    while ((r = sd_bus_process(bus_, nullptr)) > 0) {
    }
    if (r < 0)
      return base::Fail(MessageError("bus", r));
    // The flag is cleared as it is read, so each burst of signals yields one true.
    if (std::exchange(heard_, false))
      return true;
    // The time left is taken from a fixed deadline, so repeated wakeups do not stretch it. With
    // usec = 2 000 000 and 500 ms already spent, the next wait is at most 1 500 000 microseconds.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    if (r = sd_bus_wait(bus_, static_cast<uint64_t>(left.count())); r < 0)
      return base::Fail(MessageError("bus", r));
  }
}

}  // namespace zivo::platform::iphlp::internal
