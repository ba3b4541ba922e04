/*
 * Tests the updater against a real update-server process and a fake installer: the server signs a
 * manifest for a file it serves, and the tests pass that bundle to OpenManifest, Download or an
 * Updater, then check files, modes, log lines and status. Each test gets a fresh temporary root in
 * SetUp, and TearDown destroys the Updater before deleting the root, so no worker thread outlives
 * its folder. Work on the Updater's own thread is awaited by polling with a watchdog, never by
 * fixed sleeps.
 */
#include "service/updater/updater.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/testing/build_tree.h"
#include "platform/authenticode/authenticode.h"

extern char** environ;

namespace zivo::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kTestData = zivo::build_tree::SourceDir() + "/tools/update-server/testdata";
const std::string kTestKey = "iCao61RxOQ9GDAJMQrB7yjURBpxkGk9ySmhsmuHHel4=";

// Reads the whole file as bytes; a missing file gives an empty string, which the fake-installer
// test relies on while it waits for the record to appear.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls with a real-time watchdog: the update runs on its own thread against a real server.
template <class F>
bool Eventually(F&& done) {
  // The steady clock keeps wall-clock changes from cutting the 30 s budget short or stretching it.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// tools/update-server serving `file` with the manifest URLs `urls`.
class UpdateServer {
 public:
  // The server is signed with kid "test" and announces version "0.7.4+<build>"; the default build
  // 49 is one above the Current of 48 that Opts uses, so its manifest counts as newer.
  UpdateServer(const std::string& file, std::vector<std::string> urls, int64_t build = 49) {
    std::vector<std::string> args = {zivo::build_tree::Program("update-server"),
                                     "--cert",
                                     kTestData + "/server.pem",
                                     "--key",
                                     kTestData + "/server.key",
                                     "--file",
                                     file,
                                     "--sign-key",
                                     kTestData + "/update-test-key.pem",
                                     "--kid",
                                     "test",
                                     "--build",
                                     std::to_string(build),
                                     "--version",
                                     "0.7.4+" + std::to_string(build)};
    for (auto& u : urls) {
      args.push_back("--url");
      args.push_back(u);
    }
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only the child's stdout goes to the pipe; dup2 clears close-on-exec on fd 1, while the
    // O_CLOEXEC original is not inherited.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Closing the parent's write end lets fgets see end of file if the server dies before printing
    // its three lines, instead of blocking forever.
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[8192];
    // The server announces itself in up to three "key value" lines: its https and http bases and
    // the signed bundle. Unknown keys are ignored and missing ones stay empty.
    for (int i = 0; i < 3 && std::fgets(line, sizeof line, out) != nullptr; ++i) {
      std::string l(line);
      // Drops the newline that fgets keeps.
      l.pop_back();
      const std::string key = l.substr(0, l.find(' '));
      const std::string value = l.substr(l.find(' ') + 1);
      if (key == "https")
        https = value;
      else if (key == "http")
        http = value;
      else if (key == "bundle")
        bundle = value;
    }
    std::fclose(out);
  }
  ~UpdateServer() {
    // SIGTERM followed by waitpid reaps the server, so no zombie is left between tests.
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  std::string https, http, bundle;

 private:
  pid_t pid_ = -1;
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/updater_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Only a path at this point: the installer test checks that the Updater creates it with mode
    // 0700.
    dir_ = root_ / "Zivo/update";
    record_ = root_ / "installer.json";
    // The fake installer's record is expected in this file; its "args", "cwd", "exe", "sid" and
    // "ppid" are read back below.
    setenv("ZIVO_FAKE_INSTALLER", record_.c_str(), 1);
    body_ = root_ / "body";
    // The default served body is 20 bytes, a figure the "a byte short" case works from.
    std::ofstream(body_) << "zivo installer body\n";
  }
  void TearDown() override {
    // Destroying the Updater first cancels and joins its worker before the variable and the files
    // it may still use go away.
    updater_.reset();
    unsetenv("ZIVO_FAKE_INSTALLER");
    fs::remove_all(root_);
  }

  // A test client that trusts the test CA and allows http, the test key under kid "test", and the
  // model signature checker. Logf and BeforeRun run on the worker thread, so they record under
  // mu_.
  Options Opts() {
    return {.Dir = dir_.string(),
            .Current = 48,
            .Client = HttpOptions{.ca_file = kTestData + "/ca.pem", .allow_http = true},
            .Logf =
                [this](std::string_view l) {
                  std::lock_guard lock(mu_);
                  log_.emplace_back(l);
                },
            .BeforeRun =
                [this](const Entry& e) {
                  std::lock_guard lock(mu_);
                  before_run_.push_back(e);
                },
            .TrustedKeys = {{"test", kTestKey}},
            .Test = true,
            .Checker = &checker_};
  }
  Updater& Make(Options o) {
    // The new Updater is built before the old one is destroyed, so a caller that needs the old
    // worker gone first must reset updater_ itself.
    updater_ = std::make_unique<Updater>(std::move(o));
    return *updater_;
  }
  bool AwaitState(const std::string& state) {
    return Eventually([&] { return updater_->Status().State == state; });
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  bool Logged(std::string_view part) {
    for (const auto& l : Log()) {
      if (l.find(part) != std::string::npos)
        return true;
    }
    return false;
  }

  fs::path root_, dir_, record_, body_;
  platform::authenticode::Model checker_;
  std::mutex mu_;
  std::vector<std::string> log_;
  std::vector<Entry> before_run_;
  std::unique_ptr<Updater> updater_;
};

TEST_F(UpdaterTest, DownloadTriesTheURLsInOrder) {
  // The server gets no URLs of its own: each case below writes the entry's URL list itself.
  UpdateServer srv(body_.string(), {});
  const std::string body = Slurp(body_);
  auto entry =
      OpenManifest(srv.bundle, "windows-x64", {{"test", kTestKey}}, base::RealClock().Now(), true);
  ASSERT_TRUE(entry) << entry.error().Text();
  const std::string dest = (root_ / "out.exe").string();
  const std::string https_file = srv.https + "/file";
  const std::string http_file = srv.http + "/file";
  const HttpOptions tls{.ca_file = kTestData + "/ca.pem"};
  const HttpOptions tls_http{.ca_file = kTestData + "/ca.pem", .allow_http = true};

  struct Case {
    const char* name;
    std::vector<std::string> urls;
    HttpOptions client;
    // With the 20-byte body, "a byte short" signs 21 and expects "size 20, signed 21".
    int64_t size = 0;          // 0: the signed one
    // "*" accepts any reason after the prefix: transport errors are not checked word for word.
    std::string error_suffix;  // of "download failed: <last url>: "; empty: success
    // Empty means the last URL of the case must be the one reported as having worked.
    std::string worked = "";
  } cases[] = {
      {"file", {"/file"}, tls},
      {"404 then file", {"/404", "/file"}, tls, 0, "", "/file"},
      {"404", {"/404"}, tls, 0, "http 404"},
      {"a byte too many, then file", {"/long", "/file"}, tls, 0, "", "/file"},
      {"a byte too many", {"/long"}, tls, 0, "longer than signed"},
      {"a byte short",
       {"/file"},
       tls,
       static_cast<int64_t>(body.size() + 1),
       "size " + std::to_string(body.size()) + ", signed " + std::to_string(body.size() + 1)},
      {"changed", {"/changed"}, tls, 0, "sha256 "},
      {"redirect to https", {"/redirect-https"}, tls},
      {"redirect to http refused", {"/redirect-http"}, tls, 0, "*"},
      {"redirect to http in a test build", {"/redirect-http"}, tls_http},
      {"http refused", {http_file}, tls, 0, "*"},
      {"unknown authority", {"/file"}, HttpOptions{}, 0, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entry e = *entry;
    e.URLs.clear();
    for (const auto& u : c.urls)
      e.URLs.push_back(u.starts_with("/") ? srv.https + u : u);
    if (c.size != 0)
      e.Size = c.size;
    std::vector<int64_t> progress;
    auto got = Download(
        base::Context::Background(), c.client, dest, [&](int64_t n) { progress.push_back(n); }, e);
    if (c.error_suffix.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      // Download returns the URL that finally delivered the bytes, so "404 then file" must report
      // /file and not the first URL.
      EXPECT_EQ(*got, c.worked.empty() ? e.URLs.back() : srv.https + c.worked);
      EXPECT_EQ(Slurp(dest), body);
      struct stat st {};
      ASSERT_EQ(stat(dest.c_str(), &st), 0);
      // A downloaded installer must have mode 0700, checked per case because dest is removed after
      // each one.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      ASSERT_FALSE(progress.empty());
      EXPECT_EQ(progress.back(), static_cast<int64_t>(body.size()));
    } else {
      ASSERT_FALSE(got);
      const std::string prefix = "download failed: " + e.URLs.back() + ": ";
      // Only the last URL appears in the error, which is why the prefix uses e.URLs.back().
      EXPECT_EQ(got.error().Text().rfind(prefix, 0), 0u) << got.error().Text();
      if (c.error_suffix != "*") {
        EXPECT_EQ(got.error().Text().substr(prefix.size(), c.error_suffix.size()), c.error_suffix);
      }
      EXPECT_FALSE(fs::exists(dest)) << "a failed download leaves no file";
    }
    fs::remove(dest);
  }
}

TEST_F(UpdaterTest, CancellingStopsADownloadThatStalls) {
  UpdateServer srv(body_.string(), {"/stall"});
  auto entry =
      OpenManifest(srv.bundle, "windows-x64", {{"test", kTestKey}}, base::RealClock().Now(), true);
  ASSERT_TRUE(entry);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The cancel may land before Download starts or while it waits on the stalled route; either way
  // the result must be kErrCanceled and not a timeout.
  std::thread canceller([cancel = cancel] { cancel(); });
  auto got =
      Download(ctx, {.ca_file = kTestData + "/ca.pem"}, (root_ / "out.exe").string(), {}, *entry);
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::kErrCanceled)) << got.error().Text();
}

TEST_F(UpdaterTest, InstallsThroughTheFakeInstaller) {
  fs::copy_file(zivo::build_tree::Program("fake-installer"), body_,
                fs::copy_options::overwrite_existing);
  // Seeding "{}" means Eventually below waits for the installer's own write, not for the file to
  // exist.
  std::ofstream(record_) << "{}";
  // /404 comes first, so the update has to fall through to the second URL; the log's "2 url(s)"
  // counts both.
  UpdateServer srv(body_.string(), {"/404", "/file"});
  Updater& u = Make(Opts());
  // Before any Start, the empty error, build and version are omitted from the JSON, leaving only
  // state and progress.
  EXPECT_EQ(nlohmann::json::parse(*base::json::Write(u.Status())),
            nlohmann::json::parse(R"({"state":"idle","progress":0})"));

  auto entry = u.Start(srv.bundle);
  ASSERT_TRUE(entry) << entry.error().Text();
  EXPECT_EQ(entry->Build, 49);
  EXPECT_EQ(entry->Version, "0.7.4+49");
  ASSERT_TRUE(Eventually([&] { return Slurp(record_).find("\"args\"") != std::string::npos; }));
  EXPECT_EQ(*base::json::Write(u.Status()),
            R"({"state":"installing","progress":1,"build":49,"version":"0.7.4+49"})");

  const std::string installer = (dir_ / "zivo-setup-49.exe").string();
  auto rec = nlohmann::json::parse(Slurp(record_));
  EXPECT_EQ(rec["args"],
            nlohmann::json({"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-", "/ZIVOUPDATE",
                            "/LOG=" + (dir_ / "zivo-setup-49.log").string()}));
  EXPECT_EQ(rec["cwd"], dir_.string());
  EXPECT_EQ(rec["exe"], installer);
  // The installer must run in another session and not as a child of the test process, since it
  // stops the service that starts it.
  EXPECT_NE(rec["sid"], getsid(0));
  EXPECT_NE(rec["ppid"], getpid());

  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(installer.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(Eventually([&] { return Logged("started; it stops this service"); }));
  // Exactly two lines: one when the entry is chosen and one after the installer starts. A failed
  // URL adds none.
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       "update: build 49 (0.7.4+49), " + std::to_string(fs::file_size(body_)) +
                           " bytes, 2 url(s)",
                       "update: installer for build 49 started; it stops this service"}));
  std::lock_guard lock(mu_);
  ASSERT_EQ(before_run_.size(), 1u);
  // BeforeRun fires once, with the same entry that Start returned.
  EXPECT_EQ(before_run_[0], *entry);
}

