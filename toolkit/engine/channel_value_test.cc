/*
 * Checks the order of ChannelValue on a table that ascends strictly through every kind. It also
 * checks that a ChannelMap iterates its keys in that order, that equality needs both the same kind
 * and the same content, and that HoldsNaN finds NaNs nested in lists and maps.
 */
#include "toolkit/engine/channel_value.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace zivo::toolkit::engine {
namespace {

TEST(ChannelValue, OrdersByKindThenValue) {
  // Each row is strictly below the next.
  const auto custom_a = std::make_shared<const std::any>(1);
  const auto custom_b = std::make_shared<const std::any>(1);
  // Two customs compare by the address of their objects, so the test asks std::less which object
  // comes first and places the two accordingly.
  const bool a_first = std::less<const std::any*>()(custom_a.get(), custom_b.get());
  // The kinds appear in the order of Kind, so the empty float list comes last, because kFloatList
  // is the last kind.
  const ChannelValue ascending[] = {
      ChannelValue(),
      false,
      true,
      std::numeric_limits<std::int32_t>::min(),
      std::int32_t{5},
      // An int64 sorts after every int32, whatever the numbers.
      std::numeric_limits<std::int64_t>::min(),
      -1.5,
      2.0,
      "",
      "a",
      "ab",
      "b",
      // Bytes compare unsigned: "\x80" is above every ASCII text.
      "\x7f",
      "\x80",
      "\xc3\xa9",
      std::vector<std::uint8_t>{1},
      std::vector<std::uint8_t>{1, 0},
      std::vector<std::int32_t>{-1},
      std::vector<std::int64_t>{},
      std::vector<double>{0.5},
      ChannelList{},
      ChannelList{std::int32_t{1}},
      ChannelList{std::int32_t{1}, ChannelValue()},
      ChannelList{"x"},
      ChannelMap{},
      ChannelMap{{"a", std::int32_t{1}}},
      ChannelMap{{"a", std::int32_t{2}}},
      ChannelMap{{"b", ChannelValue()}},
      Custom{a_first ? custom_a : custom_b},
      Custom{a_first ? custom_b : custom_a},
      std::vector<float>{},
  };
  // Only neighbours are compared: for each pair `a < b` must hold and `b < a` must not, and each
  // value must compare equal to itself.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(ascending[i], ascending[i + 1]);
    EXPECT_FALSE(ascending[i + 1] < ascending[i]);
    EXPECT_EQ(ChannelValue::Compare(ascending[i], ascending[i]), 0);
  }
}

TEST(ChannelValue, MapKeysFollowTheOrder) {
  ChannelMap m;
  // The keys are inserted out of order. The expected iteration is int32 9, then int64 3 (kind
  // decides before value), then "a", "b" and the non-ASCII string, then the custom.
  m["b"] = std::int32_t{1};
  m[std::int64_t{3}] = true;
  m["a"] = false;
  m[std::int32_t{9}] = ChannelValue();
  m["\xc3\xa9"] = "e";
  m[Custom{std::make_shared<const std::any>(0)}] = "custom";
  std::vector<Kind> kinds;
  std::vector<std::string> strings;
  for (const auto& [k, v] : m) {
    kinds.push_back(k.kind());
    if (const auto* s = k.If<std::string>())
      strings.push_back(*s);
  }
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::kInt32, Kind::kInt64, Kind::kString, Kind::kString,
                                      Kind::kString, Kind::kCustom}));
  EXPECT_EQ(strings, (std::vector<std::string>{"a", "b", "\xc3\xa9"}));
}

TEST(ChannelValue, EqualityIsKindAndContent) {
  EXPECT_EQ(ChannelValue(std::int32_t{1}), ChannelValue(std::int32_t{1}));
  EXPECT_NE(ChannelValue(std::int32_t{1}), ChannelValue(std::int64_t{1}));
  // A double and an int32 holding the same number still differ by kind.
  EXPECT_NE(ChannelValue(1.0), ChannelValue(std::int32_t{1}));
  EXPECT_EQ(ChannelValue("x"), ChannelValue(std::string("x")));
  const auto object = std::make_shared<const std::any>(3);
  EXPECT_EQ(ChannelValue(Custom{object}), ChannelValue(Custom{object}));
  // A second object with the same content is still a different custom, since customs are equal
  // only when they share one object.
  EXPECT_NE(ChannelValue(Custom{object}), ChannelValue(Custom{std::make_shared<std::any>(3)}));
}

TEST(ChannelValue, HoldsNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(HoldsNaN(nan));
  EXPECT_TRUE(HoldsNaN(std::vector<float>{1.0f, std::numeric_limits<float>::quiet_NaN()}));
  EXPECT_TRUE(HoldsNaN(ChannelList{ChannelMap{{"k", nan}}}));
  // Infinity is not a NaN, so a list holding it is not reported.
  EXPECT_FALSE(HoldsNaN(ChannelList{1.0, std::numeric_limits<double>::infinity()}));
}

}  // namespace
}  // namespace zivo::toolkit::engine
