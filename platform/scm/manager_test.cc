/*
 * Checks the exact unit-file text for a normal service and for a boot task, and checks how the
 * program path is quoted or refused. It then runs the file-backed model through a full life cycle:
 * create, change settings, start, stop and delete, comparing the JSON it writes field by field. A
 * second model test uses the fail hook and stop_hangs to check that an injected error reaches the
 * caller and that a hung stop stays pending across queries.
 */
#include "platform/scm/manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace zivo::platform::scm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const Config kZivo{.name = "zivo",
                   .display_name = "Zivo VPN",
                   .description = "Keeps the Zivo VPN connection, kill switch and updates running.",
                   .program = "/opt/zivo vpn/zivo-svc"};

TEST(UnitFile, CarriesTheRegistration) {
  // restarts 3 should give StartLimitBurst=4, and on_failure true should give Restart=on-failure.
  // The [Install] section is expected, so this presumably relies on kZivo's auto_start defaulting
  // to true.
  auto u = internal::UnitFile(kZivo, {.restarts = 3, .delay = 5s, .reset = 86400s}, true);
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(*u,
            "# Keeps the Zivo VPN connection, kill switch and updates running.\n"
            "[Unit]\n"
            "Description=Zivo VPN\n"
            "StartLimitIntervalSec=86400\n"
            "StartLimitBurst=4\n"
            "\n[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/zivo vpn/zivo-svc\"\n"
            "Environment=ZIVO_HOST_NETWORK=1\n"
            "Delegate=yes\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");

  // The same recovery with on_failure false restarts only on abnormal ends.
  auto crash_only = internal::UnitFile(kZivo, {.restarts = 3, .delay = 5s, .reset = 86400s}, false);
  ASSERT_TRUE(crash_only);
  EXPECT_NE(crash_only->find("Restart=on-abnormal\n"), std::string::npos);
  // A default Recovery writes none of the Restart lines, so "Restart" must not appear anywhere,
  // not even in RestartSec.
  auto none = internal::UnitFile(kZivo, {}, true);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->find("Restart"), std::string::npos);
}

TEST(UnitFile, ABootTaskRunsBeforeTheNetwork) {
  // A boot task must use the fixed early-boot ordering and a oneshot type, and each argument is
  // quoted as its own word.
  auto u = internal::UnitFile({.name = "zivo-firewall",
                               .display_name = "Zivo VPN firewall",
                               .description = "Puts the persistent filters in force at boot.",
                               .program = "/opt/zivo vpn/zivo-svc",
                               .args = {"firewall-restore"},
                               .before_network = true},
                              {}, false);
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(*u,
            "# Puts the persistent filters in force at boot.\n"
            "[Unit]\n"
            "Description=Zivo VPN firewall\n"
            "DefaultDependencies=no\n"
            "Wants=network-pre.target\n"
            "Before=network-pre.target shutdown.target\n"
            "After=local-fs.target nftables.service\n"
            "Conflicts=shutdown.target\n"
            "\n[Service]\n"
            "Type=oneshot\n"
            "RemainAfterExit=yes\n"
            "ExecStart=\"/opt/zivo vpn/zivo-svc\" \"firewall-restore\"\n"
            "Environment=ZIVO_HOST_NETWORK=1\n"
            "\n[Install]\n"
            "WantedBy=sysinit.target\n");
}

