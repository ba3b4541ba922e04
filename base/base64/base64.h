// Base64 of RFC 4648: the standard alphabet with padding and the URL-safe alphabet without.
//
// The decoders are strict, because keys arrive as base64 and one key must have one spelling:
// only the alphabet's characters, no white space (not even line ends), padding exactly as the
// encoding has it, and the unused low bits of the last character zero ("Zh==" is refused, "Zg=="
// is the only spelling of "f"). Errors name the offending offset, never the input, which may be a
// secret.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace zivo::base {

// Standard alphabet ("+/"), padded with "=" to a multiple of four characters.
std::string Base64Encode(std::span<const uint8_t> data);
// URL-safe alphabet ("-_"), no padding.
std::string Base64UrlEncode(std::span<const uint8_t> data);

// Inverse of Base64Encode; fails with "illegal base64 data at input byte N".
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);
// Inverse of Base64UrlEncode; "=" is refused like any other character outside the alphabet.
Result<std::vector<uint8_t>> Base64UrlDecode(std::string_view text);

}  // namespace zivo::base
