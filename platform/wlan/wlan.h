// The WLAN API as its callers see it: the name (SSID) of the Wi-Fi network an interface is
// connected to.
//
// On Linux the answer comes from nl80211 over generic netlink: the family is looked up by name,
// then NL80211_CMD_GET_INTERFACE for the interface (its LUID is its ifindex) gives the SSID of
// the connection. A machine without nl80211, an interface that is not Wi-Fi or not connected,
// and every failure all answer the empty text: a caller falls back to what it knows without it.
// Each call opens its own netlink socket, so Ssid may be called from any thread at the same time.
//
// FakeSsidSource (fake.h) answers from a table in memory, for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zivo::platform::wlan {

// An SSID is 1 to 32 bytes (IEEE 802.11), not necessarily UTF-8.
inline constexpr std::size_t kMaxSsidLength = 32;

class SsidSource {
 public:
  virtual ~SsidSource() = default;
  // The SSID of the network the interface `luid` is connected to, its bytes as the radio gives
  // them; empty when there is none or it cannot be had. Blocks only on the system's answer.
  virtual std::string Ssid(std::uint64_t luid) = 0;
};

// The source over the system's nl80211.
std::unique_ptr<SsidSource> NativeSsidSource();

}  // namespace zivo::platform::wlan

// The wire forms of the two requests and their answers, for tests.
namespace zivo::platform::wlan::internal {

// CTRL_CMD_GETFAMILY for "nl80211", sequence number `seq`, acknowledged.
std::vector<std::uint8_t> FamilyRequest(std::uint32_t seq);
// NL80211_CMD_GET_INTERFACE of `ifindex` to the family `family`, acknowledged.
std::vector<std::uint8_t> InterfaceRequest(std::uint16_t family, std::uint32_t ifindex,
                                           std::uint32_t seq);
// CTRL_ATTR_FAMILY_ID of one CTRL_CMD_NEWFAMILY message; none for any other message.
std::optional<std::uint16_t> FamilyID(std::span<const std::uint8_t> message);
// NL80211_ATTR_SSID of one NL80211_CMD_NEW_INTERFACE message of the family `family`, when it is
// 1 to 32 bytes long; empty otherwise.
std::string SsidOf(std::span<const std::uint8_t> message, std::uint16_t family);

}  // namespace zivo::platform::wlan::internal
