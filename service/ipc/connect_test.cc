/*
 * Tests ParseConnect, which turns a JSON connect request into checked arguments or one error text,
 * and the internal checks it is built from. Most cases start from ValidArgs, a request that passes
 * every check. Each case changes one field by a JSON merge patch or removes it, then compares
 * ErrorOf's text exactly, where an empty text means accepted. Further tests cover decoding edges,
 * IPv4-mapped IPv6 addresses and megabyte-long values. The rest cover the pattern predicates, list
 * splitting and error formatting in internal.
 */
#include "service/ipc/connect.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zivo::ipc {
namespace {

// 32 bytes 0x00..0x1f; the same in the URL-safe alphabet without padding.
constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// Goes into reality.publicKey of ValidArgs. The cases show that field accepts it with or without a
// trailing "=", while serverPublicKey refuses it with "=" appended.
constexpr std::string_view kUrlKey = "-__7__v_-__7__v_-__7__v_-__7__v_-__7__v_-_8";
// 32 bytes 0xfb 0xff ... in the standard alphabet only.
constexpr std::string_view kStdOnlyKey = "+//7//v/+//7//v/+//7//v/+//7//v/+//7//v/+/8=";
// 31 bytes.
constexpr std::string_view kShortKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";

// Arguments that pass every check, with every part present.
nlohmann::json ValidArgs() {
  // fmt::format puts kKey at {0} as serverPublicKey and kUrlKey at {1} as reality.publicKey. Every
  // other brace is doubled so that it reaches the JSON as a single one. The nested objects here
  // are what the cases' merge patches change one key of.
  return nlohmann::json::parse(fmt::format(R"({{
    "name": "Home", "host": "10.0.0.1", "port": 51820, "serverPublicKey": "{0}",
    "clientAddress": "10.8.0.2/32, fd00::2/128", "dns": "1.1.1.1, 2606:4700::1111",
    "excluded": ["a.exe"], "included": [],
    "awg": {{"Jc": "4", "Jmin": "40", "H1": "1"}}, "decoy": "ya.ru",
    "awgAlt": [{{"port": 443, "clientAddress": "10.9.0.2/32", "awg": {{"Jc": "3"}}, "decoy": null}}],
    "awgV3": [{{"port": 8443, "clientAddress": "10.10.0.2/32",
               "awg": {{"HeaderProtectionKey": "k"}}}}],
    "allowedIps": null,
    "reality": {{"port": 443, "uuid": "123e4567-E89B-12d3-a456-426614174000",
                "publicKey": "{1}", "shortId": "abcd", "sni": "www.example.com",
                "fingerprint": "chrome", "flow": "xtls-rprx-vision", "mode": "",
                "cdn": {{"host": "cdn.example.com", "path": "/ws", "sni": "", "fingerprint": "",
                        "address": "", "port": 0}},
                "xhttp": {{"port": 0, "sni": "x.example.com", "path": "/x", "mode": "auto"}}}},
    "forceReality": false, "preferReality": true
  }})",
                                           kKey, kUrlKey));
}

// Joins n copies of item with commas and no trailing comma: Entries(3, "a") gives "a,a,a", and n
// of 0 gives an empty string. Used to build arrays and lists exactly at and one past a count
// limit.
std::string Entries(int n, std::string_view item) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += fmt::format("{}{}", i ? "," : "", item);
  return out;
}

// Concatenates n copies with no separator, unlike Entries. Repeat(2, "ab.") gives "ab.ab.".
std::string Repeat(int n, std::string_view s) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

// Folds the result into one string so a case can name acceptance as "" and a refusal by its full
// text, prefix included.
std::string ErrorOf(std::string_view raw) {
  auto args = ParseConnect(raw);
  return args ? "" : args.error().Text();
}

