/*
 * Checks, reads and writes JSON text. A Decoder runs Validate first: Scanner checks one complete
 * value without recursion and text_ is cut to it, so the reading methods that follow (Peek,
 * ReadString, ReadNumber, NextKey, NextItem, Skip, ReadFree) index text_ directly and step over
 * structure the scan has already checked. Type problems while reading do not stop a decode:
 * TypeError, BadNumber and UnknownField keep only the first message in first_, which Finish
 * returns. An Encoder appends to out_, escaping strings and compacting raw values, and keeps its
 * own first failure for its Finish.
 */
#include "base/json/json.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/format/format.h"

namespace zivo::base::json::internal {
namespace {

// Only the four bytes JSON counts as white space; a form feed or vertical tab is not among them.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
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

constexpr char32_t kReplacement = 0xFFFD;

// The rune at the start of `s` and its length, by the rules of UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF). Anything else is kReplacement of length 1, so a decoder
// that steps over it moves on by one byte.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  auto cont = [&](size_t i, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  // Callers pass a non-empty view, so b(0) exists; cont checks the size for every later byte.
  uint8_t c = b(0);
  if (c < 0x80)
    return {c, 1};
  // C0 and C1 could only give overlong forms of ASCII, so two-byte sequences start at C2.
  if (c >= 0xC2 && c <= 0xDF && cont(1))
    return {(c & 0x1Fu) << 6 | (b(1) & 0x3Fu), 2};
  if (c >= 0xE0 && c <= 0xEF) {
    // After E0 the second byte must reach A0, or the rune would fit in two bytes; after ED it must
    // stay at or below 9F, or the rune would be a surrogate.
    uint8_t lo = c == 0xE0 ? 0xA0 : 0x80;
    uint8_t hi = c == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      return {(c & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu), 3};
    }
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // After F0 the second byte must reach 90 to rule out overlong forms, and after F4 stay at or
    // below 8F to stop at U+10FFFF. F0 9F 98 80 decodes to U+1F600 with length 4.
    uint8_t lo = c == 0xF0 ? 0x90 : 0x80;
    uint8_t hi = c == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {(c & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu), 4};
    }
  }
  // Truncated sequences land here too: for E2 82 followed by A, E2 alone is one replacement and
  // the caller then tries 82 on its own.
  return {kReplacement, 1};
}

