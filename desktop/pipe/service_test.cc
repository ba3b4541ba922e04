/*
 * Table-driven checks of request encoding, service line decoding, state classification and the log
 * text sanitizer. Each test walks an array of cases under SCOPED_TRACE, so a failure names the
 * input that caused it.
 */
#include "desktop/pipe/service.h"

#include <gtest/gtest.h>

#include "desktop/pipe/log.h"

namespace zivo::desktop {
namespace {

using toolkit::engine::ChannelList;
using toolkit::engine::ChannelMap;

TEST(RequestLine, MembersInByteOrderWithoutNullArgs) {
  // The cases cover args absent, null, a map and an empty list, which unlike null is kept. They
  // also include an id above 32 bits, 1<<40, written in full as 1099511627776.
  struct Case {
    Request request;
    std::string want;
  } cases[] = {
      {{1, "version", std::nullopt}, "{\"call\":\"version\",\"id\":1}\n"},
      {{2, "getState", ChannelValue()}, "{\"call\":\"getState\",\"id\":2}\n"},
      {{3, "pause", ChannelMap{{"ms", std::int32_t{60000}}}},
       "{\"args\":{\"ms\":60000},\"call\":\"pause\",\"id\":3}\n"},
      {{std::int64_t{1} << 40, "apiSeed", ChannelMap{{"offer", ""}}},
       "{\"args\":{\"offer\":\"\"},\"call\":\"apiSeed\",\"id\":1099511627776}\n"},
      {{4, "x", ChannelList{}}, "{\"args\":[],\"call\":\"x\",\"id\":4}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(RequestLine(c.request), c.want);
  }
}

TEST(ReadServiceLine, EventsRepliesAndJunk) {
  // The defaults describe a reply with no id that failed, so each case states only what differs.
  // line false marks input that must yield nothing.
  struct Want {
    bool line = true;
    bool event = false;
    std::optional<std::string> state;
    std::optional<std::int64_t> id;
    bool ok = false;
    ChannelValue result;
    std::string error;
  };
  // The table pins the edge rules. A null "event" still makes an event. "ok":"true" and a missing
  // "ok" both read as failure. A non-string error is dropped. A trailing carriage return still
  // parses. Arrays and bare strings are rejected.
  struct Case {
    std::string line;
    Want want;
  } cases[] = {
      {R"({"event":"state","value":"connected"})", {.event = true, .state = "connected"}},
      {R"({"event":"state","value":"note:awgBlocked"})",
       {.event = true, .state = "note:awgBlocked"}},
      {R"({"event":"other","value":"x"})", {.event = true}},
      {R"({"event":"state","value":1})", {.event = true}},
      {R"({"event":null,"id":3,"ok":true})", {.event = true}},  // never a reply
      {R"({"id":3,"ok":true,"result":"0.7.3+48"})", {.id = 3, .ok = true, .result = "0.7.3+48"}},
      {R"({"id":3,"ok":true})", {.id = 3, .ok = true}},
      {R"({"id":4,"result":1})", {.id = 4, .result = std::int32_t{1}}},  // no "ok": failed
      {R"({"id":4,"ok":"true"})", {.id = 4}},
      {R"({"id":5,"ok":false,"error":"timeout"})", {.id = 5, .error = "timeout"}},
      {R"({"id":5,"ok":false,"error":7})", {.id = 5}},
      {R"({"id":9223372036854775807,"ok":true})",
       {.id = std::numeric_limits<std::int64_t>::max(), .ok = true}},
      {R"({"id":"7","ok":true})", {.id = 0, .ok = true}},
      {R"({"id":7.0,"ok":true})", {.id = 0, .ok = true}},
      {R"({"ok":false,"error":"denied"})", {.error = "denied"}},
      {"{\"id\":1,\"ok\":true}\r", {.id = 1, .ok = true}},
      {"not json", {.line = false}},
      {"[1]", {.line = false}},
      {"\"state\"", {.line = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = ReadServiceLine(c.line);
    // ASSERT ends the test when presence differs, because the checks after it dereference got.
    ASSERT_EQ(got.has_value(), c.want.line);
    if (!got)
      continue;
    ASSERT_EQ(std::holds_alternative<Event>(*got), c.want.event);
    if (auto* e = std::get_if<Event>(&*got)) {
      EXPECT_EQ(e->State(), c.want.state);
      continue;
    }
    // std::get cannot throw here, because the event alternative was handled and skipped just
    // above.
    const auto& r = std::get<Response>(*got);
    EXPECT_EQ(r.id, c.want.id);
    EXPECT_EQ(r.ok, c.want.ok);
    EXPECT_EQ(r.result, c.want.result);
    EXPECT_EQ(r.error, c.want.error);
  }
}

TEST(ClassifyState, Forms) {
  // The cases show that matching is exact and case sensitive, and that "paused" without its colon
  // is kOther. They also show that connection_state is true only from kConnecting through kError,
  // so notes and phases are excluded.
  struct Case {
    std::string text;
    StateForm form;
    std::string detail;
    std::optional<std::int64_t> end_ms;
    bool connection_state;
  } cases[] = {
      {"connecting", StateForm::kConnecting, "", std::nullopt, true},
      {"connected", StateForm::kConnected, "", std::nullopt, true},
      {"disconnected", StateForm::kDisconnected, "", std::nullopt, true},
      {"paused:1700000000000", StateForm::kPaused, "1700000000000", 1700000000000, true},
      {"paused:17x", StateForm::kPaused, "17x", std::nullopt, true},
      {"paused:", StateForm::kPaused, "", std::nullopt, true},
      {"paused: 5", StateForm::kPaused, " 5", std::nullopt, true},
      {"error:errNoResponse", StateForm::kError, "errNoResponse", std::nullopt, true},
      {"error:", StateForm::kError, "", std::nullopt, true},
      {"note:awgBlocked", StateForm::kNote, "awgBlocked", std::nullopt, false},
      {"phase:backup", StateForm::kPhase, "backup", std::nullopt, false},
      {"Connected", StateForm::kOther, "Connected", std::nullopt, false},
      {"connected ", StateForm::kOther, "connected ", std::nullopt, false},
      {"paused", StateForm::kOther, "paused", std::nullopt, false},
      {"", StateForm::kOther, "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const StateText s = ClassifyState(c.text);
    EXPECT_EQ(s.form, c.form);
    // s.detail views c.text, which stays alive for the whole iteration, so comparing it here is
    // sound.
    EXPECT_EQ(s.detail, c.detail);
    EXPECT_EQ(s.end_ms, c.end_ms);
    EXPECT_EQ(s.IsConnectionState(), c.connection_state);
  }
}

// Expected texts from Python's bytes.decode("utf-8", "replace"), which replaces each maximal
// ill-formed subsequence with one U+FFFD.
TEST(LogText, InvalidUtf8BecomesReplacementCharacters) {
  const std::string r = "\xef\xbf\xbd";
  // Valid multibyte input passes through unchanged. A truncated sequence collapses to one
  // replacement, while bytes that cannot continue a sequence each get their own, as in the three-
  // and four-replacement cases.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"pipe connected", "pipe connected"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xff", r},
      {"a\x80"
       "b",
       "a" + r + "b"},
      {"\xc3", r},
      {"\xe2\x82", r},
      {"\xe0\x80\xaf", r + r + r},
      {"\xed\xa0\x80", r + r + r},
      {"\xf4\x90\x80\x80", r + r + r + r},
      {"\xf0\x9f\x98", r},
      {"\xc0\xaf", r + r},
      {"\xe2(\xa1", r + "(" + r},
      {"\xf5", r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Each expectation wraps the sanitized text in the "[zivo] " prefix and a trailing line feed,
    // so the framing of LogText is checked along with the replacement.
    EXPECT_EQ(LogText("service: " + c.in), "[zivo] service: " + c.want + "\n");
  }
}

}  // namespace
}  // namespace zivo::desktop
