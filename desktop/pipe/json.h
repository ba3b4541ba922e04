// The JSON form of channel values on the service's pipe: compact text for the request lines, and
// the reading of one received line. Neither depends on the locale or keeps state, and neither
// throws.
//
// Writing: no whitespace; map members in the map's order (string keys only, so in ascending byte
// order); doubles as "%.17g" with a point, non-finite ones as null; int32 and int64 lists as
// arrays; byte, double and float lists and custom values as null.
//
// Reading: one value, with whitespace (space, TAB, LF, CR) around it and nothing else. An integer
// token gives an int32 when it fits, else an int64 (saturating at the 64-bit bounds); any other
// number a double (beyond the range: an infinity; below it: zero). Strings are copied byte for
// byte apart from their escapes; a later duplicate key wins; containers nest at most 64 deep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/engine/channel_value.h"

namespace zivo::desktop {

using toolkit::engine::ChannelValue;

std::string ToJson(const ChannelValue& value);
void WriteValue(const ChannelValue& value, std::string& out);
void WriteString(std::string_view text, std::string& out);

// The value of the whole text, or nothing when the text is refused.
std::optional<ChannelValue> ParseJson(std::string_view text);

// One pass over a text: each step advances past what it read and gives nothing on a refusal,
// after which the reader is dropped (there is no backtracking).
class JsonReader {
 public:
  // A scalar inside 64 nested containers is read; one inside 65 is refused.
  static constexpr int kMaxDepth = 64;

  explicit JsonReader(std::string_view text) : text_(text) {}

  std::optional<ChannelValue> ParseValue(int depth);
  std::optional<ChannelValue> ParseObject(int depth);
  std::optional<ChannelValue> ParseArray(int depth);
  std::optional<std::string> ParseString();
  std::optional<ChannelValue> ParseNumber();
  void SkipWhitespace();

  bool AtEnd() const { return pos_ == text_.size(); }

 private:
  bool ReadHex4(std::uint32_t& code);

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace zivo::desktop
