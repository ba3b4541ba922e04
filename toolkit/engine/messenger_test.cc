/*
 * Tests the in-process message path: a Wire joins a FakeClock, an io_context and a TaskRunner to a
 * MessageBus, and gives its host and app ends one Messenger each. Nothing is delivered until Drain
 * polls the context. The raw Messenger tests check delivery order, reply routing, the empty answer
 * to unhandled messages, one answer per handle and the release of callbacks at Shutdown. The
 * remaining tests check the same rules through MethodChannel (success, error and not-implemented
 * answers) and EventChannel (listen, replay, events, errors, end and cancel).
 */
#include "toolkit/engine/messenger.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "base/clock/fake_clock.h"
#include "toolkit/engine/bus.h"
#include "toolkit/engine/channels.h"
#include "toolkit/engine/task_runner.h"

namespace zivo::toolkit::engine {
namespace {

// Members are declared in dependency order, so construction runs clock, io, runner, bus,
// messengers and destruction runs the other way; the runner keeps references to io and clock,
// which must outlive it.
struct Wire {
  base::FakeClock clock;
  asio::io_context io;
  TaskRunner runner{io, clock};
  MessageBus bus{runner};
  Messenger host{bus.host()};
  Messenger app{bus.app()};

  // poll leaves the context stopped once it runs out of ready work, so without restart a second
  // Drain in the same test would run nothing; poll never blocks and also runs handlers posted by
  // the handlers it runs.
  void Drain() {
    io.restart();
    io.poll();
  }
};

// The two Text overloads convert between strings and bytes, so messages and replies can be
// compared as strings.
Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}
std::string Text(std::span<const std::uint8_t> b) {
  return std::string(b.begin(), b.end());
}

// Traced order: "1" and "2" are queued before Drain; the app handles "1" and queues "re 1", then
// handles "2"; the host's reply callback logs "re 1" and queues "3"; the app handles "3". A reply
// is queued behind messages sent earlier, never run inline.
TEST(Messenger, DeliversAsPostedTasksInOrder) {
  Wire w;
  std::vector<std::string> log;
  w.app.SetHandler("c", [&](std::span<const std::uint8_t> m, ResponseHandle r) {
    log.push_back("app got " + Text(m));
    w.app.SendResponse(r, Text("re " + Text(m)));
  });
  w.host.SendWithReply("c", Text("1"), [&](std::span<const std::uint8_t> reply) {
    log.push_back("host got " + Text(reply));
    w.host.Send("c", Text("3"));  // a reply callback may send again
  });
  w.host.Send("c", Text("2"));
  EXPECT_TRUE(log.empty()) << "delivered inside the sender's call";
  w.Drain();
  EXPECT_EQ(log,
            (std::vector<std::string>{"app got 1", "app got 2", "host got re 1", "app got 3"}));
}

// A name with no handler gets an empty reply, logged as "empty". A handle counts only its first
// SendResponse, so "second" and the later "late" are dropped.
TEST(Messenger, UnhandledIsNotImplementedAndHandlesCountOnce) {
  Wire w;
  std::vector<std::string> replies;
  w.host.SendWithReply("nobody", Text("x"), [&](std::span<const std::uint8_t> reply) {
    replies.push_back(reply.empty() ? "empty" : Text(reply));
  });
  // The handle is copied out of the handler so that a response can be sent after the request was
  // already answered.
  ResponseHandle kept;
  w.app.SetHandler("twice", [&](std::span<const std::uint8_t>, ResponseHandle r) {
    kept = r;
    w.app.SendResponse(r, Text("first"));
    w.app.SendResponse(r, Text("second"));
  });
  w.host.SendWithReply(
      "twice", {}, [&](std::span<const std::uint8_t> reply) { replies.push_back(Text(reply)); });
  w.Drain();
  w.app.SendResponse(kept, Text("late"));
  w.Drain();
  EXPECT_EQ(replies, (std::vector<std::string>{"empty", "first"}));
  // No reply callback is left waiting once both requests are answered.
  EXPECT_EQ(w.bus.pending_replies(), 0u);
}

// The "silent" handler never answers, so SendWithReply leaves one pending reply and the plain Send
// adds none. Shutdown must free both the handler and that callback, each holding a copy of token.
TEST(Messenger, ShutdownFreesWhatWasNeverAnswered) {
  Wire w;
  auto token = std::make_shared<int>(0);
  bool replied = false;
  w.app.SetHandler("silent", [token](std::span<const std::uint8_t>, ResponseHandle) {});
  w.host.SendWithReply("silent", {},
                       [token, &replied](std::span<const std::uint8_t>) { replied = true; });
  w.host.Send("silent", {});
  w.Drain();
  EXPECT_EQ(w.bus.pending_replies(), 1u);
  w.bus.Shutdown();
  EXPECT_EQ(token.use_count(), 1);  // handler and reply callback released
  EXPECT_FALSE(w.host.Send("silent", {}));
  EXPECT_FALSE(w.host.SendWithReply("silent", {}, [token](std::span<const std::uint8_t>) {}));
  EXPECT_EQ(token.use_count(), 1);
  w.Drain();
  // The freed callback is never invoked, not even with an empty reply.
  EXPECT_FALSE(replied);
}

// The handler swaps out its own registration while it runs. Reading token afterwards checks that
// the running lambda is kept alive until it returns, and the second Send reaches the new handler.
TEST(Messenger, AHandlerMayReplaceItself) {
  Wire w;
  std::vector<std::string> log;
  w.app.SetHandler("c", [&, token = std::make_shared<std::string>("old")](
                            std::span<const std::uint8_t>, ResponseHandle) {
    w.app.SetHandler("c",
                     [&](std::span<const std::uint8_t>, ResponseHandle) { log.push_back("new"); });
    log.push_back(*token);  // still alive after its own replacement
  });
  w.host.Send("c", {});
  w.host.Send("c", {});
  w.Drain();
  EXPECT_EQ(log, (std::vector<std::string>{"old", "new"}));
}

// Both sides bind the same name on opposite messengers. Each call is answered once, and responses
// arrive in the order of invocation.
TEST(MethodChannel, InvokesAndAnswers) {
  Wire w;
  MethodChannel app_side(w.app, "vpnapp/vpn");
  MethodChannel host_side(w.host, "vpnapp/vpn");
  host_side.SetMethodCallHandler([](const MethodCall& call, std::unique_ptr<MethodResult> r) {
    if (call.method == "echo")
      r->Success(call.arguments);
    else if (call.method == "fail")
      r->Error("unavailable", "Zivo service is not running");
    else
      r->NotImplemented();
    // A second answer on the same result is dropped, which is why got holds exactly three entries.
    r->Success("ignored: answered already");
  });
  std::vector<MethodResponse> got;
  auto keep = [&](MethodResponse r) { got.push_back(std::move(r)); };
  app_side.InvokeMethod("echo", ChannelMap{{"a", std::int32_t{1}}}, keep);
  app_side.InvokeMethod("fail", {}, keep);
  app_side.InvokeMethod("other", {}, keep);
  w.Drain();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], MethodResponse::Success(ChannelMap{{"a", std::int32_t{1}}}));
  EXPECT_EQ(got[1], MethodResponse::Error("unavailable", "Zivo service is not running"));
  EXPECT_EQ(got[2], MethodResponse::NotImplemented());
}

