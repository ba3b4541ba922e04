// The AmneziaWG transport's plain logic: the configuration text, the key forms, the counters'
// reading and the header-range loss. Hex and base64 forms below were computed with Python's
// bytes.hex and base64 modules.
#include "service/engine/awg.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace zivo::engine {
namespace {

using namespace std::chrono_literals;

// Hex of Seq(1), the bytes 0x01 to 0x20, as BuildUAPI must write the private key.
constexpr std::string_view kKeyHex =
    "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
// Hex of Seq(0xa0), the server key that this file's Config sets.
constexpr std::string_view kServerHex =
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
// bytes(range(0x40, 0x60)) in its three spellings.
constexpr std::string_view kHpkHex =
    "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f";
// The same bytes with upper-case letters; every accepted spelling must come out as kHpkHex.
constexpr std::string_view kHpkUpper =
    "404142434445464748494A4B4C4D4E4F505152535455565758595A5B5C5D5E5F";
// Padded base64 of the same 32 bytes, 44 characters long.
constexpr std::string_view kHpkBase64 = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";

// 32 consecutive byte values from first; iota on uint8_t wraps past 0xff.
std::array<uint8_t, 32> Seq(uint8_t first) {
  std::array<uint8_t, 32> b;
  std::iota(b.begin(), b.end(), first);
  return b;
}

base::IpPrefix P(const char* s) {
  return base::IpPrefix::Parse(s).value();
}

// No DNS servers here, unlike the netns Config, so the expected texts carry no DNS lines.
AwgConfig Config(const char* host, std::vector<base::IpPrefix> allowed) {
  AwgConfig cfg;
  cfg.Host = base::IpAddr::Parse(host).value();
  cfg.ServerKey = Seq(0xa0);
  cfg.Allowed = std::move(allowed);
  return cfg;
}

// A port with no addresses; the tests read only the port number and the parameters.
Port PortWith(int number, ipc::AwgParams params) {
  Port p;
  p.Port = number;
  p.Awg = std::make_shared<const ipc::AwgParams>(std::move(params));
  return p;
}

TEST(BuildUAPI, WritesTheLinesInOrderAndNothingElse) {
  const auto key = Seq(1);
  const AwgConfig cfg = Config("203.0.113.7", {P("0.0.0.0/0"), P("0.0.0.0/0"), P("10.1.2.3/8")});
  auto text = BuildUAPI(key, cfg, PortWith(51820, {{"Jc", "4"}, {"H1", "5"}}));
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text, fmt::format("private_key={}\n"
                               "replace_peers=true\n"
                               "h1=5\n"
                               "jc=4\n"
                               "public_key={}\n"
                               "endpoint=203.0.113.7:51820\n"
                               "persistent_keepalive_interval=25\n"
                               "replace_allowed_ips=true\n"
                               "allowed_ip=0.0.0.0/0\n"
                               "allowed_ip=0.0.0.0/0\n"
                               "allowed_ip=10.0.0.0/8\n",
                               kKeyHex, kServerHex));
}

// A Port with no Awg parameters writes no parameter lines at all, and an IPv6 host is bracketed
// before the port.
TEST(BuildUAPI, BracketsAnIPv6EndpointAndTakesAPortWithoutParameters) {
  const auto key = Seq(1);
  Port port;
  port.Port = 443;
  auto text = BuildUAPI(key, Config("2001:db8::7", {P("::/0")}), port);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text, fmt::format("private_key={}\n"
                               "replace_peers=true\n"
                               "public_key={}\n"
                               "endpoint=[2001:db8::7]:443\n"
                               "persistent_keepalive_interval=25\n"
                               "replace_allowed_ips=true\n"
                               "allowed_ip=::/0\n",
                               kKeyHex, kServerHex));
}