// Each row starts from a fresh ValidArgs, so patches never accumulate between rows and a row's
// expected text depends only on its own patch and drops.
TEST(ParseConnect, AcceptsAndRefusesWithTheExactText) {
  // One row per changed field. The rows are grouped by the field they test, and at each limit
  // there is usually one accepted row and one refused row.
  struct Case {
    std::string patch;              // merged into ValidArgs(), nested objects merged too
    std::vector<std::string> drop;  // JSON pointers removed after the merge
    std::string want;               // empty: accepted
  };
  // The smallest entry awgAlt and awgV3 accept, port and clientAddress only. Entries(32, awg_port)
  // therefore hits only the count limit, and 33 copies give "too many ports".
  const std::string awg_port = R"({"port":1,"clientAddress":"10.9.0.2/32"})";
  // In the megabyte-key row only the decode message is cut, to its first 1024 bytes. The 21-byte
  // prefix leaves 1003 'k's, and the cut count is 2^20 + 22 - 1024 = 1047574. The "bad connect
  // args: " prefix lies outside that budget. The name rows show a looser rule than IsPrintable:
  // Cyrillic and 0x7f pass, while a tab is refused.
  const Case cases[] = {
      {"{}", {}, ""},
      // Strict decode: unknown keys at any depth of the fixed records, wrong JSON types.
      {R"({"extra":1})", {}, R"(bad connect args: json: unknown field "extra")"},
      {R"({"reality":{"Extra":1}})", {}, R"(bad connect args: json: unknown field "Extra")"},
      {R"({"reality":{"cdn":{"x":1}}})", {}, R"(bad connect args: json: unknown field "x")"},
      // An unknown key of a megabyte is quoted only in part: the answer and the log get its start.
      {fmt::format(R"({{"{}":1}})", std::string(1 << 20, 'k')),
       {},
       fmt::format(R"(bad connect args: json: unknown field "{} ... ({} bytes cut))",
                   std::string(1024 - std::string_view("json: unknown field \"").size(), 'k'),
                   (1 << 20) + std::string_view("json: unknown field \"\"").size() - 1024)},
      {R"({"awgAlt":[{"port":443,"clientAddress":"10.9.0.2/32","extra":1}]})",
       {},
       R"(bad connect args: json: unknown field "extra")"},
      {R"({"PORT":443,"ServerPublicKey":null,"Reality":{"SNI":"a.b"}})", {}, ""},
      {R"({"port":"443"})",
       {},
       R"(bad connect args: json: cannot decode string into field "port" of type int64)"},
      {R"({"port":443.0})",
       {},
       R"(bad connect args: json: cannot decode number 443.0 into field "port" of type int64)"},
      {R"({"awg":{"Jc":4}})",
       {},
       R"(bad connect args: json: cannot decode number into field "awg.Jc" of type string)"},
      {R"({"awg":{"Foo":"1"}})", {}, R"(awg: unknown key "Foo")"},
      {R"({"awg":{"jc":"1"}})", {}, R"(awg: unknown key "jc")"},
      // name
      {fmt::format(R"({{"name":"{}"}})", std::string(64, 'a')), {}, ""},
      {fmt::format(R"({{"name":"{}"}})", std::string(65, 'a')),
       {},
       "name: too long or has control characters"},
      {R"({"name":"a\tb"})", {}, "name: too long or has control characters"},
      {R"({"name":"Дом ~\u007f"})", {}, ""},
      // host
      {R"({"host":"192.168.1.255"})", {}, ""},
      {R"({"host":"169.254.1.1"})", {}, ""},
      {R"({"host":"255.255.255.255"})", {}, ""},
      {R"({"host":"2001:db8::1"})", {}, ""},
      {R"({"host":"127.0.0.1"})", {}, "host: not a usable address"},
      {R"({"host":"127.255.0.1"})", {}, "host: not a usable address"},
      {R"({"host":"0.0.0.0"})", {}, "host: not a usable address"},
      {R"({"host":"::"})", {}, "host: not a usable address"},
      {R"({"host":"::1"})", {}, "host: not a usable address"},
      {R"({"host":"239.1.1.1"})", {}, "host: not a usable address"},
      {R"({"host":"ff02::1"})", {}, "host: not a usable address"},
      {R"({"host":"::ffff:127.0.0.1"})", {}, "host: not a usable address"},
      {R"({"host":"::ffff:0.0.0.0"})", {}, "host: not a usable address"},
      {R"({"host":"vpn.example.com"})", {}, "host: not an IP address"},
      {R"({"host":"fe80::1%eth0"})", {}, "host: not an IP address"},
      {R"({"host":"127.1"})", {}, "host: not an IP address"},
      {R"({"host":""})", {}, "host: missing"},
      // port
      {R"({"port":65535})", {}, ""},
      {R"({"port":0})", {}, "port: out of range"},
      {R"({"port":65536})", {}, "port: out of range"},
      {R"({"port":-1})", {}, "port: out of range"},
      // serverPublicKey
      {fmt::format(R"({{"serverPublicKey":"{}"}})", kShortKey),
       {},
       "serverPublicKey: not a 32-byte base64 key"},
      {fmt::format(R"({{"serverPublicKey":"{}"}})", kKey.substr(0, 43)),
       {},
       "serverPublicKey: not a 32-byte base64 key"},
      {fmt::format(R"({{"serverPublicKey":"{}="}})", kUrlKey),
       {},
       "serverPublicKey: not a 32-byte base64 key"},
      // clientAddress
      {R"({"clientAddress":"10.8.0.2"})", {}, R"(clientAddress: "10.8.0.2" is not a prefix)"},
      {R"({"clientAddress":"10.8.0.0/33"})", {}, R"(clientAddress: "10.8.0.0/33" is not a prefix)"},
      {R"({"clientAddress":"fe80::1%eth0/64"})",
       {},
       R"(clientAddress: "fe80::1%eth0/64" is not a prefix)"},
      {R"({"clientAddress":""})", {}, "clientAddress: empty"},
      {R"({"clientAddress":" , "})", {}, "clientAddress: empty"},
      {R"({"clientAddress":"1.0.0.0/8,2.0.0.0/8,3.0.0.0/8,4.0.0.0/8"})", {}, ""},
      {R"({"clientAddress":"1.0.0.0/8,2.0.0.0/8,3.0.0.0/8,4.0.0.0/8,5.0.0.0/8"})",
       {},
       "clientAddress: too many entries"},
      // dns
      {R"({"dns":",1.1.1.1,"})", {}, ""},
      {R"({"dns":"fe80::1%eth0"})", {}, ""},
      {R"({"dns":""})", {}, "dns: empty"},
      {R"({"dns":"1.1.1.1/32"})", {}, R"(dns: "1.1.1.1/32" is not an IP)"},
      {R"({"dns":"1.1.1.1, dns.google"})", {}, R"(dns: "dns.google" is not an IP)"},
      // excluded, included
      {fmt::format(R"({{"excluded":[{}]}})", Entries(2000, R"("a")")), {}, ""},
      {fmt::format(R"({{"excluded":[{}]}})", Entries(2001, R"("a")")),
       {},
       "excluded: too many apps"},
      {fmt::format(R"({{"included":[{}]}})", Entries(2001, R"("a")")),
       {},
       "excluded: too many apps"},
      // awg values
      {fmt::format(R"({{"awg":{{"I1":"{}"}}}})", std::string(8192, '~')), {}, ""},
      {fmt::format(R"({{"awg":{{"I1":"{}"}}}})", std::string(8193, 'a')), {}, "awg: I1: bad value"},
      {R"({"awg":{"Jc":"a\nb"}})", {}, "awg: Jc: bad value"},
      {R"({"awg":{"Jc":"\u00e9"}})", {}, "awg: Jc: bad value"},
      {R"({"awg":null})", {}, ""},
      {R"({"awg":{}})", {}, ""},
      // decoy
      {R"({"decoy":""})", {}, ""},
      {R"({"decoy":null})", {}, ""},
      {fmt::format(R"({{"decoy":"{}"}})", std::string(33, 'a')), {}, "decoy: bad decoy id"},
      {R"({"decoy":"a b"})", {}, "decoy: bad decoy id"},
      // awgAlt, awgV3
      {fmt::format(R"({{"awgAlt":[{}]}})", Entries(32, awg_port)), {}, ""},
      {fmt::format(R"({{"awgAlt":[{}]}})", Entries(33, awg_port)), {}, "awgAlt: too many ports"},
      {fmt::format(R"({{"awgV3":[{}]}})", Entries(33, awg_port)), {}, "awgV3: too many ports"},
      {R"({"awgAlt":[{"port":0,"clientAddress":"10.9.0.2/32"}]})",
       {},
       "awgAlt[0].port: out of range"},
      {R"({"awgV3":[{"port":1,"clientAddress":"10.9.0.2/32"},{"port":2,"clientAddress":""}]})",
       {},
       "awgV3[1].clientAddress: empty"},
      {R"({"awgAlt":[{"port":1,"clientAddress":"10.9.0.2/32","awg":{"x":"1"}}]})",
       {},
       R"(awgAlt[0].awg: unknown key "x")"},
      {R"({"awgAlt":[{"port":1,"clientAddress":"10.9.0.2/32","decoy":"!"}]})",
       {},
       "awgAlt[0].decoy: bad decoy id"},
      {fmt::format(R"({{"awgAlt":[{{"port":0}}],"awgV3":[{}]}})", Entries(33, awg_port)),
       {},
       "awgAlt[0].port: out of range"},
      // allowedIps
      {R"({"allowedIps":""})", {}, ""},
      {R"({"allowedIps":"null"})", {}, ""},
      {R"({"allowedIps":"10.0.0.0/8, ::/0"})", {}, ""},
      {R"({"allowedIps":"  "})", {}, "allowedIps: empty"},
      {R"({"allowedIps":"10.0.0.0/8,1.2.3.4"})", {}, R"(allowedIps: "1.2.3.4" is not a prefix)"},
      {fmt::format(R"({{"allowedIps":"{}"}})", Entries(20000, "10.0.0.0/8")), {}, ""},
      {fmt::format(R"({{"allowedIps":"{}"}})", Entries(20001, "10.0.0.0/8")),
       {},
       "allowedIps: too many entries"},
      // forceReality
      {R"({"forceReality":true})", {}, ""},
      {R"({"forceReality":true,"reality":null})", {}, "forceReality: no reality settings"},
      // reality
      {R"({"reality":{"port":0}})", {}, ""},
      {R"({"reality":{"port":65536}})", {}, "reality.port: out of range"},
      {"{}", {"/reality/uuid"}, "reality.uuid: not a UUID"},
      {R"({"reality":{"uuid":"123e4567e89b12d3a456426614174000"}})",
       {},
       "reality.uuid: not a UUID"},
      {R"({"reality":{"publicKey":""}})", {}, ""},
      {fmt::format(R"({{"reality":{{"publicKey":"{}="}}}})", kUrlKey), {}, ""},
      {fmt::format(R"({{"reality":{{"publicKey":"{}"}}}})", kStdOnlyKey),
       {},
       "reality.publicKey: not a 32-byte key"},
      {R"({"reality":{"publicKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg"}})",
       {},
       "reality.publicKey: not a 32-byte key"},
      {R"({"reality":{"shortId":""}})", {}, ""},
      {R"({"reality":{"shortId":"0123456789abcdef"}})", {}, ""},
      {R"({"reality":{"shortId":"0123456789abcdef0"}})", {}, "reality.shortId: not hex (max 16)"},
      {R"({"reality":{"shortId":"xyz"}})", {}, "reality.shortId: not hex (max 16)"},
      {R"({"reality":{"sni":""}})", {}, ""},
      {R"({"reality":{"sni":"localhost"}})", {}, "reality.sni: not a host name"},
      {R"({"reality":{"fingerprint":"a b"}})", {}, "reality: bad fingerprint, flow or mode"},
      {fmt::format(R"({{"reality":{{"mode":"{}"}}}})", std::string(33, 'm')),
       {},
       "reality: bad fingerprint, flow or mode"},
      // reality.cdn
      {R"({"reality":{"cdn":null}})", {}, ""},
      {R"({"reality":{"cdn":{"host":""}}})", {}, "reality.cdn.host: not a host name"},
      {R"({"reality":{"cdn":{"path":"ws"}}})", {}, "reality.cdn.path: not a plain path"},
      {R"({"reality":{"cdn":{"sni":"x"}}})", {}, "reality.cdn.sni: not a host name"},
      {R"({"reality":{"cdn":{"fingerprint":"!"}}})", {}, "reality.cdn.fingerprint: bad value"},
      {R"({"reality":{"cdn":{"address":"10.0.0.5"}}})", {}, ""},
      {R"({"reality":{"cdn":{"address":"cdn.example.net"}}})", {}, ""},
      {R"({"reality":{"cdn":{"address":"::1"}}})",
       {},
       "reality.cdn.address: not a host name or IP"},
      {R"({"reality":{"cdn":{"address":"cdn"}}})",
       {},
       "reality.cdn.address: not a host name or IP"},
      {R"({"reality":{"cdn":{"port":-1}}})", {}, "reality.cdn.port: out of range"},
      // reality.xhttp
      {R"({"reality":{"xhttp":null}})", {}, ""},
      {R"({"reality":{"xhttp":{"sni":""}}})", {}, "reality.xhttp.sni: not a host name"},
      {R"({"reality":{"xhttp":{"path":"/a b"}}})", {}, "reality.xhttp.path: not a plain path"},
      {R"({"reality":{"xhttp":{"mode":"!"}}})", {}, "reality.xhttp.mode: bad value"},
      {R"({"reality":{"xhttp":{"port":70000}}})", {}, "reality.xhttp.port: out of range"},
      // The first failure in field order is the one reported.
      {R"({"name":"a\u0001","host":"x","port":0})", {}, "name: too long or has control characters"},
      {R"({"allowedIps":" ","reality":{"uuid":""},"forceReality":true})", {}, "allowedIps: empty"},
  };
  for (const Case& c : cases) {
    nlohmann::json args = ValidArgs();
    // With merge_objects set, nested objects are merged key by key, so {"reality":{"port":0}}
    // changes only that port. Arrays and scalars replace the old value, and a null stores null
    // rather than removing the key.
    args.update(nlohmann::json::parse(c.patch), /*merge_objects=*/true);
    // A drop removes the key itself, to test an absent field as opposed to an empty or null one.
    // "/reality/uuid" erases "uuid" from the object at "/reality".
    for (const std::string& p : c.drop)
      args.at(nlohmann::json::json_pointer(p).parent_pointer())
          .erase(nlohmann::json::json_pointer(p).back());
    std::string raw = args.dump();
    // A full dump of a megabyte case would flood the failure output, so past 300 bytes only the
    // first 120 characters of the patch are traced.
    SCOPED_TRACE(raw.size() > 300 ? c.patch.substr(0, 120) : raw);
    EXPECT_EQ(ErrorOf(raw), c.want);
  }
}

