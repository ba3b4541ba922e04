// The number and hex parsers of the device's settings, shared by the range text, the obfuscation
// chains, the keys and the text configuration, so that each error reads the same everywhere.
//
// Errors quote a number that fails, but never hex text: hex text may be a key.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace awg::device {

// Unsigned base-10 digits only, at most `max`. Errors: `parsing "x": invalid syntax` (empty,
// a sign or any other character), `parsing "x": value out of range`.
zivo::base::Result<uint64_t> ParseUint(std::string_view text, uint64_t max);
// An optional "+" or "-", then base-10 digits, within int64; the same errors.
zivo::base::Result<int64_t> ParseInt(std::string_view text);
// The boolean texts of the configuration: 1 t T TRUE true True, 0 f F FALSE false False. Error:
// `parsing "x": invalid syntax`.
zivo::base::Result<bool> ParseBool(std::string_view text);

// Pairs of hex digits of either case. Errors: "odd length hex string", "invalid hex digit at
// offset N".
zivo::base::Result<std::vector<uint8_t>> DecodeHex(std::string_view text);
// The decoder's errors first; then, unless the text decodes to exactly `dst.size()` bytes,
// "hex string does not fit the slice". `dst` is written only on success, and no copy of the
// decoded bytes is left behind (they may be a key).
zivo::base::Result<void> LoadExactHex(std::span<uint8_t> dst, std::string_view text);
// Two lower-case digits per byte, high nibble first.
std::string EncodeHex(std::span<const uint8_t> bytes);

}  // namespace awg::device