// Destroying host_side unregisters its handler, so the later call is answered like any unhandled
// message.
TEST(MethodChannel, ChannelWithoutHandlerAndDestroyedChannel) {
  Wire w;
  MethodChannel app_side(w.app, "ch");
  std::vector<MethodResponse::Kind> kinds;
  {
    MethodChannel host_side(w.host, "ch");
    host_side.SetMethodCallHandler(
        [](const MethodCall&, std::unique_ptr<MethodResult> r) { r->Success(); });
    app_side.InvokeMethod("m", {}, [&](MethodResponse r) { kinds.push_back(r.kind); });
    w.Drain();
  }
  // The handler went with its channel: the engine answers for nobody.
  app_side.InvokeMethod("m", {}, [&](MethodResponse r) { kinds.push_back(r.kind); });
  w.Drain();
  EXPECT_EQ(kinds, (std::vector<MethodResponse::Kind>{MethodResponse::Kind::kSuccess,
                                                      MethodResponse::Kind::kNotImplemented}));
}

// Listen runs on_listen, whose Success is delivered before the listen reply, so "disconnected"
// comes first. An error does not end the stream ("done" still follows), and nothing after
// EndOfStream arrives. A second Listen replays "disconnected" again, and Cancel runs on_cancel and
// stops delivery.
TEST(EventChannel, ReplayInsideListenArrivesBeforeTheListenReply) {
  Wire w;
  EventChannel host_side(w.host, "vpnapp/state");
  std::unique_ptr<EventSink> sink;
  std::vector<std::string> log;
  host_side.SetStreamHandler({
      .on_listen =
          [&](const ChannelValue&, std::unique_ptr<EventSink> s) {
            s->Success("disconnected");  // the last state, replayed at once
            // The sink is moved out so the host can keep sending after on_listen returns; the
            // second Listen replaces it.
            sink = std::move(s);
          },
      .on_cancel = [&](const ChannelValue&) { log.push_back("cancelled"); },
  });
  EventChannel app_side(w.app, "vpnapp/state");
  app_side.Listen(
      {}, {
              .on_event =
                  [&](const ChannelValue& v) { log.push_back("event " + v.Get<std::string>()); },
              .on_error = [&](const MethodResponse& e) { log.push_back("error " + e.code); },
              .on_done = [&] { log.push_back("done"); },
          });
  w.Drain();
  ASSERT_NE(sink, nullptr);
  sink->Success("connecting");
  sink->Error("boom", "bad");
  sink->EndOfStream();
  sink->Success("after the end");
  w.Drain();
  EXPECT_EQ(log, (std::vector<std::string>{"event disconnected", "event connecting", "error boom",
                                           "done"}));

  log.clear();
  app_side.Listen({}, {.on_event = [&](const ChannelValue& v) {
                    log.push_back("event " + v.Get<std::string>());
                  }});
  w.Drain();
  app_side.Cancel();
  // This is the second sink; after Cancel its event is not delivered.
  sink->Success("after the cancel");
  w.Drain();
  EXPECT_EQ(log, (std::vector<std::string>{"event disconnected", "cancelled"}));
}

