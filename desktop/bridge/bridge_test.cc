/*
 * Tests ChannelBridge against a fake service that listens on a Unix socket in a per-test temporary
 * folder, with a fake clock, a fake IP helper and an engine whose task queue the test thread runs
 * by hand. Each test builds the bridge with StartBridge, then sends calls on the application's
 * "vpnapp/vpn" channel and collects their answers in answers_ by key. The tests also record what
 * the bridge sends on "vpnapp/tray" and "vpnapp/state". When a service is used, Link must run
 * first: it accepts the bridge's connection and answers its opening version and getState requests.
 * Time-outs and reconnect delays follow the fake clock through Advance, while every real wait is
 * bounded by kWatchdog.
 */
#include "desktop/bridge/bridge.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock/fake_clock.h"
#include "platform/iphlp/fake.h"
#include "toolkit/engine/engine.h"

namespace zivo::desktop {
namespace {

namespace fs = std::filesystem;
namespace iphlp = platform::iphlp;
using namespace std::chrono_literals;
using toolkit::engine::ChannelList;
using toolkit::engine::ChannelMap;
using toolkit::engine::Engine;
using toolkit::engine::EventChannel;
using toolkit::engine::Messenger;
using toolkit::engine::MethodCall;
using toolkit::engine::MethodChannel;
using toolkit::engine::MethodResult;

// Real-time bound on each wait in FakeService::Wait and RunUntil, so a wait that never succeeds
// reports failure instead of hanging the test.
constexpr auto kWatchdog = 20s;

MethodResponse Ok(ChannelValue v) {
  return MethodResponse::Success(std::move(v));
}
// The expected answer for a call that needs the service, with the error code "unavailable".
MethodResponse Unavailable(std::string message) {
  return MethodResponse::Error("unavailable", std::move(message));
}

// The service's end of the pipe: one client at a time, lines in and out.
// Its waits run `pump` between polls, since the client's requests go out from the UI thread.
class FakeService {
 public:
  // Binds and listens on a Unix stream socket at `path` with a backlog of 4. The path must be
  // shorter than sun_path: the zero-initialised address then supplies its terminator.
  FakeService(std::string path, std::function<void()> pump)
      : path_(std::move(path)), pump_(std::move(pump)) {
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{.sun_family = AF_UNIX};
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listen_, 4), 0);
  }
  // Unlinking the socket file frees the path for a later bind.
  ~FakeService() {
    Drop();
    close(listen_);
    unlink(path_.c_str());
  }
  // Waits for a pending connection while running `pump_`. Returns false when the watchdog passes
  // or accept4 fails. Callers Drop the old connection before accepting a new one.
  bool Accept() {
    if (!Wait(listen_))
      return false;
    conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  // The next request line, without its line feed; "" after the watchdog.
  std::string ReadLine() {
    for (;;) {
      // Buffered lines come out before any new read. With buf_ "a\nb", this returns "a" and keeps
      // "b" for the next call.
      if (auto lf = buf_.find('\n'); lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return line;
      }
      char tmp[4096];
      ssize_t n = 0;
      // recv returning 0 (the bridge closed the pipe) or an error also yields "", like the
      // watchdog.
      if (!Wait(conn_) || (n = recv(conn_, tmp, sizeof tmp, 0)) <= 0)
        return "";
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  void Write(const std::string& line) {
    const std::string text = line + "\n";
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error rather than raise SIGPIPE in
    // the test process.
    EXPECT_EQ(send(conn_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  void Drop() {
    if (conn_ >= 0)
      close(conn_);
    conn_ = -1;
    // Clearing the buffer keeps the old connection's unread bytes from being read as lines of the
    // next one.
    buf_.clear();
  }

 private:
  bool Wait(int fd) {
    const auto until = std::chrono::steady_clock::now() + kWatchdog;
    for (;;) {
      pollfd p{.fd = fd, .events = POLLIN};
      // Each poll lasts at most 1 ms. In between, `pump_` runs the UI thread's tasks, which is
      // where the bridge's requests and reply handling happen.
      if (poll(&p, 1, 1) == 1)
        return true;
      if (std::chrono::steady_clock::now() > until)
        return false;
      pump_();
    }
  }

  std::string path_;
  std::function<void()> pump_;
  int listen_ = -1;
  int conn_ = -1;
  std::string buf_;
};

// A window state that each test sets directly through the public fields.
class TestWindow : public WindowQuery {
 public:
  bool visible = false, active = false;
  bool Visible() const override { return visible; }
  bool Active() const override { return active; }
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own folder for the socket, program path, sysfs and fake /proc.
    char tmpl[] = "/tmp/bridge_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // netInfo reads the adapter: one wired link with a default route.
    ip_->interfaces[2] = {.luid = 2, .index = 2, .name = "eth0", .type = iphlp::kIfTypeEthernet};
    // The fake adapter, one connected IPv4 Ethernet link with a default route, is why the local
    // netInfo reports adapter "ethernet".
    ip_->settings[{2, iphlp::Family::kIPv4}] = {.luid = 2, .connected = true};
    ip_->routes4.push_back({.destination = *base::IpPrefix::Parse("0.0.0.0/0"),
                            .next_hop = *base::IpAddr::Parse("192.0.2.1"),
                            .luid = 2,
                            .index = 2});
    // The engine runs a no-op application entry on the fake clock. app_ is the application's end
    // of the bus: vpn_ sends calls, tray_ records the bridge's tray calls, and state_ receives
    // state events.
    engine_ =
        Engine::Start([](const zivo_app_api*, int, const char* const*) {}, {.clock = &clock_});
    app_ = std::make_unique<Messenger>(engine_->bus().app());
    vpn_ = std::make_unique<MethodChannel>(*app_, "vpnapp/vpn");
    tray_ = std::make_unique<MethodChannel>(*app_, "vpnapp/tray");
    // The handler records the call and drops `result`, so the bridge's tray calls are never
    // answered here.
    tray_->SetMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult>) {
      tray_calls_.emplace_back(call.method, call.arguments);
    });
    state_ = std::make_unique<EventChannel>(*app_, "vpnapp/state");
  }
  void TearDown() override {
    // The bridge goes first so it stops using the channels and engine before they are destroyed.
    // The folder is removed last.
    bridge_.reset();
    state_.reset();
    tray_.reset();
    vpn_.reset();
    engine_.reset();
    fs::remove_all(root_);
  }

  std::string PipePath() const { return (root_ / "zivo").string(); }

  void StartBridge() {
    // `ticks` reads the fake clock's steady time in milliseconds, so the bridge's deadlines move
    // only with Advance. `log` appends under log_mu_ because the test thread reads logs_ while the
    // bridge may log from its pipe thread.
    ChannelBridge::Options o{
        .messenger = engine_->messenger(),
        .task_runner = engine_->task_runner(),
        .window = &window_,
        .local = {.program_path = (root_ / "Zivo").string()},
        .pipe_path = PipePath(),
        .clock = &clock_,
        .ticks =
            [this] {
              return static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      clock_.Steady().time_since_epoch())
                      .count());
            },
        .ip = ip_,
        .sysfs = (root_ / "sys").string(),
        .antivirus = antivirus_,
        .log =
            [this](std::string_view text) {
              std::lock_guard lock(log_mu_);
              logs_.emplace_back(text);
            },
    };
    bridge_ = std::make_unique<ChannelBridge>(std::move(o));
  }

  // Runs the UI thread's tasks until `done` holds.
  bool RunUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kWatchdog;
    for (;;) {
      // restart clears the stopped state that a finished poll leaves on the io context; without
      // it, the next poll would run nothing.
      engine_->io().restart();
      engine_->io().poll();
      if (done())
        return true;
      if (std::chrono::steady_clock::now() > until)
        return false;
      // The 1 ms sleep keeps the loop from spinning. The watchdog here is real time, not the fake
      // clock.
      std::this_thread::sleep_for(1ms);
    }
  }
  void RunPending() {
    engine_->io().restart();
    engine_->io().poll();
  }
  // Moves the clock in one-second steps, running what came due at each.
  void Advance(std::chrono::milliseconds d) {
    // Advancing 18999 ms is 18 steps of 1000 ms and one of 999 ms. Tasks are run after each step,
    // so timers due on the way fire in order.
    while (d > 0ms) {
      const auto step = std::min<std::chrono::milliseconds>(d, 1000ms);
      clock_.Advance(step);
      d -= step;
      RunPending();
    }
  }

