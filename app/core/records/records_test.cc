/*
 * Tests the record parsers in table form: each row supplies or patches a JSON input and either
 * checks the parsed record or expects refusal. The server entry rows start from one valid entry
 * that carries a sign-up token, so each refused row also checks that the error text never quotes
 * that token. The other tables cover the server list parser's index-naming errors, routing hints,
 * campaign notices against a fixed clock, direct-app rules, account profiles, the shipped asset
 * files and site-domain normalization.
 */
#include "app/core/records/records.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/testing/build_tree.h"

namespace zivo::app {
namespace {

using nlohmann::json;

// A minimal entry the parser accepts; its signupToken holds a marker text so refusals can be
// searched for it.
json Entry() {
  return json::parse(R"({"id":"de1","name":"Frankfurt","country":"DE","host":"192.0.2.1",
    "port":51820,"serverPublicKey":"K","dns":"10.0.0.53","signupToken":"SECRET"})");
}

TEST(ParseServerEntry, TheFieldRules) {
  struct Row {
    const char* name;
    const char* patch;  // merged into the valid entry; null values remove a key
    std::function<void(const ServerEntry&)> check;  // empty: the entry is refused
  };
  // Port must be a JSON integer, so 443.0 is refused even though it is whole, while probePort and
  // awgSwitchAt also take reals and truncate them (500.9 gives 500); a real outside the 64-bit
  // range such as 1e300 is refused.
  const std::vector<Row> rows = {
      {"defaults", "{}",
       [](const ServerEntry& e) {
         EXPECT_EQ(e.probePort, 47293);
         EXPECT_EQ(e.awgWindowS, 1800);
         EXPECT_EQ(e.clientAddress, "");
         EXPECT_FALSE(e.realityOnly);
         EXPECT_EQ(e.signupToken, "SECRET");
       }},
      {"port unsigned", R"({"port":443})", [](const ServerEntry& e) { EXPECT_EQ(e.port, 443); }},
      {"port real", R"({"port":443.0})", {}},
      {"port 443.5", R"({"port":443.5})", {}},
      {"port text", R"({"port":"443"})", {}},
      {"port missing", R"({"port":null})", {}},
      {"probe port truncated", R"({"probePort":500.9})",
       [](const ServerEntry& e) { EXPECT_EQ(e.probePort, 500); }},
      {"probe port out of range", R"({"probePort":1e300})", {}},
      {"probe port text", R"({"probePort":"1"})", {}},
      {"awg values in text form", R"({"awg":{"Jc":4,"H1":123456,"S":"x"}})",
       [](const ServerEntry& e) {
         // Numbers become their compact JSON text, and the map orders keys, so "H1" comes before
         // "Jc".
         EXPECT_EQ(e.awg, (StringMap{{"H1", "123456"}, {"Jc", "4"}, {"S", "x"}}));
       }},
      {"awg list", R"({"awg":[1]})", {}},
      {"reality list", R"({"reality":[1]})", {}},
      {"hideIn text", R"({"hideIn":"250"})", {}},
      {"hideIn numbers", R"({"hideIn":[250,"404"]})",
       [](const ServerEntry& e) {
         // List elements may be numbers: 250 is kept as the text "250".
         EXPECT_EQ(e.hideIn, (std::vector<std::string>{"250", "404"}));
       }},
      {"signupUrl number", R"({"signupUrl":1})", {}},
      {"realityOnly text", R"({"realityOnly":"true"})", {}},
      {"cdn path number", R"({"cdn":{"host":"h","path":1}})",
       [](const ServerEntry& e) { EXPECT_FALSE(e.cdn); }},
      {"cdn text", R"({"cdn":"h"})", [](const ServerEntry& e) { EXPECT_FALSE(e.cdn); }},
      {"cdn and xhttp kept",
       R"({"cdn":{"host":"h","path":"/p","x":1},"xhttp":{"sni":"s","path":"/"}})",
       [](const ServerEntry& e) {
         // A cdn or xhttp of the wrong shape is dropped rather than refusing the entry; one of the
         // right shape is kept whole, unknown keys included.
         ASSERT_TRUE(e.cdn && e.xhttp);
         EXPECT_EQ((*e.cdn)["x"], 1);
       }},
      {"awgAlt skips a number", R"({"awgAlt":[1,{"port":443.5,"subnet":"10.1.0.0/24"}]})",
       [](const ServerEntry& e) {
         // A non-object element of awgAlt is skipped, but an object with only a port refuses the
         // whole entry; a variant's port takes a real and truncates it (443.5 gives 443), unlike
         // the entry's own port.
         ASSERT_EQ(e.awgAlt.size(), 1u);
         EXPECT_EQ(e.awgAlt[0].port, 443);
         EXPECT_EQ(e.awgAlt[0].awgWindowS, 1800);
       }},
      {"awgAlt bad variant", R"({"awgAlt":[{"port":1}]})", {}},
      {"empty awgNext", R"({"awgNext":{}})", [](const ServerEntry& e) { EXPECT_FALSE(e.awgNext); }},
      {"awgNext and switch", R"({"awgNext":{"Jc":5},"awgSwitchAt":1767225600.7})",
       [](const ServerEntry& e) {
         EXPECT_EQ(e.awgNext, (StringMap{{"Jc", "5"}}));
         // 1767225600.7 truncates to 1767225600.
         EXPECT_EQ(e.awgSwitchAt, 1767225600);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json o = Entry();
    // merge_patch deletes a key whose patch value is null, so the entry lacks it from here on.
    o.merge_patch(json::parse(row.patch));
    // Only the "port missing" row uses null, so any patch containing ":null" gets port back as an
    // explicit null.
    if (std::string(row.patch).find(":null") != std::string::npos)
      o["port"] = nullptr;  // merge_patch removes; null must read as missing too
    auto got = parseServerEntry(o);
    if (!row.check) {
      ASSERT_FALSE(got.has_value());
      // Checked on every refused row: the token's text must not appear in the error.
      EXPECT_EQ(got.error().Text().find("SECRET"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    row.check(*got);
  }
}

TEST(ParseServerList, OneBadEntryRefusesAllAndNamesItsIndexNotItsValues) {
  struct Row {
    std::string text;
    std::string error;  // empty: accepted
  };
  json two = json::array({Entry(), Entry()});
  // Only the second element is bad, so the expected error names index 1.
  two[1]["port"] = 443.5;
  const std::vector<Row> rows = {
      {"[]", ""},
      {json::array({Entry()}).dump(), ""},
      {two.dump(), "entry 1: \"port\": wrong kind"},
      {"[1]", "entry 0: not an object"},
      {"{}", "not a list"},
      {"[", "not JSON"},
      {R"([{"id":"x","signupToken":"SECRET"}])", "entry 0: \"name\": missing"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto got = parseServerList(row.text);
    // The error text is compared exactly, pinning the wording "entry N: \"field\": reason"; the
    // last row carries a token yet its error names only the missing field.
    EXPECT_EQ(got.has_value() ? "" : got.error().Text(), row.error);
  }
}

TEST(Hints, LoadLinesAndWholeRefusal) {
  // A line is kept only with exactly three colon-separated parts whose load and capacity read as
  // numbers: "b:x:1", "c:1" and "d:1:2:3" are all dropped.
  EXPECT_EQ(parseHintEntries({"a:0.5:2", "b:x:1", "c:1", "d:1:2:3"}),
            (std::map<std::string, ServerLoad>{{"a", {0.5, 2}}}));
  auto h = parseRoutingHints(
      R"({"_realityFirst":["25001"],"_awgOff":["cc:ir"],"_load":["a:0.5:2"],"25002":["b","a"]})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->realityFirst, (std::set<std::string>{"25001"}));
  EXPECT_EQ(h->awgOff, (std::set<std::string>{"cc:ir"}));
  EXPECT_EQ(h->order, (std::map<std::string, std::vector<std::string>>{{"25002", {"b", "a"}}}));
  // A single value that is not a list of texts refuses the whole hints text, as does a top-level
  // array or text that is not JSON.
  for (const char* bad : {R"({"25001":"a"})", R"({"25001":[1]})", "[]", "x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseRoutingHints(bad));
  }
}

TEST(Notice, TheFieldRules) {
  constexpr std::int64_t kNow = 1'700'000'000;
  struct Row {
    const char* text;
    std::optional<CampaignNotice> want;
  };
  const std::vector<Row> rows = {
      {R"({"text":{"EN":"  Hi  ","ru":"   "}})", CampaignNotice{.text = {{"en", "Hi"}}}},
      {R"({"text":{"en":"Hi"},"expires_at":1700000000})", std::nullopt},
      {R"({"text":{"en":"Hi"},"expires_at":1700000001.5,"severity":"loud","from_day":0})",
       CampaignNotice{.text = {{"en", "Hi"}}, .expiresAt = 1700000001}},
      {R"({"text":{"en":"Hi"},"severity":"critical","from_day":3,"link":"https://x.test/a",
          "button":{"en":"Go"}})",
       CampaignNotice{.text = {{"en", "Hi"}},
                      .severity = "critical",
                      .fromDay = 3,
                      .link = "https://x.test/a",
                      .button = {{"en", "Go"}}}},
      {R"({"text":{"en":"Hi"},"link":"http://x.test","button":{"en":"Go"}})",
       CampaignNotice{.text = {{"en", "Hi"}}}},
      {R"({"text":{"en":"Hi"},"link":"https://x.test/a b","button":{"en":"Go"}})",
       CampaignNotice{.text = {{"en", "Hi"}}}},
      {R"({"text":{}})", std::nullopt},
      {R"("Hi")", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parseCampaignNotice(json::parse(row.text), kNow), row.want);
  }
}

TEST(DirectApps, CountriesUpperCasedAndBadShapesGiveNone) {
  // Country codes are upper-cased ("Tr" gives "TR"); a rule without packages, a keepIn that is not
  // a list, apps that is not a list, or a missing apps refuses the whole text.
  auto rules = loadDirectApps(
      R"({"keepInAll":["ir"],"apps":[{"packages":["a.b"],"directIn":["ru"],"keepIn":["Tr"]}]})");
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->keepInAll, (std::set<std::string>{"IR"}));
  // The aggregate order is directIn, keepIn, packages.
  EXPECT_EQ(rules->rules, (std::vector<DirectAppsRule>{{{"RU"}, {"TR"}, {"a.b"}}}));
  for (const char* bad : {R"({"apps":{}})", R"({"apps":[{"keepIn":[]}]})",
                          R"({"apps":[{"packages":[],"keepIn":"ru"}]})", R"({})", "["}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(loadDirectApps(bad));
  }
}

TEST(AccountProfile, RequiredAddressAndOptionalTexts) {
  // Address is a required text; an optional text may be null but not a number.
  EXPECT_TRUE(parseAccountProfile(json::parse(R"({"address":"10.0.0.2/32","realityId":null})")));
  EXPECT_FALSE(parseAccountProfile(json::parse(R"({"realityId":"r"})")));
  EXPECT_FALSE(parseAccountProfile(json::parse(R"({"address":"a","restoreCode":5})")));
}

}  // namespace
}  // namespace zivo::app

namespace zivo::app {
namespace {

// Reads a file under app/assets of the source tree; a file that cannot be opened gives an empty
// text.
std::string Asset(const char* name) {
  std::ifstream in(zivo::build_tree::SourceDir() + "/app/assets" + "/" + name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ShippedAssets, ServerListAndDirectAppsParse) {
  auto servers = parseServerList(Asset("servers.json"));
  ASSERT_TRUE(servers.has_value()) << servers.error().Text();
  // The shipped list must hold six entries, exactly one of each kind counted below, and none may
  // carry a sign-up token.
  ASSERT_EQ(servers->size(), 6u);
  int hidden = 0, reality_only = 0, alt = 0, next = 0, cdn = 0;
  for (const ServerEntry& e : *servers) {
    // Each bool adds 0 or 1 to its count.
    hidden += e.hideIn == std::vector<std::string>{"250"};
    reality_only += e.realityOnly;
    alt += !e.awgAlt.empty();
    next += e.awgNext && e.awgSwitchAt;
    cdn += e.cdn && e.xhttp;
    EXPECT_FALSE(e.signupToken) << e.id;
  }
  EXPECT_EQ(std::vector<int>({hidden, reality_only, alt, next, cdn}),
            std::vector<int>({1, 1, 1, 1, 1}));
  auto rules = loadDirectApps(Asset("direct_apps.json"));
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->keepInAll, (std::set<std::string>{"IR"}));
  EXPECT_EQ(rules->rules.size(), 2u);
}

}  // namespace
}  // namespace zivo::app

namespace zivo::app {
namespace {

TEST(SiteDomain, NormalizedOrRefused) {
  struct Row {
    std::string input;
    std::optional<std::string> want;
  };
  const std::string label63(63, 'a');
  // Three 63-character labels, three dots and 61 more characters make exactly 253, the longest
  // accepted; one more character is refused.
  const std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const Row rows[] = {
      {"  HTTPS://WWW.Example.COM/path?q=1#frag  ", "example.com"},
      {"example.com:8080", "example.com"},
      {"example.com.", "example.com"},
      {"example.com..", std::nullopt},
      {"www.www.example.com", "www.example.com"},
      {"ftp://files.example.org", "files.example.org"},
      {"https//example.com", std::nullopt},  // no colon: the cut leaves "https"
      {"localhost", std::nullopt},
      {"192.168.0.1", std::nullopt},
      {"-bad.example.com", std::nullopt},
      {"bad-.example.com", std::nullopt},
      {"under_score.com", std::nullopt},
      {"user@example.com", std::nullopt},
      {"пример.рф", std::nullopt},
      {"example.c", std::nullopt},
      {"example.1com", std::nullopt},
      {"example.co-", "example.co-"},
      {"a..example.com", std::nullopt},
      {"", std::nullopt},
      {label63 + ".com", label63 + ".com"},
      {std::string(64, 'a') + ".com", std::nullopt},
      {long253, long253},
      {long253 + "b", std::nullopt},
      {std::string(1 << 20, 'a') + ".com", std::nullopt},
  };
  for (const Row& row : rows)
    EXPECT_EQ(normalizeSiteDomain(row.input), row.want) << row.input.substr(0, 80);
}

}  // namespace
}  // namespace zivo::app
