/*
 * Tests of Read and Write, driven through small records whose JsonFields functions sit in this
 * anonymous namespace and are found by argument-dependent lookup on Tag<T>. Each record gathers
 * the field types one group of tests needs: Request for Raw, Switch for optional against plain
 * values, Inner and Outer for nesting and containers, Cased for key matching, Numbers for integer
 * ranges and Omit for kOmitEmpty. Most tests run a table of cases under SCOPED_TRACE, building a
 * fresh value per case so that what one case fills cannot leak into the next. ErrorOf turns a
 * Result into its error text, which lets the tables compare the exact messages.
 */
#include "base/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace zivo::base::json {
namespace {

// Same shape as the example in json.h; args is kOmitEmpty, so a Request read without "args" writes
// back without it.
struct Request {
  int64_t id = 0;
  std::string call;
  Raw args;
};
// The field order given here is the order Write emits, and the order in which a folded key is
// matched.
constexpr auto JsonFields(Tag<Request>) {
  return Fields(Field("id", &Request::id), Field("call", &Request::call),
                Field("args", &Request::args, kOmitEmpty));
}

// Pairs an optional with a plain bool so one null can be shown to empty the first and leave the
// second.
struct Switch {
  std::optional<bool> on;
  bool plain = false;
};
constexpr auto JsonFields(Tag<Switch>) {
  return Fields(Field("on", &Switch::on), Field("plain", &Switch::plain));
}

// Nested record; sni is omitted when empty, so Inner{.port = 2} writes as {"port":2}.
struct Inner {
  int32_t port = 0;
  std::string sni;
};
constexpr auto JsonFields(Tag<Inner>) {
  return Fields(Field("port", &Inner::port), Field("sni", &Inner::sni, kOmitEmpty));
}

// One field of each container kind around Inner, so the tests can build error paths of every form:
// field, index and map key.
struct Outer {
  std::string name;
  std::optional<Inner> inner;
  std::vector<Inner> list;
  std::map<std::string, std::string> tags;
  std::shared_ptr<const Inner> shared;
  std::optional<std::vector<std::string>> apps;
};
constexpr auto JsonFields(Tag<Outer>) {
  return Fields(Field("name", &Outer::name), Field("inner", &Outer::inner),
                Field("list", &Outer::list), Field("tags", &Outer::tags),
                Field("shared", &Outer::shared), Field("apps", &Outer::apps));
}

// Two names that differ only in case: an exact match wins over the first folded one.
struct Cased {
  std::string lower;
  std::string upper;
  // Target of the key folding cases in KeysWithoutRegardToCase.
  std::string sni;
};
constexpr auto JsonFields(Tag<Cased>) {
  return Fields(Field("name", &Cased::lower), Field("Name", &Cased::upper),
                Field("sni", &Cased::sni));
}

// One field per width and signedness, so each range limit is reported under its own type name,
// such as int32 or uint16.
struct Numbers {
  int32_t i32 = 0;
  uint16_t u16 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double f = 0;
};
constexpr auto JsonFields(Tag<Numbers>) {
  return Fields(Field("i32", &Numbers::i32), Field("u16", &Numbers::u16),
                Field("i64", &Numbers::i64), Field("u64", &Numbers::u64), Field("f", &Numbers::f));
}

// Every field is kOmitEmpty, to show per type which value counts as empty; the record field is
// never empty and so always written.
struct Omit {
  bool b = false;
  int32_t n = 0;
  double d = 0;
  std::string s;
  std::vector<int32_t> v;
  std::map<std::string, int32_t> m;
  std::optional<int32_t> opt;
  std::shared_ptr<const Inner> ptr;
  Raw raw;
  nlohmann::json free;
  Inner record;
};
constexpr auto JsonFields(Tag<Omit>) {
  return Fields(Field("b", &Omit::b, kOmitEmpty), Field("n", &Omit::n, kOmitEmpty),
                Field("d", &Omit::d, kOmitEmpty), Field("s", &Omit::s, kOmitEmpty),
                Field("v", &Omit::v, kOmitEmpty), Field("m", &Omit::m, kOmitEmpty),
                Field("opt", &Omit::opt, kOmitEmpty), Field("ptr", &Omit::ptr, kOmitEmpty),
                Field("raw", &Omit::raw, kOmitEmpty), Field("free", &Omit::free, kOmitEmpty),
                Field("record", &Omit::record, kOmitEmpty));
}

// Gives "" on success, so case tables can use an empty expected error to mean accepted.
std::string ErrorOf(const Result<void>& r) {
  return r ? "" : r.error().Text();
}

// No key here matches exactly; each one picks its field by folding case.
TEST(JsonRead, KeysWithoutRegardToCase) {
  Request r;
  ASSERT_TRUE(Read(R"({"ID":7,"CALL":"x"})", r));
  EXPECT_EQ(r.id, 7);
  EXPECT_EQ(r.call, "x");

  struct Case {
    std::string_view text;
    std::string lower, upper, sni;
  };
  // "NAME" has no exact match, so it picks the first folded name, "name" (lower); "Name" matches
  // exactly and picks upper. "snix" and "sn" do not equal "sni" even folded, so lenient mode
  // ignores them and nothing is filled.
  const Case cases[] = {
      {R"({"name":"a"})", "a", "", ""},
      {R"({"Name":"a"})", "", "a", ""},
      {R"({"NAME":"a"})", "a", "", ""},
      {R"({"nAmE":"a"})", "a", "", ""},
      // U+017F (long s) folds to s; no other non-ASCII letter folds to an ASCII one.
      {"{\"\xC5\xBFni\":\"a\"}", "", "", "a"},
      {"{\"\xC3\xA9ni\":\"a\"}", "", "", ""},
      {R"({"snix":"a","sn":"b"})", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Cased v;
    ASSERT_TRUE(Read(c.text, v));
    EXPECT_EQ(v.lower, c.lower);
    EXPECT_EQ(v.upper, c.upper);
    EXPECT_EQ(v.sni, c.sni);
  }
}

// The message names the kind of value met, the path of the field and the Codec's kType.
TEST(JsonRead, TypeErrorKeepsTheOtherFields) {
  Request r;
  EXPECT_EQ(ErrorOf(Read(R"({"id":7,"call":5})", r)),
            R"(json: cannot decode number into field "call" of type string)");
  EXPECT_EQ(r.id, 7);

  // Decoding goes on after the error, and only the first error is reported.
  Numbers n;
  // Both i32 and u16 fail, but only the i32 error is reported; i64, after them, is still filled.
  EXPECT_EQ(ErrorOf(Read(R"({"i32":"x","u16":true,"i64":9})", n)),
            R"(json: cannot decode string into field "i32" of type int32)");
  EXPECT_EQ(n.i64, 9);

  // With an empty path the message says "value" instead of naming a field.
  Request top;
  EXPECT_EQ(ErrorOf(Read("[1]", top)), "json: cannot decode array into value of type object");
}

TEST(JsonRead, NumbersOnlyFromLiteralsThatFit) {
  struct Case {
    std::string_view text;
    std::string error;  // empty: accepted
  };
  // Integer literals go through std::from_chars, so "-0" parses to 0. "7.0" stops at the '.',
  // short of the end of the literal, and "2147483648" is out of range for int32; both become
  // BadNumber errors that quote the literal. The tests also expect 1e400 to fail for a double,
  // while -1e-400 is accepted.
  const Case cases[] = {
      {R"({"i32":2147483647,"i64":-9223372036854775808,"u64":18446744073709551615})", ""},
      {R"({"i32":-0})", ""},
      {R"({"i32":7.0})", R"(json: cannot decode number 7.0 into field "i32" of type int32)"},
      {R"({"i32":1e3})", R"(json: cannot decode number 1e3 into field "i32" of type int32)"},
      {R"({"i32":"443"})", R"(json: cannot decode string into field "i32" of type int32)"},
      {R"({"i32":2147483648})",
       R"(json: cannot decode number 2147483648 into field "i32" of type int32)"},
      {R"({"u16":65536})", R"(json: cannot decode number 65536 into field "u16" of type uint16)"},
      {R"({"u16":-1})", R"(json: cannot decode number -1 into field "u16" of type uint16)"},
      {R"({"u64":18446744073709551616})",
       R"(json: cannot decode number 18446744073709551616 into field "u64" of type uint64)"},
      {R"({"i64":[]})", R"(json: cannot decode array into field "i64" of type int64)"},
      {R"({"i64":{}})", R"(json: cannot decode object into field "i64" of type int64)"},
      {R"({"i64":false})", R"(json: cannot decode bool into field "i64" of type int64)"},
      {R"({"f":1e400})", R"(json: cannot decode number 1e400 into field "f" of type float64)"},
      {R"({"f":-1e-400})", ""},
      {R"({"f":"1"})", R"(json: cannot decode string into field "f" of type float64)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Numbers n;
    EXPECT_EQ(ErrorOf(Read(c.text, n)), c.error);
  }

  Numbers n;
  // The extreme values of int64 and uint64 fit exactly, with no trip through double.
  ASSERT_TRUE(Read(R"({"i64":-9223372036854775808,"u64":18446744073709551615,"f":-2.5e-3})", n));
  EXPECT_EQ(n.i64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(n.u64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(n.f, -0.0025);
}

// Validate runs before any decoding, so a syntax error returns before a single field is touched.
TEST(JsonRead, SyntaxErrorsFillNothing) {
  struct Case {
    std::string_view text;
    Mode mode;
    std::string error;
  };
  const Case cases[] = {
      {"", Mode::kLenient, "json: unexpected end of JSON input"},
      {"", Mode::kStrict, "json: unexpected end of JSON input"},
      {" \n\t", Mode::kStrict, "json: unexpected end of JSON input"},
      {R"({"id":7,"call":"x"} x)", Mode::kLenient,
       "json: invalid character 'x' after top-level value"},
      {R"({"id":7,"call":"x"}{})", Mode::kLenient,
       "json: invalid character '{' after top-level value"},
      {R"({"id":7,"call":"x")", Mode::kStrict, "json: unexpected end of JSON input"},
      {R"({"id":7,"call":"x",})", Mode::kStrict,
       "json: invalid character '}' looking for beginning of object key string"},
      {R"({"id":07})", Mode::kStrict, "json: invalid character '7' after object key:value pair"},
      {R"({"id":7 "call":"x"})", Mode::kStrict,
       "json: invalid character '\"' after object key:value pair"},
      {R"({"id":tru})", Mode::kStrict,
       "json: invalid character '}' in literal true (expecting 'e')"},
      {R"({"id":1.})", Mode::kStrict,
       "json: invalid character '}' after decimal point in numeric literal"},
      {R"({"call":"a\qb"})", Mode::kStrict, "json: invalid character 'q' in string escape code"},
      {"{\"call\":\"a\tb\"}", Mode::kStrict, "json: invalid character '\\t' in string literal"},
      {R"({"call":"\u12x4"})", Mode::kStrict,
       "json: invalid character 'x' in \\u hexadecimal character escape"},
      {R"({"id":7]})", Mode::kStrict, "json: invalid character ']' after object key:value pair"},
      {"{'id':7}", Mode::kStrict,
       "json: invalid character '\\'' looking for beginning of object key string"},
      {"\xEF\xBB\xBF{}", Mode::kStrict,
       "json: invalid character '\\xef' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Values set beforehand, so any partial fill would show in the checks below.
    Request r{.id = 1, .call = "before"};
    EXPECT_EQ(ErrorOf(Read(c.text, r, c.mode)), c.error);
    EXPECT_EQ(r.id, 1);
    EXPECT_EQ(r.call, "before");
  }

  // The strict reader stops after the first value and does not look further.
  Request r;
  // Strict mode stops after the first value, so the trailing "x {" is never seen; lenient mode
  // accepts only white space after the value.
  ASSERT_TRUE(Read(R"({"id":7,"call":"x"} x {)", r, Mode::kStrict));
  EXPECT_EQ(r.id, 7);
  ASSERT_TRUE(Read(R"({"id":8}  )", r, Mode::kLenient));
  EXPECT_EQ(r.id, 8);
}

TEST(JsonRead, LastRepeatedKeyWins) {
  Switch s;
  // "ON" folds to "on"; the second value is decoded into the same field and wins.
  ASSERT_TRUE(Read(R"({"on":true,"ON":false})", s));
  EXPECT_EQ(s.on, false);

  // A repeated record merges into what the first one filled; map entries add up likewise.
  Outer o;
  // The second "inner" decodes into the optional that the first one already emplaced, so port
  // stays 1 and sni is added. The map is not cleared, so "a" is overwritten with "3" and "b" is
  // added. The vector is cleared before each array, so list holds only the last one.
  ASSERT_TRUE(Read(R"({"inner":{"port":1},"inner":{"sni":"a.b"},"tags":{"a":"1"},)"
                   R"("tags":{"b":"2","a":"3"},"list":[{"port":1}],"list":[{"port":2}]})",
                   o));
  ASSERT_TRUE(o.inner);
  EXPECT_EQ(o.inner->port, 1);
  EXPECT_EQ(o.inner->sni, "a.b");
  EXPECT_EQ(o.tags, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  ASSERT_EQ(o.list.size(), 1u);
  EXPECT_EQ(o.list[0].port, 2);
}

TEST(JsonRead, NullLeavesPlainFieldsAndEmptiesOptionalOnes) {
  Switch s{.on = true, .plain = true};
  // SkipNull resets the optional; a null for the plain bool goes through Expect, which skips it
  // silently.
  ASSERT_TRUE(Read(R"({"on":null,"plain":null})", s));
  EXPECT_FALSE(s.on);
  EXPECT_TRUE(s.plain);

  Outer o{.name = "n",
          .inner = Inner{.port = 1},
          .list = {Inner{}},
          .tags = {{"a", "b"}},
          .shared = std::make_shared<const Inner>(),
          .apps = std::vector<std::string>{"x"}};
  // Every optional, shared_ptr and container field ends up empty, while the string keeps "n".
  ASSERT_TRUE(
      Read(R"({"name":null,"inner":null,"list":null,"tags":null,"shared":null,"apps":null})", o));
  EXPECT_EQ(o.name, "n");
  EXPECT_FALSE(o.inner);
  EXPECT_TRUE(o.list.empty());
  EXPECT_TRUE(o.tags.empty());
  EXPECT_FALSE(o.shared);
  EXPECT_FALSE(o.apps);

  Request r{.id = 3};
  // Codec<Raw> takes the span of whatever value stands there, so a null becomes the text "null"
  // and is no longer empty.
  ASSERT_TRUE(Read(R"({"id":null,"args":null})", r));
  EXPECT_EQ(r.id, 3);
  EXPECT_EQ(r.args.bytes, "null");

  Request whole{.id = 4};
  // A top-level null is skipped by Expect without an error, leaving the whole record as it was.
  ASSERT_TRUE(Read("null", whole));
  EXPECT_EQ(whole.id, 4);
}

// Each case is read twice: lenient must accept it, and strict must give exactly the expected
// error.
TEST(JsonRead, StrictRefusesUnknownKeysAtAnyDepth) {
  struct Case {
    std::string_view text;
    std::string strict_error;
  };
  const Case cases[] = {
      {R"({"name":"a","x":1})", R"(json: unknown field "x")"},
      {R"({"inner":{"port":1,"Port2":{}}})", R"(json: unknown field "Port2")"},
      {R"({"list":[{"port":1},{"x\"y":1}]})", R"(json: unknown field "x\"y")"},
      {R"({"shared":{"sni":"a","extra":null}})", R"(json: unknown field "extra")"},
      // Map keys are free; names match without regard to case in strict mode too.
      {R"({"tags":{"x":"1","Y":"2"},"NAME":"a","Inner":{"PORT":1}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Outer lenient;
    EXPECT_TRUE(Read(c.text, lenient, Mode::kLenient));
    Outer strict;
    EXPECT_EQ(ErrorOf(Read(c.text, strict, Mode::kStrict)), c.strict_error);
  }

  // The other fields are still filled, as with a type error.
  Outer o;
  // The unknown key "x" is recorded, skipped, and decoding goes on, so name is still filled.
  EXPECT_FALSE(Read(R"({"x":1,"name":"a"})", o, Mode::kStrict));
  EXPECT_EQ(o.name, "a");
}

// Path steps are joined with '.', indexes go in brackets, and a map key is pushed as a field, so
// it reads "tags.k".
TEST(JsonRead, PathOfNestedTypeErrors) {
  struct Case {
    std::string_view text;
    std::string error;
  };
  // "shared" reports type object because the shared_ptr Codec takes Inner's kType; "list" given an
  // object reports array.
  const Case cases[] = {
      {R"({"inner":{"port":"1"}})",
       R"(json: cannot decode string into field "inner.port" of type int32)"},
      {R"({"list":[{},{"port":1.5}]})",
       R"(json: cannot decode number 1.5 into field "list[1].port" of type int32)"},
      {R"({"tags":{"k":5}})", R"(json: cannot decode number into field "tags.k" of type string)"},
      {R"({"shared":[]})", R"(json: cannot decode array into field "shared" of type object)"},
      {R"({"apps":["a",1]})", R"(json: cannot decode number into field "apps[1]" of type string)"},
      {R"({"list":{}})", R"(json: cannot decode object into field "list" of type array)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Outer o;
    EXPECT_EQ(ErrorOf(Read(c.text, o)), c.error);
  }
}

// The Raw keeps inner spacing, repeated keys and escapes byte for byte; only the white space
// around the value is dropped.
TEST(JsonRead, RawKeepsTheExactBytes) {
  Request r;
  ASSERT_TRUE(Read(R"({"id":1,"args": { "b" : [1, 2.50], "a":1, "a":"\u0041" } , "call":"c"})", r));
  EXPECT_EQ(r.args.bytes, R"({ "b" : [1, 2.50], "a":1, "a":"\u0041" })");
  EXPECT_EQ(r.call, "c");

  // r is reused, so each Read replaces args.bytes; the brackets and quote inside the string do not
  // end the span.
  ASSERT_TRUE(Read(R"({"args":"}]\"{"})", r));
  EXPECT_EQ(r.args.bytes, R"("}]\"{")");
  ASSERT_TRUE(Read(R"({"args":-1.5e3})", r));
  EXPECT_EQ(r.args.bytes, "-1.5e3");

  // An absent key leaves the Raw empty, which kOmitEmpty treats as absent when writing.
  Request absent;
  ASSERT_TRUE(Read(R"({"id":1})", absent));
  EXPECT_TRUE(absent.args.empty());
}

// Each text is read as a top-level std::string, with no record around it.
TEST(JsonRead, StringsAreUtf8) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  const Case cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC\ud83d\ude00")", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      // Unpaired surrogates become U+FFFD; a second escape after an unpaired one still counts.
      {R"("\ud800x\udc00\ud800\u0041")",
       "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD"
       "A"},
      // Invalid bytes become U+FFFD each, valid runes stay.
      {"\"a\xFF\xC3\xA9\xE2\x82\"", "a\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string s;
    ASSERT_TRUE(Read(c.text, s));
    EXPECT_EQ(s, c.want);
  }
}

// The error comes from "c", yet "a" and "b" are filled and "c" is written as null below; the
// repeated "k" keeps its last value. The written keys come out sorted as a, b, c.
TEST(JsonRead, FreeValues) {
  nlohmann::json v;
  EXPECT_EQ(
      ErrorOf(Read(
          R"({"b":[1,-2,18446744073709551615,1.5,"x",null,true,{}],"a":{"k":1,"k":2},"c":1e400})",
          v)),
      "json: cannot decode number 1e400 into value of type any");
  EXPECT_EQ(v["b"][2].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(v["a"]["k"], 2);
  auto text = Write(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"a":{"k":2},"b":[1,-2,18446744073709551615,1.5,"x",null,true,{}],"c":null})");

  // The depth limit holds for every value, and a free value that deep is built without recursion.
  std::string deep = std::string(internal::kMaxDepth, '[') + std::string(internal::kMaxDepth, ']');
  // Exactly kMaxDepth nested arrays are accepted and written back unchanged; one more level is
  // refused.
  ASSERT_TRUE(Read(deep, v));
  text = Write(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, deep);
  std::string deeper = "[" + deep + "]";
  EXPECT_EQ(ErrorOf(Read(deeper, v)), "json: exceeded max depth");
}

// inner is an empty optional and is written as null. Map keys are written in byte order: "B"
// (0x42) before "a" and "b", and the key whose first byte is 0xC3 comes last.
TEST(JsonWrite, Records) {
  Outer o{.name = "n",
          .list = {Inner{.port = 1, .sni = "a"}, Inner{.port = 2}},
          .tags = {{"b", "1"}, {"a", "2"}, {"B", "3"}, {"\xC3\xA9", "4"}},
          .shared = std::make_shared<const Inner>(Inner{.port = 3})};
  auto text = Write(o);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"name":"n","inner":null,"list":[{"port":1,"sni":"a"},{"port":2}],)"
                   "\"tags\":{\"B\":\"3\",\"a\":\"2\",\"b\":\"1\",\"\xC3\xA9\":\"4\"},"
                   R"("shared":{"port":3},"apps":null})");

  // Written and read back, the record is the same.
  Outer back;
  // Reading back in strict mode confirms the writer emits only keys that the record knows.
  ASSERT_TRUE(Read(*text, back, Mode::kStrict));
  EXPECT_EQ(back.list.size(), 2u);
  EXPECT_EQ(back.tags, o.tags);
  EXPECT_EQ(back.shared->port, 3);

  Omit empty;
  text = Write(empty);
  ASSERT_TRUE(text);
  // Every field holds its default and is omitted, except the record, which a Codec never counts as
  // empty.
  EXPECT_EQ(*text, R"({"record":{"port":0}})");
  // Each value is just past empty: opt holds 0 but is present, ptr points to a default Inner, and
  // free is an empty object rather than null, so all are written.
  Omit full{.b = true,
            .n = -1,
            .d = 0.5,
            .s = "s",
            .v = {1},
            .m = {{"k", 0}},
            .opt = 0,
            .ptr = std::make_shared<const Inner>(),
            .raw = Raw{" [ 1 , \"a b\" ] "},
            .free = nlohmann::json::object()};
  text = Write(full);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"b":true,"n":-1,"d":0.5,"s":"s","v":[1],"m":{"k":0},"opt":0,"ptr":{"port":0},)"
            R"("raw":[1,"a b"],"free":{},"record":{"port":0}})");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\"\\/\b\f\n\r\t", R"("\"\\/\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      {"a\xFF"
       "b\xE2\x82",
       R"("a\ufffdb\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      // Escapes at either end of a run of plain text, and runs between them.
      {"plain text of a log line, then a quote\"", R"("plain text of a log line, then a quote\"")"},
      {"\n\xC3\xA9\xC3\xA9<", "\"\\n\xC3\xA9\xC3\xA9\\u003c\""},
      {"\xE2\x80\xA7\xE2\x80\xA8x\xE2\x80\xA9", "\"\xE2\x80\xA7\\u2028x\\u2029\""},
      {"a&&b\t\xE2\x82\xAC\xF0\x9F\x98\x80>",
       "\"a\\u0026\\u0026b\\t\xE2\x82\xAC\xF0\x9F\x98\x80\\u003e\""},
      {std::string(20, 'x') + "\\" + std::string(20, 'y'),
       "\"" + std::string(20, 'x') + "\\\\" + std::string(20, 'y') + "\""},
      {"log line\xFF", R"("log line\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto text = Write(c.in);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
  }

  // Raw values are compacted with the same escapes inside their strings.
  auto raw = Write(Raw{"{ \"k<\" : \"a & b\xE2\x80\xA8\" }"});
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, R"({"k\u003c":"a \u0026 b\u2028"})");
  raw = Write(Raw{"[ \"a\\\"<b\" , {\"k\" : \"\xE2\x80\xA9&\xE2\x80\xA7\"}, true ]"});
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, "[\"a\\\"\\u003cb\",{\"k\":\"\\u2029\\u0026\xE2\x80\xA7\"},true]");
  // An empty Raw writes null; a Raw that is not exactly one JSON value fails, with the parser's
  // message prefixed by "raw value".
  EXPECT_EQ(Write(Raw{}).value(), "null");
  EXPECT_EQ(Write(Raw{"{"}).error().Text(), "json: raw value: json: unexpected end of JSON input");
  EXPECT_EQ(Write(Raw{"1 2"}).error().Text(),
            "json: raw value: json: invalid character '2' after top-level value");
}

