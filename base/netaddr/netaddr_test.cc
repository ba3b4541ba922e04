/*
 * Checks IpAddr and IpPrefix against tables of inputs paired with their exact printed form or
 * error text, and against the C library's inet_pton and inet_ntop on many generated inputs. The
 * helpers Addr and Prefix parse a text that a test expects to be valid and report the parser's
 * error text when it is not. Generated inputs come from mt19937 with fixed seeds, so every run
 * checks the same texts. Each table loop sets SCOPED_TRACE to its input, so a failing case names
 * the text that caused it.
 */
#include "base/netaddr/netaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace zivo::base {
namespace {

IpAddr Addr(std::string_view s) {
  auto a = IpAddr::Parse(s);
  EXPECT_TRUE(a.has_value()) << s << ": " << a.error().Text();
  return a.value_or(IpAddr());
}

// Plays the same role as Addr for prefix texts.
IpPrefix Prefix(std::string_view s) {
  auto p = IpPrefix::Parse(s);
  EXPECT_TRUE(p.has_value()) << s << ": " << p.error().Text();
  return *p;
}

TEST(IpAddr, ParseAccepts) {
  struct Case {
    std::string text;
    std::string printed;
    bool is4;
    std::string zone;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", true, ""},
      {"0.0.0.0", "0.0.0.0", true, ""},
      {"255.255.255.255", "255.255.255.255", true, ""},
      {"10.0.0.1", "10.0.0.1", true, ""},
      {"::", "::", false, ""},
      {"::1", "::1", false, ""},
      {"1::", "1::", false, ""},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", false, ""},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", false, ""},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", false, ""},
      {"FE80::ABCD", "fe80::abcd", false, ""},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", false, ""},
      {"0:0:0:0:0:ffff:7f00:1", "::ffff:127.0.0.1", false, ""},
      {"::1.2.3.4", "::102:304", false, ""},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", false, ""},
      {"fe80::1%eth0", "fe80::1%eth0", false, "eth0"},
      {"::ffff:1.2.3.4%eth0", "::ffff:1.2.3.4%eth0", false, "eth0"},
      {"fe80::1%1%/x", "fe80::1%1%/x", false, "1%/x"},  // the zone is everything after the first %
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = IpAddr::Parse(c.text);
    // ASSERT stops the test at the first refused text, so the lines below never dereference an
    // empty result.
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    EXPECT_EQ(a->ToString(), c.printed);
    EXPECT_EQ(a->Is4(), c.is4);
    EXPECT_EQ(a->Is6(), !c.is4);
    EXPECT_EQ(a->BitLen(), c.is4 ? 32 : 128);
    // An IPv4 address exposes only the first four of the sixteen bytes it stores.
    EXPECT_EQ(a->Bytes().size(), c.is4 ? 4u : 16u);
    EXPECT_EQ(a->Zone(), c.zone);
  }
}

