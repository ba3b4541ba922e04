/*
 * Derives a network id and a network type from the IPv4 default route. NetworkID picks the route
 * with the lowest summed metric and finds the gateway's link address from the neighbour table or a
 * resolve. It then hashes either the gateway and that address or, behind a locally administered
 * 6-byte address, the interface's SSID. NetType reports whether that same route's interface is
 * mobile broadband.
 */
#include "service/engine/netid.h"

#include <fmt/format.h>

#include <utility>

#include "base/crypto/crypto.h"

namespace zivo::engine {
namespace {

namespace iphlp = platform::iphlp;

// IF_TYPE_WWANPP and IF_TYPE_WWANPP2.
constexpr std::uint32_t kIfTypeWwanPP = 243;
constexpr std::uint32_t kIfTypeWwanPP2 = 244;

base::ByteView Bytes(std::string_view s) {
  // The string's bytes as they are, with no re-encoding.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool LocallyAdministered(std::span<const std::uint8_t> mac) {
  return mac.size() == 6 && (mac[0] & 0x02) != 0;
}

// "g:" and the first 8 bytes of the digest of `parts` in hex; empty when hashing fails.
std::string ID(std::initializer_list<base::ByteView> parts) {
  auto h = base::Hasher::Sha256();
  // Any hashing failure gives an empty id.
  if (!h)
    return {};
  for (base::ByteView p : parts) {
    if (!h->Update(p))
      return {};
  }
  auto digest = h->Final();
  if (!digest)
    return {};
  // The first 8 digest bytes give 16 hex digits after "g:".
  return fmt::format("g:{:02x}", fmt::join(std::span(digest->data(), 8), ""));
}

}  // namespace

std::string NetworkIDFrom(const base::IpAddr& gateway, std::span<const std::uint8_t> mac) {
  // The zero byte follows the address, so an empty MAC still hashes the label, the address and
  // that byte.
  const std::uint8_t zero = 0;
  return ID({Bytes(kGatewayLabel), gateway.Bytes(), base::ByteView(&zero, 1), mac});
}

std::string NetworkIDFor(const base::IpAddr& gateway, std::span<const std::uint8_t> mac,
                         std::string_view ssid) {
  if (!ssid.empty() && LocallyAdministered(mac))
    return ID({Bytes(kWifiLabel), Bytes(ssid)});
  return NetworkIDFrom(gateway, mac);
}

Network::Network(std::shared_ptr<iphlp::IpHelper> ip,
                 std::shared_ptr<platform::wlan::SsidSource> wlan)
    : ip_(std::move(ip)), wlan_(std::move(wlan)) {}

std::string Network::NetworkID() {
  const auto route = defaultRoute();
  if (!route)
    return {};
  // defaultRoute only returns routes with a next hop.
  const base::IpAddr& gateway = *route->next_hop;
  const std::vector<std::uint8_t> mac =
      gatewayMAC(route->luid, gateway).value_or(std::vector<std::uint8_t>{});
  // The WLAN layer is only asked when the MAC could lead to the Wi-Fi form.
  const std::string ssid = LocallyAdministered(mac) ? wifiSSID(route->luid) : std::string();
  return NetworkIDFor(gateway, mac, ssid);
}

std::string Network::NetType() {
  const auto route = defaultRoute();
  if (!route)
    return "none";
  auto row = ip_->InterfaceRow(route->luid);
  // A missing interface row falls through to "wifi".
  if (row && (row->type == kIfTypeWwanPP || row->type == kIfTypeWwanPP2))
    return "mobile";
  return "wifi";
}

std::optional<iphlp::Route> Network::defaultRoute() {
  auto table = ip_->RouteTable(iphlp::Family::kIPv4);
  if (!table)
    return std::nullopt;
  std::optional<iphlp::Route> best;
  std::uint64_t best_score = 0;
  for (const iphlp::Route& r : *table) {
    // Skips non-default prefixes, on-link routes and unspecified next hops.
    if (r.destination.Bits() != 0 || !r.next_hop || r.next_hop->IsUnspecified())
      continue;
    auto settings = ip_->InterfaceSettings(r.luid, iphlp::Family::kIPv4);
    if (!settings || !settings->connected)
      continue;
    // In 64 bits: two metrics near the top of their range must not wrap to a low score.
    const std::uint64_t score = std::uint64_t{r.metric} + settings->metric;
    // Strict less-than keeps the first of equal scores; for example, 25+0 beats 5+30=35.
    if (!best || score < best_score) {
      best = r;
      best_score = score;
    }
  }
  return best;
}

std::optional<std::vector<std::uint8_t>> Network::gatewayMAC(iphlp::Luid luid,
                                                             const base::IpAddr& gateway) {
  auto n = ip_->FindNeighbor(gateway, luid);
  // An empty link address counts as none, so the resolve is tried.
  if (!n || n->physical_address.empty())
    n = ip_->ResolveNeighbor(gateway, luid);
  if (!n || n->physical_address.empty() || n->physical_address.size() > 32)
    return std::nullopt;
  return n->physical_address;
}

std::string Network::wifiSSID(iphlp::Luid luid) {
  return wlan_->Ssid(luid);
}

std::shared_ptr<Network> NativeNetwork() {
  return std::make_shared<Network>(iphlp::NativeIpHelper(), platform::wlan::NativeSsidSource());
}

}  // namespace zivo::engine
