/*
 * Tests the administration words Install, Remove, Start, Stop and FirewallReset, plus the internal
 * group helpers and isAlreadyExists. Each test uses a file-backed service-manager model and
 * registry rooted in a fresh temporary folder. Tests read back the JSON the model keeps per
 * service to see what Install registered, and model operations can be made to fail through a hook.
 * The group tests change real file owners, so they run only as root on a machine that has the
 * group "nogroup". The stop timeout is driven by a fake clock while Stop waits on another thread.
 */
#include "service/svc/install.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/clock/fake_clock.h"

namespace zivo::svc {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;
namespace scm = platform::scm;
using namespace std::chrono_literals;

// The registry key of the event-log source: tests read Install's values from it and check that
// Remove deletes it.
constexpr std::string_view kSource =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\zivo";

// Every test gets its own temporary root, and the model and registry keep their files under it, so
// tests never see each other's services or keys.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/install_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  // Removes everything the model and registry wrote during the test.
  void TearDown() override { fs::remove_all(root_); }

  scm::ModelOptions ScmOpts() { return {.dir = (root_ / "zivo-scm").string()}; }
  reg::Options RegOpts() { return {.machine_dir = (root_ / "zivo-registry").string()}; }
  // The model stores each service as <dir>/<name>.json, so passing "zivo-firewall" reads the boot
  // task instead of the service.
  nlohmann::json ServiceFile(const char* name = "zivo") {
    std::ifstream in(root_ / "zivo-scm" / (std::string(name) + ".json"));
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str());
  }

  fs::path root_;
};

TEST_F(InstallTest, RegistersTheServiceAndItsEventSourceOnce) {
  auto m = scm::NewModel(ScmOpts());
  reg::Registry r(RegOpts());
  ASSERT_TRUE(Install(*m, r, "/opt/zivo/zivo-svc"));
  auto f = ServiceFile();
  EXPECT_EQ(f["displayName"], "Zivo VPN");
  EXPECT_EQ(f["description"], "Keeps the Zivo VPN connection, kill switch and updates running.");
  EXPECT_EQ(f["binaryPath"], "\"/opt/zivo/zivo-svc\"");
  EXPECT_EQ(f["startType"], "auto");
  // Three restarts 5000 ms apart, with the count reset after 86400 s, which is one day.
  EXPECT_EQ(f["failureActions"], nlohmann::json::parse(R"([{"type":"restart","delayMs":5000},
      {"type":"restart","delayMs":5000},{"type":"restart","delayMs":5000}])"));
  EXPECT_EQ(f["resetPeriodS"], 86400);
  EXPECT_EQ(f["failureActionsOnNonCrash"], true);
  // The boot task beside it.
  auto task = ServiceFile("zivo-firewall");
  // The boot task runs the same program with the word firewall-restore and starts at boot rather
  // than automatically.
  EXPECT_EQ(task["binaryPath"], "\"/opt/zivo/zivo-svc\" firewall-restore");
  EXPECT_EQ(task["startType"], "boot");
  EXPECT_EQ(*r.GetValue(reg::Root::kLocalMachine, kSource, "CustomSource"), reg::Value::Dword(1));
  EXPECT_EQ(*r.GetValue(reg::Root::kLocalMachine, kSource, "EventMessageFile"),
            reg::Value::ExpandString("%SystemRoot%\\System32\\EventCreate.exe"));
  EXPECT_EQ(*r.GetValue(reg::Root::kLocalMachine, kSource, "TypesSupported"), reg::Value::Dword(7));

  // A second Install with another path is refused, and the comparison with f shows the first
  // registration was left exactly as it was.
  auto again = Install(*m, r, "/elsewhere/zivo-svc");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "service zivo already exists");
  EXPECT_EQ(ServiceFile(), f);
}

// The source key already exists before Install runs, yet Install still succeeds and registers the
// service.
TEST_F(InstallTest, ALeftoverEventSourceIsNoError) {
  reg::Registry r(RegOpts());
  ASSERT_TRUE(r.CreateKey(reg::Root::kLocalMachine, kSource));
  auto m = scm::NewModel(ScmOpts());
  auto done = Install(*m, r, "/opt/zivo/zivo-svc");
  EXPECT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(m->Open("zivo"));
}