// Error texts must match exactly, including the ParseAddr("...") quote of the input. The last case
// checks that quotes, backslashes, control bytes and non-ASCII bytes appear escaped in that quote.
TEST(IpAddr, ParseRefuses) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"localhost", R"(ParseAddr("localhost"): unable to parse IP)"},
      {"example.com", R"(ParseAddr("example.com"): unexpected character in IPv4 address)"},
      {"127.1", R"(ParseAddr("127.1"): IPv4 address too short)"},
      {"0x7f.0.0.1", R"(ParseAddr("0x7f.0.0.1"): unexpected character in IPv4 address)"},
      {"010.0.0.1", R"(ParseAddr("010.0.0.1"): IPv4 field has octet with leading zero)"},
      {"1.2.3.00", R"(ParseAddr("1.2.3.00"): IPv4 field has octet with leading zero)"},
      {"1.2.3.256", R"(ParseAddr("1.2.3.256"): IPv4 field has value >255)"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"1.2.3.", R"(ParseAddr("1.2.3."): IPv4 field must have at least one digit)"},
      {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit)"},
      {" 1.2.3.4", R"(ParseAddr(" 1.2.3.4"): unexpected character in IPv4 address)"},
      {"1.2.3.4%eth0", R"(ParseAddr("1.2.3.4%eth0"): unexpected character in IPv4 address)"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"1:2:3:4:5:6:7:8:9", R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address)"},
      {":::", R"(ParseAddr(":::"): each colon-separated field must have at least one digit)"},
      {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address)"},
      {":1::2", R"(ParseAddr(":1::2"): each colon-separated field must have at least one digit)"},
      {"1::2:", R"(ParseAddr("1::2:"): colon must be followed by more characters)"},
      {"1:2:3:4:5:6:7", R"(ParseAddr("1:2:3:4:5:6:7"): address string too short)"},
      {"1:2:3:4::5:6:7:8",
       R"(ParseAddr("1:2:3:4::5:6:7:8"): the :: must stand for at least one group of zeros)"},
      {"12345::", R"(ParseAddr("12345::"): each group must have 4 or less digits)"},
      {"::g", R"(ParseAddr("::g"): each colon-separated field must have at least one digit)"},
      {"::1 ", R"(ParseAddr("::1 "): unexpected character, want colon)"},
      {"1:2:3:4:5:6:7:1.2.3.4",
       R"(ParseAddr("1:2:3:4:5:6:7:1.2.3.4"): embedded IPv4 address must replace the final 2 fields)"},
      {"1:2:3:4:5:1.2.3.4",
       R"(ParseAddr("1:2:3:4:5:1.2.3.4"): embedded IPv4 address must replace the final 2 fields)"},
      {"1:2:3:4:5:6:7::1.2.3.4",
       R"(ParseAddr("1:2:3:4:5:6:7::1.2.3.4"): too many fields for an embedded IPv4 address)"},
      {"::1.2.3", R"(ParseAddr("::1.2.3"): IPv4 address too short)"},
      {"::010.0.0.1", R"(ParseAddr("::010.0.0.1"): IPv4 field has octet with leading zero)"},
      {"::1.2.3.4:5", R"(ParseAddr("::1.2.3.4:5"): unexpected character in IPv4 address)"},
      {"a\"b\\\n\x01\xc3\xa9.1",
       R"(ParseAddr("a\"b\\\n\x01\xc3\xa9.1"): unexpected character in IPv4 address)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = IpAddr::Parse(c.text);
    // The message is built only when a parse unexpectedly succeeds, so a-> is valid wherever it is
    // evaluated.
    ASSERT_FALSE(a.has_value()) << a->ToString();
    EXPECT_EQ(a.error().Text(), c.error);
  }
}

