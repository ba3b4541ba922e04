// Every place the programs state their version, against the one build setting ZIVO_VERSION. Run
// it in a build configured with another version (-DZIVO_VERSION=9.8.7+654) to see that none of
// them holds a version of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "app/core/account/account.h"
#include "app/core/async/test_loop.h"
#include "app/core/bridge/scripted_host.h"
#include "app/core/net/fake_http.h"
#include "app/core/reports/events.h"
#include "app/core/reports/reports.h"
#include "app/screens/settings/settings.h"
#include "app/screens/theme/theme.h"
#include "base/testing/build_tree.h"
#include "desktop/local/local.h"
#include "toolkit/prefs/prefs.h"
#include "toolkit/ui/tester.h"
#include "toolkit/ui/ui.h"

namespace zivo::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using toolkit::engine::ChannelMap;
using toolkit::engine::ChannelValue;
using toolkit::engine::MethodResponse;

constexpr std::string_view kVersion = ZIVO_VERSION;
const std::string kShort(kVersion.substr(0, kVersion.find('+')));
const std::string kBuild(kVersion.find('+') == kVersion.npos
                             ? "0"
                             : kVersion.substr(kVersion.find('+') + 1));

// The first line `command` prints.
std::string FirstLine(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    if (fgets(buf, sizeof buf, p))
      out = buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  return out;
}

// A reporter with its account service on a scripted client, as the app has it.
struct ReportRig {
  ReportRig() {
    store = toolkit::prefs::FileStore::Open("", nullptr, nullptr);
    account.SetAlternate("https://acct.test", "https://alt.test");
    host.answers["appInfo"] = MethodResponse::Success(ChannelMap{{"os", "Debian 12"}});
    http.replies["POST https://acct.test/event"] = {{200, "{}"}};
    http.replies["POST https://acct.test/crash"] = {{200, "{}"}};
    SetReporter(&reporter);
    EXPECT_TRUE(initReporting(*store, "https://acct.test", "tok"));
  }
  ~ReportRig() {
    endReporting();
    SetReporter(nullptr);
  }
  // The body of the one request sent to `url`.
  json Sent(const std::string& url) const {
    for (const HttpRequest& r : http.sent)
      if (r.url == url)
        return json::parse(r.body.value_or("null"));
    return nullptr;
  }

  TestLoop loop;
  ScriptedHost host;
  StateEvents events{nullptr, nullptr};
  NativeBridge bridge{host, events};
  std::unique_ptr<toolkit::prefs::FileStore> store;
  ScriptedHttp http;
  AccountApi account{http};
  Reporter reporter{http, &account, &bridge};
};

TEST(Version, EveryPlaceStatesTheBuildSetting) {
  ASSERT_NE(kVersion, "") << "ZIVO_VERSION is empty";

  desktop::LocalMethods local(desktop::LocalMethods::Options{.program_path = "/nowhere/Zivo"});
  std::optional<MethodResponse> info;
  ASSERT_TRUE(local.HandleLocally("appInfo", {}, [&](const MethodResponse& r) { info = r; }));
  ASSERT_TRUE(info && info->value.Is<ChannelMap>());
  const auto& map = info->value.Get<ChannelMap>();

  ui::Tester t;
  t.mount(ui::ThemeScope<ui::Theme>(
      std::make_shared<const ui::Theme>(screens::buildTheme(ui::Brightness::light)),
      screens::AppVersionLabel()));
  t.pump();

  ReportRig rig;
  logEvent("connect_ok", {});
  reportCrash({.type = "std::runtime_error", .text = "boom"});
  rig.loop.Advance(1s);
  auto queue = makeReportQueue(*rig.store);
  saveReportQueue(*queue, {json{{"ts", queue->epochSeconds()}}});
  std::optional<json> batch;
  const Lifetime owner;
  rig.loop.Run(uploadReportQueue(
      *queue,
      [&](std::string body) -> Task<std::optional<int>> {
        batch = json::parse(body);
        co_return 200;
      },
      json::object(), owner.token()));

  struct Place {
    const char* name;
    std::string stated, want;
  };
  const Place places[] = {
      {"appInfo version", map.at(ChannelValue("version")).Get<std::string>(), kShort},
      {"appInfo build", map.at(ChannelValue("build")).Get<std::string>(), kBuild},
      {"settings label", t.one(ui::Tester::findText("v" + kShort)) ? "v" + kShort : "not shown",
       "v" + kShort},
      {"report batch", batch ? batch->value("version", "") : "none", kShort},
      {"event", rig.Sent("https://acct.test/event").value("version", ""), kShort},
      {"crash report", rig.Sent("https://acct.test/crash").value("version", ""), kShort},
      {"service", FirstLine(zivo::build_tree::Program("zivo-svc") + " version"),
       std::string(kVersion)},
  };
  for (const Place& p : places)
    EXPECT_EQ(p.stated, p.want) << p.name;
}

}  // namespace
}  // namespace zivo::app
