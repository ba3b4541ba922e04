/*
 * Tests NativeBridge against a ScriptedHost that answers each channel method from a script. One
 * table drives every bridge operation through seven kinds of host answer and compares a printed
 * form of each result. A second table checks the argument value each call sends. A last test
 * checks how StateEvents shares one listen among its subscribers. The Show helpers turn
 * ChannelValue, Answer and the bridge's result types into short text, so a whole result can be
 * compared as one string.
 */
#include "app/core/bridge/bridge.h"

#include <gtest/gtest.h>

#include "app/core/async/test_loop.h"
#include "app/core/bridge/scripted_host.h"

namespace zivo::app {
namespace {

// The bridge is built over caller_ and state_, so both must be declared before bridge_, since
// member order sets construction order.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : bridge_(caller_, state_) {}
  // Runs `task` to its end on the loop.
  template <class T>
  T Run(Task<T> task) {
    // The host answers only a loop turn later, so the task must be driven on the loop; an empty
    // optional means the task never reached co_return and is reported as a failure.
    std::optional<T> out = loop_.Run(std::move(task));
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }

  TestLoop loop_;
  ScriptedHost caller_;
  // Built with both callbacks null; no test here subscribes through the bridge's own events.
  StateEvents state_{nullptr, nullptr};
  NativeBridge bridge_;
};

template <class T>
std::string Show(const T& v);

// A map prints as {key:value,} with a comma after every entry, in the map's iteration order, and
// keys are printed the same way as values. For example, {"a":1} prints as {a:1,} and the odd-key
// map prints as {1:x,a:1,}. Kinds not handled here, such as a double or a list, print as ?.
std::string ShowValue(const ChannelValue& v) {
  if (v.IsNull())
    return "null";
  if (auto s = v.If<std::string>())
    return *s;
  if (auto b = v.If<bool>())
    return *b ? "true" : "false";
  if (auto i = v.If<std::int64_t>())
    return std::to_string(*i);
  if (auto i = v.If<std::int32_t>())
    return std::to_string(*i);
  if (auto m = v.If<ChannelMap>()) {
    std::string out = "{";
    for (const auto& [k, item] : *m)
      out += ShowValue(k) + ":" + ShowValue(item) + ",";
    return out + "}";
  }
  return "?";
}
// Text is quoted so that an empty text prints as "" and stays distinct from none.
std::string ShowOne(const std::string& s) {
  return "\"" + s + "\"";
}
std::string ShowOne(bool b) {
  return b ? "true" : "false";
}
// Prints received over sent, for example 3/4.
std::string ShowOne(const Traffic& t) {
  return std::to_string(t.rx) + "/" + std::to_string(t.tx);
}
// Two flags side by side: killSwitch on with lanAccess off prints ks-, and the reverse prints
// -lan.
std::string ShowOne(const Protection& p) {
  return std::string(p.killSwitch ? "ks" : "-") + (p.lanAccess ? "lan" : "-");
}
std::string ShowOne(const ChannelMap& m) {
  return ShowValue(m);
}
// Copies into a ChannelMap so that the info map prints exactly like a channel map.
std::string ShowOne(const InfoMap& m) {
  ChannelMap c;
  for (const auto& [k, v] : m)
    c.emplace(k, v);
  return ShowValue(c);
}
std::string ShowOne(const ChannelValue& v) {
  return ShowValue(v);
}
std::string ShowOne(std::int64_t i) {
  return std::to_string(i);
}
template <class T>
std::string ShowOne(const std::optional<T>& o) {
  return o ? ShowOne(*o) : "none";
}
// A platform error prints only its code, so Error("unavailable", "timeout") becomes E:unavailable.
// The final return is reached only for a kind outside the listed enumerators.
std::string ShowError(const ChannelError& e) {
  switch (e.kind) {
    case ChannelError::Kind::kPlatform:
      return "E:" + e.code;
    case ChannelError::Kind::kNotImplemented:
      return "E:notimpl";
    case ChannelError::Kind::kWrongType:
      return "E:type";
  }
  return "";
}
template <class T>
std::string ShowOne(const Answer<T>& a) {
  if (!a)
    return ShowError(a.error());
  if constexpr (std::is_void_v<T>)
    return "ok";
  else
    return ShowOne(*a);
}

using Op = std::function<Task<std::string>(NativeBridge&)>;
// Wraps one bridge call as an Op that yields text. A Task<void> call has no value and yields done;
// any other result goes through ShowOne. The call is captured by value so the Op can outlive the
// lambda it was built from.
template <class F>
Op Of(F call) {
  return [call](NativeBridge& b) -> Task<std::string> {
    using R = decltype(call(b));
    if constexpr (std::is_same_v<R, Task<void>>) {
      co_await call(b);
      co_return "done";
    } else {
      co_return ShowOne(co_await call(b));
    }
  };
}

// Each row holds the channel method name, the operation, the value a good answer carries and the
// expected text for each of the seven answers. The wrong value defaults to a 32-bit 5, and a row
// may replace it, as getStats does with a list of texts.
TEST_F(BridgeTest, EveryOperationWithEveryKindOfAnswer) {
  const ChannelValue text = "t";
  const ChannelValue yes = true;
  const ChannelValue map = ChannelMap{{"a", std::int32_t{1}}};
  // One integer key and one text key; this is the seventh answer for every row.
  const ChannelValue odd_key = ChannelMap{{std::int32_t{1}, "x"}, {"a", std::int32_t{1}}};
  struct Row {
    const char* method;
    Op op;
    ChannelValue good;
    // value, null, "unavailable", "other", not implemented, wrong type, a map with a non-text key
    std::array<const char*, 7> want;
    ChannelValue wrong = std::int32_t{5};
  };
  // Patterns across the rows: calls with no result print ok for any success, whatever value it
  // carries. Queries such as vpnPermitted fold every failure into false. netInfo, appInfo and
  // memInfo fold failures into {}. logs turns each failure into a message text. The three UI calls
  // print done because they return nothing.
  const std::vector<Row> rows = {
      {"pause",
       Of([](NativeBridge& b) { return b.pause(1'999'999); }),
       {},
       {"ok", "ok", "E:unavailable", "E:other", "E:notimpl", "ok", "ok"}},
      {"resume",
       Of([](NativeBridge& b) { return b.resume(); }),
       {},
       {"ok", "ok", "E:unavailable", "E:other", "E:notimpl", "ok", "ok"}},
      {"disconnect",
       Of([](NativeBridge& b) { return b.disconnect(); }),
       {},
       {"ok", "ok", "E:unavailable", "E:other", "E:notimpl", "ok", "ok"}},
      {"connect",
       Of([](NativeBridge& b) {
         return b.connect({{"name", "x"}});
       }),
       {},
       {"ok", "ok", "E:unavailable", "E:other", "E:notimpl", "ok", "ok"}},
      {"getState",
       Of([](NativeBridge& b) { return b.getState(); }),
       "connected",
       {"\"connected\"", "\"disconnected\"", "E:unavailable", "E:other", "E:notimpl", "E:type",
        "E:type"}},
      {"vpnPermitted",
       Of([](NativeBridge& b) { return b.vpnPermitted(); }),
       yes,
       {"true", "false", "false", "false", "false", "false", "false"}},
      {"getStats",
       Of([](NativeBridge& b) { return b.getStats(); }),
       ChannelList{std::int32_t{3}, 4.9},
       {"3/4", "0/0", "E:unavailable", "E:other", "E:notimpl", "E:type", "E:type"},
       ChannelList{"a", "b"}},
      {"connectedSince",
       Of([](NativeBridge& b) { return b.connectedSince(); }),
       std::int64_t{1},
       {"1", "none", "E:unavailable", "E:other", "E:notimpl", "E:type", "E:type"},
       "x"},
      {"transport",
       Of([](NativeBridge& b) { return b.transport(); }),
       "reality",
       {"\"reality\"", "\"awg\"", "E:unavailable", "E:other", "E:notimpl", "E:type", "E:type"}},
      {"awgInfo",
       Of([](NativeBridge& b) { return b.awgInfo(); }),
       map,
       {"{a:1,}", "{}", "E:unavailable", "E:other", "E:notimpl", "E:type", "{1:x,a:1,}"}},
      {"netInfo",
       Of([](NativeBridge& b) { return b.netInfo(); }),
       map,
       {"{a:1,}", "{}", "{}", "{}", "{}", "{}", "{}"}},
      {"appInfo",
       Of([](NativeBridge& b) { return b.appInfo(); }),
       map,
       {"{a:1,}", "{}", "{}", "{}", "{}", "{}", "{}"}},
      {"memInfo",
       Of([](NativeBridge& b) { return b.memInfo(); }),
       map,
       {"{a:1,}", "{}", "{}", "{}", "{}", "{}", "{}"}},
      {"logs",
       Of([](NativeBridge& b) { return b.logs(); }),
       "l1",
       {"\"l1\"", "\"\"", "\"logs unavailable: timeout\"", "\"logs unavailable: other\"",
        "\"logs unavailable: not implemented\"", "\"logs unavailable: wrong type: not a text\"",
        "\"logs unavailable: wrong type: not a text\""}},
      {"getUsage",
       Of([](NativeBridge& b) { return b.getUsage(); }),
       map,
       {"{a:1,}", "{}", "{}", "{}", "{}", "{}", "{1:x,a:1,}"}},
      {"getProtect",
       Of([](NativeBridge& b) { return b.getProtect(); }),
       ChannelMap{{"killSwitch", true}, {"lanAccess", false}},
       {"ks-", "-lan", "none", "none", "none", "none", "-lan"}},
      // What the desktop program answers while the service is away is no reading.
      {"getProtect",
       Of([](NativeBridge& b) { return b.getProtect(); }),
       ChannelMap{{"fallback", true}, {"killSwitch", false}, {"lanAccess", true}},
       {"none", "-lan", "none", "none", "none", "none", "-lan"}},
      {"setKillSwitch",
       Of([](NativeBridge& b) { return b.setKillSwitch(true); }),
       {},
       {"ok", "ok", "E:unavailable", "E:other", "E:notimpl", "ok", "ok"}},
      {"setLanAccess",
       Of([](NativeBridge& b) { return b.setLanAccess(false); }),
       {},
       {"ok", "ok", "E:unavailable", "E:other", "E:notimpl", "ok", "ok"}},
      {"setDnsFilter",
       Of([](NativeBridge& b) { return b.setDnsFilter(false); }),
       yes,
       {"true", "false", "false", "false", "false", "false", "false"}},
      {"dnsFilterRunning",
       Of([](NativeBridge& b) { return b.dnsFilterRunning(); }),
       yes,
       {"true", "false", "false", "false", "false", "false", "false"}},
      {"getPublicKey",
       Of([](NativeBridge& b) { return b.getPublicKey(); }),
       "K=",
       {"\"K=\"", "\"\"", "\"\"", "E:other", "E:notimpl", "E:type", "E:type"}},
      {"apiSeed",
       Of([](NativeBridge& b) { return b.apiSeed(std::nullopt); }),
       text,
       {"\"t\"", "none", "none", "none", "none", "none", "none"}},
      {"proveKey",
       Of([](NativeBridge& b) { return b.proveKey("r", "a", std::int64_t{5}); }),
       text,
       {"\"t\"", "none", "none", "none", "none", "none", "none"}},
      {"seal",
       Of([](NativeBridge& b) { return b.sealText("p"); }),
       text,
       {"\"t\"", "none", "E:unavailable", "E:other", "E:notimpl", "E:type", "E:type"}},
      {"unseal",
       Of([](NativeBridge& b) { return b.unsealText("b"); }),
       text,
       {"\"t\"", "none", "E:unavailable", "E:other", "E:notimpl", "E:type", "E:type"}},
      {"httpFrag",
       Of([](NativeBridge& b) { return b.httpFrag("GET", "https://x.test", {}, {}, {}, 5000); }),
       map,
       {"{a:1,}", "none", "none", "none", "none", "none", "{1:x,a:1,}"}},
      {"openUrl",
       Of([](NativeBridge& b) { return b.openUrl("https://x.test"); }),
       yes,
       {"true", "false", "E:unavailable", "E:other", "E:notimpl", "E:type", "E:type"}},
      {"installUpdate",
       Of([](NativeBridge& b) { return b.installUpdate("{}"); }),
       text,
       {"none", "none", "\"timeout\"", "\"other\"", "\"not implemented\"", "none", "none"}},
      {"updateStatus",
       Of([](NativeBridge& b) { return b.updateStatus(); }),
       map,
       {"{a:1,}", "none", "none", "none", "none", "none", "none"}},
      {"getAutostart",
       Of([](NativeBridge& b) { return b.getAutostart(); }),
       yes,
       {"true", "false", "false", "false", "false", "false", "false"}},
      {"setAutostart",
       Of([](NativeBridge& b) { return b.setAutostart(true); }),
       {},
       {"ok", "ok", "E:unavailable", "E:other", "E:notimpl", "ok", "ok"}},
      {"serviceStatus",
       Of([](NativeBridge& b) { return b.serviceStatus(); }),
       "stopped",
       {"\"stopped\"", "\"running\"", "\"missing\"", "\"missing\"", "\"missing\"", "\"missing\"",
        "\"missing\""}},
      {"repairService",
       Of([](NativeBridge& b) { return b.repairService(); }),
       yes,
       {"true", "false", "false", "false", "false", "false", "false"}},
      {"setWindowTheme",
       Of([](NativeBridge& b) { return b.setWindowTheme(true, 0xFF112233); }),
       {},
       {"done", "done", "done", "done", "done", "done", "done"}},
      {"updateTray",
       Of([](NativeBridge& b) { return b.updateTray("connected", "x", {}); }),
       {},
       {"done", "done", "done", "done", "done", "done", "done"}},
      {"notify",
       Of([](NativeBridge& b) { return b.notify("a", "b"); }),
       {},
       {"done", "done", "done", "done", "done", "done", "done"}},
      {"windowState",
       Of([](NativeBridge& b) { return b.windowState(); }),
       map,
       {"{a:1,}", "none", "none", "none", "none", "5", "{1:x,a:1,}"}},
      {"quitApp",
       Of([](NativeBridge& b) { return b.quitApp(); }),
       {},
       {"ok", "ok", "E:unavailable", "E:other", "E:notimpl", "ok", "ok"}},
  };
  // Guards the table against a row being removed without anyone noticing.
  EXPECT_EQ(rows.size(), 39u);  // every method of the channel, getProtect twice
  for (const Row& row : rows) {
    // The order matches the want columns. Index 1 is a success carrying null, and Error("other")
    // carries no message.
    const std::array<MethodResponse, 7> answers = {
        MethodResponse::Success(row.good),
        MethodResponse::Success({}),
        MethodResponse::Error("unavailable", "timeout"),
        MethodResponse::Error("other"),
        MethodResponse::NotImplemented(),
        MethodResponse::Success(row.wrong),
        MethodResponse::Success(odd_key),
    };
    for (std::size_t i = 0; i < answers.size(); ++i) {
      SCOPED_TRACE(std::string(row.method) + " answer " + std::to_string(i));
      // Replacing the whole script makes any other method answer as not implemented, and the size
      // check below fails if the operation sends more than one call.
      caller_.answers = {{row.method, answers[i]}};
      caller_.sent.clear();
      EXPECT_EQ(Run(row.op(bridge_)), row.want[i]);
      ASSERT_EQ(caller_.sent.size(), 1u);
      // The row names the channel method, which can differ from the bridge function's name, for
      // example seal for sealText.
      EXPECT_EQ(caller_.sent[0].first, row.method);
    }
  }
}

// Checks only what each call sends. pause sends its argument divided by 1000 with the remainder
// dropped, so 1,999,999 sends 1999 and 999 sends 0. The colour 0xFF112233 goes out as a 64-bit
// integer and stays positive even though it exceeds the signed 32-bit range. The empty httpFrag
// argument leaves no key in the map, and getState sends null.
TEST_F(BridgeTest, Arguments) {
  struct Row {
    Op op;
    ChannelValue want;
  };
  const std::vector<Row> rows = {
      {Of([](NativeBridge& b) { return b.pause(1'999'999); }),
       ChannelMap{{"ms", std::int64_t{1999}}}},
      {Of([](NativeBridge& b) { return b.pause(999); }), ChannelMap{{"ms", std::int64_t{0}}}},
      {Of([](NativeBridge& b) { return b.apiSeed(std::nullopt); }), ChannelMap{{"offer", ""}}},
      {Of([](NativeBridge& b) { return b.setWindowTheme(true, 0xFF112233); }),
       ChannelMap{{"dark", true}, {"color", std::int64_t{0xFF112233}}}},
      {Of([](NativeBridge& b) {
         return b.httpFrag("GET", "u", {{"h", "v"}}, {}, "192.0.2.1", 7);
       }),
       ChannelMap{{"method", "GET"},
                  {"url", "u"},
                  {"headers", ChannelMap{{"h", "v"}}},
                  {"ip", "192.0.2.1"},
                  {"timeoutMs", std::int64_t{7}}}},
      {Of([](NativeBridge& b) { return b.getState(); }), ChannelValue()},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    caller_.sent.clear();
    // Nothing is scripted in this test, so every call gets not implemented; only the sent
    // arguments are checked.
    Run(rows[i].op(bridge_));
    ASSERT_EQ(caller_.sent.size(), 1u);
    EXPECT_EQ(caller_.sent[0].second, rows[i].want);
  }
}

// The listen callback runs only on the first subscribe. The cancel callback runs only when the
// last subscription ends, which here is sa, cancelled after all the others.
TEST_F(BridgeTest, StateEventsShareOneListenAndANumberIsAnError) {
  int listens = 0, cancels = 0;
  StateEvents events([&] { ++listens; }, [&] { ++cancels; });
  std::vector<std::string> a, b;
  auto sa = events.Subscribe([&](const std::string& s) { a.push_back(s); },
                             [&](const ChannelError& e) { a.push_back(ShowError(e)); });
  auto sb = events.Subscribe([&](const std::string& s) { b.push_back(s); });
  events.Emit("connecting");
  // A number on the stream reaches subscribers as a wrong-type error, printed as E:type. sb gave
  // no error callback, so it records nothing for this event.
  events.Emit(std::int32_t{3});
  sb.Cancel();
  // A listener that cancels another one: the other hears nothing more, even of this event.
  StateEvents::Subscription sc;
  std::vector<std::string> c;
  auto sd = events.Subscribe([&](const std::string&) { sc.Cancel(); });
  sc = events.Subscribe([&](const std::string& s) { c.push_back(s); });
  events.Emit("connected");
  EXPECT_TRUE(c.empty());
  sd.Cancel();
  EXPECT_EQ(a, (std::vector<std::string>{"connecting", "E:type", "connected"}));
  EXPECT_EQ(b, (std::vector<std::string>{"connecting"}));
  // Four subscriptions were made, but sa stayed subscribed throughout, so listen ran only once.
  EXPECT_EQ(listens, 1);
  EXPECT_EQ(cancels, 0);
  sa.Cancel();
  EXPECT_EQ(cancels, 1);
}

}  // namespace
}  // namespace zivo::app