TEST_F(UpdaterTest, StartRefusals) {
  // Build 48 equals Current, so Start refuses it before any thread starts and the status stays
  // idle.
  UpdateServer srv(body_.string(), {"/stall"}, 48);
  Updater& u = Make(Opts());
  auto same = u.Start(srv.bundle);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().Text(), "not newer than the installed build: 48 <= 48");
  EXPECT_EQ(u.Status().State, "idle");

  // The /stall route keeps the first update in "downloading", so the second Start meets a running
  // one.
  UpdateServer newer(body_.string(), {"/stall"});
  ASSERT_TRUE(u.Start(newer.bundle));
  EXPECT_EQ(u.Start(newer.bundle).error().Text(), "update already running");
  // This is checked at once, with no wait, so the state is expected to be set by the time Start
  // returns.
  EXPECT_EQ(u.Status().State, "downloading");
  // The destructor cancels the stalled download and waits for it.
}

TEST_F(UpdaterTest, FailuresNameTheirStageAndANewStartBeginsAgain) {
  const std::string installer = (dir_ / "zivo-setup-49.exe").string();
  // The model checker reports "Someone Else" for the installer path, so the signer stage fails
  // even though the download matches.
  checker_.Set(installer, {.verify = {}, .signer = std::string("Someone Else")});
  UpdateServer changed(body_.string(), {"/changed"});
  UpdateServer good(body_.string(), {"/file"});

  struct Case {
    const char* name;
    const UpdateServer* srv;
    std::string signer;
    std::string stage;
    std::string log;
  } cases[] = {
      {"changed file", &changed, "", "download",
       "update: download: download failed: " + changed.https + "/changed: sha256 "},
      {"wrong signer", &good, "Zivo Test", "signer",
       "update: signer: signed by \"Someone Else\", want \"Zivo Test\""},
  };
  // One Updater serves both cases in turn: a second Start after "failed" has to be accepted.
  Options o = Opts();
  o.Signer = "Zivo Test";
  Updater& u = Make(o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = u.Start(c.srv->bundle);
    ASSERT_TRUE(e) << e.error().Text();
    ASSERT_TRUE(AwaitState("failed"));
    auto st = u.Status();
    EXPECT_EQ(st.Error, c.stage);
    EXPECT_EQ(st.Build, 49);
    EXPECT_TRUE(Logged(c.log)) << Log().back();
  }
  std::lock_guard lock(mu_);
  // Neither failure reaches the installer, so BeforeRun never ran.
  EXPECT_TRUE(before_run_.empty());
}

