#include "platform/iphlp/resolve1.h"

#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstring>

namespace zivo::platform::iphlp::internal {
namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
// A daemon that does not answer in this time is treated as failing, not waited for.
constexpr uint64_t kCallLimitUsec = 5'000'000;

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
  sd_bus_message_unref(m);
  sd_bus_message_unref(reply);
  if (r < 0) {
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
  int r = sd_bus_message_new_method_call(bus, &m, kService, kPath, kManager, method);
  if (r >= 0)
    r = sd_bus_message_append(m, types, args...);
  if (r < 0) {
    sd_bus_message_unref(m);
    return base::Fail(MessageError(method, r));
  }
  return Call(bus, m, method);
}

}  // namespace

std::unique_ptr<Resolve1> Resolve1::Open(const std::string& address) {
  sd_bus* bus = nullptr;
  if (address.empty()) {
    if (sd_bus_open_system(&bus) < 0)
      return nullptr;
  } else {
    if (sd_bus_new(&bus) < 0)
      return nullptr;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
      sd_bus_unref(bus);
      return nullptr;
    }
  }
  std::unique_ptr<Resolve1> client(new Resolve1(bus));
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int owned = 0;
  const int r =
      sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", &e, &reply, "s", kService);
  if (r >= 0 && sd_bus_message_read(reply, "b", &owned) < 0)
    owned = 0;
  sd_bus_message_unref(reply);
  sd_bus_error_free(&e);
  if (r < 0 || !owned)
    return nullptr;
  return client;
}

Resolve1::~Resolve1() {
  sd_bus_flush_close_unref(bus_);
}

base::Result<void> Resolve1::SetLink(int ifindex, const std::vector<base::IpAddr>& servers) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, kService, kPath, kManager, "SetLinkDNS");
  if (r >= 0)
    r = sd_bus_message_append(m, "i", ifindex);
  if (r >= 0)
    r = sd_bus_message_open_container(m, 'a', "(iay)");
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
  ZIVO_TRY(Call(bus_, m, "SetLinkDNS"));
  ZIVO_TRY(CallWith(bus_, "SetLinkDomains", "ia(sb)", ifindex, 1, ".", 1));
  return CallWith(bus_, "SetLinkDefaultRoute", "ib", ifindex, 1);
}

base::Result<void> Resolve1::RevertLink(int ifindex) {
  return CallWith(bus_, "RevertLink", "i", ifindex);
}

}  // namespace zivo::platform::iphlp::internal