TEST(UnitFile, ProgramPathIsOneWord) {
  struct Case {
    const char* path;
    // Each case pairs a program path with the ExecStart= line it should produce.
    const char* exec;  // nullptr: refused
  } cases[] = {
      {"/usr/bin/zivo-svc", "ExecStart=\"/usr/bin/zivo-svc\"\n"},
      {"/x/a\"b\\c", "ExecStart=\"/x/a\\\"b\\\\c\"\n"},
      {"/x/100%/$HOME", "ExecStart=\"/x/100%%/$$HOME\"\n"},
      {"/x/a\nExecStartPre=/bin/evil", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Config cfg = kZivo;
    cfg.program = c.path;
    auto u = internal::UnitFile(cfg, {}, false);
    if (c.exec == nullptr) {
      EXPECT_FALSE(u);
      continue;
    }
    ASSERT_TRUE(u);
    EXPECT_NE(u->find(c.exec), std::string::npos) << *u;
  }
}

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory. The model's own
    // subdirectory does not exist yet, so Create has to make it.
    char tmpl[] = "/tmp/scm_model_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  nlohmann::json File() {
    // Reads the registration's raw JSON, so the test checks what is on disk rather than what the
    // model reports.
    std::ifstream in(dir_ + "/zivo-scm/zivo.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str());
  }
  ModelOptions Opts() { return {.dir = dir_ + "/zivo-scm"}; }

  std::string dir_;
};

TEST_F(ModelTest, KeepsEverySettingAndTheState) {
  auto m = NewModel(Opts());
  // Opening before any Create must report kErrServiceDoesNotExist.
  EXPECT_TRUE(m->Open("zivo").error().Is(kErrServiceDoesNotExist));
  auto s = m->Create(kZivo);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE((*s)->SetRecovery({.restarts = 3, .delay = 5s, .reset = 86400s}));
  ASSERT_TRUE((*s)->SetRecoveryOnFailure(true));
  // A second Create with the same name must not overwrite the first one.
  EXPECT_TRUE(m->Create(kZivo).error().Is(kErrServiceExists));

  // Every field that Create leaves unset must keep its default. Three restarts with a 5s delay
  // become three restart entries with delayMs 5000, and the state stays "stopped".
  auto want = nlohmann::json::parse(R"({
    "name": "zivo", "displayName": "Zivo VPN",
    "description": "Keeps the Zivo VPN connection, kill switch and updates running.",
    "serviceType": "own process", "startType": "auto", "errorControl": "normal",
    "binaryPath": "\"/opt/zivo vpn/zivo-svc\"", "account": "LocalSystem", "dependencies": [],
    "loadOrderGroup": "", "sidType": "unrestricted",
    "failureActions": [{"type": "restart", "delayMs": 5000}, {"type": "restart", "delayMs": 5000},
                       {"type": "restart", "delayMs": 5000}],
    "resetPeriodS": 86400, "failureActionsOnNonCrash": true, "state": "stopped"})");
  EXPECT_EQ(File(), want);

  auto again = m->Open("zivo");
  ASSERT_TRUE(again);
  // A freshly created service is stopped, so Stop must report kErrServiceNotActive. The second
  // Start is refused because the service is already running.
  EXPECT_TRUE((*again)->Stop().error().Is(kErrServiceNotActive));
  ASSERT_TRUE((*again)->Start());
  EXPECT_EQ((*again)->Query()->state, State::kRunning);
  EXPECT_FALSE((*again)->Start());
  auto stopped = (*again)->Stop();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->state, State::kStopped);
  ASSERT_TRUE((*again)->Delete());
  // After Delete, the registration must be gone, so Open fails the same way it did at the start.
  EXPECT_TRUE(m->Open("zivo").error().Is(kErrServiceDoesNotExist));
}

TEST_F(ModelTest, HooksFailOperationsAndAStopCanHang) {
  auto opts = Opts();
  // The hook refuses only "recovery". Every other operation is allowed to proceed.
  opts.fail = [](std::string_view op) -> std::optional<base::Error> {
    if (op == "recovery")
      return base::Error("refused");
    return std::nullopt;
  };
  opts.stop_hangs = true;
  auto m = NewModel(opts);
  auto s = m->Create(kZivo);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->SetRecovery({.restarts = 3}).error().Text(), "refused");
  ASSERT_TRUE((*s)->Start());
  // With stop_hangs set, Stop reports kStopPending, and Query reads the same state back from the
  // file.
  EXPECT_EQ((*s)->Stop()->state, State::kStopPending);
  EXPECT_EQ((*s)->Query()->state, State::kStopPending);
}

}  // namespace
}  // namespace zivo::platform::scm
