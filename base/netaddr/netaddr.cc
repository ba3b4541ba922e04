/*
 * Parses IP addresses and prefixes from text, formats them back and classifies addresses.
 * IpAddr::Parse picks the family by the first '.', ':' or '%' it meets and hands off to ParseIPv4
 * or ParseIPv6, and ParseIPv6 reuses ParseIPv4 for a dotted tail. An IpAddr holds 16 bytes
 * whatever its family, with V4 putting its four first, plus a family flag and a zone. The
 * classifiers unmap an IPv4-mapped IPv6 address first, so both forms answer alike. IpPrefix::Parse
 * splits off the bit count, parses the address with IpAddr::Parse and checks the count against the
 * family's length, and parse failures quote the input.
 */
#include "base/netaddr/netaddr.h"

#include <algorithm>

namespace zivo::base {
namespace {

// The input as a Go-style quoted text, so an error shows exactly what was given. This package
// sits below base/format and cannot use its Quote; the difference is that every byte outside
// printable ASCII prints as \xHH here, valid UTF-8 included.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kControls = "\a\b\f\n\r\t\v";
  static constexpr std::string_view kLetters = "abfnrtv";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (size_t k = kControls.find(char(c)); k != std::string_view::npos) {
      out += '\\';
      out += kLetters[k];
    } else if (c >= 0x20 && c < 0x7f) {
      out += char(c);
    } else {
      // High nibble first, so byte 0xC3 prints as \xc3.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  out += '"';
  return out;
}

Error AddrError(std::string_view in, std::string_view why) {
  return Error("ParseAddr(" + Quote(in) + "): " + std::string(why));
}

Error PrefixError(std::string_view in, std::string_view why) {
  return Error("ParsePrefix(" + Quote(in) + "): " + std::string(why));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Dotted decimal into four bytes; `in` is the whole input, for the error text.
Result<std::array<uint8_t, 4>> ParseIPv4(std::string_view in, std::string_view s) {
  std::array<uint8_t, 4> out{};
  int part = 0;
  int digits = 0;
  int value = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      // A digit after a field's leading 0 is refused: "01" and "00" fail, while "0" and "100" pass
      // because value is already nonzero there.
      if (digits > 0 && value == 0)
        return Fail(AddrError(in, "IPv4 field has octet with leading zero"));
      value = value * 10 + (c - '0');
      // Checked digit by digit, so value never grows past 2559: "256" fails at its third digit.
      if (value > 255)
        return Fail(AddrError(in, "IPv4 field has value >255"));
      ++digits;
    } else if (c == '.') {
      if (digits == 0)
        return Fail(AddrError(in, "IPv4 field must have at least one digit"));
      // A fourth dot would start a fifth field.
      if (part == 3)
        return Fail(AddrError(in, "IPv4 address too long"));
      out[part++] = uint8_t(value);
      digits = 0;
      value = 0;
    } else {
      return Fail(AddrError(in, "unexpected character in IPv4 address"));
    }
  }
  if (digits == 0)
    return Fail(AddrError(in, "IPv4 field must have at least one digit"));
  if (part < 3)
    return Fail(AddrError(in, "IPv4 address too short"));
  // The last field has no dot after it, so it is stored here, once the loop is done.
  out[3] = uint8_t(value);
  return out;
}

Result<IpAddr> ParseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string zone;
  // The zone is everything after the first '%', kept as written; "fe80::1%" fails.
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty())
      return Fail(AddrError(in, "zone must be a non-empty string"));
  }

  std::array<uint8_t, 16> ip{};
  size_t i = 0;       // bytes of `ip` filled
  int ellipsis = -1;  // where "::" stands, as a byte offset into `ip`
  // Both colons are consumed so the loop starts on a group; the gap sits at byte 0.
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
  }
  // Stops after eight groups; any text left then is refused as trailing garbage.
  while (!s.empty() && i < 16) {
    size_t n = 0;
    uint32_t group = 0;
    for (; n < s.size() && HexValue(s[n]) >= 0; ++n) {
      // Checked before a fifth digit is added, so group always fits in 16 bits.
      if (n == 4)
        return Fail(AddrError(in, "each group must have 4 or less digits"));
      group = group << 4 | uint32_t(HexValue(s[n]));
    }
    if (n == 0)
      return Fail(AddrError(in, "each colon-separated field must have at least one digit"));

    if (n < s.size() && s[n] == '.') {
      // The group was the first part of an IPv4 tail, which must end the text and fill the last
      // four bytes (possibly through "::").
      if (ellipsis < 0 && i != 12) {
        return Fail(AddrError(in, "embedded IPv4 address must replace the final 2 fields"));
      }
      if (i + 4 > 16)
        return Fail(AddrError(in, "too many fields for an embedded IPv4 address"));
      // Parsing restarts at the group's first character, so its digits are read again as decimal,
      // and a hex letter there fails as an unexpected character.
      auto v4 = ParseIPv4(in, s);
      if (!v4)
        return Fail(v4.error());
      std::copy(v4->begin(), v4->end(), ip.begin() + i);
      i += 4;
      s = {};
      break;
    }

    ip[i] = uint8_t(group >> 8);
    ip[i + 1] = uint8_t(group);
    i += 2;
    s.remove_prefix(n);
    if (s.empty())
      break;
    if (s[0] != ':')
      return Fail(AddrError(in, "unexpected character, want colon"));
    // "1:" ends on a colon and fails here.
    if (s.size() == 1)
      return Fail(AddrError(in, "colon must be followed by more characters"));
    s.remove_prefix(1);
    // A second colon marks the gap at the current byte offset; a third, as in "1:::2", leaves the
    // next group with no digits and fails there.
    if (s[0] == ':') {
      if (ellipsis >= 0)
        return Fail(AddrError(in, "multiple :: in address"));
      ellipsis = int(i);
      s.remove_prefix(1);
    }
  }
  if (!s.empty())
    return Fail(AddrError(in, "trailing garbage after address"));

  if (i < 16) {
    if (ellipsis < 0)
      return Fail(AddrError(in, "address string too short"));
    size_t gap = 16 - i;
    // The groups after the gap move to the end and zeros fill it: "1::2" leaves i at 4 and the gap
    // at 2, so bytes 2..3 move to 14..15 and bytes 2..13 become zero.
    std::copy_backward(ip.begin() + ellipsis, ip.begin() + i, ip.end());
    std::fill_n(ip.begin() + ellipsis, gap, 0);
  } else if (ellipsis >= 0) {
    return Fail(AddrError(in, "the :: must stand for at least one group of zeros"));
  }
  return IpAddr::V6(ip, std::move(zone));
}