// The C library's inet_pton is an independent judge of what a literal is (it knows no zones).
// Texts come from a fixed seed in two shapes: fragments strung together, and near-valid IPv6 texts
// (up to nine groups, a "::" somewhere, maybe a dotted tail) with one character changed.
std::vector<std::string> LiteralLikeTexts() {
  // A fixed seed gives the same texts on every run, so a failure traced by its text can be
  // reproduced.
  std::mt19937 rng(20240501);
  // Picks one element, using rng() modulo the list size as the index.
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  // The fragments mix valid pieces with near misses (leading zeros, a five-digit group, a hex
  // prefix, a space, a 256), so joined strings reach both the accepting and the refusing paths.
  // None of them, the groups, the tails or the mutation characters contain '%', so no text has a
  // zone that inet_pton could not judge.
  const std::vector<std::string> fragments = {
      "0",       "1", "00", "01", "7f",   "ff", "FFFF", "12345", "255",     "256",    "010",
      "1.2.3.4", ":", "::", ".",  "0x7f", "g",  " ",    "ffff:", "::ffff:", "0.0.0.0"};
  const std::vector<std::string> groups = {"0", "1", "ff", "FFFF", "0db8", "00000", "fffff", "g"};
  const std::vector<std::string> tails = {"1.2.3.4", "0.0.0.0",   "255.255.255.255", "01.2.3.4",
                                          "1.2.3",   "1.2.3.4.5", "256.1.1.1"};
  std::vector<std::string> texts;
  // First shape: one to eight fragments joined, for example "1", "::" and "ff" give "1::ff".
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    for (int n = 1 + int(rng() % 8); n > 0; --n)
      t += pick(fragments);
    texts.push_back(t);
  }
  for (int i = 0; i < 20000; ++i) {
    // n is 0..9 groups; nine is one more than IPv6 allows, so the too-long paths are also
    // exercised.
    int n = int(rng() % 10);
    // With even odds, gap is the position 0..n where "::" goes; -1 means no "::". For example, n=3
    // and gap=1 build "A::B:C", while gap=3 builds "A:B:C::".
    int gap = rng() % 2 ? int(rng() % (n + 1)) : -1;
    std::string t;
    for (int g = 0; g <= n; ++g) {
      if (g == gap)
        t += "::";
      // The break comes after the "::" check, so gap == n can still put "::" at the end.
      if (g == n)
        break;
      // A colon goes only between groups; after "::" the text already ends with one.
      if (!t.empty() && !t.ends_with(':'))
        t += ':';
      t += pick(groups);
    }
    if (rng() % 3 == 0)
      t += (t.empty() || t.ends_with(':') ? "" : ":") + pick(tails);
    // Half of the texts get one edit at a random position: delete a character, insert one, or
    // overwrite one with ':', '.', '0' or 'f'. These characters keep the text close to a valid
    // literal.
    if (!t.empty() && rng() % 2) {
      size_t at = rng() % t.size();
      switch (rng() % 3) {
        case 0:
          t.erase(at, 1);
          break;
        case 1:
          t.insert(at, 1, ":.0f"[rng() % 4]);
          break;
        default:
          t[at] = ":.0f"[rng() % 4];
      }
    }
    texts.push_back(t);
  }
  return texts;
}

// inet_pton judges each text first as IPv4, then as IPv6. Parse must accept with the same family
// and bytes, or refuse when both calls reject the text.
TEST(IpAddr, ParseAgreesWithInetPton) {
  for (const auto& t : LiteralLikeTexts()) {
    SCOPED_TRACE(t);
    // Sixteen bytes are enough for either family; AF_INET writes only the first four.
    uint8_t want[16];
    auto got = IpAddr::Parse(t);
    if (inet_pton(AF_INET, t.c_str(), want) == 1) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      ASSERT_TRUE(got->Is4());
      // std::equal walks only Bytes(), so exactly 4 or 16 bytes of want are compared.
      ASSERT_TRUE(std::equal(got->Bytes().begin(), got->Bytes().end(), want));
    } else if (inet_pton(AF_INET6, t.c_str(), want) == 1) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      ASSERT_TRUE(got->Is6());
      ASSERT_TRUE(std::equal(got->Bytes().begin(), got->Bytes().end(), want));
    } else {
      ASSERT_FALSE(got.has_value()) << got->ToString();
    }
  }
}

// "2001:db8:0:0:1:0:0:1" has two zero runs of length two, and the first one becomes "::".
// "::ffff:0:0" is a mapped address and prints dotted, while "::fffe:..." is not mapped and stays
// hex.
TEST(IpAddr, PrintsRfc5952) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // longest run; first of equal runs
      {"2001:0db8::0001", "2001:db8::1"},                // leading zeros dropped
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"2001:db8:0:0:0:1:0:0", "2001:db8::1:0:0"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:DB8::AB", "2001:db8::ab"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"::ffff:0:0", "::ffff:0.0.0.0"},
      {"::fffe:1.2.3.4", "::fffe:102:304"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Addr(in).ToString(), out);
  }
}