// Writes r as one to four UTF-8 bytes chosen by its size, so U+00E9 becomes C3 A9; ReadString
// passes it only values outside the surrogate range.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// One byte in single quotes for error messages, its inside taken from Quote's output minus the
// double quotes, so a newline shows as '\n'. The two quote marks are handled first because Quote
// would escape the double quote and leave the single one bare.
std::string QuoteChar(char c) {
  if (c == '\'')
    return "'\\''";
  if (c == '"')
    return "'\"'";
  std::string q = Quote(std::string_view(&c, 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Checks one JSON value at the start of `text` without recursion, so that depth is bounded by
// kMaxDepth and not by the stack. Returns the offset just past the value.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  // A state machine in place of recursion: next says whether a value, an object key or what
  // follows a finished value comes next, and open holds one bracket per level. For [1]: '[' is
  // pushed and a value wanted, Number takes 1, then kAfter sees ']' and pops, and with open empty
  // returns 3.
  Result<size_t> Value() {
    std::vector<char> open;  // '{' or '[' per level
    enum class Next { kValue, kKey, kAfter } next = Next::kValue;
    while (true) {
      switch (next) {
        case Next::kValue:
          SkipSpace();
          if (pos_ == s_.size())
            return Fail(Eof());
          switch (s_[pos_]) {
            case '{':
            case '[':
              // Checked before the push, so at most kMaxDepth levels are ever open at once.
              if (open.size() == kMaxDepth)
                return Fail(Error("json: exceeded max depth"));
              open.push_back(s_[pos_++]);
              SkipSpace();
              // An empty container closes at once, so [] and {} need no element or key.
              if (pos_ < s_.size() && s_[pos_] == (open.back() == '{' ? '}' : ']')) {
                ++pos_;
                open.pop_back();
                next = Next::kAfter;
              } else {
                next = open.back() == '{' ? Next::kKey : Next::kValue;
              }
              continue;
            case '"':
              ZIVO_TRY(String());
              break;
            case 't':
              ZIVO_TRY(Literal("true"));
              break;
            case 'f':
              ZIVO_TRY(Literal("false"));
              break;
            case 'n':
              ZIVO_TRY(Literal("null"));
              break;
            default:
              if (s_[pos_] != '-' && !IsDigit(s_[pos_])) {
                return Fail(Invalid("looking for beginning of value"));
              }
              ZIVO_TRY(Number());
          }
          next = Next::kAfter;
          continue;
        case Next::kKey:
          SkipSpace();
          if (pos_ == s_.size() || s_[pos_] != '"') {
            return Fail(Invalid("looking for beginning of object key string"));
          }
          ZIVO_TRY(String());
          SkipSpace();
          if (pos_ == s_.size() || s_[pos_] != ':')
            return Fail(Invalid("after object key"));
          ++pos_;
          next = Next::kValue;
          continue;
        case Next::kAfter:
          // The top-level value is complete; white space after it is left for End.
          if (open.empty())
            return pos_;
          SkipSpace();
          if (pos_ == s_.size())
            return Fail(Eof());
          if (s_[pos_] == ',') {
            ++pos_;
            // After a comma an object wants its next key and an array its next element.
            next = open.back() == '{' ? Next::kKey : Next::kValue;
          } else if (s_[pos_] == (open.back() == '{' ? '}' : ']')) {
            ++pos_;
            open.pop_back();
          } else {
            return Fail(Invalid(open.back() == '{' ? "after object key:value pair"
                                                   : "after array element"));
          }
          continue;
      }
    }
  }

  // After the value: nothing but white space.
  Result<void> End() {
    SkipSpace();
    if (pos_ != s_.size())
      return Fail(Invalid("after top-level value"));
    return {};
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_]))
      ++pos_;
  }
  Error Eof() const { return Error("json: unexpected end of JSON input"); }
  // The byte at pos_, or the end of input.
  Error Invalid(std::string_view context) const {
    if (pos_ == s_.size())
      return Eof();
    return Errorf("json: invalid character {} {}", QuoteChar(s_[pos_]), context);
  }

  Result<void> String() {
    ++pos_;
    while (true) {
      if (pos_ == s_.size())
        return Fail(Eof());
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (static_cast<uint8_t>(c) < 0x20)
        return Fail(Invalid("in string literal"));
      ++pos_;
      if (c != '\\')
        continue;
      if (pos_ == s_.size())
        return Fail(Eof());
      c = s_[pos_];
      if (c == 'u') {
        ++pos_;
        for (int i = 0; i < 4; ++i) {
          if (pos_ == s_.size() || HexValue(s_[pos_]) < 0) {
            return Fail(Invalid("in \\u hexadecimal character escape"));
          }
          ++pos_;
        }
      } else if (std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos) {
        ++pos_;
      } else {
        return Fail(Invalid("in string escape code"));
      }
    }
  }

  // The caller has matched only the first letter; comparing byte by byte makes a cut-off tru an
  // end-of-input error and trux an invalid-character error naming x.
  Result<void> Literal(std::string_view word) {
    for (char want : word) {
      if (pos_ == s_.size())
        return Fail(Eof());
      if (s_[pos_] != want) {
        return Fail(Invalid(fmt::format("in literal {} (expecting {})", word, QuoteChar(want))));
      }
      ++pos_;
    }
    return {};
  }

  // Called on '-' or a digit. A lone 0 ends the integer part, so in 01 the 1 is left for the
  // caller to judge; a fraction and an exponent each need at least one digit.
  Result<void> Number() {
    auto digits = [&] {
      while (pos_ < s_.size() && IsDigit(s_[pos_]))
        ++pos_;
    };
    if (s_[pos_] == '-')
      ++pos_;
    if (pos_ == s_.size())
      return Fail(Eof());
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (IsDigit(s_[pos_])) {
      digits();
    } else {
      return Fail(Invalid("in numeric literal"));
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ == s_.size())
        return Fail(Eof());
      if (!IsDigit(s_[pos_]))
        return Fail(Invalid("after decimal point in numeric literal"));
      digits();
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-'))
        ++pos_;
      if (pos_ == s_.size())
        return Fail(Eof());
      if (!IsDigit(s_[pos_]))
        return Fail(Invalid("in exponent of numeric literal"));
      digits();
    }
    return {};
  }

  // Only a view: the scanned text must outlive the Scanner.
  std::string_view s_;
  // Offset of the next unread byte; End continues from where Value stopped.
  size_t pos_ = 0;
};

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

