// For the home package's tests: a controller with two servers on a scripted host, in the light
// theme and a language of choice, under a navigator.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/core/async/test_loop.h"
#include "app/core/bridge/scripted_host.h"
#include "app/core/controller/controller.h"
#include "app/screens/texts/texts.h"
#include "app/screens/theme/theme.h"
#include "toolkit/prefs/prefs.h"
#include "toolkit/ui/tester.h"
#include "toolkit/ui/ui.h"

namespace zivo::screens {

class HomeFixture : public ::testing::Test {
 protected:
  HomeFixture() {
    store_ = toolkit::prefs::FileStore::Open("", nullptr, nullptr);
    c_.prefs = store_.get();
    c_.applyServerList("[" + entry("s1", "Berlin", "DE") + "," + entry("s2", "Helsinki", "FI") +
                       "]");
    host_.answers["vpnPermitted"] = toolkit::engine::MethodResponse::Success(false);
    for (const char* m : {"resume", "disconnect", "pause", "openUrl"})
      host_.answers[m] = toolkit::engine::MethodResponse::Success(toolkit::engine::ChannelValue());
  }
  ~HomeFixture() override {
    c_.dispose();
    loop_.Drain();
  }

  static std::string entry(const std::string& id, const std::string& name,
                           const std::string& country) {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","country":")" + country +
           R"(","host":"192.0.2.1","port":1,"serverPublicKey":"K","dns":"d"})";
  }

  ui::ViewRef framed(ui::ViewRef content, std::string language = "en") {
    return ui::ThemeScope<ui::Theme>(theme_,
                                     appLocaleScope(std::move(language), ui::Navigator(content)));
  }
  // Frames until none is asked for or `limit` passed, with the app's loop run between them (the
  // connection scene's idle timer never ends the frames on its own).
  void pumpFor(ui::Tester& t, base::Duration limit = std::chrono::milliseconds(600)) {
    for (base::Duration spent{}; spent < limit; spent += std::chrono::milliseconds(16)) {
      loop_.Drain();
      t.pump(std::chrono::milliseconds(16));
    }
    loop_.Drain();
  }
  bool shown(const ui::Tester& t, const std::string& text) const {
    return !t.all(ui::Tester::findText(text)).empty();
  }
  std::string textOf(const ui::Tester& t, const std::string& key) const {
    auto f = t.one(ui::Tester::findKey(key));
    return f ? f->text() : "<" + key + " missing>";
  }
  // The host's methods since the last call.
  std::vector<std::string> sent() {
    std::vector<std::string> out = host_.Methods();
    host_.sent.clear();
    return out;
  }

  app::TestLoop loop_;
  app::ScriptedHost host_;
  app::StateEvents events_{nullptr, nullptr};
  app::NativeBridge bridge_{host_, events_};
  std::unique_ptr<toolkit::prefs::FileStore> store_;
  app::AppController c_{bridge_};
  std::shared_ptr<const ui::Theme> theme_ =
      std::make_shared<const ui::Theme>(buildTheme(ui::Brightness::light));
};

}  // namespace zivo::screens