// Whether the first `bits` bits of a and b agree.
bool SamePrefix(std::span<const uint8_t> a, std::span<const uint8_t> b, int bits) {
  size_t whole = size_t(bits / 8);
  if (!std::equal(a.begin(), a.begin() + whole, b.begin()))
    return false;
  int rest = bits % 8;
  if (rest == 0)
    return true;
  // bits 20 gives two whole bytes and mask 0xf0 on the third; a whole-byte count returns before
  // a[whole] is read, so bits may equal the full length.
  uint8_t mask = uint8_t(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

Result<IpAddr> IpAddr::Parse(std::string_view text) {
  // The first separator decides the family.
  for (char c : text) {
    if (c == '.') {
      auto v4 = ParseIPv4(text, text);
      if (!v4)
        return Fail(v4.error());
      return V4(*v4);
    }
    if (c == ':')
      return ParseIPv6(text);
    if (c == '%')
      return Fail(AddrError(text, "missing IPv6 address"));
  }
  return Fail(AddrError(text, "unable to parse IP"));
}

IpAddr IpAddr::V4(std::array<uint8_t, 4> bytes) {
  IpAddr a;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
  return a;
}

IpAddr IpAddr::V6(std::array<uint8_t, 16> bytes, std::string zone) {
  IpAddr a;
  a.bytes_ = bytes;
  a.is4_ = false;
  a.zone_ = std::move(zone);
  return a;
}

// True only for the ::ffff:a.b.c.d form: ten zero bytes, then 0xff 0xff.
bool IpAddr::Is4In6() const {
  return !is4_ &&
         std::all_of(bytes_.begin(), bytes_.begin() + 10, [](uint8_t b) { return b == 0; }) &&
         bytes_[10] == 0xff && bytes_[11] == 0xff;
}

IpAddr IpAddr::Unmap() const {
  if (!Is4In6())
    return *this;
  // The result is IPv4 and carries no zone.
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

IpAddr IpAddr::WithoutZone() const {
  IpAddr a = *this;
  a.zone_.clear();
  return a;
}

bool IpAddr::IsLoopback() const {
  IpAddr a = Unmap();
  // Any 127.x.x.x counts for IPv4; for IPv6 only ::1.
  if (a.is4_)
    return a.bytes_[0] == 127;
  return std::all_of(a.bytes_.begin(), a.bytes_.begin() + 15, [](uint8_t b) { return b == 0; }) &&
         a.bytes_[15] == 1;
}

bool IpAddr::IsUnspecified() const {
  IpAddr a = Unmap();
  return std::all_of(a.bytes_.begin(), a.bytes_.end(), [](uint8_t b) { return b == 0; });
}

bool IpAddr::IsMulticast() const {
  IpAddr a = Unmap();
  if (a.is4_)
    return (a.bytes_[0] & 0xf0) == 0xe0;
  return a.bytes_[0] == 0xff;
}

bool IpAddr::IsPrivate() const {
  IpAddr a = Unmap();
  const auto& b = a.bytes_;
  if (a.is4_) {
    // (b[1] & 0xf0) == 16 takes 172.16 through 172.31; IPv6 takes fc00::/7.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  return (b[0] & 0xfe) == 0xfc;
}

bool IpAddr::IsLinkLocalUnicast() const {
  IpAddr a = Unmap();
  const auto& b = a.bytes_;
  if (a.is4_)
    return b[0] == 169 && b[1] == 254;
  // The fe80::/10 range: top ten bits 1111111010.
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

std::span<const uint8_t> IpAddr::Bytes() const {
  // An IPv4 address shows only its four bytes, so the rest of bytes_ never reaches prefix code.
  return std::span<const uint8_t>(bytes_.data(), is4_ ? 4 : 16);
}

std::string IpAddr::ToString() const {
  if (is4_)
    return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);

  std::string out;
  if (Is4In6()) {
    out = fmt::format("::ffff:{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  } else {
    std::array<uint16_t, 8> groups;
    for (size_t g = 0; g < 8; ++g)
      groups[g] = uint16_t(bytes_[2 * g] << 8 | bytes_[2 * g + 1]);
    // The longest run of zero groups, the first of equal ones; a single zero group stays
    // (RFC 5952 section 4.2).
    int run_start = -1, run_len = 0;
    for (int g = 0; g < 8;) {
      if (groups[g] != 0) {
        ++g;
        continue;
      }
      int start = g;
      while (g < 8 && groups[g] == 0)
        ++g;
      if (g - start > run_len) {
        run_start = start;
        run_len = g - start;
      }
    }
    // A lone zero group stays as 0: groups 1,0,2,3,4,5,6,7 print as "1:0:2:3:4:5:6:7".
    if (run_len < 2)
      run_start = -1;
    for (int g = 0; g < 8; ++g) {
      if (g == run_start) {
        out += "::";
        g += run_len - 1;
        continue;
      }
      // No colon right after "::", which brings its own: groups 1,0,0,0,0,0,0,1 give run_start 1
      // and run_len 6, and g 7 equals 1+6, so the result is "1::1".
      if (g > 0 && g != run_start + run_len)
        out += ':';
      fmt::format_to(std::back_inserter(out), "{:x}", groups[g]);
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

std::strong_ordering IpAddr::operator<=>(const IpAddr& other) const {
  // Every IPv4 address sorts before every IPv6 one; then bytes, then zone.
  if (is4_ != other.is4_)
    return is4_ ? std::strong_ordering::less : std::strong_ordering::greater;
  if (auto c = bytes_ <=> other.bytes_; c != 0)
    return c;
  return zone_ <=> other.zone_;
}

Result<IpPrefix> IpPrefix::Parse(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos)
    return Fail(PrefixError(text, "no '/'"));
  std::string_view addr_text = text.substr(0, slash);
  std::string_view bits_text = text.substr(slash + 1);

  auto addr = IpAddr::Parse(addr_text);
  if (!addr)
    return Fail(Wrap(addr.error(), "ParsePrefix(" + Quote(text) + ")"));
  if (!addr->Zone().empty())
    return Fail(PrefixError(text, "IPv6 zones cannot be present in a prefix"));

  // Plain decimal only: no sign, no blanks, no leading zeros.
  bool decimal =
      !bits_text.empty() && (bits_text.size() == 1 || bits_text[0] != '0') &&
      std::all_of(bits_text.begin(), bits_text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!decimal)
    return Fail(PrefixError(text, "bad bits after slash: " + Quote(bits_text)));
  int bits = 0;
  for (char c : bits_text) {
    bits = bits * 10 + (c - '0');
    // Checked digit by digit, so "33" on IPv4 fails at its second digit and bits stays small.
    if (bits > addr->BitLen())
      return Fail(PrefixError(text, "prefix length out of range"));
  }
  return IpPrefix(std::move(*addr), bits);
}

Result<IpPrefix> IpPrefix::Make(IpAddr addr, int bits) {
  if (bits < 0 || bits > addr.BitLen()) {
    return Fail("prefix length {} out of range for {}", bits, addr.ToString());
  }
  // Unlike Parse, a zone here is dropped rather than refused.
  return IpPrefix(addr.WithoutZone(), bits);
}

IpPrefix IpPrefix::Masked() const {
  std::array<uint8_t, 16> b{};
  auto src = addr_.Bytes();
  for (size_t i = 0; i < src.size(); ++i) {
    // keep is how many of this byte's bits the prefix covers, and 0xff00 >> keep leaves that many
    // high bits in the low byte: bits 20 gives keep 4 on byte 2, 0x0ff0, so 0xf0 survives; keep 0
    // clears the byte.
    int keep = std::clamp(bits_ - int(i) * 8, 0, 8);
    b[i] = uint8_t(src[i] & (0xff00 >> keep));
  }
  if (addr_.Is4())
    return IpPrefix(IpAddr::V4({b[0], b[1], b[2], b[3]}), bits_);
  return IpPrefix(IpAddr::V6(b), bits_);
}

bool IpPrefix::Contains(const IpAddr& ip) const {
  // A mapped ::ffff:a.b.c.d never falls in an IPv4 prefix, nor any zoned address; host bits left
  // in addr_ do not matter, since only the first bits_ bits are compared.
  if (ip.Is4() != addr_.Is4() || !ip.Zone().empty())
    return false;
  return SamePrefix(addr_.Bytes(), ip.Bytes(), bits_);
}

std::string IpPrefix::ToString() const {
  return fmt::format("{}/{}", addr_.ToString(), bits_);
}

}  // namespace zivo::base