// Covers input that is not a whole JSON value and requests whose optional parts are given as null.
TEST(ParseConnect, DecodeEdges) {
  // Empty input and a value cut short after a key give the same end-of-input text, wrapped like
  // the other decode errors.
  EXPECT_EQ(ErrorOf(""), "bad connect args: json: unexpected end of JSON input");
  EXPECT_EQ(ErrorOf("{\"port\":"), "bad connect args: json: unexpected end of JSON input");
  // Only the first value is read.
  EXPECT_EQ(ErrorOf(ValidArgs().dump() + " trailing {"), "");

  // Every optional part is either left out or set to null explicitly. Only the required fields
  // carry values.
  auto args =
      ParseConnect(R"({"host":"10.0.0.1","port":1,"serverPublicKey":")" + std::string(kKey) +
                   R"(","clientAddress":"10.8.0.2/32","dns":"1.1.1.1",)"
                   R"("decoy":null,"reality":null,"allowedIps":null,"awg":null})");
  // Stops the test before args is dereferenced, and prints the refusal text so that a failure
  // explains itself.
  ASSERT_TRUE(args) << args.error().Text();
  // Each optional member tests false after an explicit null, so null counts as absent, not as an
  // empty value that would then be checked.
  EXPECT_FALSE(args->Decoy);
  EXPECT_FALSE(args->Reality);
  EXPECT_FALSE(args->AllowedIPs);
  EXPECT_FALSE(args->Awg);
}

