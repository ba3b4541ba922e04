/*
 * Tests the save and resume steps against fakes and a whole Service driven by a fake service
 * manager. ResumeTest wires a Resume to a temporary update folder, a fake tunnel, fake sessions
 * and captured log and broadcast lines, then checks the marker's JSON, its mode, the log text, the
 * reconnects and the launches. ServiceUpdateTest starts Service::Execute on its own thread and
 * checks the update calls, the resume at start and the folder tidy 180 s after it. Both fixtures
 * delete their temporary folder in TearDown.
 */
#include "service/svc/resume.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/clock/fake_clock.h"
#include "platform/authenticode/authenticode.h"
#include "platform/iphlp/fake.h"
#include "platform/wlan/fake.h"
#include "service/svc/svc.h"

namespace zivo::svc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Connect arguments that ipc::ParseConnect and engine::FromConnect accept; the resume test checks
// that the host reaches the tunnel.
constexpr std::string_view kConnect =
    R"({"name":"Home","host":"10.0.0.1","port":51820,)"
    R"("serverPublicKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",)"
    R"("clientAddress":"10.8.0.2/32","dns":"1.1.1.1"})";

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `step` under its own mutex before recording the config, so the lastConnect update happens
// inside the connect as the ResumeTunnel contract requires.
class FakeTunnel final : public ResumeTunnel {
 public:
  std::string State() override { return state; }
  void Connect(std::shared_ptr<const engine::AwgConfig> cfg,
               const std::function<void()>& step) override {
    std::lock_guard lock(mu);
    step();
    connects.push_back(std::move(cfg));
  }
  std::string state = "disconnected";
  std::mutex mu;
  std::vector<std::shared_ptr<const engine::AwgConfig>> connects;
};

// One object serves as both session source and launcher; it records every program asked for and
// every launch, and a launch into the session equal to `failing` fails.
class FakeSessions final : public platform::process::SessionSource,
                           public platform::process::SessionLauncher {
 public:
  std::vector<uint32_t> AppSessions(const std::string& exe) override {
    std::lock_guard lock(mu);
    asked.push_back(exe);
    return sessions;
  }
  base::Result<void> LaunchInSession(uint32_t session, const std::string& program) override {
    std::lock_guard lock(mu);
    launched.emplace_back(session, program);
    if (session == failing)
      return base::Fail("no live process in session {}", session);
    return {};
  }
  std::mutex mu;
  std::vector<uint32_t> sessions;
  // Zero by default, so in tests that leave it alone only a session 0 launch would fail.
  uint32_t failing = 0;
  std::vector<std::string> asked;
  std::vector<std::pair<uint32_t, std::string>> launched;
};

// Each test gets a fresh temporary root with a 0700 update folder, and r_ points every dependency
// at the fixture's fakes.
class ResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/resume_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "Zivo/update");
    chmod((root_ / "Zivo/update").c_str(), 0700);
    r_ = {.Dir = (root_ / "Zivo/update").string(),
          .AppExe = "/opt/zivo/Zivo",
          .Version = "0.7.3+48",
          .Clock = &clock_,
          .Logf = [this](std::string_view l) { log_.emplace_back(l); },
          .Tunnel = &tunnel_,
          .Last = &last_,
          .Sessions = &sessions_,
          .Launcher = &sessions_,
          .Broadcast = [this](std::string_view v) { events_.emplace_back(v); }};
  }
  void TearDown() override { fs::remove_all(root_); }

  // Has to match MarkerPath: Dir + "/resume.json".
  fs::path Marker() const { return root_ / "Zivo/update/resume.json"; }
  void WriteMarker(const std::string& text) { std::ofstream(Marker()) << text; }
  // Same conversion as UnixSeconds; the fake clock is never advanced here, so this equals the
  // marker's "at".
  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch())
        .count();
  }

  fs::path root_;
  base::FakeClock clock_;
  FakeTunnel tunnel_;
  FakeSessions sessions_;
  lastConnect last_;
  std::vector<std::string> log_;
  std::vector<std::string> events_;
  Resume r_;
};

