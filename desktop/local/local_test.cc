/*
 * Tests the desktop handler that answers channel methods in-process (LocalMethods), plus the free
 * functions AutostartCommand and ThemeFromArgs. Each fixture test builds its own tree under /tmp
 * and gives LocalMethods a registry and a seal scope rooted there, a memory clipboard, and two
 * fakes. The process-starting fake records every argv, and the manager-connecting fake reads the
 * fixture's fields on each call. Because of this, a test can change start_error_, scm_dir_ or
 * scm_fail_ between calls and see the handler's next answer change, without rebuilding it.
 * Messages from the registry and from the handler both go to logs_, so their order can be checked.
 */
#include "desktop/local/local.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/base64/base64.h"

namespace zivo::desktop {
namespace {

namespace fs = std::filesystem;
namespace registry = platform::registry;
namespace scm = platform::scm;
using platform::process::DetachedSpec;
using toolkit::engine::ChannelMap;

class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the six X's in place, so after the call tmpl holds the created directory's
    // name, which becomes root_.
    char tmpl[] = "/tmp/local_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "config");
    // The registry logs to the same logs_ as the handler, so a test can check how many lines both
    // produced together.
    registry_ = std::make_unique<registry::Registry>(
        registry::Options{.machine_dir = (root_ / "machine").string(),
                          .user_config = (root_ / "config").string(),
                          .log = [this](std::string_view text) { logs_.emplace_back(text); }});
    seal_ = std::make_unique<platform::dpapi::Scope>(platform::dpapi::Scope::Options{
        .dir = (root_ / "config/zivo").string(), .key_name = "seal.key", .private_key = true});
  }
  // Removes the whole tree, including any entry, hive or key file a test left behind.
  void TearDown() override { fs::remove_all(root_); }

  // Builds a fresh options value each time, so a test can change one field (program_path,
  // seal_scope, quit) before constructing its own LocalMethods. The program lives in root/bin, so
  // a zivo-svc placed in bin sits beside it.
  LocalMethods::Options Opts() {
    return {
        .program_path = (root_ / "bin/Zivo").string(),
        .registry = registry_.get(),
        .seal_scope = seal_.get(),
        .clipboard = &clipboard_,
        .url_opener = "/usr/bin/opener",
        .elevate = "/usr/bin/elevate",
        .start_detached = [this](const DetachedSpec& spec) -> base::Result<int> {
          // The argv is recorded before the error check, so a start that fails is still seen in
          // started_.
          started_.push_back(spec.argv);
          if (start_error_)
            return base::Fail(*start_error_);
          return 4242;
        },
        .connect_scm = [this]() -> base::Result<std::unique_ptr<scm::Manager>> {
          // Without scm_dir_ the connection fails, which is how the tests model having no service
          // manager to ask.
          if (!scm_dir_)
            return base::Fail("no manager");
          // scm_fail_ is read on each connection, so setting it later changes only the calls made
          // after that.
          return scm::NewModel({.dir = *scm_dir_, .fail = scm_fail_});
        },
        .log = [this](std::string_view text) { logs_.emplace_back(text); },
    };
  }

  // The answer of one call, as the channel would carry it.
  MethodResponse Call(LocalMethods& local, std::string_view method, ChannelValue args = {}) {
    std::optional<MethodResponse> answer;
    // HandleLocally must return true (the method is handled here) and must answer exactly once; a
    // second answer fails the test.
    EXPECT_TRUE(local.HandleLocally(method, args, [&](const MethodResponse& r) {
      EXPECT_FALSE(answer) << "answered twice";
      answer = r;
    }));
    // A method that never answered gives an error response, so the comparison fails instead of
    // value() throwing.
    return answer.value_or(MethodResponse::Error("no answer"));
  }

  fs::path root_;
  std::unique_ptr<registry::Registry> registry_;
  std::unique_ptr<platform::dpapi::Scope> seal_;
  window::MemoryClipboard clipboard_;
  std::vector<std::vector<std::string>> started_;
  // When set, every detached start fails with this error.
  std::optional<base::Error> start_error_;
  std::optional<std::string> scm_dir_;
  // Given the name of a manager operation, returns the error that operation should fail with, or
  // nothing to let it succeed.
  std::function<std::optional<base::Error>(std::string_view)> scm_fail_;
  std::vector<std::string> logs_;
};

// Wraps a value as the success answer a method would send.
MethodResponse Ok(ChannelValue v) {
  return MethodResponse::Success(std::move(v));
}

