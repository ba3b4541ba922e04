#include "base/base64/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zivo::base {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// RFC 4648 section 10, and byte patterns that reach the two alphabets' last characters (the
// expected texts come from Python's base64 module).
struct KnownAnswer {
  std::vector<uint8_t> data;
  std::string standard;
  std::string url;
};

std::vector<KnownAnswer> KnownAnswers() {
  return {
      {Bytes(""), "", ""},
      {Bytes("f"), "Zg==", "Zg"},
      {Bytes("fo"), "Zm8=", "Zm8"},
      {Bytes("foo"), "Zm9v", "Zm9v"},
      {Bytes("foob"), "Zm9vYg==", "Zm9vYg"},
      {Bytes("fooba"), "Zm9vYmE=", "Zm9vYmE"},
      {Bytes("foobar"), "Zm9vYmFy", "Zm9vYmFy"},
      {Hex("fbff"), "+/8=", "-_8"},
      {Hex("fbefbe"), "++++", "----"},
      {Hex("ffffff"), "////", "____"},
      {Hex("00112233445566778899aabbccddeeff"),
       "ABEiM0RVZneImaq7zN3u/w==", "ABEiM0RVZneImaq7zN3u_w"},
      {Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"},
  };
}

TEST(Base64, KnownAnswers) {
  for (const auto& c : KnownAnswers()) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(Base64Encode(c.data), c.standard);
    EXPECT_EQ(Base64UrlEncode(c.data), c.url);
    auto std_back = Base64Decode(c.standard);
    ASSERT_TRUE(std_back.has_value()) << std_back.error().Text();
    EXPECT_EQ(*std_back, c.data);
    auto url_back = Base64UrlDecode(c.url);
    ASSERT_TRUE(url_back.has_value()) << url_back.error().Text();
    EXPECT_EQ(*url_back, c.data);
  }
}

TEST(Base64, EveryLengthRoundTrips) {
  std::vector<uint8_t> data;
  for (int n = 0; n < 70; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Base64Decode(Base64Encode(data)).value(), data);
    EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(data)).value(), data);
    data.push_back(uint8_t(n * 37 + 11));
  }
}

struct Refused {
  std::string text;
  std::string error;
};

TEST(Base64, StandardDecodeIsStrict) {
  const std::vector<Refused> cases = {
      {"Zg", "illegal base64 data at input byte 2"},        // missing padding
      {"Zg=", "illegal base64 data at input byte 3"},       // half the padding
      {"Zm9vYg", "illegal base64 data at input byte 6"},    // missing padding after a quantum
      {"Zg===", "illegal base64 data at input byte 4"},     // extra padding
      {"Zm8==", "illegal base64 data at input byte 4"},     // padding beyond the quantum
      {"Zm9v====", "illegal base64 data at input byte 4"},  // padding as a quantum of its own
      {"====", "illegal base64 data at input byte 0"},
      {"Z===", "illegal base64 data at input byte 1"},      // one character cannot end a quantum
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // data after padding
      {"Zh==", "illegal base64 data at input byte 1"},      // non-canonical: "f" is only "Zg=="
      {"Zm9=", "illegal base64 data at input byte 2"},      // non-canonical: "fo" is only "Zm8="
      {"Zm9v\n", "illegal base64 data at input byte 4"},    // line end
      {"Zm9v\r\nYg==", "illegal base64 data at input byte 4"},
      {" Zm9v", "illegal base64 data at input byte 0"},
      {"Zm 9v", "illegal base64 data at input byte 2"},
      {"-_8=", "illegal base64 data at input byte 0"},  // URL-safe alphabet
      {"+/8", "illegal base64 data at input byte 3"},
      {std::string("Zm\0v", 4), "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Base64Decode(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(Base64, UrlDecodeIsStrict) {
  const std::vector<Refused> cases = {
      {"Zg==", "illegal base64 data at input byte 2"},  // padding is not part of this form
      {"Zm8=", "illegal base64 data at input byte 3"},
      {"Z", "illegal base64 data at input byte 1"},  // one character cannot end a quantum
      {"Zm9vY", "illegal base64 data at input byte 5"},
      {"Zh", "illegal base64 data at input byte 1"},   // non-canonical
      {"Zm9", "illegal base64 data at input byte 2"},  // non-canonical
      {"+/8", "illegal base64 data at input byte 0"},  // standard alphabet
      {"Zm9v\n", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Base64UrlDecode(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace zivo::base
