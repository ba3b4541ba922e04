/*
 * Builds a session bus connection from the environment. DBUS_SESSION_BUS_ADDRESS is used as given;
 * otherwise the runtime folder's bus socket becomes a unix:path= address. A client bus is then
 * created, given that address and started. If any step fails, the unfinished bus is released and
 * its negative errno is returned.
 */
#include "desktop/sessionbus/session_bus.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/setting/setting.h"

namespace zivo::desktop {
namespace {

// The bus address of a socket path, with the characters an address cannot carry escaped.
std::string UnixBusAddress(const std::string& path) {
  std::string address = "unix:path=";
  for (const unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '.' || c == '-' || c == '_';
    // Every other byte becomes % and two lowercase hex digits, so a space becomes %20.
    address += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02x}", c);
  }
  return address;
}

}  // namespace

int OpenSessionBus(sd_bus** out) {
  std::string address;
  if (auto set = base::Setting("DBUS_SESSION_BUS_ADDRESS"))
    address = std::move(*set);
  else if (auto run = base::Setting("XDG_RUNTIME_DIR"))
    address = UnixBusAddress(*run + "/bus");
  else
    return -ENOMEDIUM;
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0)
    return r;
  if ((r = sd_bus_set_address(bus, address.c_str())) < 0 ||
      (r = sd_bus_set_bus_client(bus, 1)) < 0 || (r = sd_bus_start(bus)) < 0) {
    sd_bus_unref(bus);
    return r;
  }
  *out = bus;
  return 0;
}

}  // namespace zivo::desktop