// Only lower-case http, https, mailto and tg links with printable, valid UTF-8 text reach the
// opener. Each allowed link goes unchanged as the opener's single argument, so shell characters
// such as $() stay inert text.
TEST_F(LocalTest, OpenUrlPassesOnlyAllowedLinksAsOneArgument) {
  struct Case {
    const char* name;
    std::string url;
    bool want;
  } cases[] = {
      {"https with shell characters", "https://a.test/?q=$(id)&x=1", true},
      {"http", "http://a.test", true},
      {"mailto", "mailto:help@a.test", true},
      {"tg", "tg://resolve?domain=zivo", true},
      {"a scheme in capitals", "HTTPS://a.test", false},
      {"ftp", "ftp://a.test", false},
      {"file", "file:///etc/passwd", false},
      {"empty", "", false},
      {"a line feed", "https://a.test/\nx", false},
      {"a DEL", "https://a.test/\x7f", false},
      {"invalid UTF-8", "https://a.test/\xc3(", false},
      {"valid UTF-8", "https://a.test/h\xc3\xa9llo", true},
  };
  LocalMethods local(Opts());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, so an empty list proves a refused link started nothing.
    started_.clear();
    // The answer is the case's want, and want also decides whether the opener must have been
    // started.
    EXPECT_EQ(Call(local, "openUrl", ChannelMap{{"url", c.url}}), Ok(c.want));
    if (c.want)
      EXPECT_EQ(started_, (std::vector<std::vector<std::string>>{{"/usr/bin/opener", c.url}}));
    else
      EXPECT_TRUE(started_.empty());
  }
  // A failed start answers false rather than an error, and logs the start's error text prefixed
  // with "openUrl: ".
  start_error_ = base::Error("execve /usr/bin/opener: No such file or directory");
  EXPECT_EQ(Call(local, "openUrl", ChannelMap{{"url", "https://a.test"}}), Ok(false));
  EXPECT_EQ(logs_.back(), "openUrl: execve /usr/bin/opener: No such file or directory");
  // A wrong kind counts as missing.
  EXPECT_EQ(Call(local, "openUrl", ChannelMap{{"url", std::int32_t{1}}}), Ok(false));
}

// repairService needs no manager: it runs the elevate program with the zivo-svc beside the program
// and "start". serviceStatus reports "running" whenever it cannot ask a manager or the manager's
// query fails. Otherwise it reports "missing" or "stopped" as the manager knows the service.
TEST_F(LocalTest, ServiceStatusAndRepair) {
  LocalMethods local(Opts());
  EXPECT_EQ(Call(local, "repairService"), Ok(true));
  EXPECT_EQ(started_, (std::vector<std::vector<std::string>>{
                          {"/usr/bin/elevate", (root_ / "bin/zivo-svc").string(), "start"}}));

  EXPECT_EQ(Call(local, "serviceStatus"), Ok("running")) << "no manager to ask";
  scm_dir_ = (root_ / "scm").string();
  EXPECT_EQ(Call(local, "serviceStatus"), Ok("missing"));
  // A second manager over the same directory creates the service that the handler's own
  // connections then find.
  auto manager = scm::NewModel({.dir = *scm_dir_});
  auto service = manager->Create({.name = "zivo", .program = "/x/zivo-svc"});
  ASSERT_TRUE(service) << service.error().Text();
  EXPECT_EQ(Call(local, "serviceStatus"), Ok("stopped"));
  ASSERT_TRUE((*service)->Start());
  EXPECT_EQ(Call(local, "serviceStatus"), Ok("running"));
  // Only the query fails; connecting still succeeds, so the fallback to "running" comes from the
  // failed query, not from a missing manager.
  scm_fail_ = [](std::string_view op) -> std::optional<base::Error> {
    if (op == "query")
      return base::Error("query failed");
    return std::nullopt;
  };
  ASSERT_TRUE((*service)->Stop());
  EXPECT_EQ(Call(local, "serviceStatus"), Ok("running")) << "a query that fails";
}

