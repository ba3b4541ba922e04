#include "awg/device/obf_chain.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "awg/device/text.h"
#include "base/base64/base64.h"

namespace awg::device {

using zivo::base::Error;
using zivo::base::Errorf;
using zivo::base::Fail;
using zivo::base::Result;
using zivo::base::SecureRandom;
using TimePoint = std::chrono::system_clock::time_point;

namespace internal {

class Obf {
 public:
  virtual ~Obf() = default;
  virtual size_t ObfuscatedLen(size_t data_len) const = 0;
  // Writes exactly ObfuscatedLen(data.size()) bytes at the start of `dst`; fails only when the
  // random source does.
  virtual Result<void> Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data,
                                 SecureRandom& random, TimePoint now) const = 0;
};

}  // namespace internal

namespace {

using internal::Obf;

// Emits the fixed bytes decoded from the tag's hex argument and ignores the data, so its length
// never depends on data_len.
class BytesObf final : public Obf {
 public:
  explicit BytesObf(std::vector<uint8_t> data) : data_(std::move(data)) {}
  size_t ObfuscatedLen(size_t) const override { return data_.size(); }
  Result<void> Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t>, SecureRandom&,
                         TimePoint) const override {
    std::copy(data_.begin(), data_.end(), dst.begin());
    return {};
  }

 private:
  std::vector<uint8_t> data_;
};

// Emits wall-clock seconds since the epoch, truncated to 32 bits and written big-endian: at
// 1700000000 s (0x6553f100) it writes 65 53 f1 00.
class TimestampObf final : public Obf {
 public:
  size_t ObfuscatedLen(size_t) const override { return 4; }
  Result<void> Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t>, SecureRandom&,
                         TimePoint now) const override {
    auto secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    auto v = static_cast<uint32_t>(secs);
    for (int i = 0; i < 4; ++i)
      dst[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    return {};
  }
};

// Random bytes, each mapped through `alphabet` (taken modulo its size) unless it is empty.
class RandObf final : public Obf {
 public:
  RandObf(size_t length, std::string_view alphabet) : length_(length), alphabet_(alphabet) {}
  size_t ObfuscatedLen(size_t) const override { return length_; }
  Result<void> Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t>, SecureRandom& random,
                         TimePoint) const override {
    // Writes only the first length_ bytes, which the chain has already sized as this element's
    // slice.
    auto out = dst.first(length_);
    ZIVO_TRY(random.Fill(out));
    if (!alphabet_.empty()) {
      // With the 52-letter alphabet a random byte 52 maps back to 'a', and byte 200 maps to index
      // 200 % 52 = 44, which is 'S'.
      for (uint8_t& b : out)
        b = static_cast<uint8_t>(alphabet_[b % alphabet_.size()]);
    }
    return {};
  }

 private:
  size_t length_;
  std::string_view alphabet_;
};

// Copies the data unchanged, so its length equals the data's.
class DataObf final : public Obf {
 public:
  size_t ObfuscatedLen(size_t data_len) const override { return data_len; }
  Result<void> Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data, SecureRandom&,
                         TimePoint) const override {
    std::copy(data.begin(), data.end(), dst.begin());
    return {};
  }
};

// Standard base64 without "=".
class DataStringObf final : public Obf {
 public:
  // Unpadded base64: each full 3-byte group gives 4 characters, and a remainder of 1 or 2 bytes
  // gives 2 or 3; for 4 bytes that is 4 + 2 = 6.
  size_t ObfuscatedLen(size_t n) const override {
    static constexpr size_t kTail[] = {0, 2, 3};
    return 4 * (n / 3) + kTail[n % 3];
  }
  Result<void> Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data, SecureRandom&,
                         TimePoint) const override {
    std::string text = zivo::base::Base64Encode(data);
    text.erase(text.find_last_not_of('=') + 1);
    std::copy(text.begin(), text.end(), dst.begin());
    return {};
  }
};

