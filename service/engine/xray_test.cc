/*
 * Tests Xray, the runner of xray.exe, against a fake clock, a fake IP helper and a fake process
 * layer that still starts real children from a shell script in a temporary folder. Fixture wires
 * these together. Adapters scripts what each successive adapter look-up answers. Drive runs a
 * blocking Start or Close on a thread and moves the fake clock on whenever a timed wait stands.
 * The cases cover starts that fail and must undo the server's host route and reap their children,
 * where that host route goes, waiting for the program's own adapter, a program that ends early,
 * Close's time limits, what the child receives, and how internal::pipeLog cuts lines.
 */
#include "service/engine/xray.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/clock/fake_clock.h"
#include "platform/iphlp/fake.h"
#include "platform/process/fake.h"

namespace zivo::engine {
namespace {

namespace iphlp = platform::iphlp;
namespace process = platform::process;
using platform::wintun::AdapterInfo;

// Interface LUIDs of the fake table: kEth is the physical interface with the default route, and
// kZivoX and kZivo carry the tunnel routes that the server-route case expects to be passed over.
constexpr iphlp::Luid kEth = 2;
constexpr iphlp::Luid kZivoX = 7;
constexpr iphlp::Luid kZivo = 8;
// The user id inside BigConfig; tests check that no log line ever contains it.
constexpr std::string_view kUUID = "0b6f4a8e-3c1d-4f2a-9e7b-5d8c1a2b3c4d";

base::IpAddr Addr(std::string_view s) {
  return base::IpAddr::Parse(s).value();
}

base::IpPrefix Prefix(std::string_view s) {
  return base::IpPrefix::Parse(s).value();
}

// The index is the LUID itself, so rows line up with the fake interfaces keyed the same way; a
// missing `next` gives an on-link row.
iphlp::Route Row(std::string_view dest, std::optional<std::string_view> next, iphlp::Luid luid,
                 std::uint32_t metric = 0) {
  return iphlp::Route{.destination = Prefix(dest),
                      .next_hop = next ? std::optional(Addr(*next)) : std::nullopt,
                      .luid = luid,
                      .index = static_cast<std::uint32_t>(luid),
                      .metric = metric};
}

// A folder with xray.exe as a shell script.
class Folder {
 public:
  // mkdtemp rewrites the XXXXXX in path_ in place. With an empty script the folder has no xray.exe
  // at all.
  explicit Folder(std::string_view script = "") {
    path_ = std::filesystem::temp_directory_path() / "zivo-xray-XXXXXX";
    EXPECT_NE(mkdtemp(path_.data()), nullptr);
    if (!script.empty()) {
      std::ofstream(path_ + "/xray.exe") << "#!/bin/sh\n" << script << "\n";
      // The shebang plus mode 0755 lets execve run the script through /bin/sh.
      chmod((path_ + "/xray.exe").c_str(), 0755);
    }
  }
  ~Folder() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Read(std::string_view name) const {
    std::ifstream f(path_ + "/" + std::string(name));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
};

// The adapter as the look-up finds it, step by step: each answer is given once, the last one for
// good.
class Adapters {
 public:
  void Then(std::optional<AdapterInfo> a) {
    std::lock_guard lock(mu_);
    answers_.push_back(a);
  }
  // From now on only `a`.
  void Now(std::optional<AdapterInfo> a) {
    std::lock_guard lock(mu_);
    answers_ = {a};
  }
  // While set and false, there is no adapter.
  std::function<bool()> when;

  // `when` is checked before the queue, so no queued answer is handed out until it holds. The
  // front answer is taken and dropped unless it is the last, which then repeats forever; an empty
  // queue or a nullopt answer fails. Example: after Then(nullopt) and Then(Up(9)), the first call
  // fails and every later call returns Up(9).
  base::Result<AdapterInfo> Find(std::string_view alias) {
    std::lock_guard lock(mu_);
    EXPECT_EQ(alias, "Zivo X");
    std::optional<AdapterInfo> a;
    if (when && !when())
      return base::Fail("no adapter with alias \"Zivo X\"");
    if (!answers_.empty()) {
      a = answers_.front();
      if (answers_.size() > 1)
        answers_.pop_front();
    }
    if (!a)
      return base::Fail("no adapter with alias \"Zivo X\"");
    return *a;
  }

