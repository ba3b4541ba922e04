/*
 * Drives the service through a model control manager (scm::Model), a real pipe socket in a
 * temporary folder, and in-memory models of the firewall table, the network and the clock. It
 * checks the service's answers, state events, ring lines and event-log records. ServiceTest builds
 * a Service in Make and runs Execute on its own thread in Start. Tests then drive it with control
 * commands through model_, with calls through Handle or a PipeClient, and with fake-clock
 * advances. Finish joins that thread, and TearDown ends the control stream first so Execute always
 * returns. Some tests call Handle on a service whose Execute never ran, to see what answers before
 * the engine exists.
 */
#include "service/svc/svc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/base64/base64.h"
#include "base/clock/fake_clock.h"
#include "platform/authenticode/authenticode.h"
#include "platform/iphlp/fake.h"
#include "platform/pipe/pipe.h"
#include "platform/process/process.h"
#include "platform/wfp/watch.h"
#include "platform/wlan/fake.h"

namespace zivo::svc {
namespace {

// The start's line on how jobs are made here.
std::string JobsLine() {
  // An empty base means jobs fall back to process groups, with `why` giving the reason. The
  // start's log line is compared against this text, so the wording here must follow the service's
  // own.
  const platform::process::JobForm& form = platform::process::NativeJobForm();
  return form.base.empty() ? fmt::format("jobs: process groups ({})", form.why)
                           : fmt::format("jobs: cgroups under {}", form.base);
}

using base::json::Raw;
using platform::eventlog::Kind;
using platform::eventlog::Recorder;
namespace scm = platform::scm;
using namespace std::chrono_literals;

std::string SelfExe() {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the returned length bounds the copy. A failure (-1) gives
  // an empty path.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// A line of the pipe, read with a real-time watchdog so that a broken test fails.
std::string ReadLine(platform::pipe::Conn& conn, std::string& buf) {
  // Bytes after a newline belong to the next line, so `buf` is kept by the caller across calls.
  // Two lines that arrive in one chunk are returned by two calls, the second without any read.
  for (;;) {
    if (size_t lf = buf.find('\n'); lf != buf.npos) {
      std::string line = buf.substr(0, lf);
      buf.erase(0, lf + 1);
      return line;
    }
    char chunk[4096];
    auto n = conn.ReadFor(chunk, 30s);
    // A read error, the 30-second timeout and the peer's close (0 bytes) all come back as "<end>".
    // A test that waits for a line that never comes therefore fails instead of hanging.
    if (!n || *n == 0)
      return "<end>";
    buf.append(chunk, *n);
  }
}

// The kill switch's table, in memory: these tests run in the machine's own namespace.
class TableModel final : public platform::wfp::Renderer {
 public:
  // Each Apply replaces the whole table rather than adding to it. The lock pairs with
  // StrictFilters and the tests' own counters, which read from the test thread while the service
  // writes from its own.
  base::Result<void> Apply(std::span<const platform::wfp::Filter> filters) override {
    std::lock_guard lock(mu);
    table.assign(filters.begin(), filters.end());
    return {};
  }
  std::mutex mu;
  std::vector<platform::wfp::Filter> table;
};

// The network the tunnel manager and "netInfo" see: a wired interface with a default route to a
// gateway whose link address is known. The tables are changed only while no run is up.
std::shared_ptr<platform::iphlp::FakeIpHelper> Wired() {
  namespace iphlp = platform::iphlp;
  // Every table below refers to the same interface (luid 1, index 1), so the default route, the
  // interface's settings and type, and the gateway's neighbor entry describe one link.
  auto ip = std::make_shared<iphlp::FakeIpHelper>();
  const base::IpAddr gateway = base::IpAddr::Parse("192.0.2.1").value();
  ip->routes4 = {{.destination = base::IpPrefix::Parse("0.0.0.0/0").value(),
                  .next_hop = gateway,
                  .luid = 1,
                  .index = 1}};
  ip->settings[{1, iphlp::Family::kIPv4}] = {.luid = 1, .index = 1, .connected = true};
  ip->interfaces[1] = {.luid = 1, .index = 1, .type = iphlp::kIfTypeEthernet};
  ip->neighbors = {{.address = gateway,
                    .luid = 1,
                    .index = 1,
                    .physical_address = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55},
                    .state = iphlp::NeighborState::kReachable}};
  return ip;
}

// The desktop program's side of the pipe: one answer per call, the events in the order they came.
class PipeClient {
 public:
  // A failed dial is recorded as a test failure but leaves conn_ null. After that, every Call
  // answers "<no pipe>" and every read "<end>", so the test fails without crashing.
  explicit PipeClient(const std::string& path) {
    auto c = platform::pipe::Conn::Dial(path);
    EXPECT_TRUE(c) << c.error().Text();
    if (c)
      conn_ = std::move(*c);
  }
  // The answer line of one call; `args` is a JSON text or empty for none.
  std::string Call(std::string_view call, std::string_view args = {}) {
    // Ids start at 1 and rise by one per call, which is why the tests can write the expected ids
    // in their answers.
    const int64_t id = ++id_;
    std::string line = fmt::format(R"({{"id":{},"call":"{}")", id, call);
    if (!args.empty())
      line += fmt::format(R"(,"args":{})", args);
    if (conn_ == nullptr || !conn_->Write(line + "}\n"))
      return "<no pipe>";
    // The comma in the prefix keeps the answer to id 10 from matching id 1, since `{"id":1,` is
    // not a prefix of `{"id":10,`. Events read before the answer still pass through Next, so their
    // values are collected.
    const std::string prefix = fmt::format(R"({{"id":{},)", id);
    for (;;) {
      std::string in = Next();
      if (in == "<end>" || in.starts_with(prefix))
        return in;
    }
  }
  // The values of the first `n` state events, waiting for them as long as lines come.
  std::vector<std::string> Events(size_t n) {
    // Returns every event collected so far, which may be more than `n` when a Call already read
    // past them; at the pipe's end it may return fewer.
    while (events_.size() < n && Next() != "<end>") {
    }
    return events_;
  }