// Assumes a literal Scanner accepted, so no fraction and no exponent means an integer.
bool IsIntegerLiteral(std::string_view lit) {
  return lit.find_first_of(".eE") == std::string_view::npos;
}

// A number literal as a double; false when its magnitude is beyond what a double holds. A value
// too small for the smallest subnormal becomes zero, as strtod makes it.
bool ParseDouble(std::string_view lit, double& out) {
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  // Success counts only when from_chars used up the whole literal.
  if (ec == std::errc())
    return end == lit.data() + lit.size();
  if (ec != std::errc::result_out_of_range)
    return false;
  // Out of range: the decimal exponent of the first significant digit tells which way.
  size_t e = lit.find_first_of("eE");
  std::string_view mant = lit.substr(0, e);
  long exp10 = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = lit.substr(e + 1);
    if (!ex.empty() && ex[0] == '+')
      ex.remove_prefix(1);
    // A longer exponent than fits is far out of range either way.
    if (std::from_chars(ex.data(), ex.data() + ex.size(), exp10).ec != std::errc()) {
      exp10 = ex[0] == '-' ? -100000 : 100000;
    }
  }
  size_t point = mant.find('.');
  if (point == std::string_view::npos)
    point = mant.size();
  // lead is the decimal exponent of the first non-zero digit: 123.4 has first 0 and point 3, so
  // lead 2; 0.001 has first 4 and point 1, so lead -3.
  size_t first = mant.find_first_of("123456789");
  long lead =
      first < point ? static_cast<long>(point - first) - 1 : -static_cast<long>(first - point);
  // A positive total exponent means too large, so 1e400 fails; otherwise the value was too small
  // and becomes a zero with the literal's sign, as 1e-400 does.
  if (exp10 + lead > 0)
    return false;
  out = lit[0] == '-' ? -0.0 : 0.0;
  return true;
}

}  // namespace

// Must run before any read. In kLenient mode anything but white space after the value is refused;
// in every mode text_ is then cut at the value's end, so readers never see what follows.
Result<void> Decoder::Validate() {
  Scanner scan(text_);
  size_t end = ZIVO_TRY(scan.Value());
  if (mode_ == Mode::kLenient)
    ZIVO_TRY(scan.End());
  text_ = text_.substr(0, end);
  return {};
}

Result<void> Decoder::Finish() {
  if (first_)
    return Fail(*first_);
  return {};
}

void Decoder::SkipSpace() {
  while (pos_ < text_.size() && IsSpace(text_[pos_]))
    ++pos_;
}

// Classifies the value by its first byte; anything not listed is a number, since Validate allows
// only '-' or a digit there.
Kind Decoder::Peek() {
  SkipSpace();
  switch (text_[pos_]) {
    case 'n':
      return Kind::kNull;
    case 't':
    case 'f':
      return Kind::kBool;
    case '"':
      return Kind::kString;
    case '[':
      return Kind::kArray;
    case '{':
      return Kind::kObject;
    default:
      return Kind::kNumber;
  }
}

void Decoder::SkipString() {
  ++pos_;
  while (text_[pos_] != '"')
    pos_ += text_[pos_] == '\\' ? 2 : 1;
  ++pos_;
}

// Returns the text of one whole value, starting after leading white space. depth counts open
// brackets; commas, colons and spaces inside are stepped over, and the loop ends when a scalar is
// taken at depth zero or a closing bracket brings depth back to zero. For " [1,{}]" the span is
// [1,{}].
std::string_view Decoder::SkipSpan() {
  SkipSpace();
  size_t start = pos_;
  size_t depth = 0;
  do {
    char c = text_[pos_];
    if (c == '"') {
      SkipString();
    } else if (c == '{' || c == '[') {
      ++depth;
      ++pos_;
    } else if (c == '}' || c == ']') {
      --depth;
      ++pos_;
    } else if (c == ',' || c == ':' || IsSpace(c)) {
      ++pos_;
    } else {
      // A number or a literal: it ends where a delimiter or the text does.
      while (pos_ < text_.size() &&
             std::string_view(",:]} \t\r\n").find(text_[pos_]) == std::string_view::npos) {
        ++pos_;
      }
    }
  } while (depth > 0);
  return text_.substr(start, pos_ - start);
}