// The C library's inet_ntop shortens the same runs; it differs only in printing the deprecated
// IPv4-compatible form (::a.b.c.d), which RFC 5952 leaves as hex.
TEST(IpAddr, PrintingAgreesWithInetNtop) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::array<uint8_t, 16> b{};
    // Each group stays zero with even odds, which creates zero runs of many lengths and positions
    // for both printers to shorten.
    for (size_t g = 0; g < 8; ++g) {
      if (rng() % 2)
        continue;
      uint32_t v = rng();
      // The high byte is set only when bit 8 of v is, so many groups have a zero high byte and
      // test that leading zeros are dropped.
      b[2 * g] = (v & 0x100) ? uint8_t(v >> 16) : 0;
      b[2 * g + 1] = uint8_t(v);
    }
    // One address in sixteen gets the ::ffff: prefix, so both printers are compared on the dotted
    // mapped form.
    if (rng() % 16 == 0)
      std::fill_n(b.begin(), 10, 0), b[10] = b[11] = 0xff;
    // Every address whose first twelve bytes are zero is skipped. This covers the ::a.b.c.d range,
    // where the two printers differ as described above.
    if (std::all_of(b.begin(), b.begin() + 12, [](uint8_t x) { return x == 0; }))
      continue;
    char want[INET6_ADDRSTRLEN];
    // INET6_ADDRSTRLEN fits any IPv6 text, so a null return here would mean inet_ntop itself
    // failed.
    ASSERT_NE(inet_ntop(AF_INET6, b.data(), want, sizeof want), nullptr);
    IpAddr a = IpAddr::V6(b);
    ASSERT_EQ(a.ToString(), want);
    // Round trip: parsing the C library's text gives back the same address.
    ASSERT_EQ(Addr(want), a);
  }
}

TEST(IpAddr, Predicates) {
  struct Case {
    std::string text;
    bool loopback, unspecified, multicast, is_private, link_local;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", false, false, false, true, false},
      {"127.0.0.1", true, false, false, false, false},
      {"127.255.255.254", true, false, false, false, false},
      {"128.0.0.1", false, false, false, false, false},
      {"0.0.0.0", false, true, false, false, false},
      {"0.0.0.1", false, false, false, false, false},
      {"224.0.0.1", false, false, true, false, false},
      {"239.1.1.1", false, false, true, false, false},
      {"240.0.0.1", false, false, false, false, false},
      {"255.255.255.255", false, false, false, false, false},
      {"172.16.0.1", false, false, false, true, false},
      {"172.31.255.255", false, false, false, true, false},
      {"172.32.0.1", false, false, false, false, false},
      {"192.168.1.1", false, false, false, true, false},
      {"169.254.0.1", false, false, false, false, true},
      {"::", false, true, false, false, false},
      {"::1", true, false, false, false, false},
      {"::2", false, false, false, false, false},
      {"1::1", false, false, false, false, false},
      {"ff02::1", false, false, true, false, false},
      {"fe80::1%eth0", false, false, false, false, true},
      {"febf::1", false, false, false, false, true},
      {"fec0::1", false, false, false, false, false},
      {"fc00::1", false, false, false, true, false},
      {"fdff::1", false, false, false, true, false},
      // A mapped address is judged by the IPv4 address it carries.
      {"::ffff:127.0.0.1", true, false, false, false, false},
      {"::ffff:0.0.0.0", false, true, false, false, false},
      {"::ffff:239.1.1.1", false, false, true, false, false},
      {"::ffff:10.1.1.1", false, false, false, true, false},
      {"::ffff:169.254.1.1", false, false, false, false, true},
      {"::ffff:8.8.8.8", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    IpAddr a = Addr(c.text);
    EXPECT_EQ(a.IsLoopback(), c.loopback);
    EXPECT_EQ(a.IsUnspecified(), c.unspecified);
    EXPECT_EQ(a.IsMulticast(), c.multicast);
    EXPECT_EQ(a.IsPrivate(), c.is_private);
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.link_local);
  }
}

TEST(IpAddr, UnmapAndZone) {
  IpAddr mapped = Addr("::ffff:10.1.2.3%eth0");
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), IpAddr::V4({10, 1, 2, 3}));
  EXPECT_EQ(mapped.Unmap().Zone(), "");
  // A mapped address and the IPv4 address it carries differ in family, so they are not equal until
  // Unmap is applied.
  EXPECT_NE(Addr("::ffff:10.1.2.3"), Addr("10.1.2.3"));

  // These are near misses of the mapped form (fffe instead of ffff, or a nonzero leading group),
  // so Is4In6 is false and Unmap returns each address unchanged.
  for (std::string_view s : {"10.1.2.3", "::1", "::fffe:a01:203", "1::ffff:a01:203"}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(Addr(s).Is4In6());
    EXPECT_EQ(Addr(s).Unmap(), Addr(s));
  }

  IpAddr zoned = Addr("fe80::1%eth0");
  EXPECT_EQ(zoned.WithoutZone().ToString(), "fe80::1");
  EXPECT_EQ(zoned.WithoutZone().Zone(), "");
  // The zone takes part in equality.
  EXPECT_NE(zoned, zoned.WithoutZone());
}

