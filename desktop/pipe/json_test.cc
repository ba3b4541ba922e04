/*
 * Checks the JSON reader and writer against tables of edge cases. ParseJson must take exactly one
 * value with optional whitespace around it, and must pick int32, int64 or double for a number by
 * its range. ToJson must write map keys in byte order, write null for what JSON cannot hold, and
 * print doubles with seventeen significant digits. A round trip shows which kinds change on the
 * way back, and a fixture with a decimal-comma locale checks that neither direction follows the C
 * locale.
 */
#include "desktop/pipe/json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

namespace zivo::desktop {
namespace {

using toolkit::engine::ChannelList;
using toolkit::engine::ChannelMap;
using toolkit::engine::Custom;

// Both the value that overflowing literals must read as and one that ToJson must write as null.
const double kInf = std::numeric_limits<double>::infinity();

// Wraps `inner` in `depth` brackets on each side: Nest(2, "1") gives "[[1]]", a scalar two lists
// deep.
std::string Nest(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ParseJson, EdgeCases) {
  struct Case {
    std::string text;
    // nullopt means ParseJson must reject the text; any other value is the exact tree it must
    // return.
    std::optional<ChannelValue> want;
  } cases[] = {
      {R"( {"a" : 1} )", ChannelMap{{"a", std::int32_t{1}}}},
      {"{\"a\":1}\r\n", ChannelMap{{"a", std::int32_t{1}}}},
      {R"({"a":1} x)", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {R"({"a":1,"a":2})", ChannelMap{{"a", std::int32_t{2}}}},
      {R"({"a":1,})", std::nullopt},
      {"[1,]", std::nullopt},
      {"{,}", std::nullopt},
      {"[]", ChannelList{}},
      {"{}", ChannelMap{}},
      {"{\"a\" 1}", std::nullopt},
      {"{1:2}", std::nullopt},
      {"[1 2]", std::nullopt},
      // Integers: int32 while they fit, int64 beyond, saturated past 64 bits.
      {"2147483647", std::int32_t{2147483647}},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"2147483648", std::int64_t{2147483648}},
      {"-2147483649", std::int64_t{-2147483649}},
      {"9223372036854775808", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775809", std::numeric_limits<std::int64_t>::min()},
      {"007", std::int32_t{7}},
      {"-0", std::int32_t{0}},
      // Doubles: anything else that converts whole.
      {"1e2", 100.0},
      {"1.0", 1.0},
      {"+1", 1.0},
      {".5", 0.5},
      {"1.", 1.0},
      {"-2.5E-1", -0.25},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"+1e400", kInf},
      {"1e-400", 0.0},
      {"0.000001e-400", 0.0},
      {"-", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {"-+1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1e5e5", std::nullopt},
      {"1e", std::nullopt},
      {"0x10", std::nullopt},
      // Literals match as prefixes; the container or the end judges what follows.
      {"[true]", ChannelList{true}},
      {"[false,null]", ChannelList{false, ChannelValue()}},
      {"truex", std::nullopt},
      {"[truex]", std::nullopt},
      {"nan", std::nullopt},
      {"NaN", std::nullopt},
      {"Infinity", std::nullopt},
      {"-Infinity", std::nullopt},
      // Strings.
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", "\xed\xa0\x80"},
      {R"("\ud800\u0041")",
       "\xed\xa0\x80"
       "A"},
      {R"("\udc00\ud83d")", "\xed\xb0\x80\xed\xa0\xbd"},
      {R"("\u00E9\u00e9")", "\xc3\xa9\xc3\xa9"},
      {R"("\"\/\\\b\f\n\r\t")", "\"/\\\b\f\n\r\t"},
      {R"("\x")", std::nullopt},
      {R"("\u12")", std::nullopt},
      {R"("\u12G4")", std::nullopt},
      {"\"abc", std::nullopt},
      {"\"a\\", std::nullopt},
      {"\"a\tb\"", "a\tb"},
      {"\"\xff\xfe\"", "\xff\xfe"},
      // NUL: escaped or raw inside a string it is kept; outside one it is not whitespace.
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {std::string("\"a\0b\"", 5), std::string("a\0b", 3)},
      {std::string("1\0", 2), std::nullopt},
  };
  for (const auto& c : cases) {
    // Labels a failure with the input, since the loop runs every row under one test.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseJson(c.text), c.want);
  }
  // Depth: a scalar inside 64 containers, not 65; 65 empty ones are read.
  EXPECT_TRUE(ParseJson(Nest(64, "1")).has_value());
  // Every value counts as a level, and 65 levels are allowed: 64 lists plus the scalar pass, 65
  // lists plus the scalar do not, and 65 empty lists pass while 66 fail.
  EXPECT_FALSE(ParseJson(Nest(65, "1")).has_value());
  EXPECT_TRUE(ParseJson(Nest(65, "")).has_value());
  EXPECT_FALSE(ParseJson(Nest(66, "")).has_value());
  // Objects count like lists: 64 lists, the outer object and the empty inner one make 66 levels.
  EXPECT_FALSE(ParseJson(Nest(64, "{\"k\":{}}")).has_value());
  // The sign of a zero that underflowed stays.
  auto neg = ParseJson("-1e-400");
  ASSERT_TRUE(neg.has_value());
  // 0.0 and -0.0 compare equal, so the table's "1e-400" row cannot see the sign; signbit can.
  EXPECT_TRUE(std::signbit(neg->Get<double>()));
}

TEST(ToJson, EdgeCases) {
  // "b" goes in before "a", so the output order proves the writer sorts by key rather than keeping
  // insertion order.
  ChannelMap filled;
  filled["b"] = std::int32_t{1};
  filled["a"] = ChannelList{true, ChannelValue()};
  struct Case {
    const char* name;
    ChannelValue value;
    std::string want;
  } cases[] = {
      {"map in key order", filled, R"({"a":[true,null],"b":1})"},
      {"non-string keys left out",
       ChannelMap{{std::int32_t{1}, "x"}, {"k", std::int32_t{2}}, {true, "y"}}, R"({"k":2})"},
      {"no string keys", ChannelMap{{std::int32_t{1}, "x"}}, "{}"},
      {"keys by unsigned bytes", ChannelMap{{"\xc3\xa9", 1.5}, {"z", false}},
       "{\"z\":false,\"\xc3\xa9\":1.5}"},
      {"0.1", 0.1, "0.10000000000000001"},
      {"2.0", 2.0, "2"},
      {"1e21", 1e21, "1e+21"},
      {"1e-7", 1e-7, "9.9999999999999995e-08"},
      {"1e16", 1e16, "10000000000000000"},
      {"smallest subnormal", 5e-324, "4.9406564584124654e-324"},
      {"negative zero", -0.0, "-0"},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), "null"},
      {"infinity", -kInf, "null"},
      {"int32 min", std::numeric_limits<std::int32_t>::min(), "-2147483648"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"control bytes, slash, DEL, UTF-8", "\x1f/\x7f\xc3\xa9", "\"\\u001f/\x7f\xc3\xa9\""},
      {"escapes", std::string("\t\n\r\"\\\b\f\0", 8), R"("\t\n\r\"\\\u0008\u000c\u0000")"},
      {"invalid UTF-8 copied", "\xff", "\"\xff\""},
      {"int32 list", std::vector<std::int32_t>{1, 2}, "[1,2]"},
      {"int64 list", std::vector<std::int64_t>{-1, std::int64_t{1} << 40}, "[-1,1099511627776]"},
      {"byte list", std::vector<std::uint8_t>{1}, "null"},
      {"double list", std::vector<double>{1.0}, "null"},
      {"float list", std::vector<float>{1.0f}, "null"},
      {"custom", Custom{std::make_shared<const std::any>(1)}, "null"},
      {"empty list", ChannelList{}, "[]"},
      {"empty int32 list", std::vector<std::int32_t>{}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row is checked as one exact string: spacing, key order and digit count all count.
    EXPECT_EQ(ToJson(c.value), c.want);
  }
}

TEST(ToJson, ReadingBackChangesKinds) {
  // Whole doubles, typed lists, values written as null and one plain double, so each way a kind
  // can change is shown once.
  const ChannelValue written = ChannelList{
      3.0,
      -4.0e10,
      std::vector<std::int32_t>{1},
      std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::max()},
      std::vector<std::uint8_t>{1},
      std::vector<double>{1.0},
      std::vector<float>{1.0f},
      Custom{},
      std::numeric_limits<double>::quiet_NaN(),
      kInf,
      0.5,
  };
  // 3.0 was printed "3" and so reads back as int32; -4.0e10 is past int32 and reads back as int64;
  // typed int lists read back as lists of values; every value that was written as null comes back
  // as a null value; only 0.5 stays a double.
  const ChannelValue want = ChannelList{
      std::int32_t{3},
      std::int64_t{-40000000000},
      ChannelList{std::int32_t{1}},
      ChannelList{std::numeric_limits<std::int64_t>::max()},
      ChannelValue(),
      ChannelValue(),
      ChannelValue(),
      ChannelValue(),
      ChannelValue(),
      ChannelValue(),
      0.5,
  };
  EXPECT_EQ(ParseJson(ToJson(written)), want);
}