 private:
  std::string Next() {
    if (conn_ == nullptr)
      return "<end>";
    std::string line = ReadLine(*conn_, buf_);
    // Only state events whose value is a plain string are collected. The value is the text between
    // this prefix and the closing `"}`, with any escapes kept as sent.
    constexpr std::string_view kEvent = R"({"event":"state","value":")";
    if (line.starts_with(kEvent) && line.ends_with("\"}"))
      events_.push_back(line.substr(kEvent.size(), line.size() - kEvent.size() - 2));
    return line;
  }

  std::unique_ptr<platform::pipe::Conn> conn_;
  int64_t id_ = 0;
  std::string buf_;
  std::vector<std::string> events_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zone is fixed so that any time the service formats from its clock reads the same on
    // every machine.
    setenv("TZ", "UTC", 1);
    // Every path the service writes (pipe, key folder, protection store, firewall state) lives
    // under this folder, which TearDown removes after the service is gone.
    char tmpl[] = "/tmp/svc_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The data folder's files (the resolver's saved state among them) are this test's own: the
    // machine's would be read, and as root acted on.
    setenv("ZIVO_PROGRAMDATA", dir_.c_str(), 1);
    // AppExe is this test binary itself, so the pipe admits the test's own connections. The empty
    // Signer means no signature check, except in the test that sets one.
    opt_ = {.Version = "0.7.3+48",
            .Signer = "",
            .AppExe = SelfExe(),
            .Pipe = dir_ + "/zivo",
            .KeyDir = dir_ + "/Zivo"};
    machine_ = platform::dpapi::Machine(dir_ + "/zivo-dpapi");
    firewall_ = {.dir = dir_ + "/zivo-wfp", .renderer = std::make_shared<TableModel>()};
  }
  void TearDown() override {
    // Ending the control stream makes a running Execute return, so the join cannot hang when a
    // test failed before sending a stop. The service is destroyed only after its Execute thread
    // has ended.
    model_.End();
    if (execute_.joinable())
      execute_.join();
    service_.reset();
    std::filesystem::remove_all(dir_);
    unsetenv("ZIVO_PROGRAMDATA");
  }

  Service& Make() {
    // Each call replaces service_, destroying any earlier service, so a second run needs the first
    // one's Execute finished. The AmneziaWG factory is the unavailable one, so every tunnel start
    // in these tests fails.
    service_ = std::make_unique<Service>(
        opt_, ring_, elog_, clock_, checker_, machine_, firewall_, Sessions{},
        std::make_shared<engine::Network>(ip_, std::make_shared<platform::wlan::FakeSsidSource>()),
        engine::UnavailableAWG, watch_);
    return *service_;
  }
  // Runs Execute on its own thread, as the control manager's dispatcher would.
  void Start() {
    Make();
    // exit_ is written on the Execute thread and read only in Finish, after the join.
    execute_ = std::thread([this] { exit_ = service_->Execute(model_); });
  }
  scm::Exit Finish() {
    execute_.join();
    return exit_;
  }
  // Lines of the ring without their time stamps.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (auto& l : ring_.Lines())
      out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }

  // Whether this account hears the kernel's nftables notifications (CAP_NET_ADMIN): only with the
  // table's watch running is the kill switch reported in force.
  static bool WatchAllowed() {
    // Starts a real watch with default options and drops it at once; only whether the start
    // succeeded is kept.
    return static_cast<bool>(platform::wfp::TableWatch::Start(platform::wfp::Options{}));
  }

  // The filters of the kill switch's strict set in force.
  long StrictFilters() {
    // Counts the strict set's filters by display name. The kill-switch tests expect 4 while the
    // set is in force and 0 while it is lifted.
    auto model = std::static_pointer_cast<TableModel>(firewall_.renderer);
    std::lock_guard lock(model->mu);
    return std::count_if(model->table.begin(), model->table.end(),
                         [](const auto& f) { return f.display.name == "Zivo: block"; });
  }

  base::FakeClock clock_;
  WatchStart watch_;  // null: the real one
  std::shared_ptr<platform::iphlp::FakeIpHelper> ip_ = Wired();
  logring::Ring ring_{clock_};
  Recorder elog_;
  platform::authenticode::Model checker_;
  scm::Model model_;
  std::string dir_;
  platform::dpapi::Machine machine_{""};  // in dir_, set by SetUp
  platform::wfp::Options firewall_;       // in dir_, set by SetUp
  Options opt_;
  std::unique_ptr<Service> service_;
  std::thread execute_;
  // Starts as a value no test expects, so a Finish whose Execute never wrote an exit shows up as a
  // mismatch.
  scm::Exit exit_{.service_specific = true, .code = 99};
};

// The controls the service reports accepting while running, as the expected statuses write them.
constexpr uint32_t kAccepts = scm::kAcceptStop | scm::kAcceptShutdown | scm::kAcceptPowerEvent;