TEST(ParseConnect, MappedAddressesAreJudgedAsIPv4) {
  nlohmann::json a = ValidArgs();
  a["host"] = "::ffff:127.0.0.1";
  EXPECT_EQ(ErrorOf(a.dump()), "host: not a usable address");
  a["host"] = "::ffff:10.0.0.1";
  EXPECT_EQ(ErrorOf(a.dump()), "");

  // cdn.address follows the same rule: a mapped loopback is refused even though the field also
  // accepts host names.
  a["reality"]["cdn"]["address"] = "::ffff:127.0.0.1";
  EXPECT_EQ(ErrorOf(a.dump()), "reality.cdn.address: not a host name or IP");
  a["reality"]["cdn"]["address"] = "::ffff:10.0.0.5";
  auto args = ParseConnect(a.dump());
  ASSERT_TRUE(args) << args.error().Text();
  // The accepted address is stored in its dotted IPv4 form, not as it was written.
  EXPECT_EQ(args->Reality->CDN->Address, "10.0.0.5");

  // ipLiteral itself reports the mapped literal as IPv4, which is the form the checks above go by.
  auto ip = internal::ipLiteral("::ffff:10.0.0.1");
  ASSERT_TRUE(ip);
  EXPECT_TRUE(ip->Is4());
}