TEST(IpAddr, BytesAndFactories) {
  IpAddr v4 = IpAddr::V4({192, 0, 2, 1});
  EXPECT_EQ(v4, Addr("192.0.2.1"));
  EXPECT_EQ(std::vector<uint8_t>(v4.Bytes().begin(), v4.Bytes().end()),
            (std::vector<uint8_t>{192, 0, 2, 1}));

  // Bytes are given in network order; the zone "x" matches the "%x" suffix of the parsed text.
  IpAddr v6 = IpAddr::V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34}, "x");
  EXPECT_EQ(v6, Addr("2001:db8::1234%x"));
  EXPECT_EQ(v6.Bytes()[0], 0x20);
  EXPECT_EQ(v6.Bytes()[15], 0x34);

  EXPECT_EQ(IpAddr(), Addr("0.0.0.0"));
}

// Each neighbouring pair is checked in both directions. The list places every IPv4 address before
// "::", places zoneless fe80::1 before its zoned forms because an empty zone sorts first, and
// places fe80::1%b before fe80::2 because bytes outrank zones.
TEST(IpAddr, OrdersByFamilyThenBytesThenZone) {
  const std::vector<std::string> sorted = {
      "0.0.0.0",        "1.2.3.4", "10.0.0.1",  "255.255.255.255", "::",     "::1",
      "::ffff:1.2.3.4", "fe80::1", "fe80::1%a", "fe80::1%b",       "fe80::2"};
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    SCOPED_TRACE(sorted[i]);
    EXPECT_LT(Addr(sorted[i]), Addr(sorted[i + 1]));
    EXPECT_GT(Addr(sorted[i + 1]), Addr(sorted[i]));
    EXPECT_EQ(Addr(sorted[i]), Addr(sorted[i]));
  }
}