TEST_F(ServiceTest, StartsServesAndStops) {
  Start();
  ASSERT_TRUE(model_.WaitFor(scm::State::kRunning));
  auto client = platform::pipe::Conn::Dial(opt_.Pipe);
  ASSERT_TRUE(client) << client.error().Text();
  std::string buf;
  // A request is one JSON line with an id and a call name. The answer carries the same id, an ok
  // flag and the result.
  ASSERT_TRUE((*client)->Write("{\"id\":1,\"call\":\"version\"}\n"));
  EXPECT_EQ(ReadLine(**client, buf), R"({"id":1,"ok":true,"result":"0.7.3+48"})");

  // The interrogation produces the second running status in the list below, and the stop then the
  // stop-pending one.
  model_.Send(scm::Cmd::kInterrogate);
  model_.Send(scm::Cmd::kStop);
  // The tunnel manager disconnects before the pipe closes: the client still hears of it, and by
  // the time it sees the pipe's end, the lines are there.
  EXPECT_EQ(ReadLine(**client, buf), R"({"event":"state","value":"disconnected"})");
  EXPECT_EQ(ReadLine(**client, buf), "<end>");
  EXPECT_EQ(Lines().back(), "state: disconnected");
  EXPECT_EQ(Finish(), (scm::Exit{}));

  EXPECT_EQ(model_.Statuses(), (std::vector<scm::Status>{
                                   {.state = scm::State::kStartPending},
                                   {.state = scm::State::kRunning, .accepts = kAccepts},
                                   {.state = scm::State::kRunning, .accepts = kAccepts},
                                   {.state = scm::State::kStopPending},
                               }));
  // An account without the right to join the nftables notifications (not root) is told so in
  // one more line, which says nothing of the start and stop judged here.
  std::vector<std::string> lines = Lines();
  std::erase_if(lines, [](const std::string& l) {
    return l.starts_with("kill switch: no watch of the nftables table: ");
  });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       fmt::format("service 0.7.3+48 starting (pid {})", getpid()),
                       JobsLine(),
                       "kill switch strict false",
                       fmt::format("pipe {} open, app {}, signer \"\"", opt_.Pipe, opt_.AppExe),
                       "stop requested (1)",
                       "state: disconnected",
                   }));
  // Exactly two records, one for the start and one for the stop.
  EXPECT_EQ(elog_.Records(), (std::vector<Recorder::Record>{
                                 {Kind::kInfo, 1, "Zivo service 0.7.3+48 started"},
                                 {Kind::kInfo, 2, "Zivo service stopped"},
                             }));
  // The stop removes the pipe's socket file.
  EXPECT_FALSE(std::filesystem::exists(opt_.Pipe));
}

TEST_F(ServiceTest, ShutdownIsAStopAndAnEndedStreamReturnsAtOnce) {
  Start();
  ASSERT_TRUE(model_.WaitFor(scm::State::kRunning));
  // A shutdown is logged as a stop request and ends with the same clean exit as a stop.
  model_.Send(scm::Cmd::kShutdown);
  EXPECT_EQ(Finish(), (scm::Exit{}));
  auto lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"stop requested (5)", "state: disconnected"}));

  // A control stream that ended before Execute began: the service starts, finds no command and
  // stops without a stop record. It can reuse opt_.Pipe because the first service removed that
  // socket.
  scm::Model ended;
  ended.End();
  Recorder elog;
  logring::Ring ring(clock_);
  Service quiet(opt_, ring, elog, clock_, checker_, machine_, firewall_);
  EXPECT_EQ(quiet.Execute(ended), (scm::Exit{}));
  EXPECT_EQ(elog.Records().size(), 1u);  // started, and no stop
  EXPECT_FALSE(std::filesystem::exists(opt_.Pipe));
}