  // Sends a call; its answer lands in answers_[key] once it comes.
  void Send(const std::string& key, const std::string& method, ChannelValue args = {}) {
    // emplace keeps the first answer when a key is reused, so each pending call needs its own key.
    vpn_->InvokeMethod(method, args,
                       [this, key](MethodResponse r) { answers_.emplace(key, std::move(r)); });
  }
  std::optional<MethodResponse> Answer(const std::string& key, bool wait = true) {
    // With `wait` false, only the answers that have already arrived are looked at. nullopt means
    // no answer or the watchdog passed.
    if (wait && !RunUntil([&] { return answers_.contains(key); }))
      return std::nullopt;
    auto it = answers_.find(key);
    return it == answers_.end() ? std::nullopt : std::optional(it->second);
  }
  void Listen() {
    state_->Listen({}, {.on_event = [this](const ChannelValue& v) {
                     // A non-string event is recorded as "?".
                     states_.push_back(v.Is<std::string>() ? v.Get<std::string>() : "?");
                   }});
  }
  // Connects the service and answers the bridge's version and getState requests.
  bool Link(FakeService& service, std::int64_t first_id, const std::string& state) {
    // Right after connecting, the bridge sends version and then getState with consecutive ids.
    // `first_id` carries the id count across reconnects: 1, then 3 after two calls. This returns
    // once current_state equals `state`.
    if (!service.Accept())
      return false;
    EXPECT_EQ(service.ReadLine(), "{\"call\":\"version\",\"id\":" + std::to_string(first_id) + "}");
    EXPECT_EQ(service.ReadLine(),
              "{\"call\":\"getState\",\"id\":" + std::to_string(first_id + 1) + "}");
    service.Write("{\"id\":" + std::to_string(first_id) + ",\"ok\":true,\"result\":\"0.7.3+48\"}");
    service.Write("{\"id\":" + std::to_string(first_id + 1) + ",\"ok\":true,\"result\":\"" + state +
                  "\"}");
    return RunUntil([&] { return bridge_->current_state() == state; });
  }