// Nineteen names set to 1 plus HeaderProtectionKey make twenty lines; the key needs a real 32-byte
// value because "1" would be refused.
TEST(BuildUAPI, OrdersAllTwentyKeysByParameterName) {
  ipc::AwgParams params;
  for (const char* name :
       {"Jc", "Jmin", "Jmax", "S1", "S2", "S3", "S4", "H1", "H2", "H3", "H4", "I1", "I2", "I3",
        "I4", "I5", "RandomTrailers", "ContentPaddingAddition", "DisableCookies"})
    params[name] = "1";
  params["HeaderProtectionKey"] = std::string(kHpkHex);
  const auto key = Seq(1);
  auto text = BuildUAPI(key, Config("203.0.113.7", {}), PortWith(1, params));
  ASSERT_TRUE(text.has_value()) << text.error().Text();

  // The parameters' lines stand between replace_peers and public_key.
  std::vector<std::string> keys;
  std::istringstream lines(*text);
  bool inside = false;
  // Collects only the keys after the replace_peers line and before the first public_key line; a
  // line without '=' keeps its whole text as its key.
  for (std::string line; std::getline(lines, line);) {
    const std::string k = line.substr(0, line.find('='));
    if (k == "public_key")
      break;
    if (inside)
      keys.push_back(k);
    // Set after the check, so the replace_peers line itself is not collected.
    inside = inside || k == "replace_peers";
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"content_padding_addition",
                                            "disable_cookies",
                                            "h1",
                                            "h2",
                                            "h3",
                                            "h4",
                                            "header_protection_key",
                                            "i1",
                                            "i2",
                                            "i3",
                                            "i4",
                                            "i5",
                                            "jc",
                                            "jmax",
                                            "jmin",
                                            "random_trailers",
                                            "s1",
                                            "s2",
                                            "s3",
                                            "s4"}));
}

TEST(BuildUAPI, WritesTheHeaderProtectionKeyAsLowerCaseHex) {
  const auto key = Seq(1);
  // Hex in either case and padded base64 must all produce the same lower-case hex line.
  for (std::string_view given : {kHpkHex, kHpkUpper, kHpkBase64}) {
    SCOPED_TRACE(given);
    auto text = BuildUAPI(key, Config("203.0.113.7", {}),
                          PortWith(1, {{"HeaderProtectionKey", std::string(given)}}));
    ASSERT_TRUE(text.has_value()) << text.error().Text();
    EXPECT_NE(text->find(fmt::format("\nheader_protection_key={}\n", kHpkHex)), std::string::npos)
        << *text;
  }
}

TEST(BuildUAPI, RefusesBadInputWithItsTextAndNoKeyMaterial) {
  struct Case {
    const char* name;
    size_t key_size;
    ipc::AwgParams params;
    std::string want;
  };
  // Names must be parameter names: jc, the configuration key itself, is unknown. A carriage return
  // is refused like a line feed, so a value can never add a line such as private_key to the text.
  const std::vector<Case> cases = {
      {"short key", 31, {}, "private key: 31 bytes"},
      {"long key", 33, {}, "private key: 33 bytes"},
      {"configuration key as name", 32, {{"jc", "4"}}, R"(awg: unknown key "jc")"},
      {"unknown name", 32, {{"H5", "1"}}, R"(awg: unknown key "H5")"},
      {"line feed", 32, {{"I1", "<b 0x01>\nprivate_key=00"}}, "awg: I1: newline in value"},
      {"carriage return", 32, {{"Jc", "4\r"}}, "awg: Jc: newline in value"},
      {"base64 without padding",
       32,
       {{"HeaderProtectionKey", std::string(kHpkBase64.substr(0, 43))}},
       "awg: HeaderProtectionKey: want a 32-byte key in base64 or hex"},
      {"hex of 31 bytes",
       32,
       {{"HeaderProtectionKey", std::string(kHpkHex.substr(0, 62))}},
       "awg: HeaderProtectionKey: want a 32-byte key in base64 or hex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Key bytes of 0x11, so the expected error texts show that only the key's length is reported.
    std::vector<uint8_t> key(c.key_size, 0x11);
    auto text = BuildUAPI(key, Config("203.0.113.7", {}), PortWith(1, c.params));
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().Text(), c.want);
  }
}