 private:
  std::mutex mu_;
  std::deque<std::optional<AdapterInfo>> answers_;
};

// An adapter that is up under `luid`; the look-up matches by alias, so the name here is only the
// interface name it reports.
std::optional<AdapterInfo> Up(iphlp::Luid luid) {
  return AdapterInfo{.luid = luid, .name = "Zivo-X", .up = true};
}

// One Xray on a fake clock, a fake IP helper with a physical interface and a fake process layer
// over real children, with its log collected.
struct Fixture {
  explicit Fixture(std::string_view script = "exec /bin/sleep 1000",
                   const std::function<void(XrayOptions&)>& tweak = nullptr)
      : folder(script) {
    ip.interfaces[kEth] = {.luid = kEth, .index = kEth, .name = "eth0"};
    ip.settings[{kEth, iphlp::Family::kIPv4}] = {
        .luid = kEth, .index = kEth, .family = iphlp::Family::kIPv4, .connected = true};
    ip.routes4 = {Row("0.0.0.0/0", "192.0.2.1", kEth, 100)};
    XrayOptions options{
        .processes = &processes,
        .ip = &ip,
        .find_adapter = [this](std::string_view alias) { return adapters.Find(alias); },
        .clock = &clock,
        .folder = folder.path(),
    };
    // Applied before construction, because Xray takes the options by value.
    if (tweak)
      tweak(options);
    xray = std::make_unique<Xray>(std::move(options));
    // Lines come from the child's output readers as well as from Start and Close, so the vector is
    // guarded by log_mu.
    xray->Logf = [this](std::string_view line) {
      std::lock_guard lock(log_mu);
      log.emplace_back(line);
    };
  }