// The data's length, big-endian in `length` bytes.
class DataSizeObf final : public Obf {
 public:
  explicit DataSizeObf(size_t length) : length_(length) {}
  size_t ObfuscatedLen(size_t) const override { return length_; }
  Result<void> Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data, SecureRandom&,
                         TimePoint) const override {
    uint64_t n = data.size();
    // Byte i takes bits from 8*from_end upward; bytes more than 8 from the end stay zero, which
    // also keeps the shift below 64. With length_ 2 and 300 bytes of data it writes 01 2c; a
    // length_ narrower than the value keeps only the low bytes.
    for (size_t i = 0; i < length_; ++i) {
      size_t from_end = length_ - 1 - i;
      dst[i] = from_end < 8 ? static_cast<uint8_t>(n >> (8 * from_end)) : 0;
    }
    return {};
  }

 private:
  size_t length_;
};

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigits = "0123456789";

using Builder = Result<std::unique_ptr<Obf>> (*)(std::string_view arg);

Result<std::unique_ptr<Obf>> NewBytesObf(std::string_view arg) {
  // Only a lowercase 0x prefix is stripped; 0X is left for the hex decoder, which rejects it.
  if (arg.starts_with("0x"))
    arg.remove_prefix(2);
  if (arg.empty())
    return Fail("empty argument");
  // Parity is checked before decoding, so odd input gets its own error.
  if (arg.size() % 2 != 0)
    return Fail("odd amount of symbols");
  auto data = ZIVO_TRY(DecodeHex(arg));
  if (static_cast<int64_t>(data.size()) > kMaxObfLength) {
    return Fail("length must not exceed {}, got {}", kMaxObfLength, data.size());
  }
  return std::make_unique<BytesObf>(std::move(data));
}

Result<std::unique_ptr<Obf>> NewTimestampObf(std::string_view) {
  return std::make_unique<TimestampObf>();
}

Result<std::unique_ptr<Obf>> NewRandObf(std::string_view arg) {
  return std::make_unique<RandObf>(ZIVO_TRY(ParseObfLen(arg)), std::string_view());
}

Result<std::unique_ptr<Obf>> NewRandCharObf(std::string_view arg) {
  return std::make_unique<RandObf>(ZIVO_TRY(ParseObfLen(arg)), kLetters);
}

Result<std::unique_ptr<Obf>> NewRandDigitsObf(std::string_view arg) {
  return std::make_unique<RandObf>(ZIVO_TRY(ParseObfLen(arg)), kDigits);
}

Result<std::unique_ptr<Obf>> NewDataObf(std::string_view) {
  return std::make_unique<DataObf>();
}

Result<std::unique_ptr<Obf>> NewDataStringObf(std::string_view) {
  return std::make_unique<DataStringObf>();
}

Result<std::unique_ptr<Obf>> NewDataSizeObf(std::string_view arg) {
  return std::make_unique<DataSizeObf>(ZIVO_TRY(ParseObfLen(arg)));
}

// Matched exactly and case-sensitively.
constexpr std::array<std::pair<std::string_view, Builder>, 8> kBuilders = {{
    {"b", NewBytesObf},
    {"t", NewTimestampObf},
    {"r", NewRandObf},
    {"rc", NewRandCharObf},
    {"rd", NewRandDigitsObf},
    {"d", NewDataObf},
    {"ds", NewDataStringObf},
    {"dz", NewDataSizeObf},
}};

// The six ASCII white-space characters.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The first two fields of `s` split at runs of white space; the rest are ignored.
std::pair<std::string_view, std::string_view> Fields(std::string_view s) {
  std::string_view fields[2];
  size_t n = 0;
  size_t i = 0;
  // Stops after two fields or at the end of the text; a missing field stays an empty view, which
  // the caller sees as an empty tag or argument. For "b 01 02" the fields are "b" and "01".
  while (n < 2) {
    while (i < s.size() && IsSpace(s[i]))
      ++i;
    if (i == s.size())
      break;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i]))
      ++i;
    fields[n++] = s.substr(start, i - start);
  }
  return {fields[0], fields[1]};
}

}  // namespace