// Each case is checked against the writer itself, so WrittenAsIs and Write cannot drift apart.
TEST(JsonWrite, WrittenAsIsWhenTheWriterWouldChangeNothing) {
  struct Case {
    std::string raw;
    bool want;
  };
  const Case cases[] = {
      {R"([1,"a",{"k":null}])", true},
      {R"("\u003c\"\\")", true},
      {"\"\xC3\xA9\xE2\x80\xA7\"", true},
      {"", false},
      {R"([1, "a"])", false},
      {R"({"k":"v"} )", false},
      {R"("a<b")", false},
      {R"("a&b")", false},
      {"\"a\xE2\x80\xA8\"", false},
      {"\"a\xE2\x80\xA9\"", false},
      {R"([1,"a")", false},
      {R"("a\)", false},
      {R"("a)", false},
      {"[1]x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(WrittenAsIs(c.raw), c.want);
    // The check agrees with the writer itself.
    auto text = Write(Raw{c.raw});
    // A Raw that fails to write counts as not written as is.
    EXPECT_EQ(text.has_value() && *text == c.raw, c.want);
  }
}

TEST(JsonWrite, Numbers) {
  struct Case {
    double in;
    std::string want;
  };
  // The expected forms use plain decimals up to 1e20, an exponent from 1e21 upwards and below
  // 1e-6, and the shortest digits that round-trip; -0 keeps its sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100, "100"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-10, "-1.5e-10"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto text = Write(c.in);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
  }
  EXPECT_EQ(Write(std::numeric_limits<int64_t>::min()).value(), "-9223372036854775808");
  EXPECT_EQ(Write(std::numeric_limits<uint64_t>::max()).value(), "18446744073709551615");
  EXPECT_EQ(Write(std::nan("")).error().Text(), "json: unsupported value: NaN");
  // The -Inf inside the vector makes the whole Write fail, even though 1 was written before it.
  EXPECT_EQ(Write(std::vector<double>{1, -INFINITY}).error().Text(),
            "json: unsupported value: -Inf");
}

}  // namespace
}  // namespace zivo::base::json