TEST_F(InstallTest, AFailedStepDeletesTheServiceAgain) {
  // The registry's folder is a file, so the event source cannot be written.
  std::ofstream(root_ / "not-a-folder") << "x";
  // Each case makes one step fail after the registration: the first two through the model's fail
  // hook, the last through a registry whose folder is a plain file.
  struct Case {
    const char* op;  // the model operation that fails; empty: the registry's
    std::string want;
  } cases[] = {
      {"recovery", "recovery actions: refused"},
      {"flag", "recovery on non-crash failures: refused"},
      {"", "event log source: hive " + (root_ / "not-a-folder/machine.json").string() + ": open " +
               (root_ / "not-a-folder/machine.lock").string() + ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto opts = ScmOpts();
    const std::string op = c.op;
    // The model calls the hook with each operation's name; an error refuses that operation and
    // nullopt lets it go ahead.
    opts.fail = [op](std::string_view o) -> std::optional<base::Error> {
      if (!op.empty() && o == op)
        return base::Error("refused");
      return std::nullopt;
    };
    auto m = scm::NewModel(opts);
    reg::Registry r(op.empty() ? reg::Options{.machine_dir = (root_ / "not-a-folder").string()}
                               : RegOpts());
    auto done = Install(*m, r, "/opt/zivo/zivo-svc");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Text(), c.want);
    // After any failed step, neither the service nor the boot task is left registered.
    EXPECT_TRUE(m->Open("zivo").error().Is(scm::kErrServiceDoesNotExist));
    EXPECT_TRUE(m->Open("zivo-firewall").error().Is(scm::kErrServiceDoesNotExist));
  }
}

TEST_F(InstallTest, RemoveStopsDeletesAndCleansTheFirewall) {
  auto m = scm::NewModel(ScmOpts());
  reg::Registry r(RegOpts());
  int firewall_runs = 0;
  auto firewall = [&]() -> base::Result<void> {
    ++firewall_runs;
    return base::Fail("provider in use");
  };
  // Without a registration, Remove fails before it runs the firewall callback.
  EXPECT_EQ(Remove(*m, r, firewall).error().Text(), "service zivo not installed");
  EXPECT_EQ(firewall_runs, 0);

  ASSERT_TRUE(Install(*m, r, "/opt/zivo/zivo-svc"));
  // Stopped already: the stop's refusal is ignored and the deletion goes on, and the resolver
  // file that a crash left is put back whatever the firewall gave.
  int resolver_runs = 0;
  auto resolver = [&]() -> base::Result<bool> {
    ++resolver_runs;
    return base::Fail("rename /etc/resolv.conf: Read-only file system");
  };
  // The program group goes with the service, whatever the steps before gave.
  int group_runs = 0;
  auto group = [&]() -> base::Result<void> {
    ++group_runs;
    return base::Fail("groupdel: group busy");
  };
  // Every callback runs once even though each fails, and their errors are joined with newlines in
  // the order firewall, resolver file, program group.
  auto removed = Remove(*m, r, firewall, resolver, group);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Text(),
            "provider in use\nresolver file: rename /etc/resolv.conf: Read-only file system\n"
            "desktop program group: groupdel: group busy");
  EXPECT_EQ(firewall_runs, 1);
  EXPECT_EQ(resolver_runs, 1);
  EXPECT_EQ(group_runs, 1);
  EXPECT_TRUE(m->Open("zivo").error().Is(scm::kErrServiceDoesNotExist));
  EXPECT_TRUE(m->Open("zivo-firewall").error().Is(scm::kErrServiceDoesNotExist));
  EXPECT_TRUE(r.OpenKey(reg::Root::kLocalMachine, kSource).error().Is(reg::kErrNotFound));
}

TEST_F(InstallTest, FirewallResetKeepsTheBootTaskOfAnInstalledService) {
  auto m = scm::NewModel(ScmOpts());
  reg::Registry r(RegOpts());
  ASSERT_TRUE(Install(*m, r, "/opt/zivo/zivo-svc"));
  int cleaned = 0;
  auto firewall = [&]() -> base::Result<void> {
    ++cleaned;
    return {};
  };
  int restored = 0;
  // The resolver callback returns true on its first call and false on its second; both resets call
  // it, so restored ends at 2.
  auto resolver = [&]() -> base::Result<bool> { return ++restored == 1; };
  ASSERT_TRUE(FirewallReset(*m, firewall, resolver));
  EXPECT_TRUE(m->Open("zivo-firewall").has_value());
  // A task that outlived its service goes with the filters.
  ASSERT_TRUE((*m->Open("zivo"))->Delete());
  ASSERT_TRUE(FirewallReset(*m, firewall, resolver));
  EXPECT_TRUE(m->Open("zivo-firewall").error().Is(scm::kErrServiceDoesNotExist));
  EXPECT_EQ(cleaned, 2);
  EXPECT_EQ(restored, 2);
}

