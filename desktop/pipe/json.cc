/*
 * Converts channel values to and from compact JSON text. Writing recurses through WriteValue over
 * the value's variant, sending each alternative to a small writer that appends to one shared
 * output string. Reading is one recursive-descent pass by JsonReader: ParseValue picks object,
 * array, string, literal or number from the first byte, and containers call ParseValue back with
 * depth one higher. The reader's position is its only state, and each step leaves it just past
 * what it consumed. ParseJson then accepts the value only when nothing but whitespace remains.
 */
#include "desktop/pipe/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

namespace zivo::desktop {

using toolkit::engine::ChannelList;
using toolkit::engine::ChannelMap;

namespace {

// 24 bytes hold the longest 64-bit text, "-9223372036854775808" (20 characters), so to_chars
// cannot run out of room.
template <class Int>
void WriteInteger(Int v, std::string& out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void WriteDouble(double v, std::string& out) {
  // JSON has no form for NaN or an infinity, so both are written as null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // to_chars with a precision is printf's "%.17g" in the C locale, whatever the process's locale.
  char buf[32];
  // Seventeen significant digits let the text read back as the same double; 0.1, for example, is
  // written as 0.10000000000000001.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
  out.append(buf, end);
}

// Integer lists are written straight from their vectors, without wrapping each element in a
// ChannelValue.
template <class Int>
void WriteIntegers(const std::vector<Int>& list, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0)
      out += ',';
    WriteInteger(list[i], out);
  }
  out += ']';
}

// The code point's range picks one to four bytes. Tracing 0x1F600: it is at least 0x10000, so four
// bytes are written. ParseString passes at most 0x10FFFF, the largest a surrogate pair can combine
// to.
void AppendUtf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The bytes ParseNumber gathers into one token before judging it. "1-2" is gathered whole and then
// refused, because from_chars stops after "1".
bool IsNumberByte(char c) {
  return IsDigit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// Whether a decimal text that from_chars found out of range lies above the range (else below):
// the sign of the decimal exponent of its first significant digit decides.
bool AboveRange(std::string_view t) {
  // Worked examples: "12.5e400" has its point at 2 and its first significant digit at 0, giving a
  // magnitude of 1; 1 + 400 > 0, so it is above the range. "0.00012e-320" has its point at 1 and
  // its digit at 4, giving -3 - 320, so it is below the range.
  const std::size_t e = t.find_first_of("eE");
  const std::string_view mantissa = t.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view x = t.substr(e + 1);
    const bool negative = !x.empty() && x[0] == '-';
    if (!x.empty() && (x[0] == '-' || x[0] == '+'))
      x.remove_prefix(1);
    auto [end, ec] = std::from_chars(x.data(), x.data() + x.size(), exponent);
    // An exponent that overflows int64 is clamped to the int32 maximum, so adding the magnitude
    // cannot overflow and the sign of the sum stays right.
    if (ec == std::errc::result_out_of_range)
      exponent = std::numeric_limits<std::int32_t>::max();  // far beyond any double either way
    if (negative)
      exponent = -exponent;
  }
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  // Only zero digits means no significant digit, which counts as below the range.
  if (first == std::string_view::npos)
    return false;
  const std::int64_t magnitude = first < point ? static_cast<std::int64_t>(point - first - 1)
                                               : -static_cast<std::int64_t>(first - point);
  return magnitude + exponent > 0;
}

}  // namespace

void WriteString(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void WriteValue(const ChannelValue& value, std::string& out) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          WriteInteger(x, out);
        } else if constexpr (std::is_same_v<T, double>) {
          WriteDouble(x, out);
        } else if constexpr (std::is_same_v<T, std::string>) {
          WriteString(x, out);
        } else if constexpr (std::is_same_v<T, std::vector<std::int32_t>> ||
                             std::is_same_v<T, std::vector<std::int64_t>>) {
          WriteIntegers(x, out);
        } else if constexpr (std::is_same_v<T, ChannelList>) {
          out += '[';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i != 0)
              out += ',';
            WriteValue(x[i], out);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, ChannelMap>) {
          out += '{';
          bool first = true;
          for (const auto& [k, v] : x) {
            const auto* key = k.template If<std::string>();
            // A key of any kind other than string is skipped. first changes only when a member is
            // written, so a skipped key never leaves a stray comma.
            if (!key)
              continue;
            if (!first)
              out += ',';
            first = false;
            WriteString(*key, out);
            out += ':';
            WriteValue(v, out);
          }
          out += '}';
        } else {
          // Byte, double and float lists and custom values have no JSON form here.
          out += "null";
        }
      },
      value.variant());
}

