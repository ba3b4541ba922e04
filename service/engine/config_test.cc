/*
 * Tests FromConnect and parsePrefixes on arguments built by ipc::ParseConnect from a fixed JSON
 * base. The base has a mapped host, a two-address client list, three DNS entries including a zoned
 * one, and an awg object. Each test appends its own fields or spoils one field after parsing. The
 * tests check port order, V3 detection, shared objects, the defaults and error prefixes.
 */
#include "service/engine/config.h"

#include <gtest/gtest.h>

namespace zivo::engine {
namespace {

constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// extra is spliced inside the JSON object, so it must start with a comma or be empty; the doubled
// braces are literal braces for fmt. A parse failure is recorded and default arguments are
// returned so the test goes on.
ipc::ConnectArgs Parse(std::string_view extra) {
  auto args = ipc::ParseConnect(fmt::format(
      R"({{"host":"::ffff:10.0.0.1","port":51820,"serverPublicKey":"{}",)"
      R"("clientAddress":"10.8.0.2/32, fd00::2/128","dns":"9.9.9.9, 1.1.1.1,fe80::1%eth0",)"
      R"("awg":{{"Jc":"4"}}{}}})",
      kKey, extra));
  EXPECT_TRUE(args) << args.error().Text();
  return args ? *args : ipc::ConnectArgs{};
}

std::vector<std::string> Texts(const std::vector<base::IpPrefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps)
    out.push_back(p.ToString());
  return out;
}

TEST(FromConnect, PortsInOrderWithV3FromTheParameters) {
  // The main port gets decoy d0; one awgAlt entry holds the key with an empty value; two awgV3
  // entries follow, one with other parameters and one with null.
  ipc::ConnectArgs args =
      Parse(R"(,"decoy":"d0","awgAlt":[{"port":443,"clientAddress":"10.9.0.2/32",)"
            R"("awg":{"HeaderProtectionKey":""},"decoy":"d1"}],)"
            R"("awgV3":[{"port":8443,"clientAddress":"10.10.0.2/32","awg":{"H1":"1"}},)"
            R"({"port":9443,"clientAddress":"10.11.0.2/32","awg":null}],)"
            R"("reality":{"uuid":"123e4567-e89b-12d3-a456-426614174000"},"forceReality":true})");
  auto cfg = FromConnect(args);
  ASSERT_TRUE(cfg) << cfg.error().Text();

  struct Want {
    int port;
    std::vector<std::string> address;
    std::string decoy;
    bool v3;
  };
  const Want want[] = {
      {51820, {"10.8.0.2/32", "fd00::2/128"}, "d0", false},
      {443, {"10.9.0.2/32"}, "d1", true},   // an "awgAlt" entry with the key is a V3 port too
      {8443, {"10.10.0.2/32"}, "", false},  // an "awgV3" entry without it is not
      {9443, {"10.11.0.2/32"}, "", false},
  };
  // Asserted before the loop so indexing by want never runs past the ports.
  ASSERT_EQ(cfg->Ports.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const Port& p = cfg->Ports[i];
    EXPECT_EQ(p.Port, want[i].port);
    EXPECT_EQ(Texts(p.Address), want[i].address);
    EXPECT_EQ(p.Decoy, want[i].decoy);
    EXPECT_EQ(p.V3, want[i].v3);
  }

  // Parameters and Reality settings are the arguments' own objects, not copies.
  EXPECT_EQ(cfg->Ports[0].Awg.get(), args.Awg.get());
  // Comparing pointers, not contents, shows that the conversion shares the arguments' objects.
  EXPECT_EQ(cfg->Ports[1].Awg.get(), args.AwgAlt[0].Awg.get());
  EXPECT_EQ(cfg->Ports[3].Awg, nullptr);
  EXPECT_EQ(cfg->Reality.get(), args.Reality.get());
  EXPECT_TRUE(cfg->ForceReality);
  EXPECT_FALSE(cfg->PreferReality);

  // The host carries the address it designates; the key its bytes; DNS keeps order and zones.
  EXPECT_EQ(cfg->Host, base::IpAddr::V4({10, 0, 0, 1}));
  for (size_t i = 0; i < cfg->ServerKey.size(); ++i)
    EXPECT_EQ(cfg->ServerKey[i], i);
  ASSERT_EQ(cfg->DNS.size(), 3u);
  EXPECT_EQ(cfg->DNS[0].ToString(), "9.9.9.9");
  EXPECT_EQ(cfg->DNS[1].ToString(), "1.1.1.1");
  // The zone survives in DNS, while parsePrefixes drops it.
  EXPECT_EQ(cfg->DNS[2].ToString(), "fe80::1%eth0");
}

TEST(FromConnect, AllowedDefaultsToEverything) {
  struct Case {
    std::string extra;
    std::vector<std::string> want;
  };
  const std::vector<std::string> everything = {"0.0.0.0/0", "::/0"};
  // A JSON null, an empty string and the text "null" each fall back to both full prefixes.
  const Case cases[] = {
      {"", everything},
      {R"(,"allowedIps":null)", everything},
      {R"(,"allowedIps":"")", everything},
      {R"(,"allowedIps":"null")", everything},
      {R"(,"allowedIps":"10.0.0.0/8, 2001:db8::/32")", {"10.0.0.0/8", "2001:db8::/32"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    auto cfg = FromConnect(Parse(c.extra));
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(Texts(cfg->Allowed), c.want);
  }

  // Validation refuses a blank list; given one anyway, the conversion takes the default too.
  ipc::ConnectArgs blank = Parse("");
  // Set after parsing, bypassing the validation that would refuse it, to reach Blank directly.
  blank.AllowedIPs = " \t";
  auto cfg = FromConnect(blank);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(Texts(cfg->Allowed), everything);
}

TEST(FromConnect, FailuresNameTheField) {
  struct Case {
    void (*spoil)(ipc::ConnectArgs&);
    std::string prefix;
  };
  // Each case spoils one field of otherwise good arguments; a bad awgV3 entry reports the same
  // "clientAddress: " prefix as the main port.
  const Case cases[] = {
      {[](ipc::ConnectArgs& a) { a.Host = "example.com"; }, "host: "},
      {[](ipc::ConnectArgs& a) { a.ServerPublicKey = "AAAA"; }, "serverPublicKey: bad key"},
      {[](ipc::ConnectArgs& a) { a.ClientAddress = "10.0.0.0/99"; }, "clientAddress: "},
      {[](ipc::ConnectArgs& a) { a.AwgV3.push_back({.Port = 1, .ClientAddress = "x"}); },
       "clientAddress: "},
      {[](ipc::ConnectArgs& a) { a.DNS = "1.1.1.1, dns.google"; }, "dns: "},
      {[](ipc::ConnectArgs& a) { a.AllowedIPs = "10.0.0.0/8, bogus"; }, "allowedIps: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    ipc::ConnectArgs args = Parse("");
    c.spoil(args);
    auto cfg = FromConnect(args);
    ASSERT_FALSE(cfg);
    // Only the prefix is compared, since the rest is the parser's own text.
    EXPECT_TRUE(cfg.error().Text().starts_with(c.prefix)) << cfg.error().Text();
  }
}

TEST(ParsePrefixes, BareAddressesBecomeSingleAddressPrefixes) {
  // Items are trimmed and an empty item between commas is skipped; a mapped address stays mapped
  // here, unlike the host.
  auto got = parsePrefixes(" 10.0.0.1, 10.1.2.3/8,fe80::1%eth0 ,::ffff:1.2.3.4,, 2001:db8::/64");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Texts(*got), (std::vector<std::string>{"10.0.0.1/32", "10.1.2.3/8", "fe80::1/128",
                                                   "::ffff:1.2.3.4/128", "2001:db8::/64"}));

  auto empty = parsePrefixes(" , ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The first failure, with the parser's own text.
  auto bad = parsePrefixes("10.0.0.1, 10.0.0.0/33, nope");
  ASSERT_FALSE(bad);
  // Parsing stops at the first bad item, so the later "nope" is never reached and the error
  // matches the prefix parser's error exactly.
  EXPECT_EQ(bad.error().Text(), base::IpPrefix::Parse("10.0.0.0/33").error().Text());
  bad = parsePrefixes("nope, 10.0.0.0/33");
  ASSERT_FALSE(bad);
  // With the order reversed, a bare item fails first, with the address parser's error.
  EXPECT_EQ(bad.error().Text(), base::IpAddr::Parse("nope").error().Text());
}

}  // namespace
}  // namespace zivo::engine