TEST_F(ServiceTest, PipeInUseEndsTheStartWithCodeTwo) {
  // Another listener already holds the socket path, so Execute's own listen fails with "pipe in
  // use".
  auto other = platform::pipe::Listener::Listen(
      opt_.Pipe, {.owner = geteuid(), .group = getegid(), .mode = 0600});
  ASSERT_TRUE(other);
  Start();
  EXPECT_EQ(Finish(), (scm::Exit{.service_specific = true, .code = 2}));
  const std::string why = "pipe listen: " + opt_.Pipe + ": pipe in use";
  // Only start-pending was reported: the pipe failure comes before the service reports running.
  EXPECT_EQ(model_.Statuses(), (std::vector<scm::Status>{{.state = scm::State::kStartPending}}));
  EXPECT_EQ(elog_.Records(), (std::vector<Recorder::Record>{{Kind::kError, 2, why}}));
  EXPECT_EQ(Lines().back(), why);
  // Two lines in all: the starting line and the reason.
  EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(ServiceTest, PowerEvents) {
  Start();
  ASSERT_TRUE(model_.WaitFor(scm::State::kRunning));
  // Four power event types. As the expected lines show, 4 is logged as a suspend, 7 and 18 as
  // resumes with their type in hex (18 is 0x12), and 10 as a bare event in hex (0xa).
  for (uint32_t type : {4u, 7u, 18u, 10u})
    model_.Send(scm::Cmd::kPowerEvent, type);
  model_.Send(scm::Cmd::kStop);
  Finish();
  // The start-up's own lines come first, as many as its steps log.
  auto lines = Lines();
  // Found by its text rather than by position, because how many start-up lines come first depends
  // on the machine.
  const auto first = std::find(lines.begin(), lines.end(), "power: suspend");
  ASSERT_GE(lines.end() - first, 4) << ::testing::PrintToString(lines);
  EXPECT_EQ(std::vector<std::string>(first, first + 4),
            (std::vector<std::string>{"power: suspend", "power: resume (0x7)",
                                      "power: resume (0x12)", "power: event 0xa"}));
}

TEST_F(ServiceTest, KillSwitchCallsAndTheRestart) {
  if (!WatchAllowed())
    GTEST_SKIP() << "needs the nftables notifications (CAP_NET_ADMIN), which the kill switch's "
                    "answer waits for";
  auto model = std::static_pointer_cast<TableModel>(firewall_.renderer);
  // Same count as StrictFilters, kept local.
  auto blocks = [&model] {
    std::lock_guard lock(model->mu);
    return std::count_if(model->table.begin(), model->table.end(),
                         [](const auto& f) { return f.display.name == "Zivo: block"; });
  };
  Start();
  ASSERT_TRUE(model_.WaitFor(scm::State::kRunning));
  // The cases run in order against one service, so each sees the settings the earlier ones left.
  // The refused calls change nothing, and the last getProtect sees the kill switch on and LAN
  // access off.
  struct Case {
    std::string call;
    std::string args;
    std::string result;  // the JSON text (empty: none), or "error: <text>"
  } cases[] = {
      {"getProtect", "", R"({"killSwitch":false,"lanAccess":true})"},
      {"setKillSwitch", R"({"on":true})", ""},
      {"setKillSwitch", "{}", "error: missing \"on\""},
      {"setLanAccess", R"({"on":null})", "error: missing \"on\""},
      {"setLanAccess", R"({"on":false})", ""},
      {"getProtect", "null", R"({"killSwitch":true,"lanAccess":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call + " " + c.args);
    // Handle is called directly, without the pipe. A null `on` counts as missing, and getProtect
    // ignores its arguments, "null" included.
    auto r = service_->Handle(c.call, c.args);
    if (c.result.starts_with("error: ")) {
      ASSERT_FALSE(r) << r->bytes;
      EXPECT_EQ(r.error().Text(), c.result.substr(7));
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->bytes, c.result);
    }
  }
  // The strict set's four filters are in force once the kill switch is on.
  EXPECT_EQ(blocks(), 4);
  model_.Send(scm::Cmd::kStop);
  Finish();
  // The strict set outlives the service, and the next one starts with the saved settings.
  EXPECT_EQ(blocks(), 4);
  scm::Model second;
  // Make replaces the finished service with a new one on the same data folder, which must find the
  // saved kill-switch and LAN settings.
  Service& again = Make();
  std::thread run([&] { again.Execute(second); });
  ASSERT_TRUE(second.WaitFor(scm::State::kRunning));
  auto r = again.Handle("getProtect", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, R"({"killSwitch":true,"lanAccess":false})");
  auto lines = Lines();
  // The start logs the strict setting it read back.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "kill switch strict true"), lines.end());
  EXPECT_EQ(blocks(), 4);
  second.Send(scm::Cmd::kStop);
  run.join();
}

// A connect request's arguments as the desktop program sends them.
constexpr std::string_view kConnect =
    R"({"name":"lab","host":"192.0.2.10","port":51820,)"
    R"("serverPublicKey":"ERERERERERERERERERERERERERERERERERERERERERE=",)"
    R"("clientAddress":"10.7.0.2/32","dns":"10.7.0.53"})";

// The table's answers in a running service before any connect, each as the pipe writes it.
TEST_F(ServiceTest, CallTable) {
  Start();
  ASSERT_TRUE(model_.WaitFor(scm::State::kRunning));
  // The range is checked before the state: 0 ms is out of range even with nothing to pause, while
  // 1 ms gets as far as the state check and fails there.
  const std::string nothing = "error: pause: nothing to pause";
  struct Case {
    std::string call;
    std::string args;
    std::string result;  // the JSON text (empty: none), or "error: <text>"
  } cases[] = {
      {"version", "", "\"0.7.3+48\""},
      {"getState", "", "\"disconnected\""},
      {"getStats", "", "[0,0]"},
      {"transport", "", "\"awg\""},
      {"connectedSince", "", "0"},
      {"awgInfo", "", R"({"checkMs":0,"checkRound":0,"hsMs":0,"port":0})"},
      {"getUsage", "", "{}"},
      {"netInfo", "", R"({"mccmnc":"","net":"wifi","operator":""})"},
      {"netInfo", "{\"x\":1}", R"({"mccmnc":"","net":"wifi","operator":""})"},
      {"GetState", "", "error: unknown call"},
      {"hello", "", "error: unknown call"},
      {"setBootConnect", "", "error: engine not ready"},
      {"updatePath", "", "error: engine not ready"},
      {"installUpdate", R"({"bundle":""})", "error: missing \"bundle\""},
      {"installUpdate", "[1]", "error: missing \"bundle\""},
      {"connect", R"({"host":"127.0.0.1"})", "error: host: not a usable address"},
      {"connect", "", "error: bad connect args: json: unexpected end of JSON input"},
      {"connect", R"({"bogus":1})", "error: bad connect args: json: unknown field \"bogus\""},
      // "ms" is checked before it becomes a duration: a count that would wrap past 64 bits
      // is out of range, printed as the longest duration there is.
      {"pause", "", "error: json: unexpected end of JSON input"},
      {"pause", "null", "error: pause: 0s out of range"},
      {"pause", "{}", "error: pause: 0s out of range"},
      {"pause", R"({"ms":0})", "error: pause: 0s out of range"},
      {"pause", R"({"ms":-1})", "error: pause: -1ms out of range"},
      {"pause", R"({"ms":86400001})", "error: pause: 24h0m0.001s out of range"},
      {"pause", R"({"ms":18446744073710})", "error: pause: 2562047h47m16.854775807s out of range"},
      {"pause", R"({"ms":9223372036854775807})",
       "error: pause: 2562047h47m16.854775807s out of range"},
      {"pause", R"({"ms":-18446744073710})",
       "error: pause: -2562047h47m16.854775808s out of range"},
      {"pause", R"({"ms":"5"})",
       "error: json: cannot decode string into field \"ms\" of type int64"},
      {"pause", R"({"ms":1.5})",
       "error: json: cannot decode number 1.5 into field \"ms\" of type int64"},
      {"pause", R"({"ms":1})", nothing},
      {"pause", R"({"MS":86400000})", nothing},
      {"resume", "", ""},
      {"disconnect", "", ""},
      {"disconnectAllowInternet", "", ""},
      {"getState", "", "\"disconnected\""},
      {"pause", R"({"ms":1000})", nothing},
  };
  // Call names match exactly ("GetState" is unknown), while field names do not: "MS" sets ms to
  // 86400000, exactly 24 h and so in range. Any count above 9223372036854 ms no longer fits in 64
  // bits of nanoseconds. Both 18446744073710 and the int64 maximum therefore print as the longest
  // duration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call + " " + c.args);
    auto r = service_->Handle(c.call, c.args);
    if (c.result.starts_with("error: ")) {
      ASSERT_FALSE(r) << r->bytes;
      EXPECT_EQ(r.error().Text(), c.result.substr(7));
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->bytes, c.result);
    }
  }
  auto lines = Lines();
  // A refused connect is also logged with its reason.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "connect refused: host: not a usable address"),
            lines.end());

  // Without a usable default route the network is none.
  model_.Send(scm::Cmd::kStop);
  Finish();
  // The tables are changed only after the run stopped, as Wired requires. The stopped service
  // still answers netInfo from the network it was given.
  ip_->routes4.clear();
  auto none = service_->Handle("netInfo", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->bytes, R"({"mccmnc":"","net":"none","operator":""})");
}