TEST(ParseConnect, MegabyteTextsAreRefusedInOnePass) {
  nlohmann::json a = ValidArgs();
  // A single label of 2^20 bytes, far past the 63-byte label limit seen in Patterns.
  a["reality"]["sni"] = std::string(1 << 20, 'a');
  EXPECT_EQ(ErrorOf(a.dump()), "reality.sni: not a host name");
  // 262144 labels "ab" joined by dots, then "cd": 786434 bytes in all. Every label is short, and
  // the name is accepted, so only the labels' length and form are limited here.
  a["reality"]["sni"] = Repeat(1 << 18, "ab.") + "cd";
  EXPECT_EQ(ErrorOf(a.dump()), "");
  // 2^20 + 1 bytes, past the 201 bytes that IsPlainPath takes at most.
  a["reality"]["cdn"]["path"] = "/" + std::string(1 << 20, 'p');
  EXPECT_EQ(ErrorOf(a.dump()), "reality.cdn.path: not a plain path");
}

// Each predicate is tested at its boundaries, with one accepted and one refused row where there is
// a limit.
TEST(ConnectChecks, Patterns) {
  struct Case {
    // A plain function pointer, so rows for different predicates share one table and one loop.
    bool (*match)(std::string_view);
    std::string text;
    bool want;
  };
  using namespace internal;
  // 63 bytes is the longest label IsHostName accepts. Appending one more "a" makes it 64, which is
  // refused.
  const std::string label63(63, 'a');
  // IsUUID wants exactly 36 characters of hex in either case, with the hyphens placed as in the
  // first row. IsShortID takes 0 to 16 hex digits. IsIdentifier takes up to 32 letters, digits,
  // "_", "." or "-". IsPlainPath wants a leading "/", with no "?" or "%". IsPrintable accepts only
  // bytes 0x20 to 0x7e.
  const Case cases[] = {
      {IsHostName, "a.b", true},
      {IsHostName, "WWW.Example.COM", true},
      {IsHostName, "xn--80ak6aa92e.com", true},
      {IsHostName, "a--b.c0", true},
      {IsHostName, "1.2.3.4", true},
      {IsHostName, label63 + ".com", true},
      {IsHostName, label63 + "a.com", false},
      {IsHostName, "com", false},
      {IsHostName, "-a.com", false},
      {IsHostName, "a-.com", false},
      {IsHostName, "a..com", false},
      {IsHostName, "a.com.", false},
      {IsHostName, ".a.com", false},
      {IsHostName, "a_b.com", false},
      {IsHostName, "a.com\n", false},
      {IsHostName, "\xC5\xBF.com", false},  // no folding beyond ASCII
      {IsHostName, "", false},
      {IsUUID, "123e4567-e89b-12d3-a456-426614174000", true},
      {IsUUID, "123E4567-E89B-12D3-A456-426614174000", true},
      {IsUUID, "123e4567-e89b-12d3-a456-42661417400", false},
      {IsUUID, "123e4567-e89b-12d3-a456-4266141740000", false},
      {IsUUID, "123e4567-e89b-12d3-a456_426614174000", false},
      {IsUUID, "g23e4567-e89b-12d3-a456-426614174000", false},
      {IsShortID, "", true},
      {IsShortID, "0123456789ABCDEF", true},
      {IsShortID, "0123456789abcdef0", false},
      {IsShortID, "0x", false},
      {IsIdentifier, "", true},
      {IsIdentifier, "chrome_1.2-x", true},
      {IsIdentifier, std::string(32, 'a'), true},
      {IsIdentifier, std::string(33, 'a'), false},
      {IsIdentifier, "a/b", false},
      {IsPlainPath, "/", true},
      {IsPlainPath, "/~a-b_c.d/e/", true},
      {IsPlainPath, "/" + std::string(200, 'p'), true},
      {IsPlainPath, "/" + std::string(201, 'p'), false},
      {IsPlainPath, "", false},
      {IsPlainPath, "a/", false},
      {IsPlainPath, "/a?b", false},
      {IsPlainPath, "/a%20b", false},
      {IsPrintable, "", true},
      {IsPrintable, " azAZ09~!", true},
      {IsPrintable, "\x7f", false},
      {IsPrintable, "\x1f", false},
      {IsPrintable, "\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    // Some texts hold control bytes or invalid UTF-8, and the trace shows which row failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.match(c.text), c.want);
  }
}

// splitList splits on commas, trims white space from each entry and drops entries left empty.
TEST(ConnectChecks, SplitList) {
  struct Case {
    std::string text;
    // Compared element by element with what splitList returns, so each expected entry must match
    // the trimmed text exactly.
    std::vector<std::string_view> want;
  };
  // A separators-only text gives no entries, just as an empty one does. Space inside an entry is
  // kept ("a b"), and a multibyte character that is not white space is kept whole.
  const Case cases[] = {
      {"", {}},
      {" , ,", {}},
      {"a", {"a"}},
      {"a, b", {"a", "b"}},
      {",a ,, \t b\n,", {"a", "b"}},
      {"a b", {"a b"}},
      // Unicode white space counts as well: NBSP, EM SPACE, IDEOGRAPHIC SPACE.
      {"\xC2\xA0"
       "a\xE2\x80\x83, \xE3\x80\x80"
       "b",
       {"a", "b"}},
      {"\xC3\xA9", {"\xC3\xA9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(splitList(c.text), c.want);
  }
}

TEST(ConnectChecks, ErrField) {
  // errField puts the field name and ": " before the message.
  EXPECT_EQ(internal::errField("port", "out of range").Text(), "port: out of range");
  // Extra arguments fill the message's {} placeholders first: "{}: bad value" with "Jc" becomes
  // "Jc: bad value", and only then is the field prefixed.
  EXPECT_EQ(internal::errField("awgAlt[0].awg", "{}: bad value", "Jc").Text(),
            "awgAlt[0].awg: Jc: bad value");
}

}  // namespace
}  // namespace zivo::ipc