void Decoder::Skip() {
  SkipSpan();
}

// Called after Peek gave kBool; the first byte decides, and the literal is four or five bytes
// long.
bool Decoder::ReadBool() {
  bool v = text_[pos_] == 't';
  pos_ += v ? 4 : 5;
  return v;
}

std::string_view Decoder::ReadNumber() {
  return SkipSpan();
}

// Clears out and decodes the string at pos_ into it. Runs of plain ASCII are copied at once; other
// bytes go through DecodeRune, so valid runes are copied as they are and each invalid byte becomes
// U+FFFD.
void Decoder::ReadString(std::string& out) {
  SkipSpace();
  out.clear();
  ++pos_;
  while (true) {
    size_t run = pos_;
    while (text_[run] != '"' && text_[run] != '\\' && static_cast<uint8_t>(text_[run]) < 0x80) {
      ++run;
    }
    out.append(text_, pos_, run - pos_);
    pos_ = run;
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c != '\\') {
      auto [r, n] = DecodeRune(text_.substr(pos_));
      // Length 1 tells an invalid byte apart from a U+FFFD written in the text, which is three
      // bytes long and copied as it is.
      if (r == kReplacement && n == 1) {
        AppendRune(out, kReplacement);
      } else {
        out.append(text_, pos_, n);
      }
      pos_ += n;
      continue;
    }
    char e = text_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'u':
        break;
      // Validate let through only the escapes Scanner::String lists; those reaching here, quote,
      // backslash and slash, stand for themselves.
      default:
        out.push_back(e);
        continue;
    }
    auto hex4 = [&](size_t at) {
      char32_t v = 0;
      for (size_t i = 0; i < 4; ++i)
        v = v << 4 | HexValue(text_[at + i]);
      return v;
    };
    char32_t r = hex4(pos_);
    pos_ += 4;
    if (r >= 0xD800 && r < 0xE000) {
      // A high surrogate pairs only with a low one right after it; anything else is unpaired.
      bool low_follows =
          r < 0xDC00 && pos_ + 6 <= text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u';
      char32_t r2 = low_follows ? hex4(pos_ + 2) : 0;
      if (r2 >= 0xDC00 && r2 < 0xE000) {
        r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
        pos_ += 6;
      } else {
        // An unpaired half becomes U+FFFD; an escape after it that did not pair is read on its own
        // next time round.
        r = kReplacement;
      }
    }
    AppendRune(out, r);
  }
}

void Decoder::BeginObject() {
  SkipSpace();
  ++pos_;
}

// Called inside an object: consumes '}' and returns false at the end, otherwise steps over the
// comma before later keys, reads the key into key and steps over the colon.
bool Decoder::NextKey(std::string& key) {
  SkipSpace();
  if (text_[pos_] == '}') {
    ++pos_;
    return false;
  }
  if (text_[pos_] == ',')
    ++pos_;
  ReadString(key);
  SkipSpace();
  ++pos_;  // ':'
  return true;
}

void Decoder::BeginArray() {
  SkipSpace();
  ++pos_;
}

// Called inside an array; as NextKey, but with no key: false after consuming ']'.
bool Decoder::NextItem() {
  SkipSpace();
  if (text_[pos_] == ']') {
    ++pos_;
    return false;
  }
  if (text_[pos_] == ',')
    ++pos_;
  return true;
}

