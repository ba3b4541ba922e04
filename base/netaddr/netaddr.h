// IP addresses and prefixes as values: parsed by inet_pton's rules, printed as RFC 5952 text.
//
// Both types are plain values, cheap to copy and safe to read from any thread.
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"

namespace zivo::base {

// An IPv4 or an IPv6 address; an IPv6 address may carry a zone ("fe80::1%eth0").
class IpAddr {
 public:
  // 0.0.0.0, so that records can hold an address before they are filled.
  IpAddr() = default;

  // IPv4: dotted decimal of exactly four parts 0..255 without leading zeros. IPv6: groups of 1..4
  // hex digits, at most one "::" standing for at least one zero group, optionally a dotted IPv4
  // tail in place of the last two groups, optionally "%zone" with a non-empty zone. So "127.1",
  // "0x7f.0.0.1", "010.0.0.1" and host names are refused, with a text that quotes the input:
  // `ParseAddr("127.1"): IPv4 address too short`.
  static Result<IpAddr> Parse(std::string_view text);
  static IpAddr V4(std::array<uint8_t, 4> bytes);
  static IpAddr V6(std::array<uint8_t, 16> bytes, std::string zone = "");

  bool Is4() const { return is4_; }
  bool Is6() const { return !is4_; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // a.b.c.d for ::ffff:a.b.c.d (its zone dropped); any other address unchanged.
  IpAddr Unmap() const;
  // Empty when there is none; IPv4 addresses never have one.
  std::string_view Zone() const { return zone_; }
  IpAddr WithoutZone() const;

  // These judge an IPv4-mapped address by the IPv4 address it carries, so ::ffff:127.0.0.1 is a
  // loopback address: a caller that forgets to Unmap still sees what the address designates.
  bool IsLoopback() const;          // 127.0.0.0/8, ::1
  bool IsUnspecified() const;       // 0.0.0.0, ::
  bool IsMulticast() const;         // 224.0.0.0/4, ff00::/8
  bool IsPrivate() const;           // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7
  bool IsLinkLocalUnicast() const;  // 169.254.0.0/16, fe80::/10

  // 32 or 128.
  int BitLen() const { return is4_ ? 32 : 128; }
  // Network order, 4 or 16 bytes; valid while this address lives and is not assigned to.
  std::span<const uint8_t> Bytes() const;
  // Dotted decimal; RFC 5952 for IPv6 (lowercase, the longest run of two or more zero groups
  // shortened to "::", the first of equal runs), a mapped address as "::ffff:1.2.3.4", and the
  // zone as "%zone".
  std::string ToString() const;

  // IPv4 before IPv6, then by bytes, then by zone.
  std::strong_ordering operator<=>(const IpAddr& other) const;
  bool operator==(const IpAddr& other) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};  // an IPv4 address in the first four, the rest zero
  bool is4_ = true;
  std::string zone_;
};

// An address and a prefix length, "10.0.0.0/8". The address keeps its host bits until Masked().
class IpPrefix {
 public:
  // "address/length": an address without zone, then a decimal length within 0..32 or 0..128
  // without sign or leading zeros ("/08" is refused). A bare address is not a prefix.
  static Result<IpPrefix> Parse(std::string_view text);
  // Fails when `bits` is outside 0..addr.BitLen(). A zone is dropped: prefixes have none.
  static Result<IpPrefix> Make(IpAddr addr, int bits);

  const IpAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  // The same prefix with the host bits of its address cleared.
  IpPrefix Masked() const;
  // Whether `ip` lies in this prefix. Only within one family: an IPv4 prefix never contains an
  // IPv6 address, mapped or not, nor an IPv6 prefix an IPv4 one. An address with a zone is in no
  // prefix.
  bool Contains(const IpAddr& ip) const;
  // "address/length", the address as given ("10.1.2.3/8" stays so).
  std::string ToString() const;

  // By address (family first), then by length.
  auto operator<=>(const IpPrefix& other) const = default;
  bool operator==(const IpPrefix& other) const = default;

 private:
  IpPrefix(IpAddr addr, int bits) : addr_(std::move(addr)), bits_(bits) {}

  IpAddr addr_;
  int bits_ = 0;
};

}  // namespace zivo::base

template <>
struct fmt::formatter<zivo::base::IpAddr> : fmt::formatter<std::string_view> {
  auto format(const zivo::base::IpAddr& a, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.ToString(), ctx);
  }
};

template <>
struct fmt::formatter<zivo::base::IpPrefix> : fmt::formatter<std::string_view> {
  auto format(const zivo::base::IpPrefix& p, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.ToString(), ctx);
  }
};