TEST_F(UpdaterTest, TidyLeavesARunningUpdateAlone) {
  UpdateServer srv(body_.string(), {"/stall"});
  Updater& u = Make(Opts());
  ASSERT_TRUE(u.Start(srv.bundle));
  // The task has cleared the folder once the download is under way.
  ASSERT_TRUE(Eventually([&] { return Logged("update: build 49"); }));
  for (const char* f : {"zivo-setup-47.exe", "zivo-setup-47.exe.p7s", "zivo-setup-47.log"})
    std::ofstream(dir_ / f) << "x";
  // While the stalled update runs, Tidy must leave the folder alone.
  u.Tidy();
  EXPECT_TRUE(fs::exists(dir_ / "zivo-setup-47.exe"));
  // Reset before Make so the stalled worker is cancelled and joined before the idle Updater tidies
  // the same folder.
  updater_.reset();

  Updater& idle = Make(Opts());
  idle.Tidy();
  EXPECT_FALSE(fs::exists(dir_ / "zivo-setup-47.exe"));
  EXPECT_FALSE(fs::exists(dir_ / "zivo-setup-47.exe.p7s"));
  // Installers and their .p7s signatures are removed and logs stay.
  EXPECT_TRUE(fs::exists(dir_ / "zivo-setup-47.log"));
}

}  // namespace
}  // namespace zivo::updater