  // Runs `f` on a thread and moves the fake clock on by `step` whenever a wait on it stands, until
  // `f` returned. (A wait stands while it has a timer: once that fired, its thread may still count
  // as blocked for a moment.)
  template <class F>
  void Drive(F f, base::Duration step) {
    // The jthread joins when Drive returns. The step sets how finely waits are measured:
    // CloseGoesOnAfterItsLimits uses 50 ms so that 5 s and 3 s are each reached exactly.
    std::atomic<bool> done = false;
    std::jthread t([&] {
      f();
      done = true;
    });
    while (!done) {
      if (clock.Blocked() > 0 && clock.PendingTimers() > 0)
        clock.Advance(step);
      else
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu);
    return log;
  }
  bool Logged(std::string_view line) {
    auto l = Log();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  // Declared in this order so the folder's path exists before the options are built, and so that
  // xray, declared last, is destroyed first, before the clock, IP helper and processes it points
  // to.
  Folder folder;
  base::FakeClock clock;
  iphlp::FakeIpHelper ip;
  process::FakeProcesses processes;
  Adapters adapters;
  std::mutex log_mu;
  std::vector<std::string> log;
  std::unique_ptr<Xray> xray;
};

// A configuration of 20,000 prefixes, far more than a pipe holds, with the user's id in it.
std::string BigConfig() {
  std::string routes;
  for (int i = 0; i < 20000; ++i)
    routes += fmt::format("{}\"10.{}.{}.0/24\"", i == 0 ? "" : ",", i / 256, i % 256);
  return fmt::format(
      R"({{"inbounds":[{{"settings":{{"name":"Zivo X","mtu":1500,"gateway":["172.19.233.1/30"],)"
      R"("autoSystemRoutingTable":[{}]}}}}],)"
      R"("outbounds":[{{"settings":{{"vnext":[{{"users":[{{"id":"{}"}}]}}]}}}}]}})",
      routes, kUUID);
}

// Each setup breaks one step of the start. A server is passed, so its host route is added first
// and must be taken out again.
TEST(Xray, StartFailuresLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
    std::string want;  // {} stands for the folder
  };
  const std::vector<Case> cases = {
      {"no program", [](Fixture& f) { std::filesystem::remove(f.folder.path() + "/xray.exe"); },
       "start xray.exe: execve {}/xray.exe: No such file or directory"},
      {"job", [](Fixture& f) { f.processes.FailJob(base::Error("quota exceeded")); },
       "job object: quota exceeded"},
      {"pipe", [](Fixture& f) { f.processes.FailPipe(base::Error("pipe2: Too many open files")); },
       "pipe2: Too many open files"},
      {"assign", [](Fixture& f) { f.processes.FailAssign(base::Error("Access is denied.")); },
       "assign job: Access is denied."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    const auto before = f.ip.routes4;
    auto started = f.xray->Start("{}", Addr("203.0.113.7"));
    ASSERT_FALSE(started.has_value());
    // fmt::runtime is needed because the format string is only known at run time.
    EXPECT_EQ(started.error().Text(), fmt::format(fmt::runtime(c.want), f.folder.path()));
    // The host route that came first is gone again, and no child is left, not even a zombie.
    EXPECT_EQ(f.ip.routes4, before);
    // kill(pid, 0) still succeeds on a zombie, so -1 here shows each child was also waited for.
    for (int pid : f.processes.Spawned())
      EXPECT_EQ(kill(pid, 0), -1) << "child " << pid << " still there";
    EXPECT_EQ(f.xray->Stats().received, 0u);
    EXPECT_FALSE(f.xray->Exited()->IsSet());
  }
}

// Each case answers no adapter first, then Up(9) for good; with these answers Start returns
// without the fake clock being moved.
TEST(Xray, ServerRoute) {
  const iphlp::Route host = Row("203.0.113.7/32", "192.0.2.1", kEth);
  struct Case {
    std::string name;
    std::string server;
    std::function<void(iphlp::FakeIpHelper&)> setup;
    std::vector<iphlp::Route> while_running;  // rows added to the table while it runs
    std::string logged;                       // empty: nothing
  };
  const std::vector<Case> cases = {
      {"through the physical interface", "203.0.113.7", nullptr, {host}, ""},
      {"mapped address as IPv4", "::ffff:203.0.113.7", nullptr, {host}, ""},
      {"tunnel halves left behind are passed over",
       "203.0.113.7",
       [](iphlp::FakeIpHelper& ip) {
         // Two tunnel interfaces with routes more specific than the default: the host route must
         // still be built through eth0's 192.0.2.1.
         for (auto [luid, alias] : {std::pair{kZivoX, "Zivo X"}, std::pair{kZivo, "Zivo"}}) {
           ip.interfaces[luid] = {
               .luid = luid, .index = static_cast<std::uint32_t>(luid), .alias = alias};
           ip.settings[{luid, iphlp::Family::kIPv4}] = {.luid = luid,
                                                        .index = static_cast<std::uint32_t>(luid),
                                                        .family = iphlp::Family::kIPv4,
                                                        .connected = true};
         }
         ip.routes4.push_back(Row("128.0.0.0/1", std::nullopt, kZivoX));
         ip.routes4.push_back(Row("192.0.0.0/2", std::nullopt, kZivo));
       },
       {host},
       ""},
      {"someone else's host route stays theirs",
       "203.0.113.7",
       [&host](iphlp::FakeIpHelper& ip) { ip.routes4.push_back(host); },
       {},
       ""},
      {"no physical route",
       "203.0.113.7",
       [](iphlp::FakeIpHelper& ip) { ip.routes4.clear(); },
       {},
       "xray server route: no physical route"},
      {"route refused",
       "203.0.113.7",
       [](iphlp::FakeIpHelper& ip) { ip.write_error = base::Error("Access is denied.", 5); },
       {},
       "xray server route: Access is denied."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.setup)
      c.setup(f.ip);
    const auto before = f.ip.routes4;
    f.adapters.Then(std::nullopt);
    f.adapters.Then(Up(9));
    ASSERT_TRUE(f.xray->Start("{}", Addr(c.server)).has_value());
    // A running Xray adds only the case's rows. Where a matching host route was there before, none
    // is added, and that route is still there after Close because it is part of `before`.
    auto want = before;
    want.insert(want.end(), c.while_running.begin(), c.while_running.end());
    EXPECT_EQ(f.ip.routes4, want);
    EXPECT_EQ(f.Logged(c.logged), !c.logged.empty());
    // With no adapter left, Close's wait for it to go ends at the first look; the clock is not
    // driven here, so a timed wait would never end.
    f.adapters.Now(std::nullopt);
    f.xray->Close();
    EXPECT_EQ(f.ip.routes4, before);
  }
}

// Two adapters share the alias. The counters must come from luid 9, the one that came up after the
// start: 1500 in and 700 out.
TEST(Xray, WaitsForItsOwnAdapterAndReadsItsCounters) {
  Fixture f;
  f.ip.interfaces[5] = {.luid = 5, .index = 5, .alias = "Zivo X", .in_octets = 1, .out_octets = 1};
  f.ip.interfaces[9] = {
      .luid = 9, .index = 9, .alias = "Zivo X", .in_octets = 1500, .out_octets = 700};
  EXPECT_EQ(f.xray->Stats().received, 0u);
  // An adapter that outlived the last program is there before this one starts: not the one.
  f.adapters.Then(Up(5));
  f.adapters.Then(Up(5));
  f.adapters.Then(Up(5));
  f.adapters.Then(AdapterInfo{.luid = 9, .up = false});
  f.adapters.Then(Up(9));
  // Start waits past the left-over luid 5 and past luid 9 while it is down; with Drive's 200 ms
  // steps this comes to three steps in all.
  const base::SteadyTime t0 = f.clock.Steady();
  f.Drive([&] { ASSERT_TRUE(f.xray->Start("{}", std::nullopt).has_value()); }, 200ms);
  EXPECT_EQ(f.clock.Steady() - t0, 3 * 200ms);
  const XrayStats st = f.xray->Stats();
  EXPECT_EQ(st.received, 1500u);
  EXPECT_EQ(st.sent, 700u);
  // No handshake time is reported, only the zero time point.
  EXPECT_EQ(st.last_handshake, std::chrono::system_clock::time_point{});
  EXPECT_FALSE(f.xray->Exited()->IsSet());

  f.adapters.Now(std::nullopt);
  f.xray->Close();
  // The counters drop back to zero once the program is closed.
  EXPECT_EQ(f.xray->Stats().received, 0u);
  EXPECT_EQ(f.xray->Stats().sent, 0u);
  EXPECT_TRUE(f.Logged("xray.exe exited: signal: killed"));
}

// The queue is empty, so every look-up fails, and only the script's end can finish Start. The exit
// is logged, but Exited stays unset because Start failed.
TEST(Xray, ProgramEndingBeforeItsAdapter) {
  struct Case {
    std::string script;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"exit 0", "xray.exe exited: <nil>"},
      {"exit 3", "xray.exe exited: exit status 3"},
      {"kill -9 $$", "xray.exe exited: signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Fixture f(c.script);
    // The clock never moves: only the program's end can end the wait.
    auto started = f.xray->Start("{}", std::nullopt);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().Text(), "xray.exe exited before its adapter came up");
    EXPECT_TRUE(f.Logged(c.logged));
    EXPECT_FALSE(f.xray->Exited()->IsSet());
  }
}

// Each look-up finds the adapter absent or down until the 15 s limit passes, driven in 200 ms
// steps.
TEST(Xray, AdapterThatNeverComesUp) {
  Fixture f;
  f.adapters.Then(std::nullopt);
  f.adapters.Then(AdapterInfo{.luid = 9, .up = false});
  const base::SteadyTime t0 = f.clock.Steady();
  base::Result<void> started;
  f.Drive([&] { started = f.xray->Start("{}", std::nullopt); }, 200ms);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().Text(), "xray adapter did not come up");
  // 15 s of waiting, then Close's wait for the adapter (still there, not up) of 3 s; the real
  // child's end may take a step or two more.
  EXPECT_GE(f.clock.Steady() - t0, 18s);
  EXPECT_TRUE(f.Logged("adapter \"Zivo X\" still present 3s after xray.exe ended"));
}

// HoldJobs keeps the child alive, so Close waits out the 5 s exit limit, then 3 s for the adapter
// that stays up. Steps of 50 ms divide both, so exactly 8 s passes.
TEST(Xray, CloseGoesOnAfterItsLimits) {
  Fixture f;
  f.processes.HoldJobs();  // closing the job ends nothing
  f.adapters.Then(std::nullopt);
  f.adapters.Then(Up(9));
  ASSERT_TRUE(f.xray->Start("{}", std::nullopt).has_value());
  const base::SteadyTime t0 = f.clock.Steady();
  f.Drive([&] { f.xray->Close(); }, 50ms);
  EXPECT_EQ(f.clock.Steady() - t0, 5s + 3s);
  auto log = f.Log();
  const std::vector<std::string> want = {
      "xray.exe did not exit within 5 s",
      "adapter \"Zivo X\" still present 3s after xray.exe ended",
  };
  EXPECT_EQ(log, want);
  // The held child never ends, so Exited stays unset.
  EXPECT_FALSE(f.xray->Exited()->IsSet());
}

// The script records its stdin, environment, working folder and arguments. The arguments are
// written to a .tmp file and then moved into place, so when xray.exe.args exists it is complete.
// With an unlimited adapter limit, only that file's appearance ends the wait.
TEST(Xray, ProgramGetsItsCommandLineFolderEnvironmentAndWholeConfiguration) {
  // The fake clock runs as fast as the waits let it: no adapter limit to run out.
  Fixture f(
      "/bin/cat > \"$0.stdin\"; /usr/bin/tr '\\0' '\\n' < /proc/$$/environ > \"$0.env\"; "
      "/bin/pwd > \"$0.pwd\"; "
      "echo \"$@\" > \"$0.args.tmp\"; /bin/mv \"$0.args.tmp\" \"$0.args\"; "
      "echo to stdout; echo to stderr >&2; exec /bin/sleep 1000",
      [](XrayOptions& o) { o.adapter_limit = base::Duration::max(); });
  // An inherited asset folder is dropped: the first of two copies would win.
  ASSERT_EQ(setenv("XRAY_LOCATION_ASSET", "/elsewhere", 1), 0);
  const std::string config = BigConfig();
  // 256 << 10 is 262,144 bytes.
  ASSERT_GT(config.size(), 256u << 10);  // far more than a pipe holds
  // The adapter shows once the script has written down what it got.
  const std::string args = f.folder.path() + "/xray.exe.args";
  f.adapters.when = [&args] { return std::filesystem::exists(args); };
  f.adapters.Then(Up(9));
  base::Result<void> started;
  f.Drive([&] { started = f.xray->Start(config, std::nullopt); }, 200ms);
  // Unset again so that later tests do not inherit it.
  unsetenv("XRAY_LOCATION_ASSET");
  ASSERT_TRUE(started.has_value()) << started.error().Text();

  // The script prints "$@", the arguments after its own path.
  EXPECT_EQ(f.folder.Read("xray.exe.args"), "run -format json -config stdin:\n");
  EXPECT_EQ(f.folder.Read("xray.exe.pwd"), f.folder.path() + "\n");
  EXPECT_TRUE(f.folder.Read("xray.exe.stdin") == config) << "the configuration arrived cut";
  const std::string env = f.folder.Read("xray.exe.env");
  const std::string asset = "XRAY_LOCATION_ASSET=" + f.folder.path() + "\n";
  EXPECT_TRUE(env.ends_with(asset)) << env;
  // The first "XRAY_LOCATION_ASSET=" is also the last line, so the inherited /elsewhere copy is
  // gone.
  EXPECT_EQ(env.find("XRAY_LOCATION_ASSET="), env.size() - asset.size()) << env;
  EXPECT_NE(env.find("PATH="), std::string::npos) << "the service's own environment is missing";

  const auto deadline = std::chrono::steady_clock::now() + 10s;  // a watchdog only
  while (!(f.Logged("xray: to stdout") && f.Logged("xray: to stderr")) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_TRUE(f.Logged("xray: to stdout"));
  EXPECT_TRUE(f.Logged("xray: to stderr"));
  for (const auto& line : f.Log())
    EXPECT_EQ(line.find(kUUID), std::string::npos) << "the UUID was logged";
  // f outlives args, so the lambda that refers to args is dropped before the test ends; with no
  // adapter answer left, any later look-up finds none at once.
  f.adapters.when = nullptr;
  f.adapters.Now(std::nullopt);
}

// `initial` is the starting buffer size and `max` the longest line kept. A trailing \r is dropped.
// A longer line is cut at `max` and the rest of it is skipped up to its newline:
// "0123456789abc\nx" with max 8 gives "01234567", then "x".
TEST(PipeLog, LinesCutAtTheLimitAndReadingGoesOn) {
  struct Case {
    std::string name;
    std::string input;
    size_t initial;
    size_t max;
    std::vector<std::string> want;
  };
  const std::string big(100 << 10, 'L');
  const std::vector<Case> cases = {
      {"lines", "a\nb\r\n\nc\n", 4096, 65536, {"a", "b", "", "c"}},
      {"last line without newline", "a\nlast", 4096, 65536, {"a", "last"}},
      {"growing buffer", "abcdefghijk\nl\n", 4, 65536, {"abcdefghijk", "l"}},
      {"a 100 KiB line", big + "\nnext\n", 4096, 65536, {std::string(65536, 'L'), "next"}},
      {"a line of exactly the limit", "12345678\nx\n", 2, 8, {"12345678", "x"}},
      {"cut, then the rest of it skipped", "0123456789abc\nx", 2, 8, {"01234567", "x"}},
      {"a cut line at the end", "0123456789", 2, 8, {"01234567"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipe = process::Native().NewPipe();
    ASSERT_TRUE(pipe.has_value());
    // Closing the write end ends the reader's input, so an unterminated last line is still
    // delivered.
    std::jthread writer([&] {
      // In small pieces, so that lines straddle reads.
      for (size_t off = 0; off < c.input.size(); off += 3)
        ASSERT_TRUE(
            pipe->write
                .WriteAll(std::string_view(c.input).substr(off, 3), base::Context::Background())
                .has_value());
      pipe->write.Close();
    });
    std::vector<std::string> got;
    internal::pipeLog(
        pipe->read, base::Context::Background(),
        [&got](std::string_view line) { got.emplace_back(line); }, c.initial, c.max);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace zivo::engine
