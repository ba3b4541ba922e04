// The proxy-core program's configuration: a layer-3 "tun" inbound that the program creates as its
// adapter "Zivo X", the VLESS outbound "proxy" in one of three modes (Reality, XHTTP, CDN) and the
// plain outbounds "direct" (and, for CDN, "frag").
//
// Plain logic: no system calls, pure, safe from any thread. The text holds the user's UUID:
// never log it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/netaddr/netaddr.h"
#include "service/ipc/connect.h"

namespace zivo::engine {

inline constexpr std::string_view kXrayAdapterName = "Zivo X";
inline constexpr std::string_view kXrayAdapterDesc = "Zivo";
inline constexpr int kXrayAdapterMTU = 1500;

// The Reality server name used when the settings give none.
inline constexpr std::string_view kDefaultRealityServerName = "www.microsoft.com";

// The configuration for a server at `server`. No `cdn` address (nullopt) picks Reality, or XHTTP
// when the settings' Mode is "xhttp"; a `cdn` address picks CDN, dialled to that address.
// Indented JSON, one space per level, the keys of every object in byte order.
// Fails with "no reality settings" (settings absent), "no cdn settings" (a CDN address without a
// CDN record) or "no xhttp settings" (XHTTP without an XHTTP record).
base::Result<std::string> XrayConfig(const base::IpAddr& server, const ipc::Reality* settings,
                                     std::span<const base::IpAddr> dns,
                                     std::span<const base::IpPrefix> allowed,
                                     const std::optional<base::IpAddr>& cdn);

namespace internal {

// Compact JSON laid out as Go's json.Indent lays it out with no prefix and `indent`: one member
// or element a line, "key": value, empty objects and lists kept as {} and [], no final newline.
std::string IndentJson(std::string_view compact, std::string_view indent);

}  // namespace internal
}  // namespace zivo::engine