TEST_F(ResumeTest, SaveKeepsTheConnectOnlyWhileConnectedOrConnecting) {
  struct Case {
    const char* state;
    bool keeps;
  } cases[] = {
      {"connected", true}, {"connecting", true},    {"paused", false},
      {"error: x", false}, {"disconnected", false}, {"Connected", false},
  };
  // Set once; each case overwrites the same marker file.
  last_.set(kConnect);
  sessions_.sessions = {1, 2};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    tunnel_.state = c.state;
    log_.clear();
    events_.clear();
    saveResume(r_, {.Build = 49});
    nlohmann::json want = {{"at", Now()}, {"build", 49}, {"sessions", {1, 2}}};
    if (c.keeps)
      want["connect"] = nlohmann::json::parse(kConnect);
    EXPECT_EQ(nlohmann::json::parse(Slurp(Marker())), want);
    struct stat st {};
    ASSERT_EQ(stat(Marker().c_str(), &st), 0);
    // Only the permission bits are compared: the marker must be 0600 since it can hold connect
    // arguments.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(log_,
              std::vector<std::string>{fmt::format(
                  "update: resume marker saved (connected {}, app in 2 session(s))", c.keeps)});
    EXPECT_EQ(events_, std::vector<std::string>{"note:updating"});
  }
  // The desktop program is looked for by its whole path.
  EXPECT_EQ(sessions_.asked.front(), "/opt/zivo/Zivo");
}

TEST_F(ResumeTest, AMarkerThatCannotBeWrittenIsNotAnnounced) {
  // A folder that does not exist makes the write fail.
  r_.Dir = (root_ / "missing").string();
  sessions_.sessions = {};
  saveResume(r_, {.Build = 49});
  ASSERT_EQ(log_.size(), 1u);
  // rfind with position 0 is a starts-with check: the error text after the path is not pinned.
  EXPECT_EQ(log_[0].rfind("update: resume marker: open " + (root_ / "missing").string() + ": ", 0),
            0u)
      << log_[0];
  EXPECT_TRUE(events_.empty());
}

TEST_F(ResumeTest, ResumeReconnectsAndReopensTheApp) {
  // Besides a fresh time and a connect, the marker holds an upper-case "AT" and an extra "x"
  // member, and the test still expects it to be honoured.
  WriteMarker(fmt::format(R"({{"AT":{},"build":49,"connect":{},"sessions":[1,2],"x":0}})", Now(),
                          kConnect));
  resumeAfterUpdate(r_);
  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_EQ(log_, std::vector<std::string>{"update: resuming after update to build 49 (now "
                                           "0.7.3+48)"});
  ASSERT_EQ(tunnel_.connects.size(), 1u);
  EXPECT_EQ(tunnel_.connects[0]->Host.ToString(), "10.0.0.1");
  // Set by the step passed to Connect, so the resumed tunnel is also the one the service
  // remembers.
  EXPECT_EQ(last_.get(), kConnect);
  EXPECT_EQ(sessions_.launched, (std::vector<std::pair<uint32_t, std::string>>{
                                    {1, "/opt/zivo/Zivo"}, {2, "/opt/zivo/Zivo"}}));
}