ObfChain::ObfChain(std::string spec, std::vector<std::unique_ptr<internal::Obf>> obfs)
    : spec_(std::move(spec)), obfs_(std::move(obfs)) {}

ObfChain::~ObfChain() = default;

// Recomputed on each call, because the d and ds elements change length with data_len.
size_t ObfChain::ObfuscatedLen(size_t data_len) const {
  size_t total = 0;
  for (const auto& o : obfs_)
    total += o->ObfuscatedLen(data_len);
  return total;
}

Result<void> ObfChain::Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data,
                                 SecureRandom& random, TimePoint now) const {
  // Each element writes into its own subspan starting where the previous one ended, so `dst` must
  // hold the whole total. The first failing element stops the loop and leaves the later slices
  // unwritten.
  size_t at = 0;
  for (const auto& o : obfs_) {
    size_t m = o->ObfuscatedLen(data.size());
    ZIVO_TRY(o->Obfuscate(dst.subspan(at, m), data, random, now));
    at += m;
  }
  return {};
}

// Parsed as int64 first, so a negative value is reported as such instead of wrapping on the cast
// to size_t.
Result<size_t> ParseObfLen(std::string_view text) {
  int64_t n = ZIVO_TRY(ParseInt(text));
  if (n < 0)
    return Fail("length must not be negative, got {}", n);
  if (n > kMaxObfLength)
    return Fail("length must not exceed {}, got {}", kMaxObfLength, n);
  return static_cast<size_t>(n);
}

Result<std::shared_ptr<const ObfChain>> NewObfChain(std::string_view text) {
  std::vector<Error> errors;
  std::vector<std::unique_ptr<Obf>> obfs;
  size_t at = 0;
  // Text outside brackets is skipped: each pass looks for the next '<' after the previous '>'.
  while (true) {
    size_t open = text.find('<', at);
    if (open == std::string_view::npos)
      break;
    size_t close = text.find('>', open + 1);
    // An unclosed bracket returns at once and drops the errors already collected.
    if (close == std::string_view::npos)
      return Fail("missing enclosing >");
    at = close + 1;

    auto [tag, arg] = Fields(text.substr(open + 1, close - open - 1));
    // Covers both <> and a bracket holding only white space.
    if (tag.empty()) {
      errors.push_back(Error("empty tag"));
      continue;
    }
    auto builder = std::find_if(kBuilders.begin(), kBuilders.end(),
                                [&](const auto& b) { return b.first == tag; });
    if (builder == kBuilders.end()) {
      errors.push_back(Errorf("unknown tag <{}>", tag));
      continue;
    }
    auto obf = builder->second(arg);
    // Build errors are kept with their cause and parsing goes on, so one call reports every bad
    // tag in order.
    if (!obf) {
      errors.push_back(Error::WithCause(
          fmt::format("failed to build <{}>: {}", tag, obf.error().Text()), obf.error()));
      continue;
    }
    obfs.push_back(std::move(*obf));
  }

  // Data-dependent elements count as zero here, so the bound limits only the fixed part: "<r
  // 65535><d>" passes, while "<r 65535><b 00>" totals 65536 and fails.
  size_t total = 0;
  for (const auto& o : obfs)
    total += o->ObfuscatedLen(0);
  if (total > static_cast<size_t>(kMaxObfLength)) {
    errors.push_back(Errorf("chain longer than {} bytes", kMaxObfLength));
  }
  // Errors are checked before emptiness, so a text whose only tags are bad still fails.
  if (!errors.empty())
    return Fail(zivo::base::Join(std::move(errors)));
  // A text with no tag at all yields a null chain with success.
  if (obfs.empty())
    return std::shared_ptr<const ObfChain>();
  return std::make_shared<const ObfChain>(std::string(text), std::move(obfs));
}

}  // namespace awg::device
