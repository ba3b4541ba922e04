/*
 * Parses the configuration's decimal integers and booleans and converts between bytes and hex
 * text, returning every error through Result. The hex paths check the whole text with CheckHex
 * before DecodeChecked writes anything, so a failed load leaves its destination untouched and
 * errors name an offset rather than the text. ParseDigits receives the whole input apart from the
 * digits it scans, so ParseInt's errors quote the text with its sign.
 */
#include "awg/device/text.h"

#include <limits>

#include "base/format/format.h"

namespace awg::device {
namespace {

using zivo::base::Fail;
using zivo::base::Quote;
using zivo::base::Result;

// Maps one hex digit of either case to 0..15, or to -1 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

Result<void> CheckHex(std::string_view text) {
  if (text.size() % 2 != 0)
    return Fail("odd length hex string");
  for (size_t i = 0; i < text.size(); ++i) {
    if (HexValue(text[i]) < 0)
      return Fail("invalid hex digit at offset {}", i);
  }
  return {};
}

// Precondition: text passed CheckHex and holds at least 2 * dst.size() digits; e.g. "aB" gives 0xa
// << 4 | 0xb = 0xab.
void DecodeChecked(std::string_view text, std::span<uint8_t> dst) {
  for (size_t i = 0; i < dst.size(); ++i) {
    dst[i] = static_cast<uint8_t>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
  }
}

Result<uint64_t> ParseDigits(std::string_view whole, std::string_view digits, uint64_t max) {
  if (digits.empty())
    return Fail("parsing {}: invalid syntax", Quote(whole));
  uint64_t v = 0;
  bool overflow = false;
  // After an overflow the scan goes on, so a later bad character still reports invalid syntax:
  // "99999x" with max 10 is a syntax error, not out of range.
  for (char c : digits) {
    if (c < '0' || c > '9')
      return Fail("parsing {}: invalid syntax", Quote(whole));
    auto d = static_cast<uint64_t>(c - '0');
    // v * 10 + d fits in max exactly when v <= (max - d) / 10; with max 65535, v 6553 and d 6 the
    // bound is 6552, so "65536" overflows without computing past max.
    if (d > max || v > (max - d) / 10)
      overflow = true;
    if (!overflow)
      v = v * 10 + d;
  }
  if (overflow)
    return Fail("parsing {}: value out of range", Quote(whole));
  return v;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view text, uint64_t max) {
  return ParseDigits(text, text, max);
}

Result<int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative side allows one more, 2^63; 0 - magnitude then wraps in uint64 to 2^63, which
  // casts to INT64_MIN.
  uint64_t magnitude = ZIVO_TRY(ParseDigits(text, digits, negative ? kMax + 1 : kMax));
  if (negative)
    return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

Result<bool> ParseBool(std::string_view v) {
  for (std::string_view on : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == on)
      return true;
  }
  for (std::string_view off : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == off)
      return false;
  }
  return Fail("parsing {}: invalid syntax", Quote(v));
}

Result<std::vector<uint8_t>> DecodeHex(std::string_view text) {
  ZIVO_TRY(CheckHex(text));
  std::vector<uint8_t> out(text.size() / 2);
  DecodeChecked(text, out);
  return out;
}

Result<void> LoadExactHex(std::span<uint8_t> dst, std::string_view text) {
  ZIVO_TRY(CheckHex(text));
  if (text.size() / 2 != dst.size())
    return Fail("hex string does not fit the slice");
  DecodeChecked(text, dst);
  return {};
}

std::string EncodeHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace awg::device
