/*
 * Exercises error texts, sentinel matching through wraps and joins, platform codes, and the
 * ZIVO_TRY macros through small Result-returning helpers.
 */
#include "base/error/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zivo::base {
namespace {

// A sentinel: Is matches it by node identity, so only copies, wraps and joins of this object
// count, not another Error("closed").
const Error kClosed("closed");

Result<int> Half(int v) {
  if (v % 2 != 0)
    return Fail("{} is odd", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  // Quarter(8) gives Half(8)=4, then Half(4)=2. For 3 the first step fails and gets the "first
  // half" step. For 6 the first step gives 3, and the second fails unwrapped, because ZIVO_TRY
  // adds no step.
  int h = ZIVO_TRY_WRAP(Half(v), "first half");
  return ZIVO_TRY(Half(h));
}

TEST(Error, WrapAndJoinTexts) {
  Error e = Wrap(Wrap(kClosed, "read"), "pipe");
  EXPECT_EQ(e.Text(), "pipe: read: closed");
  EXPECT_EQ(fmt::format("{}", e), "pipe: read: closed");

  Error j = Join({Error("a"), Wrap(Error("b"), "c")});
  EXPECT_EQ(j.Text(), "a\nc: b");
  EXPECT_EQ(Join({Error("only")}).Text(), "only");

  Error with = Error::WithCause("bad connect args: unknown key", kClosed);
  EXPECT_EQ(with.Text(), "bad connect args: unknown key");
}

TEST(Error, IsFindsSentinelThroughWrapsAndJoins) {
  Error copy = kClosed;
  EXPECT_TRUE(Is(copy, kClosed));
  EXPECT_TRUE(Is(Wrap(kClosed, "x"), kClosed));
  EXPECT_TRUE(Is(Join({Error("a"), Wrap(kClosed, "y")}), kClosed));
  EXPECT_TRUE(Is(Error::WithCause("z", kClosed), kClosed));
  // Same text, different error.
  EXPECT_FALSE(Is(Error("closed"), kClosed));
}

TEST(Error, CodeAndErrno) {
  Error e = FromErrno(ENOENT, "open");
  EXPECT_EQ(e.Text(), "open: No such file or directory");
  EXPECT_EQ(Code(Wrap(e, "load")), ENOENT);
  EXPECT_EQ(Code(Error("plain")), std::nullopt);
  EXPECT_EQ(Code(Join({Error("a"), Error("b", 5)})), 5);
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(3).error().Text(), "first half: 3 is odd");
  EXPECT_EQ(Quarter(6).error().Text(), "3 is odd");
}

}  // namespace
}  // namespace zivo::base
