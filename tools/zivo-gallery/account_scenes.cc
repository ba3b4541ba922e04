// The scenes of the account and support dialogs over the settings' place: report (a note typed),
// move-account (a code refused with "restoreUnknown"), restore-code, legal-terms and
// legal-privacy. Each opens its dialog, sheet or page after the first frame, as a tap would. The
// legal pages are 1000 x 820, so the whole text and its date line show.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/screens/account/account.h"
#include "app/screens/texts/texts.h"
#include "app/screens/theme/components.h"
#include "toolkit/ui/ui.h"
#include "tools/zivo-gallery/gallery.h"

namespace zivo::gallery {
namespace {

using namespace ui;

// The settings page's title, the place the dialogs open over.
class SettingsTitle : public StatelessView {
 public:
  ViewRef build(Place& place) const override {
    return Padding(Insets::symmetric(28, 0),
                   Column({screens::DesktopPageTitle(screens::localizedText(place, "settings"))},
                          {.crossAlign = CrossAlign::stretch}));
  }
};

using Open = std::function<void(Place&, app::AppController&)>;

Scene opens(std::string_view name, Open open,
            std::function<void(SceneContext&, Tester&, Pump&)> moment = nullptr,
            std::optional<Size> size = std::nullopt) {
  return {.name = name,
          .view = [open, size](SceneContext& s) -> base::Result<ViewRef> {
            if (size)
              s.size = *size;
            app::AppController* c = &s.controller;
            return OnPage(
                OpenAfterFrame(SettingsTitle(), [open, c](Place& place) { open(place, *c); }));
          },
          .moment =
              [moment](SceneContext& s, Tester& t, Pump& pump) {
                pump.settle();
                if (moment)
                  moment(s, t, pump);
                pump.settle();
              }};
}

void type(Tester& t, Pump& pump, const char* field, const char* text) {
  (void)t.tap(Tester::findKey(field));
  pump.advance(std::chrono::milliseconds(16));
  (void)t.enterText(text);
  pump.advance(std::chrono::milliseconds(16));
}

}  // namespace

void addAccountScenes(Scenes& out) {
  out.push_back(opens("report", screens::reportProblem, [](SceneContext&, Tester& t, Pump& pump) {
    type(t, pump, "reportNote", "The connection drops every few minutes since yesterday.");
  }));
  out.push_back(opens(
      "move-account",
      [](Place& place, app::AppController& c) {
        c.restoreAccount = [](std::string) -> app::Task<std::optional<std::string>> {
          co_return std::string("restoreUnknown");
        };
        screens::showMoveAccountDialog(place, c);
      },
      [](SceneContext&, Tester& t, Pump& pump) {
        type(t, pump, "moveCode", "K7QM 2XRP-9WDX");
        (void)t.tap(Tester::findKey("moveApply"));
        pump.advance(std::chrono::milliseconds(100));
      }));
  out.push_back(opens("restore-code", [](Place& place, app::AppController& c) {
    c.restoreCode = "K7QM-2XRP-9WDA";
    screens::showRestoreCode(place, c);
  }));
  constexpr Size kLegal{1000, 820};
  out.push_back(opens(
      "legal-terms", [](Place& place, app::AppController&) { screens::openTermsOfUse(place); },
      nullptr, kLegal));
  out.push_back(opens(
      "legal-privacy", [](Place& place, app::AppController&) { screens::openPrivacyPolicy(place); },
      nullptr, kLegal));
}

}  // namespace zivo::gallery