void Decoder::ReadFree(nlohmann::json& out) {
  // An explicit stack: free values may nest as deep as Validate allows, deeper than is safe to
  // recurse.
  std::vector<nlohmann::json*> open;
  std::string key;
  // Where the next value goes; for nested values it is set below from the container on top of
  // open.
  nlohmann::json* slot = &out;
  while (true) {
    if (!open.empty()) {
      nlohmann::json& top = *open.back();
      bool more = top.is_object() ? NextKey(key) : NextItem();
      if (!more) {
        open.pop_back();
        if (open.empty())
          return;
        continue;
      }
      // An object member is made by key, so a repeated key overwrites the earlier value; an array
      // gets a new element at its end.
      slot = top.is_object() ? &top[key] : &top.emplace_back();
    }
    switch (Peek()) {
      case Kind::kNull:
        Skip();
        *slot = nullptr;
        break;
      case Kind::kBool:
        *slot = ReadBool();
        break;
      case Kind::kString: {
        std::string s;
        ReadString(s);
        *slot = std::move(s);
        break;
      }
      case Kind::kNumber: {
        std::string_view lit = ReadNumber();
        auto whole = [&](auto& v) {
          auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
          return IsIntegerLiteral(lit) && ec == std::errc() && end == lit.data() + lit.size();
        };
        int64_t i = 0;
        uint64_t u = 0;
        double d = 0;
        // Whole literals are tried as int64, then uint64 for larger positive ones, then anything
        // else as a double: 18446744073709551615 lands in uint64 and 1e2 in double. A number
        // beyond a double's range records an error and leaves null.
        if (whole(i)) {
          *slot = i;
        } else if (whole(u)) {
          *slot = u;
        } else if (ParseDouble(lit, d)) {
          *slot = d;
        } else {
          BadNumber(lit, Codec<nlohmann::json>::kType);
          *slot = nullptr;
        }
        break;
      }
      case Kind::kArray:
        BeginArray();
        *slot = nlohmann::json::array();
        open.push_back(slot);
        break;
      case Kind::kObject:
        BeginObject();
        *slot = nlohmann::json::object();
        open.push_back(slot);
        break;
    }
    // A scalar at the top level is the whole value; a container pushed above keeps the loop going
    // until its close empties open.
    if (open.empty())
      return;
  }
}

// Only the first error is kept. path_ becomes a dotted path with bracketed indices and is then
// quoted: steps a, 2 and b give a[2].b.
void Decoder::TypeError(std::string_view what, std::string_view type) {
  if (first_)
    return;
  if (path_.empty()) {
    first_ = Errorf("json: cannot decode {} into value of type {}", what, type);
    return;
  }
  std::string path;
  for (const Step& s : path_) {
    if (s.is_index) {
      path += fmt::format("[{}]", s.index);
    } else {
      if (!path.empty())
        path.push_back('.');
      path += s.name;
    }
  }
  first_ = Errorf("json: cannot decode {} into field {} of type {}", what, Quote(path), type);
}

// A mismatched value is recorded and skipped so decoding can go on; a null is skipped with no
// error recorded.
bool Decoder::Expect(Kind want, std::string_view type) {
  Kind k = Peek();
  if (k == want)
    return true;
  if (k == Kind::kNull) {
    Skip();
  } else {
    Mismatch(type);
  }
  return false;
}

bool Decoder::SkipNull() {
  if (Peek() != Kind::kNull)
    return false;
  Skip();
  return true;
}

void Decoder::Mismatch(std::string_view type) {
  TypeError(KindName(Peek()), type);
  Skip();
}

void Decoder::BadNumber(std::string_view literal, std::string_view type) {
  TypeError(fmt::format("number {}", literal), type);
}

void Decoder::UnknownField(std::string_view key) {
  if (!first_)
    first_ = Errorf("json: unknown field {}", Quote(key));
}

// out is left unchanged on null, on a non-number and on a number beyond a double's range.
void Codec<double>::Decode(Decoder& d, double& out) {
  if (!d.Expect(Kind::kNumber, kType))
    return;
  std::string_view lit = d.ReadNumber();
  double v = 0;
  if (!ParseDouble(lit, v)) {
    d.BadNumber(lit, kType);
    return;
  }
  out = v;
}

// Returns the index of the name matching key, or count when none does. An exact match anywhere
// wins over a case-insensitive one, so key ID picks a name ID even when a name id comes before it.
size_t FindField(const std::string_view* names, size_t count, std::string_view key) {
  for (size_t i = 0; i < count; ++i) {
    if (names[i] == key)
      return i;
  }
  // Simple case folding. Besides ASCII letters, only U+017F (long s) and U+212A (Kelvin sign)
  // fold to an ASCII letter, so an ASCII name can match no other non-ASCII key.
  auto fold_equal = [](std::string_view key, std::string_view name) {
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    size_t i = 0;
    size_t j = 0;
    while (i < key.size() && j < name.size()) {
      if (static_cast<uint8_t>(key[i]) < 0x80) {
        if (upper(key[i++]) != upper(name[j++]))
          return false;
        continue;
      }
      auto [r, n] = DecodeRune(key.substr(i));
      char folded = r == 0x17F ? 'S' : r == 0x212A ? 'K' : 0;
      // A folding rune consumes n key bytes against a single name byte.
      if (folded != 0 && upper(name[j]) == folded) {
        i += n;
        ++j;
      } else if (key.substr(i, n) == name.substr(j, n)) {
        // Any other non-ASCII rune must match byte for byte.
        i += n;
        j += n;
      } else {
        return false;
      }
    }
    return i == key.size() && j == name.size();
  };
  for (size_t i = 0; i < count; ++i) {
    if (fold_equal(key, names[i]))
      return i;
  }
  return count;
}

