// What the desktop program tells the application about the PC: the device model, the system's
// name and version, the machine's architecture, the antivirus products and the kind of adapter
// that carries the traffic.
//
// The rules are pure functions over the facts of platform/sysinfo and platform/iphlp; the Read*
// functions feed them the system's facts. No state: every call reads afresh.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/iphlp/iphlp.h"
#include "platform/sysinfo/sysinfo.h"

namespace zivo::desktop {

// A BIOS text as the registry would hold it: "" when longer than 255 characters, else with white
// space trimmed at the end and then at the start.
std::string BiosText(std::string_view raw);

// True for an empty text and for one that contains a phrase that boards carry in place of a real
// name ("to be filled", "system product", "default string", "oem", ...), in any letter case.
bool IsPlaceholderName(std::string_view text);

// The model from the BIOS maker and product texts: placeholders dropped; the product alone when
// it begins with the maker's name (in any letter case), else "maker product".
std::string DeviceModel(std::string_view maker, std::string_view product);

// The system's display name: on build 22000 or later a leading "Windows 10" reads "Windows 11";
// a display version follows after a space.
std::string OsDisplayName(std::string name, std::uint32_t build, std::string_view display_version);

// "major.minor.build" from the first three numbers of a kernel release ("6.1.0-18-amd64" gives
// "6.1.0"; a missing third is 0); "10.0" when it starts with fewer than two.
std::string OsVersion(std::string_view kernel_release);

// "arm64" for an ARM64 machine, "x64" for every other.
std::string NativeArch(std::string_view machine);

// At most this many names, the first of each spelling, in the query's order.
inline constexpr std::size_t kMaxAntivirusNames = 8;
// Each fetch waits at most this long; a fetch that fails or times out ends the list.
inline constexpr auto kAntivirusFetchLimit = std::chrono::milliseconds(5000);
std::vector<std::string> QueryAntivirusNames(platform::sysinfo::AntivirusQuery& query);

// The kind of the adapter that carries the traffic: "wifi", "ethernet", "hotspot" (a phone's USB
// network: a driver of `sysfs`'s class/net/<name>/device/driver among rndis_host, cdc_ether,
// cdc_ncm and ipheth, or a mobile-broadband type), "other", or "" when none qualifies.
//
// Candidates are the connected interfaces with a default route that are neither loopback nor
// tunnels and whose name and alias carry none of the marks of a VPN's own adapter ("zivo",
// "wintun", "wireguard", "amnezia", "tap-windows"). The one with the lowest metric wins (its
// IPv4 default route's, else its IPv6 one's); on equal metrics the lowest index.
std::string ActiveAdapterKind(platform::iphlp::IpHelper& ip, const std::string& sysfs);

// The system's facts through the rules above.
std::string ReadDeviceModel(const platform::sysinfo::Roots& roots);
// os-release's PRETTY_NAME, else NAME, else "Linux"; Linux has no build number nor display
// version.
std::string ReadOsDisplayName(const platform::sysinfo::Roots& roots);
std::string ReadOsVersion();
std::string ReadNativeArch();

}  // namespace zivo::desktop
