/*
 * Table-driven tests of the text parsers, the hex codecs and UintRange, where each row names
 * either the expected value or the exact error text, so any change to a message shows up here.
 * ListRandom feeds PickOne fixed draws so the top of the full 32-bit range can be checked exactly,
 * and AtomicUintRange is checked through its store, swap and packed word.
 */
#include "awg/device/text.h"

#include <gtest/gtest.h>

#include <array>

#include "awg/device/uint_range.h"

namespace awg::device {
namespace {

TEST(Text, ParseUint) {
  struct Case {
    const char* text;
    uint64_t max;
    uint64_t want;
    const char* error;
  } cases[] = {
      {"0", 65535, 0, nullptr},
      {"65535", 65535, 65535, nullptr},
      {"007", 65535, 7, nullptr},
      {"65536", 65535, 0, "parsing \"65536\": value out of range"},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX, nullptr},
      {"18446744073709551616", UINT64_MAX, 0,
       "parsing \"18446744073709551616\": value out of range"},
      {"9", 5, 0, "parsing \"9\": value out of range"},
      {"", 10, 0, "parsing \"\": invalid syntax"},
      {"+1", 10, 0, "parsing \"+1\": invalid syntax"},
      {"-1", 10, 0, "parsing \"-1\": invalid syntax"},
      {" 1", 10, 0, "parsing \" 1\": invalid syntax"},
      {"1x", 10, 0, "parsing \"1x\": invalid syntax"},
  };
  // A row with a null error expects success; the streamed error text is evaluated only when the
  // assertion fails, so got.error() is never read on a success.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseUint(c.text, c.max);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The negative limit is one larger than the positive, so "-9223372036854775808" parses while
// "9223372036854775808" is out of range.
TEST(Text, ParseInt) {
  struct Case {
    const char* text;
    int64_t want;
    const char* error;
  } cases[] = {
      {"16", 16, nullptr},
      {"+16", 16, nullptr},
      {"-1", -1, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"9223372036854775808", 0, "parsing \"9223372036854775808\": value out of range"},
      {"-", 0, "parsing \"-\": invalid syntax"},
      {"", 0, "parsing \"\": invalid syntax"},
      {"--1", 0, "parsing \"--1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseInt(c.text);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Text, Hex) {
  auto bytes = DecodeHex("00aBcDfF");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<uint8_t>{0x00, 0xab, 0xcd, 0xff}));
  EXPECT_EQ(EncodeHex(*bytes), "00abcdff");
  EXPECT_EQ(DecodeHex("abc").error().Text(), "odd length hex string");
  // The offset, not the text: hex may be a key.
  EXPECT_EQ(DecodeHex("00g0").error().Text(), "invalid hex digit at offset 2");

  // The 9s reveal any write by the three failing loads below, checked right after them.
  std::array<uint8_t, 4> dst{9, 9, 9, 9};
  EXPECT_EQ(LoadExactHex(dst, "010203").error().Text(), "hex string does not fit the slice");
  EXPECT_EQ(LoadExactHex(dst, "0102030405").error().Text(), "hex string does not fit the slice");
  // Seven digits would also mismatch four bytes, but the odd length is reported because the hex
  // check runs before the size check.
  EXPECT_EQ(LoadExactHex(dst, "0102030").error().Text(), "odd length hex string");
  EXPECT_EQ(dst, (std::array<uint8_t, 4>{9, 9, 9, 9}));
  ASSERT_TRUE(LoadExactHex(dst, "0A0b0C0d"));
  EXPECT_EQ(dst, (std::array<uint8_t, 4>{10, 11, 12, 13}));
}

// Rows with an expected range also check ToString, which prints equal bounds as a single number
// ("5-5" comes back as "5"); an empty side of a dash is reported as the empty text that failed to
// parse.
TEST(UintRange, Text) {
  struct Case {
    const char* text;
    UintRange want;
    const char* error;
    const char* back;
  } cases[] = {
      {"7", {7, 7}, nullptr, "7"},
      {"100-200", {100, 200}, nullptr, "100-200"},
      {"5-5", {5, 5}, nullptr, "5"},
      {"0-4294967295", {0, UINT32_MAX}, nullptr, "0-4294967295"},
      {"5-3", {}, "wrong range specified", nullptr},
      {"1-2-3", {}, "wrong format", nullptr},
      {"-", {}, "parsing \"\": invalid syntax", nullptr},
      {"1-", {}, "parsing \"\": invalid syntax", nullptr},
      {"", {}, "parsing \"\": invalid syntax", nullptr},
      {"4294967296", {}, "parsing \"4294967296\": value out of range", nullptr},
      {"+1", {}, "parsing \"+1\": invalid syntax", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = UintRange::FromString(c.text);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(got->ToString(), c.back);
  }
}

// Returns the values of a fixed list, then repeats the last.
class ListRandom final : public zivo::base::FastRandom {
 public:
  explicit ListRandom(std::vector<uint64_t> values) : values_(std::move(values)) {}
  uint64_t Uint64() override {
    // Clamps the index at the last value, so the list must hold at least one.
    uint64_t v = values_[std::min(next_, values_.size() - 1)];
    ++next_;
    return v;
  }

 private:
  std::vector<uint64_t> values_;
  size_t next_ = 0;
};

TEST(UintRange, PickOneAndPredicates) {
  zivo::base::SeededRandom random(1);
  bool low = false, high = false;
  // The seeded source makes the 2000 draws repeatable; over 101 values both ends are expected to
  // come up.
  for (int i = 0; i < 2000; ++i) {
    uint32_t v = UintRange{100, 200}.PickOne(random);
    ASSERT_TRUE(v >= 100 && v <= 200) << v;
    low |= v == 100;
    high |= v == 200;
  }
  EXPECT_TRUE(low && high);
  EXPECT_EQ(UintRange::FromUint32(5).PickOne(random), 5u);

  // The full range draws all 32 bits instead of always yielding lo.
  ListRandom top({UINT64_MAX});
  EXPECT_EQ((UintRange{0, UINT32_MAX}.PickOne(top)), UINT32_MAX);

  // Both bounds are inclusive: {1, 2} and {2, 3} share 2.
  EXPECT_TRUE((UintRange{1, 2}.Overlap({2, 3})));
  EXPECT_FALSE((UintRange{1, 2}.Overlap({3, 3})));
  EXPECT_TRUE((UintRange{0, UINT32_MAX}.Contains(UINT32_MAX)));
  EXPECT_FALSE((UintRange{4, 4}.Contains(5)));

  AtomicUintRange a;
  EXPECT_TRUE(a.IsZero());
  a.Store({3, 9});
  EXPECT_EQ(a.Swap({1, 1}), (UintRange{3, 9}));
  EXPECT_EQ(a.Load(), (UintRange{1, 1}));
  // Word packs hi into the upper 32 bits and lo into the lower: 9 << 32 | 3.
  EXPECT_EQ((UintRange{3, 9}.Word()), (uint64_t{9} << 32 | 3));
}

}  // namespace
}  // namespace awg::device