bool FreeIsNull(const nlohmann::json& v) {
  return v.is_null();
}

void Encoder::Int(int64_t v) {
  out_ += fmt::format_int(v).c_str();
}
void Encoder::Uint(uint64_t v) {
  out_ += fmt::format_int(v).c_str();
}

// NaN and the infinities have no JSON form, so they fail the encoder instead of writing text.
void Encoder::Double(double v) {
  if (!std::isfinite(v)) {
    Fail(Errorf("json: unsupported value: {}", std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
    return;
  }
  // Plain decimals between 1e-6 and 1e21, exponent form outside, each the shortest text that
  // reads back as the same double.
  double abs = std::fabs(v);
  bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  // With a format and no precision, to_chars gives the shortest text that reads back exactly; 1e21
  // comes out as 1e+21.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v,
                                 exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, end - buf);
  // 1e-07 reads as 1e-7.
  if (exp && s.size() >= 4 && s[s.size() - 4] == 'e' && s[s.size() - 3] == '-' &&
      s[s.size() - 2] == '0') {
    // Drops the exponent's leading zero by writing all but the last two characters, then the last
    // digit.
    out_.append(s.substr(0, s.size() - 2));
    out_.push_back(s.back());
    return;
  }
  out_.append(s);
}

namespace {

// The bytes a string takes as they are, in the writer's output and in a raw value's strings.
// The writer's table leaves out what it escapes and every byte of a multi-byte rune, which it
// checks rune by rune; the raw one only what ends a string, starts an escape or may start
// U+2028 or U+2029 (the raw value is valid already).
constexpr auto kPlainTable = [](bool raw) {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c)
    plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  if (raw) {
    for (int c = 0x80; c < 0x100; ++c)
      plain[c] = c != 0xE2;
  }
  return plain;
};
constexpr std::array<bool, 256> kPlain = kPlainTable(false);
constexpr std::array<bool, 256> kRawPlain = kPlainTable(true);

// The end of the run of bytes from `i` that `plain` takes as they are.
size_t PlainRun(std::string_view s, size_t i, const std::array<bool, 256>& plain) {
  while (i < s.size() && plain[static_cast<uint8_t>(s[i])])
    ++i;
  return i;
}

}  // namespace

void Encoder::String(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Most text needs no escape: one reserve, and each run between escapes appended at once.
  out_.reserve(out_.size() + s.size() + 2);
  out_.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const size_t run = PlainRun(s, i, kPlain);
    out_.append(s, i, run - i);
    i = run;
    if (i == s.size())
      break;
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '<':
          out_ += "\\u003c";
          break;
        case '>':
          out_ += "\\u003e";
          break;
        case '&':
          out_ += "\\u0026";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          out_ += "\\u00";
          out_.push_back(kHex[c >> 4]);
          out_.push_back(kHex[c & 0xF]);
      }
      continue;
    }
    auto [r, n] = DecodeRune(s.substr(i));
    if (r == kReplacement && n == 1) {
      out_ += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out_ += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out_.append(s, i, n);
    }
    i += n;
  }
  out_.push_back('"');
}