// A locale with a decimal comma must change nothing. The test makes one when the machine has
// none installed.
class GermanLocale : public ::testing::Test {
 protected:
  // The locale is checked by its effect, so it does not matter whether it was installed or built
  // here.
  void SetUp() override {
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
      // The process id keeps parallel test runs from sharing or deleting one another's folder.
      dir_ = std::filesystem::temp_directory_path() / ("zivo-locale-" + std::to_string(::getpid()));
      std::filesystem::create_directories(dir_);
      const std::string cmd =
          "localedef -i de_DE -f UTF-8 " + (dir_ / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
      // A zero status means localedef built the locale; its output is silenced so a failure only
      // leads to the skip below.
      if (std::system(cmd.c_str()) == 0) {
        ::setenv("LOCPATH", dir_.c_str(), 1);
        // Tried again once LOCPATH names the new folder, so the C library looks for the locale
        // there.
        std::setlocale(LC_ALL, "de_DE.UTF-8");
      }
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.1f", 0.5);
    // Only a printed "0,5" proves the decimal comma is in force; without it the test would pass
    // for the wrong reason.
    if (std::string(buf) != "0,5")
      GTEST_SKIP() << "no de_DE locale and localedef could not make one";
  }
  void TearDown() override {
    // The C locale is put back so later tests in the same process are not affected; dir_ stays
    // empty when nothing was built, so nothing is removed then.
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
    if (!dir_.empty())
      std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(GermanLocale, NumbersKeepTheirPoint) {
  // The writer must print points, not commas, whatever the locale says.
  EXPECT_EQ(ToJson(ChannelList{0.5, 1e-7, 1234.25}), "[0.5,9.9999999999999995e-08,1234.25]");
  EXPECT_EQ(ParseJson("[0.5,1e3,-1.25]"), ChannelValue(ChannelList{0.5, 1000.0, -1.25}));
  // The reader does not treat a comma as a decimal point, so "0,5" is a number followed by stray
  // text.
  EXPECT_FALSE(ParseJson("0,5").has_value());
}

}  // namespace
}  // namespace zivo::desktop