  fs::path root_;
  base::FakeClock clock_;
  std::shared_ptr<iphlp::FakeIpHelper> ip_ = std::make_shared<iphlp::FakeIpHelper>();
  TestWindow window_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<Messenger> app_;
  std::unique_ptr<MethodChannel> vpn_;
  std::unique_ptr<MethodChannel> tray_;
  std::unique_ptr<EventChannel> state_;
  // The default list names "Guard" twice; the tests expect it once, so duplicates collapse.
  std::function<std::unique_ptr<platform::sysinfo::AntivirusQuery>()> antivirus_ = [] {
    return std::make_unique<platform::sysinfo::AntivirusModel>(
        std::vector<platform::sysinfo::AntivirusModel::Product>{{"Guard"}, {"Guard"}});
  };
  std::unique_ptr<ChannelBridge> bridge_;
  std::map<std::string, MethodResponse> answers_;
  std::vector<std::string> states_;
  std::vector<std::pair<std::string, ChannelValue>> tray_calls_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

// No service listens at the pipe path, so every call takes the bridge's local answer.
TEST_F(BridgeTest, WithoutTheServiceEachMethodGetsItsFallback) {
  StartBridge();
  const ChannelValue adapter_net =
      ChannelMap{{"net", "none"}, {"operator", ""}, {"mccmnc", ""}, {"adapter", "ethernet"}};
  struct Case {
    const char* method;
    ChannelValue args;
    MethodResponse want;
  } cases[] = {
      {"getState", {}, Ok("disconnected")},
      {"connectedSince", {}, Ok(std::int32_t{0})},
      {"transport", {}, Ok("awg")},
      {"getStats", {}, Ok(ChannelList{std::int32_t{0}, std::int32_t{0}})},
      {"awgInfo", {}, Ok(ChannelMap{})},
      {"getUsage", {}, Ok(ChannelMap{})},
      {"memInfo", {}, Ok(ChannelMap{})},
      {"logs", {}, Ok("")},
      {"version", {}, Ok("")},
      {"setBootConnect", ChannelMap{{"on", true}}, Ok(ChannelValue())},
      {"getProtect",
       {},
       Ok(ChannelMap{{"fallback", true}, {"killSwitch", false}, {"lanAccess", true}})},
      {"netInfo", {}, Ok(adapter_net)},
      {"connect", ChannelMap{{"host", "x"}}, Unavailable("Zivo service is not running")},
      {"getPublicKey", {}, Unavailable("Zivo service is not running")},
      {"setDnsFilter", ChannelMap{{"on", true}}, MethodResponse::NotImplemented()},
  };
  // All calls go out before any answer is awaited, so no case depends on an earlier one's answer
  // having arrived.
  for (const auto& c : cases)
    Send(c.method, c.method, c.args);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(Answer(c.method), c.want);
  }
  // setWindowTheme is kept for the window.
  Send("theme", "setWindowTheme", ChannelMap{{"dark", true}, {"color", std::int64_t{0xFF112233}}});
  EXPECT_EQ(Answer("theme"), Ok(ChannelValue()));
  EXPECT_EQ(bridge_->window_theme(), (WindowTheme{true, 0x00332211, 0x00F4F2F1}));
  // A listener before any link learns "disconnected".
  Listen();
  ASSERT_TRUE(RunUntil([&] { return !states_.empty(); }));
  EXPECT_EQ(states_, (std::vector<std::string>{"disconnected"}));
  // The antivirus thread's list, once it is there.
  ASSERT_TRUE(RunUntil([&] { return !bridge_->antivirus_names().empty(); }));
  EXPECT_EQ(bridge_->antivirus_names(), (std::vector<std::string>{"Guard"}));
}