// Drives the stream protocol by hand: a raw app handler on "s" receives the events, decoded with
// DecodeResponse, while a MethodChannel on the same name sends "listen" and "cancel" as plain
// method calls. The listen argument comes back as the replayed event before "listen ok", and any
// other method is NotImplemented.
TEST(EventChannel, ListenReplyComesAfterTheReplay) {
  Wire w;
  EventChannel host_side(w.host, "s");
  host_side.SetStreamHandler({
      .on_listen = [](const ChannelValue& args, std::unique_ptr<EventSink> s) { s->Success(args); },
  });
  std::vector<std::string> log;
  w.app.SetHandler("s", [&](std::span<const std::uint8_t> m, ResponseHandle) {
    log.push_back("event " + DecodeResponse(m)->value.Get<std::string>());
  });
  MethodChannel raw(w.app, "s");
  raw.InvokeMethod("listen", "replayed", [&](MethodResponse r) {
    log.push_back(r.kind == MethodResponse::Kind::kSuccess ? "listen ok" : "listen failed");
  });
  raw.InvokeMethod("cancel", {}, [&](MethodResponse r) {
    log.push_back(r.kind == MethodResponse::Kind::kSuccess ? "cancel ok" : "cancel failed");
  });
  raw.InvokeMethod("other", {}, [&](MethodResponse r) {
    log.push_back(r.kind == MethodResponse::Kind::kNotImplemented ? "other not implemented"
                                                                  : "other answered");
  });
  w.Drain();
  EXPECT_EQ(log, (std::vector<std::string>{"event replayed", "listen ok", "cancel ok",
                                           "other not implemented"}));
}

// No stream handler is bound on "none", so the listen call goes unanswered by any handler and
// reaches on_error as kNotImplemented.
TEST(EventChannel, ListenWithoutStreamIsAnError) {
  Wire w;
  EventChannel app_side(w.app, "none");
  std::vector<MethodResponse::Kind> errors;
  app_side.Listen({}, {.on_error = [&](const MethodResponse& e) { errors.push_back(e.kind); }});
  w.Drain();
  EXPECT_EQ(errors, (std::vector<MethodResponse::Kind>{MethodResponse::Kind::kNotImplemented}));
}

}  // namespace
}  // namespace zivo::toolkit::engine