TEST_F(ResumeTest, MarkersThatAreNotHonoured) {
  // FromConnect refuses this with an unknown-field error, so the last case checks that the
  // launches still happen after a refused reconnect.
  const std::string refused_connect = R"({"host":"10.0.0.1","bogus":1})";
  struct Case {
    const char* name;
    // "No marker" uses an empty string, so no case can test an empty file.
    std::string marker;  // empty: no file
    std::vector<std::string> log;
    size_t connects;
    std::vector<uint32_t> launched;
  } cases[] = {
      {"no marker", "", {}, 0, {}},
      {"901 s old",
       fmt::format(R"({{"at":{},"build":49,"connect":{},"sessions":[1]}})", Now() - 901, kConnect),
       {"update: stale or bad resume marker dropped"},
       0,
       {}},
      {"not JSON", "{", {"update: stale or bad resume marker dropped"}, 0, {}},
      {"at as text",
       R"({"at":"now","build":49})",
       {"update: stale or bad resume marker dropped"},
       0,
       {}},
      {"900 s old, disconnected",
       fmt::format(R"({{"at":{},"build":49,"sessions":[3]}})", Now() - 900),
       {"update: resuming after update to build 49 (now 0.7.3+48)"},
       0,
       {3}},
      {"from the future",
       fmt::format(R"({{"at":{},"build":49,"connect":{}}})", Now() + 3600, kConnect),
       {"update: resuming after update to build 49 (now 0.7.3+48)"},
       1,
       {}},
      {"a member the new build does not know",
       fmt::format(R"({{"at":{},"build":49,"connect":{},"sessions":[1,2]}})", Now(),
                   refused_connect),
       {"update: resuming after update to build 49 (now 0.7.3+48)",
        R"(update: reconnect refused: bad connect args: json: unknown field "bogus")",
        "update: open app in session 1: no live process in session 1"},
       0,
       {1, 2}},
  };
  // With session 1 failing, the last case logs one launch error yet still launches session 2.
  sessions_.failing = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    tunnel_.connects.clear();
    sessions_.launched.clear();
    // With no file, ReadFile fails and resumeAfterUpdate returns without a log line.
    if (!c.marker.empty())
      WriteMarker(c.marker);
    resumeAfterUpdate(r_);
    // Every case, stale and bad ones included, leaves no marker behind.
    EXPECT_FALSE(fs::exists(Marker()));
    EXPECT_EQ(log_, c.log);
    EXPECT_EQ(tunnel_.connects.size(), c.connects);
    std::vector<uint32_t> launched;
    for (auto& [s, p] : sessions_.launched)
      launched.push_back(s);
    // Only session ids are compared; the program path is checked in
    // ResumeReconnectsAndReopensTheApp.
    EXPECT_EQ(launched, c.launched);
  }
}

// The kill switch's table in memory: these tests run in the machine's own namespace.
class TableModel final : public platform::wfp::Renderer {
 public:
  // Accepts every filter list and applies nothing, so the kill switch never reaches the real
  // firewall.
  base::Result<void> Apply(std::span<const platform::wfp::Filter>) override { return {}; }
};

class ServiceUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    char tmpl[] = "/tmp/svc_update_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/Zivo/update");
  }
  // Order matters: the control stream ends so Execute can return, its thread is joined, and only
  // then are the Service and the folder destroyed.
  void TearDown() override {
    model_.End();
    if (execute_.joinable())
      execute_.join();
    service_.reset();
    fs::remove_all(dir_);
  }
  // KeyDir is dir_ + "/Zivo", so the update folder the service uses is the one SetUp made.
  void Start() {
    service_ = std::make_unique<Service>(
        Options{.Version = "0.7.3+48",
                .AppExe = "/opt/zivo/Zivo",
                .Pipe = dir_ + "/zivo",
                .KeyDir = dir_ + "/Zivo"},
        ring_, elog_, clock_, checker_, machine_,
        platform::wfp::Options{.dir = dir_ + "/zivo-wfp",
                               .renderer = std::make_shared<TableModel>()},
        Sessions{.source = &sessions_, .launcher = &sessions_},
        // Nothing of the machine's network is read or changed.
        std::make_shared<engine::Network>(std::make_shared<platform::iphlp::FakeIpHelper>(),
                                          std::make_shared<platform::wlan::FakeSsidSource>()),
        engine::UnavailableAWG);
    execute_ = std::thread([this] { service_->Execute(model_); });
    // Execute reports running only after the pipe listens, the resume thread starts and the
    // updater exists, so calls made after this find them ready.
    ASSERT_TRUE(model_.WaitFor(platform::scm::State::kRunning));
  }
  // Drops everything up to the first space of each ring line; a line without a space is kept
  // whole, since npos + 1 is 0.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (auto& l : ring_.Lines())
      out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }

  base::FakeClock clock_;
  logring::Ring ring_{clock_};
  platform::eventlog::Recorder elog_;
  platform::authenticode::Model checker_;
  platform::dpapi::Machine machine_{"/nonexistent/zivo-dpapi"};
  platform::scm::Model model_;
  FakeSessions sessions_;
  std::string dir_;
  std::unique_ptr<Service> service_;
  std::thread execute_;
};