// What the desktop program sees of a connect that fails here (the test's AmneziaWG transport
// always does), a pause, its early end and a disconnect.
TEST_F(ServiceTest, ConnectPauseResumeDisconnectThroughThePipe) {
  Start();
  ASSERT_TRUE(model_.WaitFor(scm::State::kRunning));
  PipeClient c(opt_.Pipe);
  // Nothing is up yet, so the pause is refused.
  EXPECT_EQ(c.Call("pause", R"({"ms":1000})"),
            R"({"id":1,"ok":false,"error":"pause: nothing to pause"})");
  EXPECT_EQ(c.Call("setKillSwitch", R"({"on":true})"), R"({"id":2,"ok":true})");
  // Asserted, since the later counts of 0 mean nothing unless the set was in force first.
  ASSERT_EQ(StrictFilters(), 4);

  // connect answers at once. Its outcome comes as state events: connecting, a note, then the
  // failed state.
  EXPECT_EQ(c.Call("connect", kConnect), R"({"id":3,"ok":true})");
  const std::vector<std::string> failed = {"connecting", "note:awgLocalFailed",
                                           "error:errNoResponse"};
  EXPECT_EQ(c.Events(3), failed);

  // Ten minutes from now on the service's clock.
  const std::string paused = "paused:1700000600000";
  // The pause is accepted after the failed connect. Its state carries the pause's end in ms: the
  // clock's now plus 600000.
  EXPECT_EQ(c.Call("pause", R"({"ms":600000})"), R"({"id":4,"ok":true})");
  EXPECT_EQ(c.Events(4).back(), paused);
  EXPECT_EQ(c.Call("getState"), R"({"id":5,"ok":true,"result":")" + paused + "\"}");
  EXPECT_EQ(StrictFilters(), 0);  // the network is open while paused

  // Ending the pause early starts the saved connect again, which fails the same way. Events 5 to 7
  // repeat the first three, after the paused one at index 3.
  EXPECT_EQ(c.Call("resume"), R"({"id":6,"ok":true})");
  auto events = c.Events(7);
  EXPECT_EQ(std::vector<std::string>(events.begin() + 4, events.end()), failed);
  EXPECT_EQ(c.Call("disconnect"), R"({"id":7,"ok":true})");
  EXPECT_EQ(c.Events(8).back(), "disconnected");
  EXPECT_EQ(c.Call("getState"), R"({"id":8,"ok":true,"result":"disconnected"})");

  EXPECT_EQ(c.Call("setKillSwitch", R"({"on":true})"), R"({"id":9,"ok":true})");
  ASSERT_EQ(StrictFilters(), 4);
  // Unlike disconnect, this also lifts the strict set, while the state stays disconnected.
  EXPECT_EQ(c.Call("disconnectAllowInternet"), R"({"id":10,"ok":true})");
  EXPECT_EQ(StrictFilters(), 0);
  EXPECT_EQ(c.Call("getState"), R"({"id":11,"ok":true,"result":"disconnected"})");
  // The state was already disconnected, so no eighth-plus event arrives and the count stays at 8.
  EXPECT_EQ(c.Events(8).size(), 8u);  // an unchanged state is not sent again

  auto lines = Lines();
  for (const char* line :
       {"connect lab: 1 AmneziaWG port(s), reality false, cdn false, force false, prefer false",
        "state: connecting", "tunnel up failed: AmneziaWG transport not available",
        "paused for 10m0s", "pause over", "state: disconnected"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
}

// A marker left by the service before an update: the new one connects the saved tunnel.
TEST_F(ServiceTest, AResumeMarkerReconnectsTheSavedTunnel) {
  // The marker names build 49 and carries the connect arguments, as the service before an update
  // leaves them.
  std::filesystem::create_directories(opt_.KeyDir + "/update");
  std::ofstream(opt_.KeyDir + "/update/resume.json")
      << R"({"at":1700000000,"build":49,"connect":)" << kConnect << "}";
  Start();
  ASSERT_TRUE(model_.WaitFor(scm::State::kRunning));
  PipeClient c(opt_.Pipe);
  // The run may have ended before the client came: its last state tells.
  for (int i = 0; i < 3000 && service_->Handle("getState", {})->bytes != "\"error:errNoResponse\"";
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // The pipe sees the same final state Handle reported. The wait above allows up to 3000 steps of
  // 10 ms, about 30 s.
  EXPECT_EQ(c.Call("getState"), R"({"id":1,"ok":true,"result":"error:errNoResponse"})");
  auto lines = Lines();
  for (const char* line : {"update: resuming after update to build 49 (now 0.7.3+48)",
                           "state: connecting", "state: error:errNoResponse"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
  // The marker is consumed: read once at start and then removed.
  EXPECT_FALSE(std::filesystem::exists(opt_.KeyDir + "/update/resume.json"));
}

TEST_F(ServiceTest, AcceptedConnectIsLoggedAndWaitsForTheEngine) {
  // Execute never runs here, so there is no engine. The arguments are still parsed and the connect
  // logged before the refusal.
  Service& s = Make();
  auto r = s.Handle("connect", R"({"name":"Home","host":"10.0.0.1","port":51820,
      "serverPublicKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
      "clientAddress":"10.8.0.2/32","dns":"1.1.1.1",
      "awgAlt":[{"port":443,"clientAddress":"10.9.0.2/32"}],
      "reality":{"port":443,"uuid":"123e4567-E89B-12d3-a456-426614174000",
        "publicKey":"-__7__v_-__7__v_-__7__v_-__7__v_-__7__v_-_8","shortId":"abcd",
        "sni":"www.example.com","fingerprint":"chrome","flow":"xtls-rprx-vision",
        "cdn":{"host":"cdn.example.com","path":"/ws"}},"preferReality":true})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "engine not ready");
  // Two AmneziaWG ports: the main one plus the one awgAlt entry. cdn is true because the reality
  // block has a cdn part, and prefer follows preferReality.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"connect Home: 2 AmneziaWG port(s), reality true, "
                                               "cdn true, force false, prefer true"}));
}