std::string ToJson(const ChannelValue& value) {
  std::string out;
  WriteValue(value, out);
  return out;
}

// The reader starts at depth 0, and bytes after the value refuse the whole text. "1 2" and "truex"
// both parse their first value and then fail the end check.
std::optional<ChannelValue> ParseJson(std::string_view text) {
  JsonReader reader(text);
  auto value = reader.ParseValue(0);
  if (!value)
    return std::nullopt;
  reader.SkipWhitespace();
  if (!reader.AtEnd())
    return std::nullopt;
  return value;
}

void JsonReader::SkipWhitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
      return;
    ++pos_;
  }
}

std::optional<ChannelValue> JsonReader::ParseValue(int depth) {
  // The depth is checked before anything is read, so the 65th nested container is refused as soon
  // as it is entered.
  if (depth > kMaxDepth)
    return std::nullopt;
  SkipWhitespace();
  if (AtEnd())
    return std::nullopt;
  const std::string_view rest = text_.substr(pos_);
  // rest is not empty here, because AtEnd was checked just above.
  switch (rest[0]) {
    case '{':
      return ParseObject(depth);
    case '[':
      return ParseArray(depth);
    case '"': {
      auto s = ParseString();
      if (!s)
        return std::nullopt;
      return ChannelValue(std::move(*s));
    }
  }
  // The literals match as prefixes; what follows is judged by the caller.
  if (rest.starts_with("true")) {
    pos_ += 4;
    return ChannelValue(true);
  }
  if (rest.starts_with("false")) {
    pos_ += 5;
    return ChannelValue(false);
  }
  if (rest.starts_with("null")) {
    pos_ += 4;
    return ChannelValue();
  }
  // Any other byte goes to ParseNumber, which refuses an empty token; this is how "[1,]" and a
  // bare "}" are refused.
  return ParseNumber();
}

std::optional<ChannelValue> JsonReader::ParseObject(int depth) {
  ++pos_;  // '{'
  ChannelMap map;
  SkipWhitespace();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    return ChannelValue(std::move(map));
  }
  for (;;) {
    SkipWhitespace();
    // After a comma the next member must start with a quote, so a trailing comma as in {"a":1,} is
    // refused.
    if (AtEnd() || text_[pos_] != '"')
      return std::nullopt;
    auto key = ParseString();
    if (!key)
      return std::nullopt;
    SkipWhitespace();
    if (AtEnd() || text_[pos_] != ':')
      return std::nullopt;
    ++pos_;
    auto value = ParseValue(depth + 1);
    if (!value)
      return std::nullopt;
    map.insert_or_assign(ChannelValue(std::move(*key)), std::move(*value));
    SkipWhitespace();
    if (AtEnd())
      return std::nullopt;
    // Consumes the separator; only '}' or ',' may follow a member.
    const char c = text_[pos_++];
    if (c == '}')
      return ChannelValue(std::move(map));
    if (c != ',')
      return std::nullopt;
  }
}

std::optional<ChannelValue> JsonReader::ParseArray(int depth) {
  ++pos_;  // '['
  ChannelList list;
  SkipWhitespace();
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
    return ChannelValue(std::move(list));
  }
  for (;;) {
    auto value = ParseValue(depth + 1);
    if (!value)
      return std::nullopt;
    list.push_back(std::move(*value));
    SkipWhitespace();
    if (AtEnd())
      return std::nullopt;
    const char c = text_[pos_++];
    if (c == ']')
      return ChannelValue(std::move(list));
    if (c != ',')
      return std::nullopt;
  }
}