// seal answers a base64 string that only the same scope's key can open. Every refusal by unseal,
// whether of the box's text or of the key, answers null rather than an error.
TEST_F(LocalTest, SealedTextOpensOnlyForItsUser) {
  LocalMethods local(Opts());
  const std::string text = "h\xc3\xa9llo";
  const MethodResponse sealed = Call(local, "seal", ChannelMap{{"text", text}});
  ASSERT_TRUE(sealed.value.Is<std::string>());
  const std::string box = sealed.value.Get<std::string>();
  EXPECT_EQ(Call(local, "unseal", ChannelMap{{"box", box}}), Ok(text));

  auto blob = *base::Base64Decode(box);
  // Flipping one bit in the middle of the decoded box must make it fail to open, not open to
  // different text.
  blob[blob.size() / 2] ^= 1;
  const std::string flipped = base::Base64Encode(blob);
  // Strips the trailing '=' so the box is otherwise valid base64 that lacks its padding.
  std::string unpadded = box;
  while (unpadded.back() == '=')
    unpadded.pop_back();

  // A scope with its own key under another directory stands for another user.
  platform::dpapi::Scope other(
      {.dir = (root_ / "other/zivo").string(), .key_name = "seal.key", .private_key = true});
  auto other_opts = Opts();
  other_opts.seal_scope = &other;
  LocalMethods other_user(other_opts);

  struct Case {
    const char* name;
    LocalMethods* local;
    ChannelValue args;
  } cases[] = {
      {"a flipped byte", &local, ChannelMap{{"box", flipped}}},
      {"not base64", &local, ChannelMap{{"box", "not base64!"}}},
      {"base64 without its padding", &local, ChannelMap{{"box", unpadded}}},
      {"base64 with a line break", &local,
       ChannelMap{{"box", box.substr(0, 8) + "\n" + box.substr(8)}}},
      {"no box", &local, ChannelValue()},
      {"another user's key", &other_user, ChannelMap{{"box", box}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refusal answers an empty ChannelValue, which the channel carries as null.
    EXPECT_EQ(Call(*c.local, "unseal", c.args), Ok(ChannelValue()));
  }

  // A key that others could read is used neither way; the failure is logged, the key not shown.
  ASSERT_EQ(chmod((root_ / "config/zivo/seal.key").c_str(), 0644), 0);
  // Cleared so that exactly the two lines logged by the next two calls are counted.
  logs_.clear();
  EXPECT_EQ(Call(local, "unseal", ChannelMap{{"box", box}}), Ok(ChannelValue()));
  EXPECT_EQ(Call(local, "seal", ChannelMap{{"text", "x"}}), Ok(ChannelValue()));
  // Each refused call logs one line; the seal's line names the key file and its mode, not the
  // key's contents.
  ASSERT_EQ(logs_.size(), 2u);
  EXPECT_EQ(logs_[1], "seal: " + (root_ / "config/zivo/seal.key").string() +
                          ": open to other users (mode 644)");
}

TEST(AutostartCommand, QuotesThePathForADesktopEntry) {
  struct Case {
    const char* path;
    std::optional<std::string> want;
  } cases[] = {
      {"/opt/zivo/Zivo", R"("/opt/zivo/Zivo" --tray)"},
      {"/o p/Zivo", R"("/o p/Zivo" --tray)"},
      {R"(/a"b/Zivo)", R"("/a\\"b/Zivo" --tray)"},
      {"/a$HOME/Zivo", R"("/a\\$HOME/Zivo" --tray)"},
      {"/a`id`/Zivo", R"("/a\\`id\\`/Zivo" --tray)"},
      {R"(/a\b/Zivo)", R"("/a\\\\b/Zivo" --tray)"},
      {"/100%/Zivo", R"("/100%%/Zivo" --tray)"},
      {"/a\nb/Zivo", std::nullopt},
      {"/a\tb/Zivo", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AutostartCommand(c.path), c.want) << c.path;
}

// Turning autostart on writes both the entry file and the Run value with the same quoted command.
// The folder name holds every character the entry escapes, and a blank.
TEST_F(LocalTest, AutostartIsTheRunValueAndItsEntryFile) {
  // A path with every character the entry escapes, and a blank.
  const fs::path folder = root_ / R"(my "$\%` dir)";
  fs::create_directories(folder);
  auto opts = Opts();
  opts.program_path = (folder / "Zivo").string();
  LocalMethods local(opts);
  EXPECT_EQ(Call(local, "getAutostart"), Ok(false));
  // Turning it off when nothing exists still succeeds, and records in the product key that the
  // user has made a choice.
  EXPECT_EQ(Call(local, "setAutostart", ChannelMap{{"on", false}}), Ok(true)) << "none to delete";
  EXPECT_EQ(*registry_->GetValue(registry::Root::kCurrentUser, kProductKey, kAutostartSet),
            registry::Value::Dword(1));

  EXPECT_EQ(Call(local, "setAutostart", ChannelMap{{"on", true}}), Ok(true));
  EXPECT_EQ(Call(local, "getAutostart"), Ok(true));
  std::ifstream entry(root_ / "config/autostart/zivo.desktop");
  std::string line, exec;
  while (std::getline(entry, line)) {
    if (line.starts_with("Exec="))
      exec = line.substr(5);
  }
  // Built by the same rules AutostartCommand is tested with above: quote and dollar get two
  // backslashes, a backslash four, and % becomes %%.
  const std::string want = "\"" + root_.string() + R"(/my \\"\\$\\\\%%\\` dir/Zivo" --tray)";
  EXPECT_EQ(exec, want);
  // The Run value holds exactly the Exec= text of the entry.
  EXPECT_EQ(*registry_->GetValue(registry::Root::kCurrentUser, kRunKey, kRunValue),
            registry::Value::String(want));

  EXPECT_EQ(Call(local, "setAutostart", ChannelMap{{"on", false}}), Ok(true));
  EXPECT_FALSE(fs::exists(root_ / "config/autostart/zivo.desktop"));
  EXPECT_EQ(Call(local, "getAutostart"), Ok(false));

  // A program path with a line feed cannot be quoted, so turning autostart on answers false and
  // writes no entry.
  opts.program_path = (root_ / "new\nline/Zivo").string();
  LocalMethods unquotable(opts);
  EXPECT_EQ(Call(unquotable, "setAutostart", ChannelMap{{"on", true}}), Ok(false));
  EXPECT_FALSE(fs::exists(root_ / "config/autostart/zivo.desktop"));
}

// FirstRunAutostart turns autostart on only when bin holds a zivo-svc, and only until a choice has
// been recorded under kAutostartSet.
TEST_F(LocalTest, FirstRunTurnsAutostartOnOnlyBesideTheServiceAndOnlyOnce) {
  const fs::path entry = root_ / "config/autostart/zivo.desktop";
  LocalMethods local(Opts());
  local.FirstRunAutostart();
  // With no zivo-svc, not even the hive file is created, so nothing was written to the registry.
  EXPECT_FALSE(fs::exists(root_ / "config/zivo/registry.json")) << "no zivo-svc beside it";
  EXPECT_FALSE(fs::exists(entry));

  std::ofstream(root_ / "bin/zivo-svc") << "";
  local.FirstRunAutostart();
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_EQ(*registry_->GetValue(registry::Root::kCurrentUser, kProductKey, kAutostartSet),
            registry::Value::Dword(1));

  // The user turned it off: a later start leaves it off.
  EXPECT_EQ(Call(local, "setAutostart", ChannelMap{{"on", false}}), Ok(true));
  // The explicit "off" recorded kAutostartSet, so this start leaves the entry absent.
  local.FirstRunAutostart();
  EXPECT_FALSE(fs::exists(entry));
}

// A hive that is not valid JSON is set aside as .damaged with one log line, and autostart still
// works on a fresh hive.
TEST_F(LocalTest, AutostartWithADamagedOrUnwritableHive) {
  const fs::path hive = root_ / "config/zivo/registry.json";
  const fs::path entry = root_ / "config/autostart/zivo.desktop";
  fs::create_directories(hive.parent_path());
  std::ofstream(hive) << R"({"keys":{"Software":{"ke)";
  LocalMethods local(Opts());
  EXPECT_EQ(Call(local, "setAutostart", ChannelMap{{"on", true}}), Ok(true));
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_EQ(Call(local, "getAutostart"), Ok(true));
  EXPECT_EQ(*registry_->GetValue(registry::Root::kCurrentUser, kProductKey, kAutostartSet),
            registry::Value::Dword(1));
  ASSERT_TRUE(fs::exists(hive.string() + ".damaged"));
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_TRUE(logs_[0].starts_with("registry: hive " + hive.string() + ": not a JSON object"))
      << logs_[0];

  // A hive that cannot be written: the entry goes, but the choice is not kept, and says so.
  logs_.clear();
  // A directory at the hive's .tmp path makes the hive's write fail, as the logged open error
  // shows.
  fs::create_directory(hive.string() + ".tmp");
  // The entry is still removed, but the answer is false because the choice could not be recorded.
  EXPECT_EQ(Call(local, "setAutostart", ChannelMap{{"on", false}}), Ok(false));
  EXPECT_FALSE(fs::exists(entry));
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_TRUE(logs_[0].starts_with("registry: AutostartSet: hive " + hive.string() + ": open "))
      << logs_[0];
}

// The colour's alpha byte is dropped and its red and blue bytes swap: 0xFF112233 becomes
// 0x00332211. The same result comes from the int32 form, whose value is negative, and from the
// int64 form. The text colour follows only the dark flag. A non-integer colour gives 0, and no
// arguments give light with 0.
TEST(ThemeFromArgs, ArgbToTheSystemsColourOrder) {
  const std::uint32_t argb = 0xFF112233;
  const std::uint32_t dark_text = 0x00F4F2F1, light_text = 0x001B1816;
  struct Case {
    const char* name;
    ChannelValue args;
    WindowTheme want;
  } cases[] = {
      {"int32 with its sign",
       ChannelMap{{"dark", true}, {"color", static_cast<std::int32_t>(argb)}},
       {true, 0x00332211, dark_text}},
      {"int64",
       ChannelMap{{"dark", true}, {"color", std::int64_t{argb}}},
       {true, 0x00332211, dark_text}},
      {"light",
       ChannelMap{{"dark", false}, {"color", std::int64_t{argb}}},
       {false, 0x00332211, light_text}},
      {"a colour of another kind is black",
       ChannelMap{{"dark", true}, {"color", "#112233"}},
       {true, 0, dark_text}},
      {"no arguments", ChannelValue(), {false, 0, light_text}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ThemeFromArgs(c.args), c.want) << c.name;
}

// Checks the methods with fixed answers, plus getState and connect, for which HandleLocally
// returns false without answering.
TEST_F(LocalTest, OtherMethods) {
  std::vector<std::string> order;
  std::optional<WindowTheme> theme;
  auto opts = Opts();
  opts.quit = [&] { order.push_back("quit"); };
  opts.store_window_theme = [&](const WindowTheme& t) { theme = t; };
  opts.service_version = [] { return std::string("0.7.3+48"); };
  opts.antivirus_names = [] { return std::vector<std::string>{"Guard"}; };
  LocalMethods local(opts);

  for (const char* method : {"listApps", "appIcons", "setAppIcon", "installReferrer", "installApk",
                             "openVpnSettings", "openBatterySettings", "openNetworkSettings",
                             "batteryRestricted", "privateDns", "setDnsFilter", "dnsFilterRunning"})
    EXPECT_EQ(Call(local, method), MethodResponse::NotImplemented()) << method;
  EXPECT_FALSE(local.HandleLocally("getState", {}, [](const MethodResponse&) {}));
  EXPECT_FALSE(local.HandleLocally("connect", {}, [](const MethodResponse&) {}));

  EXPECT_EQ(Call(local, "vpnPermitted"), Ok(true));
  EXPECT_EQ(Call(local, "share", ChannelMap{{"text", "h\xc3\xa9"}}), Ok(true));
  // share puts its text on the clipboard byte for byte.
  EXPECT_EQ(clipboard_.GetText(), "h\xc3\xa9");
  EXPECT_EQ(Call(local, "updateTray", ChannelMap{{"state", "on"}}), Ok(ChannelValue()));
  EXPECT_EQ(Call(local, "notify", ChannelMap{{"title", "t"}}), Ok(ChannelValue()));
  EXPECT_EQ(Call(local, "windowState"), Ok(ChannelMap{{"active", false}, {"visible", false}}));
  EXPECT_EQ(Call(local, "setWindowTheme",
                 ChannelMap{{"dark", true}, {"color", std::int64_t{0xFF112233}}}),
            Ok(ChannelValue()));
  // The stored theme is what ThemeFromArgs gives for the same arguments.
  EXPECT_EQ(theme, (WindowTheme{true, 0x00332211, 0x00F4F2F1}));

  const MethodResponse info = Call(local, "appInfo");
  const auto& map = info.value.Get<ChannelMap>();
  auto at = [&](const char* key) { return map.at(ChannelValue(key)); };
  // appInfo carries twelve keys; only some are compared, and device is only required to equal
  // model.
  EXPECT_EQ(map.size(), 12u);
  EXPECT_EQ(at("version"), ChannelValue("0.7.3"));
  EXPECT_EQ(at("build"), ChannelValue("48"));
  EXPECT_EQ(at("installer"), ChannelValue(""));
  EXPECT_EQ(at("abi"), ChannelValue("windows-x64"));
  EXPECT_EQ(at("svcVersion"), ChannelValue("0.7.3+48"));
  EXPECT_EQ(at("av"), ChannelValue(toolkit::engine::ChannelList{"Guard"}));
  EXPECT_EQ(at("isTv"), ChannelValue(false));
  EXPECT_EQ(at("device"), at("model"));

  // quitApp answers before calling quit; the order list proves that the answer comes first.
  EXPECT_TRUE(local.HandleLocally("quitApp", {}, [&](const MethodResponse& r) {
    EXPECT_EQ(r, Ok(ChannelValue()));
    order.push_back("answer");
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"answer", "quit"}));
}

}  // namespace
}  // namespace zivo::desktop