// Every malformed bundle argument, from an empty object to "null", gets the same refusal, and only
// refusals from the updater itself reach the log.
TEST_F(ServiceUpdateTest, TheCallsAnswerFromTheUpdater) {
  Start();
  struct Case {
    const char* call;
    std::string args;
    std::string want;  // "error: ..." for a refusal
  } cases[] = {
      {"updateStatus", "", R"({"state":"idle","progress":0})"},
      {"installUpdate", R"({"bundle":""})", R"(error: missing "bundle")"},
      {"installUpdate", "", R"(error: missing "bundle")"},
      {"installUpdate", "[1]", R"(error: missing "bundle")"},
      {"installUpdate", "null", R"(error: missing "bundle")"},
      {"installUpdate", R"({"bundle":"{\"kid\":\"zz\",\"payload\":\"\",\"sig\":\"\"}"})",
       "error: bad manifest: unknown kid"},
      {"installUpdate", R"({"bundle":"{"})", "error: bad manifest: envelope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.args);
    auto r = service_->Handle(c.call, c.args);
    // A refusal is compared as "error: " plus its text, so one table holds both kinds of answer.
    EXPECT_EQ(r ? r->bytes : "error: " + r.error().Text(), c.want);
  }
  auto lines = Lines();
  // The "missing bundle" refusals return before any log line, so only the two updater refusals are
  // counted, each exactly once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "update refused: bad manifest: unknown kid"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "update refused: bad manifest: envelope"), 1);
}

// A fresh marker without a connect, written before Start: the resume should only reopen the
// program in sessions 1 and 2.
TEST_F(ServiceUpdateTest, StartResumesFromTheMarker) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  std::ofstream(dir_ + "/Zivo/update/resume.json")
      << fmt::format(R"({{"at":{},"build":49,"sessions":[1,2]}})", now);
  Start();
  ASSERT_TRUE([&] {
    // At most 6000 waits of 5 ms, 30 s, before the test gives up on the marker being removed.
    for (int i = 0; i < 6000 && fs::exists(dir_ + "/Zivo/update/resume.json"); ++i)
      std::this_thread::sleep_for(5ms);  // watchdog only: the resume runs on its own thread
    return !fs::exists(dir_ + "/Zivo/update/resume.json");
  }());
  model_.Send(platform::scm::Cmd::kStop);
  execute_.join();
  auto lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "update: resuming after update to build 49 (now 0.7.3+48)"),
            lines.end());
  // The lock matches FakeSessions' own, as the resume thread filled `launched`.
  std::lock_guard lock(sessions_.mu);
  EXPECT_EQ(sessions_.launched.size(), 2u);
}

// The tidy runs once when the fake clock reaches 180 s after the start.
TEST_F(ServiceUpdateTest, TheFolderIsTidiedOnce180sAfterTheStart) {
  for (const char* f : {"zivo-setup-48.exe", "zivo-setup-48.log"})
    std::ofstream(dir_ + "/Zivo/update/" + f) << "x";
  Start();
  // 179 s is one second short of the deadline, so nothing is removed yet.
  clock_.Advance(179s);
  EXPECT_TRUE(fs::exists(dir_ + "/Zivo/update/zivo-setup-48.exe"));
  // This second reaches the deadline and releases the tidy thread.
  clock_.Advance(1s);
  // The timer's thread runs the tidy; the stop waits for it.
  model_.Send(platform::scm::Cmd::kStop);
  execute_.join();
  // Tidy removes the installer; the log beside it is kept.
  EXPECT_FALSE(fs::exists(dir_ + "/Zivo/update/zivo-setup-48.exe"));
  EXPECT_TRUE(fs::exists(dir_ + "/Zivo/update/zivo-setup-48.log"));
}

}  // namespace
}  // namespace zivo::svc