TEST(KeyHex, AcceptsHexAndPaddedBase64Only) {
  struct Case {
    std::string text;
    std::optional<std::string_view> want;
  };
  // Exactly 64 hex characters in any case mix, or 44 characters of padded base64. Base64 without
  // padding, 63 or 66 hex characters, a leading space and the empty string are refused.
  const std::vector<Case> cases = {
      {std::string(kHpkHex), kHpkHex},
      {std::string(kHpkUpper), kHpkHex},
      {"404142434445464748494a4b4c4d4E4F505152535455565758595A5B5C5D5E5F", kHpkHex},
      {std::string(kHpkBase64), kHpkHex},
      {std::string(kHpkBase64.substr(0, 43)), std::nullopt},
      {std::string(kHpkHex.substr(0, 63)), std::nullopt},
      {std::string(kHpkHex) + "00", std::nullopt},
      // 64 characters, not all hex: read as base64, which gives 48 bytes.
      {std::string(kHpkHex.substr(0, 63)) + "g", std::nullopt},
      // base64 of 31 bytes.
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", std::nullopt},
      {" " + std::string(kHpkBase64), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = keyHex(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // The text has no "awg: HeaderProtectionKey: " prefix; BuildUAPI adds that.
      EXPECT_EQ(got.error().Text(), "want a 32-byte key in base64 or hex");
    }
  }
}

TEST(ParseStats, SumsPeersAndTakesTheLastHandshake) {
  const std::string long_line(64 * 1024, 'x');
  const std::string longest_line(64 * 1024 - 1, 'x');
  const base::WallTime zero{};
  struct Case {
    const char* name;
    std::string text;
    TunnelStats want;
  };
  // Counters are summed over all peers, and the handshake is the second peer's, the later one:
  // 1700000000 s plus 250000000 ns, that is 250 ms.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"two peers",
       "private_key=00\nlisten_port=5\npublic_key=aa\nlast_handshake_time_sec=100\n"
       "last_handshake_time_nsec=7\ntx_bytes=5\nrx_bytes=10\npublic_key=bb\n"
       "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=250000000\ntx_bytes=7\n"
       "rx_bytes=20\n",
       {30, 12, zero + 1700000000s + 250ms}},
      {"no handshake",
       "last_handshake_time_sec=0\nlast_handshake_time_nsec=9\nrx_bytes=3\n",
       {3, 0, zero}},
      {"values that do not parse count 0",
       "rx_bytes=abc\nrx_bytes=4\ntx_bytes=\ntx_bytes=99999999999999999999\n",
       {4, 0, zero}},
      {"signed values", "rx_bytes=-5\ntx_bytes=+6\n", {-5, 6, zero}},
      {"lines without = and unknown keys skipped",
       "rx_bytes\nfoo=1\nrx_bytes=2=3\nrx_bytes=8",
       {8, 0, zero}},
      {"a line of 64 KiB ends the reading",
       "rx_bytes=1\n" + long_line + "\nrx_bytes=2\n",
       {1, 0, zero}},
      {"a line just under 64 KiB is read past",
       "rx_bytes=1\n" + longest_line + "\nrx_bytes=2\n",
       {3, 0, zero}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TunnelStats got = ParseStats(c.text);
    EXPECT_EQ(got.rx, c.want.rx);
    EXPECT_EQ(got.tx, c.want.tx);
    EXPECT_EQ(got.handshake, c.want.handshake);
  }
}