// A table watch that cannot start leaves no silent gap: the kill switch is reported off until a
// later try, on the service's clock, has one running and has put the set back.
TEST_F(ServiceTest, AWatchThatCannotStartIsTriedAgainAndTheKillSwitchIsNotReportedOnMeanwhile) {
  if (!WatchAllowed())
    GTEST_SKIP() << "needs the nftables notifications (CAP_NET_ADMIN), which the kill switch's "
                    "answer waits for";
  // Atomic because the watch start runs on a service thread while the test reads the count.
  std::atomic<int> tries = 0;
  watch_ = [&tries](platform::wfp::Options options, platform::wfp::WatchHooks hooks)
      -> base::Result<std::unique_ptr<platform::wfp::TableWatch>> {
    // The first try fails as it would for an account without the right; later ones start the real
    // watch.
    if (++tries == 1)
      return base::Fail("join the nftables notifications: Operation not permitted");
    return platform::wfp::TableWatch::Start(std::move(options), std::move(hooks));
  };
  Start();
  ASSERT_TRUE(model_.WaitFor(scm::State::kRunning));
  ASSERT_TRUE(service_->Handle("setKillSwitch", R"({"on":true})"));
  auto protect = [&] { return service_->Handle("getProtect", {}).value().bytes; };
  EXPECT_EQ(protect(), R"({"killSwitch":false,"lanAccess":true})");
  // 50 ms of real time with the fake clock standing still. A second try by now would mean retries
  // follow real time rather than the service's clock.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tries, 1) << "tried again before its time";
  for (int i = 0; i < 100 && tries < 2; ++i) {
    // Each step moves the service's clock by the 5-second retry period and gives its thread time
    // to act, for up to 100 steps.
    clock_.Advance(5s);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(tries, 2);
  // Polls up to 2 s of real time for the started watch to have put the set back, after which the
  // kill switch is reported on.
  for (int i = 0; i < 200 && protect() != R"({"killSwitch":true,"lanAccess":true})"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(protect(), R"({"killSwitch":true,"lanAccess":true})");
  const auto lines = Lines();
  auto count = [&lines](std::string_view line) {
    return std::count(lines.begin(), lines.end(), line);
  };
  // The failure is logged once, not at every retry.
  EXPECT_EQ(count("kill switch: no watch of the nftables table: join the nftables notifications: "
                  "Operation not permitted; trying again every 5 s"),
            1);
  EXPECT_EQ(count("kill switch: watching the nftables table"), 1);
  // What other programs did to the table before it was not heard: the set went back.
  EXPECT_EQ(count("kill switch: the nftables table inet zivo was changed by an unknown process "
                  "(the table was not watched before); putting the rules back"),
            1);
  EXPECT_EQ(count("kill switch: rules back in force"), 1);
  model_.Send(scm::Cmd::kStop);
  Finish();
}

TEST_F(ServiceTest, MemInfoReportsResidentSetAndUptime) {
  Start();
  ASSERT_TRUE(model_.WaitFor(scm::State::kRunning));
  // 90999 ms of uptime are reported as 90 s: the seconds are truncated, not rounded.
  clock_.Advance(90'999ms);
  auto r = service_->Handle("memInfo", {});
  ASSERT_TRUE(r);
  // Read here only to check that /proc/self/statm gives a value on this machine, since the exact
  // size moves.
  const int64_t kb = internal::ResidentKB();
  EXPECT_GT(kb, 0);
  // The resident set moves while the test runs; its key and the uptime do not.
  EXPECT_TRUE(r->bytes.starts_with("{\"svcWorkingSetKb\":")) << r->bytes;
  EXPECT_TRUE(r->bytes.ends_with(",\"uptimeS\":90}")) << r->bytes;
}

TEST_F(ServiceTest, CallbacksBroadcastToEveryClient) {
  Start();
  ASSERT_TRUE(model_.WaitFor(scm::State::kRunning));
  std::vector<std::unique_ptr<platform::pipe::Conn>> clients;
  std::vector<std::string> bufs(2);
  for (int i = 0; i < 2; ++i) {
    auto c = platform::pipe::Conn::Dial(opt_.Pipe);
    ASSERT_TRUE(c);
    // Admitted once it answers.
    ASSERT_TRUE((*c)->Write("{\"id\":1,\"call\":\"getState\"}\n"));
    EXPECT_EQ(ReadLine(**c, bufs[i]), R"({"id":1,"ok":true,"result":"disconnected"})");
    clients.push_back(std::move(*c));
  }
  const size_t before = Lines().size();
  // Called directly, as the tunnel manager would. The note goes out with the prefix "note:" and
  // the phase with "phase:", in call order.
  service_->OnState("connected");
  service_->OnNote("dropGaveUp");
  service_->OnPhase("awg");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ReadLine(*clients[i], bufs[i]), R"({"event":"state","value":"connected"})");
    EXPECT_EQ(ReadLine(*clients[i], bufs[i]), R"({"event":"state","value":"note:dropGaveUp"})");
    EXPECT_EQ(ReadLine(*clients[i], bufs[i]), R"({"event":"state","value":"phase:awg"})");
  }
  auto lines = Lines();
  // Only the state is logged; the note and phase reach the clients alone.
  EXPECT_EQ(
      std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
      (std::vector<std::string>{"state: connected"}));
}

TEST_F(ServiceTest, SignedCallersOnly) {
  // The required signer must match exactly: "Zivo Labs Ltd" begins with it and is still refused.
  opt_.Signer = "Zivo Labs";
  checker_.Set(SelfExe(), {.verify = {}, .signer = std::string("Zivo Labs Ltd")});
  Start();
  ASSERT_TRUE(model_.WaitFor(scm::State::kRunning));
  auto c = platform::pipe::Conn::Dial(opt_.Pipe);
  ASSERT_TRUE(c);
  std::string buf;
  // A refused caller gets one denial with id 0, since it made no request.
  EXPECT_EQ(ReadLine(**c, buf), R"({"id":0,"ok":false,"error":"denied"})");
  (*c)->CloseWrite();
  EXPECT_EQ(ReadLine(**c, buf), "<end>");
  auto lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      fmt::format("pipe: refused pid {}: signed by \"Zivo Labs Ltd\", want \"Zivo "
                                  "Labs\"",
                                  getpid())),
            lines.end());
}