// An empty value writes null. Otherwise the bytes must scan as one complete value with only white
// space after it, or the failure is wrapped and kept. The copy then drops white space outside
// strings, keeps existing escapes, and escapes '<', '>', '&', U+2028 and U+2029 as String does.
void Encoder::RawValue(std::string_view bytes) {
  if (bytes.empty()) {
    Null();
    return;
  }
  Scanner scan(bytes);
  auto end = scan.Value();
  auto rest = end ? scan.End() : Result<void>(std::unexpected(end.error()));
  if (!rest) {
    Fail(Wrap(rest.error(), "json: raw value"));
    return;
  }
  // Compacted, and with the same escapes inside strings as String writes. The value is valid, so
  // every string ends in a quote that the runs stop at.
  out_.reserve(out_.size() + bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const char c = bytes[i];
    if (IsSpace(c)) {
      ++i;
      continue;
    }
    // A run of non-string tokens goes out up to the next quote or white space.
    if (c != '"') {
      size_t to = i + 1;
      while (to < bytes.size() && bytes[to] != '"' && !IsSpace(bytes[to]))
        ++to;
      out_.append(bytes, i, to - i);
      i = to;
      continue;
    }
    out_.push_back('"');
    ++i;
    for (;;) {
      const size_t run = PlainRun(bytes, i, kRawPlain);
      out_.append(bytes, i, run - i);
      i = run;
      const std::string_view at = bytes.substr(i);
      if (at[0] == '"') {
        out_.push_back('"');
        ++i;
        break;
      }
      if (at[0] == '\\') {
        out_.append(at.substr(0, 2));
        i += 2;
      } else if (at[0] == '<' || at[0] == '>' || at[0] == '&') {
        out_ += at[0] == '<' ? "\\u003c" : at[0] == '>' ? "\\u003e" : "\\u0026";
        ++i;
      } else if (at.starts_with("\u2028") || at.starts_with("\u2029")) {
        // Both runes are E2 80 then A8 or A9, so the third byte tells them apart.
        out_ += at[2] == '\xa8' ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out_.push_back(at[0]);
        ++i;
      }
    }
  }
}

}  // namespace zivo::base::json::internal

namespace zivo::base::json {

// True when RawValue would copy raw byte for byte: no white space outside strings, nothing inside
// them that it escapes, and a valid value.
bool WrittenAsIs(std::string_view raw) {
  using internal::kRawPlain;
  using internal::PlainRun;
  if (raw.empty())
    return false;  // written as null
  // The walk of the writer's copy, stopping at the first byte it would change; it is cheaper
  // than checking the value, which comes only after it.
  size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (internal::IsSpace(c))
      return false;
    if (c != '"') {
      ++i;
      continue;
    }
    for (++i;;) {
      i = PlainRun(raw, i, kRawPlain);
      if (i >= raw.size())
        return false;  // an open string: not a value
      const std::string_view at = raw.substr(i);
      if (at[0] == '"') {
        ++i;
        break;
      }
      if (at[0] == '\\') {
        i += 2;
      } else if (at[0] == '\xe2' && !at.starts_with("\u2028") && !at.starts_with("\u2029")) {
        // An E2 not starting U+2028 or U+2029 is copied as is; the rest of its rune follows in the
        // next run.
        ++i;
      } else {
        return false;  // escaped by the writer, or not valid in a string
      }
    }
  }
  internal::Scanner scan(raw);
  return scan.Value() && scan.End();
}

}  // namespace zivo::base::json

namespace zivo::base::json::internal {

// Writes a free value by its stored type, recursing into array elements and object members with
// commas between them; a float goes through Double, so NaN or an infinity fails the encoder.
void Encoder::Free(const nlohmann::json& v) {
  using V = nlohmann::json::value_t;
  switch (v.type()) {
    case V::null:
      Null();
      return;
    case V::boolean:
      Bool(v.get<bool>());
      return;
    case V::number_integer:
      Int(v.get<int64_t>());
      return;
    case V::number_unsigned:
      Uint(v.get<uint64_t>());
      return;
    case V::number_float:
      Double(v.get<double>());
      return;
    case V::string:
      String(v.get_ref<const std::string&>());
      return;
    case V::array: {
      Put('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first)
          Put(',');
        first = false;
        Free(item);
      }
      Put(']');
      return;
    }
    case V::object: {
      // nlohmann's object keeps its keys in byte order.
      Put('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first)
          Put(',');
        first = false;
        String(key);
        Put(':');
        Free(item);
      }
      Put('}');
      return;
    }
    case V::binary:
    case V::discarded:
      Fail(Error("json: unsupported value: binary or discarded"));
      return;
  }
}

// Keeps only the first failure; later writes still append to out_, but Finish then returns the
// error instead.
void Encoder::Fail(Error err) {
  if (!err_)
    err_ = std::move(err);
}

Result<std::string> Encoder::Finish() && {
  if (err_)
    return ::zivo::base::Fail(*err_);
  return std::move(out_);
}

}  // namespace zivo::base::json::internal