TEST(LookalikeLoss, CountsTheHeaderRangesOnlyWithTrailersOn) {
  // All 2^32 header values, so any one such range alone gives a loss of 1.
  const std::string all = "0-4294967295";
  struct Case {
    const char* name;
    ipc::AwgParams params;
    double want;
  };
  const std::vector<Case> cases = {
      {"no trailers", {{"H1", all}}, 0},
      {"empty", {{"RandomTrailers", ""}, {"H1", all}}, 0},
      {"0", {{"RandomTrailers", "0"}, {"H1", all}}, 0},
      {"False", {{"RandomTrailers", "False"}, {"H1", all}}, 0},
      {"FALSE", {{"RandomTrailers", "FALSE"}, {"H1", all}}, 0},
      // The device reads f and F as false, so they drop nothing.
      {"f", {{"RandomTrailers", "f"}, {"H1", all}}, 0},
      {"F", {{"RandomTrailers", "F"}, {"H1", all}}, 0},
      {"the whole range", {{"RandomTrailers", "1"}, {"H1", all}}, 1},
      {"T", {{"RandomTrailers", "T"}, {"H1", all}}, 1},
      {"reversed range is none", {{"RandomTrailers", "true"}, {"H1", "5-3"}}, 0},
      {"letters are no range", {{"RandomTrailers", "true"}, {"H1", "abc"}}, 0},
      {"one range", {{"RandomTrailers", "1"}, {"H1", "100-200"}}, 101.0 / 4294967296.0},
      {"single values",
       {{"RandomTrailers", "1"}, {"H2", "7"}, {"H3", "9"}},
       1 - (1 - 1 / 4294967296.0) * (1 - 1 / 4294967296.0)},
      {"ranges multiply",
       {{"RandomTrailers", "1"}, {"H1", "0-2147483647"}, {"H3", "0-1073741823"}},
       1 - 0.5 * 0.75},
      {"H4 does not count", {{"RandomTrailers", "1"}, {"H4", all}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(LookalikeLoss(c.params), c.want);
  }
}

TEST(HeaderRange, ReadsOneNumberOrARange) {
  struct Case {
    std::string text;
    std::optional<HeaderRange> want;
  };
  // Spaces around the numbers and the dash are allowed, up to 4294967295. Signs, a 0x prefix, a
  // second dash, a missing end and a reversed range are refused.
  const std::vector<Case> cases = {
      {"5", HeaderRange{5, 5}},     {" 5 ", HeaderRange{5, 5}},
      {"1-2", HeaderRange{1, 2}},   {" 10 - 20 ", HeaderRange{10, 20}},
      {"3-3", HeaderRange{3, 3}},   {"0-4294967295", HeaderRange{0, 4294967295u}},
      {"4294967296", std::nullopt}, {"1-4294967296", std::nullopt},
      {"5-3", std::nullopt},        {"abc", std::nullopt},
      {"", std::nullopt},           {"-5", std::nullopt},
      {"5-", std::nullopt},         {"+5", std::nullopt},
      {"1-2-3", std::nullopt},      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(headerRange(c.text), c.want);
  }
}

TEST(RouteErr, ClearsGoneAndAlreadyThere) {
  struct Case {
    std::optional<int> code;
    bool cleared;
  };
  // Only codes 1168, 2 and 5010 are cleared; the code is found through the Wrap, and an error that
  // passes keeps its full wrapped text.
  const std::vector<Case> cases = {
      {1168, true}, {2, true}, {5010, true}, {31, false}, {87, false}, {std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code.value_or(-1));
    const base::Error err = c.code ? base::Error("route call", *c.code) : base::Error("no code");
    const auto got = routeErr(base::Fail(base::Wrap(err, "step")));
    EXPECT_EQ(got.has_value(), c.cleared);
    if (!got.has_value()) {
      EXPECT_EQ(got.error().Text(), "step: " + err.Text());
    }
  }
  // A success passes through as a success.
  EXPECT_TRUE(routeErr({}).has_value());
}

}  // namespace
}  // namespace zivo::engine
