// The channels' standard binary codec and the method codec built on it.
//
// A value is a tag byte and its payload, little-endian:
//
//   0 null  1 true  2 false  3 int32  4 int64  6 double  7 string  8 byte list  9 int32 list
//   10 int64 list  11 double list  12 list  13 map  14 float list
//
// Strings, lists and maps carry an element count first: one byte below 254, else 254 and a u16,
// else 255 and a u32. Doubles and the elements of int64 and double lists start at a multiple of 8
// counted from the start of the whole message, int32 and float list elements at a multiple of 4;
// zero bytes pad up to there. A custom value is written as null.
//
// The decoders take untrusted bytes: they check every length against what is left, nest
// containers at most 64 deep, refuse unknown tags, trailing bytes and a map key holding a NaN,
// and give nothing (never throw) for a message they refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "toolkit/engine/channel_value.h"

namespace zivo::toolkit::engine {

using Bytes = std::vector<std::uint8_t>;

// How deep lists and maps may nest in a decoded message.
inline constexpr int kMaxNesting = 64;

Bytes EncodeValue(const ChannelValue& value);
std::optional<ChannelValue> DecodeValue(std::span<const std::uint8_t> message);

// A method call: the method name, then the arguments, as two values of one message.
struct MethodCall {
  std::string method;
  ChannelValue arguments;
};

Bytes EncodeMethodCall(const MethodCall& call);
std::optional<MethodCall> DecodeMethodCall(std::span<const std::uint8_t> message);

// The answer to a method call. On the wire: 0x00 and the value (success); 0x01, the code (a
// string), the message (a string or null) and the details (error); no bytes at all (not
// implemented).
struct MethodResponse {
  enum class Kind { kSuccess, kError, kNotImplemented };

  Kind kind = Kind::kNotImplemented;
  ChannelValue value;                  // kSuccess
  std::string code;                    // kError
  std::optional<std::string> message;  // kError
  ChannelValue details;                // kError

  static MethodResponse Success(ChannelValue value);
  static MethodResponse Error(std::string code, std::optional<std::string> message = {},
                              ChannelValue details = {});
  static MethodResponse NotImplemented() { return {}; }

  friend bool operator==(const MethodResponse&, const MethodResponse&) = default;
};

Bytes EncodeSuccessEnvelope(const ChannelValue& value);
Bytes EncodeErrorEnvelope(const std::string& code, const std::optional<std::string>& message,
                          const ChannelValue& details);
Bytes EncodeResponse(const MethodResponse& response);
// An empty message decodes as not implemented.
std::optional<MethodResponse> DecodeResponse(std::span<const std::uint8_t> message);

}  // namespace zivo::toolkit::engine