TEST_F(InstallTest, TheDesktopProgramCarriesItsGroup) {
  // Changing a file's group to one the caller isn't in needs root, hence the skip.
  const struct group* g = getgrnam("nogroup");
  if (g == nullptr || geteuid() != 0)
    GTEST_SKIP() << "needs root and the group \"nogroup\"";
  const std::string app = (root_ / "Zivo").string();
  std::ofstream(app) << "#!/bin/sh\n";
  ASSERT_EQ(chmod(app.c_str(), 0775), 0);
  ASSERT_TRUE(internal::giveAppGroup(app, "nogroup"));
  struct stat st {};
  ASSERT_EQ(stat(app.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, g->gr_gid);
  // Set-group-id, and nobody of the group or outside may write it.
  EXPECT_EQ(st.st_mode & 07777, 02755u);
  EXPECT_TRUE(internal::giveAppGroup((root_ / "missing").string(), "nogroup"));
  EXPECT_EQ(internal::giveAppGroup(app, "zivo-no-such-group").error().Text(),
            "group \"zivo-no-such-group\" missing");
  fs::create_symlink(app, root_ / "link");
  // A path that is a symbolic link is refused, because the link is not followed.
  EXPECT_FALSE(internal::giveAppGroup((root_ / "link").string(), "nogroup"));
}

// The clean-up takes the group back: the program loses the bit and the group before the group
// itself goes; a program of another group, or none, is left alone.
TEST_F(InstallTest, TheCleanUpTakesTheGroupAway) {
  if (getgrnam("nogroup") == nullptr || geteuid() != 0)
    GTEST_SKIP() << "needs root and the group \"nogroup\"";
  const std::string app = (root_ / "Zivo").string();
  std::ofstream(app) << "#!/bin/sh\n";
  ASSERT_TRUE(internal::giveAppGroup(app, "nogroup"));
  std::vector<std::string> deleted;
  auto groupdel = [&](const std::string& group) -> base::Result<void> {
    struct stat st {};
    EXPECT_EQ(stat(app.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_ISGID, 0u) << "the bit goes first";
    deleted.push_back(group);
    return {};
  };
  ASSERT_TRUE(internal::takeAppGroup(app, {}, {.group = "nogroup"}, groupdel));
  struct stat st {};
  ASSERT_EQ(stat(app.c_str(), &st), 0);
  // Gid 0 is root's group, where the program goes back to.
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & S_ISGID, 0u);
  EXPECT_EQ(deleted, std::vector<std::string>{"nogroup"});

  // Neither a missing program nor a missing group is an error; a failed deletion is.
  deleted.clear();
  // A missing program and a missing group are both no error, and groupdel is never called for
  // them.
  EXPECT_TRUE(internal::takeAppGroup((root_ / "missing").string(), {},
                                     {.group = "zivo-no-such-group"}, groupdel));
  EXPECT_TRUE(deleted.empty());
  auto refused = internal::takeAppGroup(app, {}, {.group = "nogroup"}, [](const std::string&) {
    return base::Result<void>(base::Fail("groupdel: group busy"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "groupdel: group busy");
}

TEST_F(InstallTest, StartAndStop) {
  auto opts = ScmOpts();
  auto m = scm::NewModel(opts);
  reg::Registry r(RegOpts());
  EXPECT_TRUE(Start(*m).error().Is(kErrNotInstalled));
  EXPECT_TRUE(Stop(*m).error().Is(kErrNotInstalled));
  ASSERT_TRUE(Install(*m, r, "/opt/zivo/zivo-svc"));
  // A service that is not running fails at once, without waiting.
  EXPECT_EQ(Stop(*m).error().Text(), "The service has not been started.");
  ASSERT_TRUE(Start(*m));
  ASSERT_TRUE(Stop(*m));

  opts.stop_hangs = true;
  auto hanging = scm::NewModel(opts);
  ASSERT_TRUE(Start(*hanging));
  base::FakeClock clock;
  // Stop runs on its own thread; BlockUntil(1) waits until it sleeps on the fake clock. After 19 s
  // it is still pending, and the last second reaches the 20 s limit.
  auto stop = std::async(std::launch::async, [&] { return Stop(*hanging, clock); });
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(19s);  // polls on the way; still pending
  ASSERT_TRUE(clock.BlockUntil(1));
  EXPECT_EQ(stop.wait_for(0s), std::future_status::timeout);
  clock.Advance(1s);
  EXPECT_EQ(stop.get().error().Text(), "timed out waiting for the service to stop");
}

// Error code 183 is enough on its own, and the text match ignores letter case; another code with
// other text is false.
TEST(IsAlreadyExists, Table) {
  struct Case {
    base::Error err;
    bool want;
  } cases[] = {
      {base::Error("x", 183), true},
      {base::Error("SYSTEM\\...\\zivo registry key already exists"), true},
      {base::Error("Key ALREADY EXISTS"), true},
      {base::Error("The system cannot find the file specified.", 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Text());
    EXPECT_EQ(internal::isAlreadyExists(c.err), c.want);
  }
}

}  // namespace
}  // namespace zivo::svc