// Accepts upper- or lower-case hex digits. pos_ moves only on success, which lets the surrogate
// check in ParseString return to its mark.
bool JsonReader::ReadHex4(std::uint32_t& code) {
  if (text_.size() - pos_ < 4)
    return false;
  code = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = text_[pos_ + i];
    std::uint32_t d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    code = code * 16 + d;
  }
  pos_ += 4;
  return true;
}

std::optional<std::string> JsonReader::ParseString() {
  ++pos_;  // '"'
  std::string out;
  for (;;) {
    if (AtEnd())
      return std::nullopt;
    const char c = text_[pos_++];
    if (c == '"')
      return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (AtEnd())
      return std::nullopt;
    switch (text_[pos_++]) {
      case '"':
        out += '"';
        break;
      case '/':
        out += '/';
        break;
      case '\\':
        out += '\\';
        break;
      case 'b':
        out += '\x08';
        break;
      case 'f':
        out += '\x0c';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        std::uint32_t code;
        if (!ReadHex4(code))
          return std::nullopt;
        if (code >= 0xd800 && code <= 0xdbff && text_.size() - pos_ >= 6 && text_[pos_] == '\\' &&
            text_[pos_ + 1] == 'u') {
          // Only a real low surrogate pairs up; anything else is read again on its own.
          const std::size_t mark = pos_;
          pos_ += 2;
          std::uint32_t low;
          if (ReadHex4(low) && low >= 0xdc00 && low <= 0xdfff)
            code = 0x10000 + (code - 0xd800) * 0x400 + (low - 0xdc00);
          else
            pos_ = mark;
        }
        AppendUtf8(code, out);
        break;
      }
      default:
        return std::nullopt;
    }
  }
}

std::optional<ChannelValue> JsonReader::ParseNumber() {
  const std::size_t start = pos_;
  if (pos_ < text_.size() && text_[pos_] == '-')
    ++pos_;
  // run starts after an optional minus, so digits is the token without it; a leading '+' stays in
  // digits and sends the token to the double path.
  const std::size_t run = pos_;
  while (pos_ < text_.size() && IsNumberByte(text_[pos_]))
    ++pos_;
  const std::string_view token = text_.substr(start, pos_ - start);
  if (token.empty())
    return std::nullopt;
  const std::string_view digits = text_.substr(run, pos_ - run);
  const char* first = token.data();
  const char* last = token.data() + token.size();

  // Only the integer path takes leading zeros as they are: "007" gives the int32 7.
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(first, last, v);
    // from_chars leaves v untouched on overflow, so the value saturates by the token's sign.
    if (ec == std::errc::result_out_of_range)
      v = token[0] == '-' ? std::numeric_limits<std::int64_t>::min()
                          : std::numeric_limits<std::int64_t>::max();
    // 2147483647 stays an int32; 2147483648 becomes an int64.
    if (v >= std::numeric_limits<std::int32_t>::min() &&
        v <= std::numeric_limits<std::int32_t>::max())
      return ChannelValue(static_cast<std::int32_t>(v));
    return ChannelValue(v);
  }

  // from_chars takes no leading "+"; one is stripped here, but not in front of a sign.
  std::string_view t = token;
  // "+1.5" reads as 1.5 and "+5" as the double 5.0; "+-1" and "++1" are refused.
  if (t[0] == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t[0] == '-' || t[0] == '+'))
      return std::nullopt;
  }
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
  // Any byte from_chars did not use refuses the token, as in "1.2.3" or "1e".
  if (end != t.data() + t.size())
    return std::nullopt;
  // from_chars reports the range but no usable value, so the text decides: "1e400" gives +infinity
  // and "-1e-400" gives -0.0.
  if (ec == std::errc::result_out_of_range) {
    const bool negative = t[0] == '-';
    const std::string_view magnitude = negative ? t.substr(1) : t;
    if (AboveRange(magnitude))
      d = negative ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    else
      d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return ChannelValue(d);
}

}  // namespace zivo::desktop