TEST_F(BridgeTest, AppInfoListsTheAntivirusRunningOnTheMachine) {
  // A machine with ClamAV's two daemons running and Defender's unit enabled.
  for (auto [pid, program] : {std::pair{"310", "/usr/sbin/clamd"},
                              {"311", "/usr/bin/freshclam"},
                              {"312", "/usr/bin/bash"}}) {
    fs::create_directories(root_ / "proc" / pid);
    // cmdline ends with a NUL and comm with a line feed, like the kernel's files. bash is the
    // process that must not be reported.
    std::ofstream(root_ / "proc" / pid / "cmdline") << program << std::string(1, '\0');
    std::ofstream(root_ / "proc" / pid / "comm") << fs::path(program).filename().string() << "\n";
  }
  fs::create_directories(root_ / "units/multi-user.target.wants");
  // A link in a target's wants folder is what makes mdatp.service count as enabled.
  fs::create_symlink("../mdatp.service", root_ / "units/multi-user.target.wants/mdatp.service");
  antivirus_ = [this] {
    return platform::sysinfo::RecogniseAntivirus(
        {.proc = (root_ / "proc").string(), .unit_dirs = {(root_ / "units").string()}});
  };
  StartBridge();
  ASSERT_TRUE(RunUntil([&] { return !bridge_->antivirus_names().empty(); }));
  Send("info", "appInfo");
  auto info = Answer("info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->value.Get<ChannelMap>().at("av"),
            ChannelValue(ChannelList{"ClamAV", "Microsoft Defender for Endpoint"}));
}

