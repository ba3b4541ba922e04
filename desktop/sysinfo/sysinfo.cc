/*
 * Turns raw facts about the machine into the strings the application shows: a device model from
 * BIOS texts, a system name and version, an architecture, a short antivirus list, and the kind of
 * adapter that carries traffic. The rules take plain values, so tests can call them directly. The
 * Read* functions at the end fetch the live facts from platform/sysinfo and pass them through the
 * same rules.
 */
#include "desktop/sysinfo/sysinfo.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

namespace zivo::desktop {
namespace {

namespace iphlp = platform::iphlp;

// Each phrase is matched as a substring of the lower-cased text, so "To Be Filled By O.E.M." hits
// "to be filled", and short entries like "oem" hit any text that contains them.
constexpr std::array<std::string_view, 10> kPlaceholders = {
    "to be filled", "system manufacturer", "system product", "default string", "o.e.m.",
    "not applicable", "not specified", "none", "undefined", "oem"};

// These substrings are searched in the lower-cased interface name and alias by HasMark.
constexpr std::array<std::string_view, 5> kVirtualMarks = {"zivo", "wintun", "wireguard",
                                                           "amnezia", "tap-windows"};

// The USB network drivers of phones and tethering dongles.
constexpr std::array<std::string_view, 4> kTetherDrivers = {"rndis_host", "cdc_ether", "cdc_ncm",
                                                            "ipheth"};

// ActiveAdapterKind treats this type as mobile broadband, alongside iphlp::kIfTypeMobileBroadband.
constexpr std::uint32_t kIfTypeMobileBroadband2 = 244;

// Lower-cases ASCII only; other bytes, including those of UTF-8 sequences, pass through unchanged
// whatever the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool HasMark(std::string_view text) {
  const std::string lower = Lower(text);
  return std::any_of(kVirtualMarks.begin(), kVirtualMarks.end(),
                     [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

// The name of the driver bound to the link's device; "" when it has none.
std::string DriverOf(const std::string& sysfs, const std::string& name) {
  // An empty name, or one with a slash, cannot be a single entry under class/net, so no path is
  // built from it.
  if (name.empty() || name.find('/') != std::string::npos)
    return "";
  std::error_code ec;
  const auto target =
      std::filesystem::read_symlink(sysfs + "/class/net/" + name + "/device/driver", ec);
  // Any failure to read the link sets ec and gives ""; otherwise the target's last component is
  // returned, e.g. .../drivers/rndis_host gives rndis_host.
  return ec ? "" : target.filename().string();
}

}  // namespace

std::string BiosText(std::string_view raw) {
  // The registry's buffer holds 255 characters: count code points, not bytes.
  const auto chars = std::count_if(raw.begin(), raw.end(), [](char c) {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte character
    // counts once; 200 such characters take 400 bytes and still pass.
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  });
  // The length test runs before trimming, so 256 characters that end in a space still give "".
  if (chars > 255)
    return "";
  while (!raw.empty() && IsSpace(raw.back()))
    raw.remove_suffix(1);
  while (!raw.empty() && IsSpace(raw.front()))
    raw.remove_prefix(1);
  return std::string(raw);
}

bool IsPlaceholderName(std::string_view text) {
  if (text.empty())
    return true;
  const std::string lower = Lower(text);
  return std::any_of(kPlaceholders.begin(), kPlaceholders.end(),
                     [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

std::string DeviceModel(std::string_view maker, std::string_view product) {
  const std::string m = IsPlaceholderName(maker) ? "" : std::string(maker);
  const std::string p = IsPlaceholderName(product) ? "" : std::string(product);
  if (p.empty())
    return m;
  // The prefix test ignores case: maker "LENOVO" with product "Lenovo ThinkPad" gives "Lenovo
  // ThinkPad", without the maker repeated.
  if (m.empty() || Lower(p).starts_with(Lower(m)))
    return p;
  return m + " " + p;
}

std::string OsDisplayName(std::string name, std::uint32_t build,
                          std::string_view display_version) {
  constexpr std::string_view kTen = "Windows 10";
  if (build >= 22000 && name.starts_with(kTen))
    name.replace(0, kTen.size(), "Windows 11");
  if (!display_version.empty()) {
    name += ' ';
    name += display_version;
  }
  return name;
}

std::string OsVersion(std::string_view release) {
  std::vector<std::uint64_t> numbers;
  const char* p = release.data();
  const char* end = p + release.size();
  while (numbers.size() < 3 && p < end) {
    std::uint64_t n = 0;
    auto [next, ec] = std::from_chars(p, end, n);
    if (ec != std::errc())
      break;
    numbers.push_back(n);
    p = next;
    if (p == end || *p != '.')
      break;
    ++p;
  }
  if (numbers.size() < 2)
    return "10.0";
  return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
         std::to_string(numbers.size() > 2 ? numbers[2] : 0);
}

std::string NativeArch(std::string_view machine) {
  return machine == "aarch64" || machine == "arm64" ? "arm64" : "x64";
}

std::vector<std::string> QueryAntivirusNames(platform::sysinfo::AntivirusQuery& query) {
  using Status = platform::sysinfo::AntivirusQuery::Fetch::Status;
  std::vector<std::string> names;
  // The loop ends once kMaxAntivirusNames distinct names are held, or at the first fetch that does
  // not return an object.
  while (names.size() < kMaxAntivirusNames) {
    auto fetch = query.Next(kAntivirusFetchLimit);
    if (fetch.status != Status::kObject)
      break;
    // Names are compared exactly, so "Defender" and "defender" are both kept. Empty names are
    // skipped and do not count toward the limit.
    if (!fetch.display_name.empty() &&
        std::find(names.begin(), names.end(), fetch.display_name) == names.end())
      names.push_back(std::move(fetch.display_name));
  }
  return names;
}

std::string ActiveAdapterKind(iphlp::IpHelper& ip, const std::string& sysfs) {
  // The lowest default-route metric of each interface, per family.
  auto defaults = [&](iphlp::Family family) {
    std::map<iphlp::Luid, std::uint32_t> best;
    auto table = ip.RouteTable(family);
    if (!table)
      return best;
    for (const auto& route : *table) {
      if (route.destination.Bits() != 0 || route.loopback)
        continue;
      auto [it, fresh] = best.emplace(route.luid, route.metric);
      if (!fresh)
        it->second = std::min(it->second, route.metric);
    }
    return best;
  };
  const auto v4 = defaults(iphlp::Family::kIPv4);
  const auto v6 = defaults(iphlp::Family::kIPv6);
  // IPv6 metrics are laid down first and then overwritten by IPv4 ones, so an interface with v4
  // 300 and v6 1 ranks at 300 and loses to one with v4 200.
  std::map<iphlp::Luid, std::uint32_t> metrics = v6;
  for (const auto& [luid, metric] : v4)
    metrics[luid] = metric;  // the IPv4 route's metric wins where there is one

  struct Choice {
    std::uint32_t metric;
    std::uint32_t index;
    iphlp::Interface row;
  };
  std::optional<Choice> chosen;
  for (const auto& [luid, metric] : metrics) {
    auto row = ip.InterfaceRow(luid);
    if (!row || row->type == iphlp::kIfTypeLoopback || row->type == iphlp::kIfTypeTunnel ||
        HasMark(row->name) || HasMark(row->alias))
      continue;
    // Connection state comes from the IPv4 settings when there are any, else from the IPv6 ones;
    // an interface with neither is skipped.
    auto settings = ip.InterfaceSettings(luid, iphlp::Family::kIPv4);
    if (!settings)
      settings = ip.InterfaceSettings(luid, iphlp::Family::kIPv6);
    if (!settings || !settings->connected)
      continue;
    // Compares (metric, index) pairs in order: with both metrics at 100 and indexes 7 and 4, index
    // 4 is chosen.
    if (!chosen || std::pair(metric, row->index) < std::pair(chosen->metric, chosen->index))
      chosen = Choice{metric, row->index, std::move(*row)};
  }
  if (!chosen)
    return "";
  const iphlp::Interface& row = chosen->row;
  // The tether test runs before the type tests, so an ethernet-typed usb0 bound to rndis_host
  // gives "hotspot", while another driver leaves it "ethernet".
  const std::string driver = DriverOf(sysfs, row.name);
  if (std::find(kTetherDrivers.begin(), kTetherDrivers.end(), driver) != kTetherDrivers.end() ||
      row.type == iphlp::kIfTypeMobileBroadband || row.type == kIfTypeMobileBroadband2)
    return "hotspot";
  if (row.type == iphlp::kIfTypeWifi)
    return "wifi";
  if (row.type == iphlp::kIfTypeEthernet)
    return "ethernet";
  return "other";
}

std::string ReadDeviceModel(const platform::sysinfo::Roots& roots) {
  return DeviceModel(BiosText(platform::sysinfo::DmiText(roots, "sys_vendor")),
                     BiosText(platform::sysinfo::DmiText(roots, "product_name")));
}

std::string ReadOsDisplayName(const platform::sysinfo::Roots& roots) {
  auto fields = platform::sysinfo::OsRelease(roots);
  std::string name = fields["PRETTY_NAME"];
  if (name.empty())
    name = fields["NAME"];
  if (name.empty())
    name = "Linux";
  // Build 0 keeps the Windows 11 rename from applying, and the empty display version adds nothing.
  return OsDisplayName(std::move(name), 0, "");
}

std::string ReadOsVersion() {
  return OsVersion(platform::sysinfo::Uname().release);
}

std::string ReadNativeArch() {
  return NativeArch(platform::sysinfo::Uname().machine);
}

}  // namespace zivo::desktop
