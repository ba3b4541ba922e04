/*
 * Encodes each three bytes as four 6-bit alphabet indexes and decodes each four characters back
 * through reverse tables built at compile time. The decoder takes a short last group of two or
 * three characters only at the input's end, with its unused bits zero.
 */
#include "base/base64/base64.h"

#include <array>

namespace zivo::base {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using ReverseTable = std::array<int8_t, 256>;

// Maps each byte value to its alphabet index, or -1 for bytes outside the alphabet, where Decode
// stops a group.
constexpr ReverseTable Reverse(std::string_view alphabet) {
  ReverseTable t{};
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<uint8_t>(alphabet[i])] = int8_t(i);
  return t;
}

constexpr ReverseTable kStdReverse = Reverse(kStdAlphabet);
constexpr ReverseTable kUrlReverse = Reverse(kUrlAlphabet);

std::string Encode(std::span<const uint8_t> data, std::string_view alphabet, bool pad) {
  std::string out;
  // Four characters per started group of three bytes: 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 0)
    return out;
  uint32_t v = uint32_t(data[i]) << 16;
  if (rest == 2)
    v |= uint32_t(data[i + 1]) << 8;
  // For "f" (0x66): v = 0x660000, v >> 18 = 25 gives 'Z', (v >> 12) & 63 = 32 gives 'g', then "=="
  // when padded.
  out += alphabet[v >> 18];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2)
    out += alphabet[(v >> 6) & 63];
  if (pad)
    out.append(3 - rest, '=');
  return out;
}

Error IllegalAt(size_t offset) {
  return Errorf("illegal base64 data at input byte {}", offset);
}

Result<std::vector<uint8_t>> Decode(std::string_view s, const ReverseTable& rev, bool padded) {
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3 + 2);
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    uint32_t acc = 0;
    int n = 0;  // characters of this quantum read so far
    // Leaves i on the first character outside the alphabet, so error offsets point at it.
    for (; n < 4 && i < s.size(); ++i, ++n) {
      int8_t v = rev[static_cast<uint8_t>(s[i])];
      if (v < 0)
        break;
      acc = acc << 6 | uint32_t(v);
    }
    if (n == 4) {
      out.push_back(uint8_t(acc >> 16));
      out.push_back(uint8_t(acc >> 8));
      out.push_back(uint8_t(acc));
      continue;
    }

    // A short last quantum: it must hold two or three characters, then (padded) exactly the
    // missing "=" and the end of the input, or (unpadded) the end of the input.
    if (i < s.size() && (!padded || s[i] != '='))
      return Fail(IllegalAt(i));
    if (n < 2)
      return Fail(IllegalAt(i));
    if (padded) {
      for (int k = n; k < 4; ++k, ++i) {
        if (i >= s.size() || s[i] != '=')
          return Fail(IllegalAt(i));
      }
      if (i != s.size())
        return Fail(IllegalAt(i));
    }
    if (n == 2) {
      // Two characters carry 12 bits, of which the byte takes the top 8: "Zg" gives acc 0x660 and
      // byte 0x66, while "Zh" leaves 0x661 and is refused.
      if (acc & 0xf)
        return Fail(IllegalAt(start + 1));
      out.push_back(uint8_t(acc >> 4));
    } else {
      // Three characters carry 18 bits; two bytes use 16, so the lowest 2 must be zero.
      if (acc & 0x3)
        return Fail(IllegalAt(start + 2));
      out.push_back(uint8_t(acc >> 10));
      out.push_back(uint8_t(acc >> 2));
    }
    break;
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> data) {
  return Encode(data, kStdAlphabet, true);
}

std::string Base64UrlEncode(std::span<const uint8_t> data) {
  return Encode(data, kUrlAlphabet, false);
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  return Decode(text, kStdReverse, true);
}

Result<std::vector<uint8_t>> Base64UrlDecode(std::string_view text) {
  return Decode(text, kUrlReverse, false);
}

}  // namespace zivo::base