TEST_F(BridgeTest, RepliesAreShapedAndFailuresFallBack) {
  FakeService service(PipePath(), [this] { RunPending(); });
  StartBridge();
  ASSERT_TRUE(Link(service, 1, "disconnected"));
  // The cases show how replies are shaped. A list of logs keeps only its strings, each followed by
  // "\n", and a number gives "". The service's netInfo is merged over the local one, keeping
  // adapter "ethernet". A failed getState or setBootConnect falls back to the local answer. An
  // "ok" with no result gives null. A failure with no error text gets the not-running message.
  struct Case {
    const char* method;
    ChannelValue args;
    std::string request;  // the line the service reads
    std::string reply;    // the service's answer, without its id
    MethodResponse want;
  } cases[] = {
      {"connect", ChannelMap{{"host", "127.0.0.1"}},
       R"({"args":{"host":"127.0.0.1"},"call":"connect")",
       R"("ok":false,"error":"host: not a usable address")",
       Unavailable("host: not a usable address")},
      {"logs", {}, R"({"call":"logs")", R"("ok":true,"result":["a",1,"b"])", Ok("a\nb\n")},
      {"logs", {}, R"({"call":"logs")", R"("ok":true,"result":"as is")", Ok("as is")},
      {"logs", {}, R"({"call":"logs")", R"("ok":true,"result":7)", Ok("")},
      {"netInfo",
       {},
       R"({"call":"netInfo")",
       R"("ok":true,"result":{"adapter":"wifi","net":"wifi"})",
       Ok(ChannelMap{{"adapter", "ethernet"}, {"net", "wifi"}})},
      {"netInfo",
       {},
       R"({"call":"netInfo")",
       R"("ok":true,"result":"odd")",
       Ok(ChannelMap{{"adapter", "ethernet"}})},
      {"version", {}, R"({"call":"version")", R"("ok":true,"result":"0.7.4+50")", Ok("0.7.4+50")},
      {"getState", {}, R"({"call":"getState")", R"("ok":false,"error":"busy")", Ok("disconnected")},
      {"setBootConnect", ChannelMap{{"on", true}}, R"({"args":{"on":true},"call":"setBootConnect")",
       R"("ok":false,"error":"unknown call")", Ok(ChannelValue())},
      {"transport", {}, R"({"call":"transport")", R"("ok":true)", Ok(ChannelValue())},
      {"getPublicKey",
       {},
       R"({"call":"getPublicKey")",
       R"("ok":false)",
       Unavailable("Zivo service is not running")},
  };
  // Ids 1 and 2 went to Link's requests, so the first call here is id 3, and each id doubles as
  // its answer key.
  std::int64_t id = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string key = std::to_string(id);
    Send(key, c.method, c.args);
    RunPending();
    EXPECT_EQ(service.ReadLine(), c.request + ",\"id\":" + key + "}");
    service.Write("{\"id\":" + key + "," + c.reply + "}");
    EXPECT_EQ(Answer(key), c.want);
    ++id;
  }
  // The application's own version call is the newer text.
  Send("info", "appInfo");
  auto info = Answer("info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->value.Get<ChannelMap>().at("svcVersion"), ChannelValue("0.7.4+50"));
}

TEST_F(BridgeTest, UnansweredCallsTimeOutBetween20And25Seconds) {
  FakeService service(PipePath(), [this] { RunPending(); });
  StartBridge();
  ASSERT_TRUE(Link(service, 1, "connected"));
  Send("stats", "getStats");
  Send("connect", "connect", ChannelMap{{"host", "x"}});
  RunPending();  // both go out at 0 s
  Advance(1000ms);
  Send("late", "disconnect");
  RunPending();
  // 1 s + 18.999 s puts the clock at 19.999 s, just before the first two deadlines.
  Advance(18999ms);
  EXPECT_TRUE(answers_.empty());
  // The sweep at 20 s finds the first two at their deadline; the third waits for the next.
  Advance(1ms);
  // A timed-out getStats still gets its fallback [0, 0], where connect gets
  // Unavailable("timeout").
  EXPECT_EQ(Answer("stats", false), Ok(ChannelList{std::int32_t{0}, std::int32_t{0}}));
  EXPECT_EQ(Answer("connect", false), Unavailable("timeout"));
  EXPECT_FALSE(Answer("late", false));
  // The third call's deadline is 21 s, and it is only answered at the next sweep, at 25 s.
  Advance(4999ms);
  EXPECT_FALSE(Answer("late", false));
  Advance(1ms);
  EXPECT_EQ(Answer("late", false), Unavailable("timeout"));
}

