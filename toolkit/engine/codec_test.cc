/*
 * Pins the wire layout byte for byte and checks the decoders against it. It covers hand-written
 * messages for each tag, the widths of the count prefix, alignment behind an envelope byte, round
 * trips of every value kind, the nesting limit, every truncated prefix, malformed input, and the
 * method call and response envelopes. Expected messages are built with B and joined with Cat, with
 * named constants holding the byte patterns of the doubles.
 */
#include "toolkit/engine/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zivo::toolkit::engine {
namespace {

// Lets expected messages mix characters and numbers. Each int is narrowed to its low byte.
Bytes B(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes)
    out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Appends b to a copy of a and returns it, so calls nest to join three or more pieces.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Little-endian bytes of the doubles and floats below, from Python's struct.pack('<d' / '<f').
const Bytes kOne = B({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0x3f});        // 1.0
const Bytes kHalf = B({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe0, 0x3f});       // 0.5
const Bytes kMinusHalf = B({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe0, 0xbf});  // -0.5
const Bytes kNaN = B({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf8, 0x7f});        // quiet NaN

// The layout written by hand: tags, counts, padding counted from the message start.
TEST(StandardCodec, WritesTheLayout) {
  // In "int64 unaligned" the tag is byte 0 and 1 << 40 fills bytes 1 to 8, with its sixth byte set
  // to 1; a scalar int64 gets no padding. In "map in key order" the map is built with "b" first,
  // yet "a" is expected first, because the encoder follows the map's iteration order.
  struct Case {
    const char* name;
    ChannelValue value;
    Bytes want;
  } cases[] = {
      {"null", ChannelValue(), B({0})},
      {"true", true, B({1})},
      {"false", false, B({2})},
      {"int32", std::int32_t{-2}, B({3, 0xfe, 0xff, 0xff, 0xff})},
      {"int64 unaligned", std::int64_t{1} << 40, B({4, 0, 0, 0, 0, 0, 1, 0, 0})},
      {"double padded to 8", 1.0, Cat(B({6, 0, 0, 0, 0, 0, 0, 0}), kOne)},
      {"string", "h\xc3\xa9", B({7, 3, 'h', 0xc3, 0xa9})},
      {"byte list", std::vector<std::uint8_t>{1, 255}, B({8, 2, 1, 255})},
      {"int32 list padded to 4", std::vector<std::int32_t>{1, -1},
       B({9, 2, 0, 0, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff})},
      {"int64 list padded to 8", std::vector<std::int64_t>{2},
       B({10, 1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0})},
      {"double list padded to 8", std::vector<double>{0.5, -0.5},
       Cat(Cat(B({11, 2, 0, 0, 0, 0, 0, 0}), kHalf), kMinusHalf)},
      {"float list padded to 4", std::vector<float>{0.5f}, B({14, 1, 0, 0, 0, 0, 0, 0x3f})},
      {"empty float list has its padding", std::vector<float>{}, B({14, 0, 0, 0})},
      {"list", ChannelList{true, ChannelValue()}, B({12, 2, 1, 0})},
      // The double list starts at 2; its elements at 8, so four bytes of padding.
      {"nested padding", ChannelList{std::vector<double>{1.0}},
       Cat(B({12, 1, 11, 1, 0, 0, 0, 0}), kOne)},
      {"map in key order", ChannelMap{{"b", std::int32_t{1}}, {"a", true}},
       B({13, 2, 7, 1, 'a', 1, 7, 1, 'b', 3, 1, 0, 0, 0})},
      {"custom as null", Custom{std::make_shared<const std::any>(1)}, B({0})},
  };
  // Each case is encoded and compared with its bytes, and then those bytes are decoded. A custom
  // value comes back as null, so it is compared with a null value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeValue(c.value), c.want);
    auto back = DecodeValue(c.want);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.value.kind() == Kind::kCustom ? ChannelValue() : c.value);
  }
}

// Behind the envelope, the int32 list has its kind byte at 0, tag 9 at 1 and the count at 2, so
// one zero byte brings the element to 4. At the start of a message the same list would need two
// zero bytes.
TEST(StandardCodec, PadsAfterAOneBytePrefix) {
  // The success envelope's 0x00 shifts the value by one; padding still counts from byte 0.
  EXPECT_EQ(EncodeSuccessEnvelope(1.0), Cat(B({0, 6, 0, 0, 0, 0, 0, 0}), kOne));
  EXPECT_EQ(EncodeSuccessEnvelope(std::vector<std::int32_t>{7}), B({0, 9, 1, 0, 7, 0, 0, 0}));
  EXPECT_EQ(EncodeSuccessEnvelope(std::vector<float>{}), B({0, 14, 0, 0}));
  auto r = DecodeResponse(Cat(B({0, 6, 0, 0, 0, 0, 0, 0}), kOne));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, MethodResponse::Success(1.0));
  // Decoded as a value on its own, the same bytes are misaligned garbage.
  EXPECT_FALSE(DecodeValue(Cat(B({6, 0, 0, 0, 0, 0, 0}), kOne)).has_value());
}