TEST_F(ServiceTest, StartMakesTheDeviceKeyOnce) {
  Start();
  ASSERT_TRUE(model_.WaitFor(scm::State::kRunning));
  // The key folder is private to its owner (0700), and the key file is readable and writable only
  // by it (0600).
  EXPECT_EQ(std::filesystem::status(opt_.KeyDir).permissions(), std::filesystem::perms(0700));
  EXPECT_EQ(std::filesystem::status(opt_.KeyDir + "/device.key").permissions(),
            std::filesystem::perms(0600));
  auto pub = service_->Handle("getPublicKey", {});
  ASSERT_TRUE(pub) << pub.error().Text();
  // 44 characters are 32 bytes in base64, plus the two quotes of the JSON string.
  EXPECT_EQ(pub->bytes.size(), 44u + 2);  // a JSON text of 44 characters
  model_.Send(scm::Cmd::kStop);
  Finish();
  EXPECT_EQ(elog_.Records().front(),
            (Recorder::Record{Kind::kInfo, 1, "Zivo service 0.7.3+48 started"}));

  // A restarted service answers with the key it made.
  auto again = Make().Handle("getPublicKey", {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes, pub->bytes);
}

TEST_F(ServiceTest, AnUnreadableKeyIsReportedAndTheServiceRunsOn) {
  std::filesystem::create_directory(opt_.KeyDir);
  std::filesystem::permissions(opt_.KeyDir, std::filesystem::perms(0700));
  // An existing empty key file is not replaced: the service reports it, runs on, and leaves the
  // file at zero bytes.
  std::ofstream(opt_.KeyDir + "/device.key");  // zero bytes
  Start();
  ASSERT_TRUE(model_.WaitFor(scm::State::kRunning));
  const std::string why = "key pair: key file unreadable: empty";
  // The key error is the first event-log record, with number 1.
  EXPECT_EQ(elog_.Records().front(), (Recorder::Record{Kind::kError, 1, why}));
  auto lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  // Entry 0 is the starting line, so the key error is the second.
  EXPECT_EQ(lines[1], why);

  auto version = service_->Handle("version", {});
  ASSERT_TRUE(version);
  // Both key calls fail with the key's own error, while calls that need no key, such as version,
  // still answer.
  for (const char* call : {"getPublicKey", "proveKey"}) {
    SCOPED_TRACE(call);
    auto r = service_->Handle(call,
                              R"({"rebindKey":"3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=",)"
                              R"("apiKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","ts":1})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "key file unreadable: empty");
  }
  EXPECT_EQ(std::filesystem::file_size(opt_.KeyDir + "/device.key"), 0u);
}

std::string B64(std::vector<uint8_t> bytes) {
  // Base64 of the given bytes, for building offers and keys of chosen lengths.
  return base::Base64Encode(bytes);
}

TEST_F(ServiceTest, APISeedArguments) {
  Service& s = Make();
  // 32 bytes make 44 characters of base64.
  const std::string a = B64(std::vector<uint8_t>(32, 0xa1));
  const std::string b = B64(std::vector<uint8_t>(32, 0xb2));
  const std::string want_a = "\"" + a + "\"";
  // In order: refusals store nothing, so the first good offer is adopted and every later one
  // ignored.
  struct Case {
    std::string args;
    std::string result;  // the JSON text, or "error: <text>"
  } cases[] = {
      {R"({"offer":")" + B64(std::vector<uint8_t>(31, 0xa1)) + R"("})",
       "error: bad apiSeed arguments"},
      {R"({"offer":")" + B64(std::vector<uint8_t>(33, 0xa1)) + R"("})",
       "error: bad apiSeed arguments"},
      {R"({"offer":"not base64 at all, but 44 characters long......"})",
       "error: bad apiSeed arguments"},
      {R"({"offer":")" + a.substr(0, 43) + R"("})", "error: bad apiSeed arguments"},
      {R"({"offer":5})", "error: json: cannot decode number into field \"offer\" of type string"},
      {"[1]", "error: json: cannot decode array into value of type object"},
      {R"({"offer":")" + a + R"("})", want_a},
      {R"({"offer":")" + b + R"("})", want_a},
      {R"({"OFFER":")" + b + R"("})", want_a},
      {"", want_a},
      {"null", want_a},
      {"{}", want_a},
      {R"({"offer":""})", want_a},
  };
  // The cases run in order on one service. Lengths other than 32 bytes, non-base64 text and a
  // 43-character cut are refused without storing. So `a`, the first good offer, is adopted, and
  // every later call returns it, the empty forms included.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = s.Handle("apiSeed", c.args);
    if (c.result.starts_with("error: ")) {
      ASSERT_FALSE(r) << r->bytes;
      EXPECT_EQ(r.error().Text(), c.result.substr(7));
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->bytes, c.result);
    }
  }
  auto logs = s.Handle("logs", {});
  ASSERT_TRUE(logs);
  // The seed never appears in the log.
  EXPECT_EQ(logs->bytes.find(a), std::string::npos);
}

