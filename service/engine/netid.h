// Which network the PC is on: the network id (a truncated SHA-256 of the default gateway's
// address and link address, or of the Wi-Fi name where the gateway's link address is locally
// administered) and the network type. Everything is read from the IP helper and the WLAN layer
// at each call; nothing is stored.
//
// Thread-safe as far as its IP helper and SSID source are (the native ones are). NetworkID may
// block for the IP helper's neighbour resolve limit when the gateway's link address is unknown.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr/netaddr.h"
#include "platform/iphlp/iphlp.h"
#include "platform/wlan/wlan.h"

namespace zivo::engine {

// The fixed labels in front of the hashed bytes. Ids are kept in memory.json, so these never
// change from build to build.
inline constexpr std::string_view kGatewayLabel = "zivo-net1";
inline constexpr std::string_view kWifiLabel = "zivo-wifi-ssid";

// The gateway form: "g:" and the lowercase hex of the first 8 bytes of
// SHA-256(kGatewayLabel, the gateway's address in network byte order, one zero byte, `mac`).
std::string NetworkIDFrom(const base::IpAddr& gateway, std::span<const std::uint8_t> mac);
// The Wi-Fi form, SHA-256(kWifiLabel, `ssid`), when `ssid` is not empty and `mac` is 6 bytes
// with the locally administered bit (0x02 of its first byte) set; the gateway form otherwise.
std::string NetworkIDFor(const base::IpAddr& gateway, std::span<const std::uint8_t> mac,
                         std::string_view ssid);

class Network {
 public:
  Network(std::shared_ptr<platform::iphlp::IpHelper> ip,
          std::shared_ptr<platform::wlan::SsidSource> wlan);

  // The current network's id; empty when there is no usable IPv4 default route.
  std::string NetworkID();
  // "none" without a usable default route, "mobile" when its interface is mobile broadband,
  // "wifi" for any other interface (wired ones included).
  std::string NetType();

  // The IPv4 default route through a connected interface with the lowest route plus interface
  // metric (the first of equal ones); none when there is none or the table cannot be read.
  std::optional<platform::iphlp::Route> defaultRoute();
  // The gateway's link address on `luid` (1 to 32 bytes): the neighbour table's, else the
  // resolve's; none when neither has one.
  std::optional<std::vector<std::uint8_t>> gatewayMAC(platform::iphlp::Luid luid,
                                                      const base::IpAddr& gateway);
  // The SSID of the Wi-Fi connection of `luid`; empty when none.
  std::string wifiSSID(platform::iphlp::Luid luid);

  // The IP helper it reads, for the route-change watch.
  platform::iphlp::IpHelper& ip() { return *ip_; }

 private:
  const std::shared_ptr<platform::iphlp::IpHelper> ip_;
  const std::shared_ptr<platform::wlan::SsidSource> wlan_;
};

// Over the system's IP helper, whose neighbour look-ups carry the service's own traffic mark so
// the kill switch lets them pass, and the system's nl80211.
std::shared_ptr<Network> NativeNetwork();

}  // namespace zivo::engine