// Each boundary of the count prefix is checked with a string of n x's and with a list of n
// one-byte trues, so only the prefix changes shape.
TEST(StandardCodec, SizePrefixes) {
  struct Case {
    std::size_t n;
    Bytes prefix;
  } cases[] = {
      {0, B({0})},
      {253, B({253})},
      {254, B({254, 254, 0})},
      {65535, B({254, 0xff, 0xff})},
      {65536, B({255, 0, 0, 1, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const std::string s(c.n, 'x');
    Bytes want = Cat(B({7}), c.prefix);
    want.insert(want.end(), s.begin(), s.end());
    EXPECT_EQ(EncodeValue(s), want);
    auto back = DecodeValue(want);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Get<std::string>(), s);

    ChannelList list(c.n, true);
    Bytes list_want = Cat(B({12}), c.prefix);
    list_want.insert(list_want.end(), c.n, 1);
    EXPECT_EQ(EncodeValue(list), list_want);
    EXPECT_EQ(DecodeValue(list_want), ChannelValue(list));
  }
}

// The list holds one value per kind in the order of kind(), which the loop asserts by index. Each
// value is round-tripped at offset 0 and behind the success envelope byte. Index 12, the custom
// value, comes back as null.
TEST(StandardCodec, RoundTripsEveryKind) {
  ChannelList every = {
      ChannelValue(),
      true,
      std::numeric_limits<std::int32_t>::min(),
      std::numeric_limits<std::int64_t>::max(),
      -0.0,
      std::string("a\0b", 3),
      std::vector<std::uint8_t>{0, 128, 255},
      std::vector<std::int32_t>{std::numeric_limits<std::int32_t>::max()},
      std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(), 0},
      std::vector<double>{std::numeric_limits<double>::infinity(), 5e-324},
      ChannelList{ChannelList{}, ChannelMap{}},
      ChannelMap{{std::int32_t{1}, "int key"}, {ChannelList{"list key"}, false}},
      Custom{},
      std::vector<float>{-2.0f, 3.5f},
  };
  ASSERT_EQ(every.size(), 14u);
  for (std::size_t i = 0; i < every.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<std::size_t>(every[i].kind()), i);
    // Behind a one-byte prefix and at the start: both alignments must read back.
    auto plain = DecodeValue(EncodeValue(every[i]));
    auto enveloped = DecodeResponse(EncodeSuccessEnvelope(every[i]));
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(enveloped.has_value());
    const ChannelValue want = i == 12 ? ChannelValue() : every[i];
    EXPECT_EQ(*plain, want);
    EXPECT_EQ(enveloped->value, want);
  }
  auto whole = DecodeValue(EncodeValue(every));
  ASSERT_TRUE(whole.has_value());
  // The sign bit of element 4 is read directly, to show that -0.0 kept its sign through the whole
  // list.
  EXPECT_TRUE(std::signbit(whole->Get<ChannelList>()[4].Get<double>()));
}

TEST(StandardCodec, NestsAtMost64Deep) {
  // nested(d) is d lists of count 1 around a true. The outermost list is read at nesting 0, so
  // nested(64) puts the innermost list at 63 and passes, while nested(65) reaches 64 and is
  // refused.
  auto nested = [](int depth) {
    Bytes msg;
    for (int i = 0; i < depth; ++i) {
      msg.push_back(12);
      msg.push_back(1);
    }
    msg.push_back(1);  // true, innermost
    return msg;
  };
  EXPECT_TRUE(DecodeValue(nested(64)).has_value());
  EXPECT_FALSE(DecodeValue(nested(65)).has_value());
  // A map counts as deep as a list.
  Bytes maps;
  // Each level is a map of one entry whose key is null and whose value is the next map. The final
  // 0 is the innermost value.
  for (int i = 0; i < 65; ++i) {
    maps.push_back(13);
    maps.push_back(1);
    maps.push_back(0);  // null key
  }
  maps.push_back(0);
  EXPECT_FALSE(DecodeValue(maps).has_value());
}