TEST(IpPrefix, Parse) {
  struct Case {
    std::string text;
    std::string result;  // the printed prefix, or the error
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.1.2.3/8"},  // host bits kept until Masked
      {"1.2.3.4/0", "1.2.3.4/0"},
      {"1.2.3.4/32", "1.2.3.4/32"},
      {"::/0", "::/0"},
      {"2001:DB8::/32", "2001:db8::/32"},
      {"::1/128", "::1/128"},
      {"::ffff:1.2.3.4/120", "::ffff:1.2.3.4/120"},
      {"1.2.3.4", R"(ParsePrefix("1.2.3.4"): no '/')"},
      {"1.2.3.4/33", R"(ParsePrefix("1.2.3.4/33"): prefix length out of range)"},
      {"::/129", R"(ParsePrefix("::/129"): prefix length out of range)"},
      {"1.2.3.4/99999999999999999999",
       R"(ParsePrefix("1.2.3.4/99999999999999999999"): prefix length out of range)"},
      {"1.2.3.4/08", R"(ParsePrefix("1.2.3.4/08"): bad bits after slash: "08")"},
      {"1.2.3.4/00", R"(ParsePrefix("1.2.3.4/00"): bad bits after slash: "00")"},
      {"1.2.3.4/+8", R"(ParsePrefix("1.2.3.4/+8"): bad bits after slash: "+8")"},
      {"1.2.3.4/-1", R"(ParsePrefix("1.2.3.4/-1"): bad bits after slash: "-1")"},
      {"1.2.3.4/", R"(ParsePrefix("1.2.3.4/"): bad bits after slash: "")"},
      {"1.2.3.4/ 8", R"(ParsePrefix("1.2.3.4/ 8"): bad bits after slash: " 8")"},
      {"1.2.3.4/8 ", R"(ParsePrefix("1.2.3.4/8 "): bad bits after slash: "8 ")"},
      {"1.2.3.4/0x8", R"(ParsePrefix("1.2.3.4/0x8"): bad bits after slash: "0x8")"},
      {"fe80::1%eth0/64",
       R"(ParsePrefix("fe80::1%eth0/64"): IPv6 zones cannot be present in a prefix)"},
      {"127.1/8", R"(ParsePrefix("127.1/8"): ParseAddr("127.1"): IPv4 address too short)"},
      {"/8", R"(ParsePrefix("/8"): ParseAddr(""): unable to parse IP)"},
      {"1.2.3.4/8/8",
       R"(ParsePrefix("1.2.3.4/8/8"): ParseAddr("1.2.3.4/8"): unexpected character in IPv4 address)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = IpPrefix::Parse(c.text);
    // The Result's bool test picks either the printed prefix or the error text, so one column
    // covers both outcomes.
    EXPECT_EQ(p ? p->ToString() : p.error().Text(), c.result);
  }
  EXPECT_EQ(Prefix("10.1.2.3/8").Addr(), Addr("10.1.2.3"));
  EXPECT_EQ(Prefix("10.1.2.3/8").Bits(), 8);
}

// Make drops the zone, so the result equals the prefix parsed without one. Its own error text
// carries no ParsePrefix quote, and the accepted range is checked at both ends.
TEST(IpPrefix, Make) {
  auto p = IpPrefix::Make(Addr("fe80::1%eth0"), 64);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->ToString(), "fe80::1/64");
  EXPECT_EQ(p.value(), Prefix("fe80::1/64"));
  EXPECT_EQ(IpPrefix::Make(Addr("1.2.3.4"), 32)->ToString(), "1.2.3.4/32");
  EXPECT_EQ(IpPrefix::Make(Addr("1.2.3.4"), 33).error().Text(),
            "prefix length 33 out of range for 1.2.3.4");
  EXPECT_FALSE(IpPrefix::Make(Addr("1.2.3.4"), -1).has_value());
  EXPECT_FALSE(IpPrefix::Make(Addr("::"), 129).has_value());
  EXPECT_TRUE(IpPrefix::Make(Addr("::"), 128).has_value());
}

TEST(IpPrefix, Masked) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"192.168.255.255/23", "192.168.254.0/23"},
      {"1.2.3.4/0", "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4/32"},
      {"1.2.3.255/31", "1.2.3.254/31"},
      {"2001:db8:ffff:ffff::1/35", "2001:db8:e000::/35"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/127",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127"},
      {"::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},
      {"fe80::1/0", "::/0"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Prefix(in).Masked().ToString(), out);
    // Masking twice gives the same result as masking once.
    EXPECT_EQ(Prefix(in).Masked().Masked(), Prefix(in).Masked());
  }
}

TEST(IpPrefix, ContainsWithinOneFamily) {
  struct Case {
    std::string prefix, addr;
    bool contains;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.255.0.1", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // the prefix's host bits do not count
      {"192.168.1.0/23", "192.168.0.255", true},
      {"192.168.1.0/23", "192.168.2.0", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::ffff:10.0.0.1", false},
      {"0.0.0.0/0", "::", false},
      {"::/0", "1.2.3.4", false},
      {"::/0", "::ffff:1.2.3.4", true},
      {"::ffff:0:0/96", "::ffff:1.2.3.4", true},
      {"::ffff:0:0/96", "1.2.3.4", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"fe80::/10", "fe80::1%eth0", false},  // a zoned address is in no prefix
      {"2001:db8::/127", "2001:db8::1", true},
      {"2001:db8::/127", "2001:db8::2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.addr);
    EXPECT_EQ(Prefix(c.prefix).Contains(Addr(c.addr)), c.contains);
  }
}

TEST(NetAddr, Formatters) {
  EXPECT_EQ(fmt::format("{} via {}", Prefix("10.0.0.0/8"), Addr("fe80::1%eth0")),
            "10.0.0.0/8 via fe80::1%eth0");
  EXPECT_EQ(fmt::format("[{:>9}]", Addr("1.2.3.4")), "[  1.2.3.4]");
}

}  // namespace
}  // namespace zivo::base