TEST_F(BridgeTest, ListenersGetTheConnectionStateAndOneDisconnectedPerDrop) {
  FakeService service(PipePath(), [this] { RunPending(); });
  StartBridge();
  Listen();
  ASSERT_TRUE(RunUntil([&] { return states_.size() == 1; }));
  ASSERT_TRUE(Link(service, 1, "connected"));
  // Repeated notes are forwarded each time, not deduplicated.
  service.Write(R"({"event":"state","value":"note:awgBlocked"})");
  service.Write(R"({"event":"state","value":"note:awgBlocked"})");
  service.Write(R"({"event":"state","value":"phase:backup"})");
  ASSERT_TRUE(RunUntil([&] { return states_.size() == 5; }));
  EXPECT_EQ(states_, (std::vector<std::string>{"disconnected", "connected", "note:awgBlocked",
                                               "note:awgBlocked", "phase:backup"}));
  // A listener after the side events learns the connection state, not the last note.
  states_.clear();
  // A fresh listener hears only the last connection state, not the side events after it.
  state_->Cancel();
  Listen();
  ASSERT_TRUE(RunUntil([&] { return states_.size() == 1; }));
  EXPECT_EQ(states_, (std::vector<std::string>{"connected"}));

  // A drop after a phase still tells the listener once.
  service.Write(R"({"event":"state","value":"phase:awg"})");
  ASSERT_TRUE(RunUntil([&] { return states_.size() == 2; }));
  service.Drop();
  ASSERT_TRUE(RunUntil([&] { return states_.size() == 3; }));
  EXPECT_EQ(states_.back(), "disconnected");
  // The link lived less than 3 s: the next open comes 5 s later. Its state is "disconnected"
  // again, which is emitted as any text is; the second drop then has nothing to tell.
  ASSERT_TRUE(clock_.BlockUntil(1));  // the pipe thread waits to open again
  Advance(5000ms);
  ASSERT_TRUE(Link(service, 3, "disconnected"));
  ASSERT_TRUE(RunUntil([&] { return states_.size() == 4; }));
  service.Drop();
  // The second "pipe closed" log line shows the second drop was handled. The RunPending after it
  // delivers any state that drop posted, and the check shows there is none.
  ASSERT_TRUE(RunUntil([&] {
    std::lock_guard lock(log_mu_);
    return std::count(logs_.begin(), logs_.end(), "pipe closed") == 2;
  }));
  RunPending();
  EXPECT_EQ(states_,
            (std::vector<std::string>{"connected", "phase:awg", "disconnected", "disconnected"}));
}

// A window state is sent only when it differs from the last one sent, starting with the first.
TEST_F(BridgeTest, WindowStateIsSentOnlyWhenItChanges) {
  StartBridge();
  struct Step {
    const char* name;
    bool visible, active;
    bool sent;
  } steps[] = {
      {"the first is always sent", false, false, true},
      {"unchanged", false, false, false},
      {"shown", true, false, true},
      {"activated", true, true, true},
      {"unchanged again", true, true, false},
      {"minimised: neither visible nor active", false, true, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    tray_calls_.clear();
    window_.visible = s.visible;
    window_.active = s.active;
    bridge_->SendWindowStateIfChanged();
    RunPending();
    if (!s.sent) {
      EXPECT_TRUE(tray_calls_.empty());
      continue;
    }
    ASSERT_EQ(tray_calls_.size(), 1u);
    EXPECT_EQ(tray_calls_[0].first, "window");
    // "active" is sent as visible && active, so the minimised step (visible false, active true)
    // reports active false.
    EXPECT_EQ(tray_calls_[0].second,
              ChannelValue(ChannelMap{{"active", s.visible && s.active}, {"visible", s.visible}}));
  }
}

}  // namespace
}  // namespace zivo::desktop