TEST(StandardCodec, RefusesEveryTruncation) {
  // The value combines every tag that pads with a 300-byte string, so the cuts fall inside a u16
  // count, inside padding and inside element data.
  const ChannelValue value = ChannelMap{
      {"k",
       ChannelList{std::int32_t{1}, std::int64_t{2}, 3.0, std::string(300, 's'),
                   std::vector<std::uint8_t>{1}, std::vector<std::int32_t>{1},
                   std::vector<std::int64_t>{1}, std::vector<double>{1}, std::vector<float>{1}}},
  };
  const Bytes whole = EncodeValue(value);
  ASSERT_EQ(DecodeValue(whole), value);
  // Every proper prefix, from empty to one byte short, must be refused. The loop stops at the
  // first accepted prefix so that it is reported only once.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    if (!DecodeValue(std::span(whole).first(n)).has_value())
      continue;
    ADD_FAILURE() << "a prefix of " << n << " bytes was accepted";
    break;
  }
}

// In "NaN key" the double key's tag sits at byte 2, five zero bytes pad to 8, the NaN follows, and
// the final 0 is the value. In "NaN inside a list key" the float list's count ends at 6, so two
// zero bytes come before its four bytes. In "map missing a value" one byte is left for a one-entry
// map, and 1 / 2 = 0 is below the count.
TEST(StandardCodec, RefusesMalformedMessages) {
  struct Case {
    const char* name;
    Bytes message;
  } cases[] = {
      {"empty", {}},
      {"tag 5", B({5, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"tag 15", B({15})},
      {"trailing byte", B({0, 0})},
      {"count beyond the end", B({7, 5, 'a'})},
      {"u32 count beyond the end", B({8, 255, 0xff, 0xff, 0xff, 0xff, 1})},
      {"huge int64 list", B({10, 255, 0xff, 0xff, 0xff, 0x1f, 0, 0})},
      {"list longer than its bytes", B({12, 3, 0, 0})},
      {"map missing a value", B({13, 1, 0})},
      {"NaN key", Cat(Cat(B({13, 1, 6, 0, 0, 0, 0, 0}), kNaN), B({0}))},
      {"NaN inside a list key", B({13, 1, 12, 1, 14, 1, 0, 0, 0, 0, 0xc0, 0x7f, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeValue(c.message).has_value());
  }
  // A NaN as a value is fine; only keys must be ordered.
  auto v = DecodeValue(Cat(B({13, 1, 0, 6, 0, 0, 0, 0}), kNaN));
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(std::isnan(v->Get<ChannelMap>().at(ChannelValue()).Get<double>()));
}

// The call is the string tag, count 8 and the name, then tag 3 and the int32 7 with no padding.
// The error envelope writes an absent message as a null byte.
TEST(MethodCodec, CallsAndEnvelopes) {
  const Bytes call = EncodeMethodCall({"getState", std::int32_t{7}});
  EXPECT_EQ(call, B({7, 8, 'g', 'e', 't', 'S', 't', 'a', 't', 'e', 3, 7, 0, 0, 0}));
  auto back = DecodeMethodCall(call);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->method, "getState");
  EXPECT_EQ(back->arguments, ChannelValue(std::int32_t{7}));
  EXPECT_FALSE(DecodeMethodCall(B({3, 1, 0, 0, 0, 0})).has_value());  // method not a string
  EXPECT_FALSE(DecodeMethodCall(B({7, 1, 'a'})).has_value());         // no arguments
  EXPECT_FALSE(DecodeMethodCall(B({7, 1, 'a', 0, 0})).has_value());   // trailing byte

  EXPECT_EQ(EncodeErrorEnvelope("unavailable", "down", ChannelValue()),
            B({1,   7,   11,  'u', 'n', 'a', 'v', 'a', 'i', 'l', 'a',
               'b', 'l', 'e', 7,   4,   'd', 'o', 'w', 'n', 0}));
  EXPECT_EQ(EncodeErrorEnvelope("e", std::nullopt, true), B({1, 7, 1, 'e', 0, 1}));

  // An error needs all three values after its kind byte. The message may be null but the code may
  // not, and a missing details value is refused.
  struct Case {
    const char* name;
    Bytes message;
    std::optional<MethodResponse> want;
  } cases[] = {
      {"empty is not implemented", {}, MethodResponse::NotImplemented()},
      {"success", B({0, 1}), MethodResponse::Success(true)},
      {"error", B({1, 7, 1, 'e', 7, 1, 'm', 3, 1, 0, 0, 0}),
       MethodResponse::Error("e", "m", std::int32_t{1})},
      {"error without message", B({1, 7, 1, 'e', 0, 0}), MethodResponse::Error("e")},
      {"error code not a string", B({1, 0, 0, 0}), std::nullopt},
      {"error message a number", B({1, 7, 1, 'e', 3, 1, 0, 0, 0, 0}), std::nullopt},
      {"error without details", B({1, 7, 1, 'e', 0}), std::nullopt},
      {"unknown envelope", B({2, 0}), std::nullopt},
      {"success without value", B({0}), std::nullopt},
      {"success with trailing byte", B({0, 0, 0}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeResponse(c.message), c.want);
  }
}

}  // namespace
}  // namespace zivo::toolkit::engine