TEST_F(ServiceTest, APISeedWithoutAnOfferIsMadeAndKept) {
  for (const char* args : {"", "null", "{}", R"({"offer":""})"}) {
    SCOPED_TRACE(args);
    // Each empty form starts from a removed key folder, so the seed must be made by the service
    // rather than found.
    std::filesystem::remove_all(opt_.KeyDir);
    std::string first;
    {
      Service& s = Make();
      auto r = s.Handle("apiSeed", args);
      ASSERT_TRUE(r) << r.error().Text();
      first = r->bytes;
      // The answer is a JSON string, so its quotes are stripped before decoding.
      auto seed = base::Base64Decode(first.substr(1, first.size() - 2));
      ASSERT_TRUE(seed);
      EXPECT_EQ(seed->size(), 32u);
    }
    // A second service on the same folder keeps the seed it made, even when offered another.
    Service& restarted = Make();
    auto again =
        restarted.Handle("apiSeed", R"({"offer":")" + B64(std::vector<uint8_t>(32, 7)) + R"("})");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes, first);
  }
}

TEST_F(ServiceTest, ProveKeyArguments) {
  Service& s = Make();
  // RFC 7748 §6.1's Bob public key as a rebind key.
  const std::string rebind = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";
  const std::string api = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  auto args = [](std::string_view rebind, std::string_view api, std::string_view ts) {
    return fmt::format(R"({{"rebindKey":"{}","apiKey":"{}","ts":{}}})", rebind, api, ts);
  };
  // A store on the same folder, SDDL and protection scope works with the service's device key. Its
  // proof for ts 1700000000 is what the first case must return.
  keys::Store store(opt_.KeyDir, std::string(kDataSDDL), machine_);
  auto proof = store.Prove(*base::Base64Decode(rebind), api, 1700000000);
  ASSERT_TRUE(proof) << proof.error().Text();
  const std::string want = "\"" + base::Base64Encode(*proof) + "\"";

  const std::string bad = "error: bad proveKey arguments";
  struct Case {
    std::string args;
    std::string result;
  } cases[] = {
      {args(rebind, api, "1700000000"), want},
      {R"({"REBINDKEY":")" + rebind + R"(","apikey":")" + api + R"(","Ts":1700000000,"x":1})",
       want},
      {"", "error: json: unexpected end of JSON input"},
      {"null", bad},
      {"{}", bad},
      {args(rebind, api, "0"), bad},
      {args(rebind, api, "-1"), bad},
      {args(rebind, api, "\"1\""),
       "error: json: cannot decode string into field \"ts\" of type int64"},
      {args(rebind, api.substr(0, 43), "1"), bad},
      {args(rebind, api + "A", "1"), bad},
      {args(rebind, "not base64 at all, but 44 characters long...", "1"), bad},
      // Any 44 characters of base64 will do: the text is used as it was sent.
      {args(rebind, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8A", "1"), "ok"},
      {args(B64(std::vector<uint8_t>(31, 1)), api, "1"), bad},
      {args(rebind.substr(0, 43) + "!", api, "1"), bad},
      {args(B64(std::vector<uint8_t>(32, 0)), api, "1"), "error: low-order rebind key"},
  };
  // Field names match in any case, and extra fields are ignored. ts must be positive, and each key
  // must be 44 characters of base64 for 32 bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = s.Handle("proveKey", c.args);
    if (c.result.starts_with("error: ")) {
      ASSERT_FALSE(r) << r->bytes;
      EXPECT_EQ(r.error().Text(), c.result.substr(7));
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      if (c.result != "ok") {
        EXPECT_EQ(r->bytes, c.result);
      }
    }
  }
  auto logs = s.Handle("logs", {});
  ASSERT_TRUE(logs);
  // The ring stays empty: neither the proofs nor the refusals are logged.
  EXPECT_EQ(logs->bytes, "null");
}

TEST(FillDefaults, FromTheEnvironment) {
  char tmpl[] = "/tmp/svc_defaults.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The pipe folder does not exist yet; FillDefaults makes it with mode 0755.
  setenv("ZIVO_PIPE_DIR", (dir + "/run").c_str(), 1);
  setenv("ZIVO_PROGRAMDATA", (dir + "/data").c_str(), 1);
  unsetenv("ZIVO_APP_EXE");
  Options opt{.Version = "v"};
  ASSERT_TRUE(FillDefaults(opt));
  const std::string self = SelfExe();
  // With $ZIVO_APP_EXE unset, the desktop program is "Zivo" in this binary's folder.
  EXPECT_EQ(opt.AppExe, self.substr(0, self.rfind('/') + 1) + "Zivo");
  EXPECT_EQ(opt.Pipe, dir + "/run/zivo");
  // The key folder follows $ZIVO_PROGRAMDATA.
  EXPECT_EQ(opt.KeyDir, dir + "/data/Zivo");
  EXPECT_EQ(std::filesystem::status(dir + "/run").permissions(), std::filesystem::perms(0755));

  setenv("ZIVO_APP_EXE", "/opt/zivo/Zivo", 1);
  // The pipe folder's parent is missing, and mkdir makes no parents, so FillDefaults fails.
  setenv("ZIVO_PIPE_DIR", (dir + "/missing/run").c_str(), 1);
  Options again;
  auto r = FillDefaults(again);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "pipe folder: mkdir " + dir + "/missing/run: No such file or directory");
  // AppExe was filled before the pipe folder failed, so a failure can leave some fields filled.
  EXPECT_EQ(again.AppExe, "/opt/zivo/Zivo");
  unsetenv("ZIVO_APP_EXE");
  unsetenv("ZIVO_PIPE_DIR");
  unsetenv("ZIVO_PROGRAMDATA");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zivo::svc
