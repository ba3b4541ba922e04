// The desktop shell the app shows after the intro: the navigation rail (the three page entries,
// the kill-switch and ad-blocking quick toggles and the connection's status line) beside the page
// area, which keeps the home, usage and settings pages alive in one stack; the service banner
// that the tray bridge puts above it while the tunnel service is not running; and the window
// frame's colours, kept in step with the theme.
//
// The views read the controller and change it only through its setters. UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/core/bridge/bridge.h"
#include "app/core/controller/controller.h"
#include "app/core/tray/tray.h"
#include "base/clock/clock.h"
#include "toolkit/ui/view.h"

namespace zivo::screens {

// Below this width the rail is compact: icons alone, with tooltips.
inline constexpr double kShellWideWidth = 860;
inline constexpr double kRailWide = 248;
inline constexpr double kRailCompact = 64;
// How long the pointer rests on a compact entry before its tooltip shows.
inline constexpr auto kRailTooltipDelay = std::chrono::milliseconds(500);

// The product's web site, where the installer can be downloaded again.
std::string_view siteUrl();

// `epochMs` as a local time of day in `language`'s convention (12- or 24-hour).
std::string formatTimeOfDay(std::string_view language, std::int64_t epochMs);

// The strip above the shell while the service is not running: a warning, the message and one
// button keyed "serviceFix", which opens the web site through `bridge` when the service is
// `missing` and runs `repair` otherwise. `bridge` is borrowed and outlives the view.
class ServiceBanner : public ui::StatelessView {
 public:
  ServiceBanner(bool missing, std::function<void()> repair, app::NativeBridge& bridge)
      : missing(missing), repair(std::move(repair)), bridge(&bridge) {}
  ui::ViewRef build(ui::Place& place) const override;

  bool missing;
  std::function<void()> repair;
  app::NativeBridge* bridge;
};

// The tray bridge's banner slot: a ServiceBanner for the status it reads.
app::ServiceBanner serviceBannerFor(app::NativeBridge& bridge);

// One page entry of the rail: a 40 px row, filled when selected or hovered, with the amber bar
// at its start edge when selected; compact, the icon alone and the label as a tooltip.
class NavRailItem : public ui::StatefulView {
 public:
  NavRailItem(std::string icon, std::string label, bool selected, bool compact,
              std::function<void()> onTap)
      : icon(std::move(icon)),
        label(std::move(label)),
        selected(selected),
        compact(compact),
        onTap(std::move(onTap)) {}
  std::unique_ptr<ui::StateBase> createState() const override;

  std::string icon;
  std::string label;
  bool selected;
  bool compact;
  std::function<void()> onTap;
};

// One quick toggle: the icon amber when on; a tap anywhere on the row (or on its switch) calls
// `onChange` with the opposite value. Without `onChange` the row is disabled.
class QuickToggleRow : public ui::StatelessView {
 public:
  QuickToggleRow(std::string icon, std::string title, bool value, bool compact,
                 std::function<void(bool)> onChange = nullptr)
      : icon(std::move(icon)),
        title(std::move(title)),
        value(value),
        compact(compact),
        onChange(std::move(onChange)) {}
  ui::ViewRef build(ui::Place& place) const override;

  std::string icon;
  std::string title;
  bool value;
  bool compact;
  std::function<void(bool)> onChange;
};

// The kill-switch ("pcQuickKill") and ad-blocking ("pcQuickAds") rows. The kill switch is read
// from the service when first shown, disabled until then; a change shows at once and is then
// replaced by what the service reads back. Ad blocking is disabled while connecting. The
// controller is borrowed and outlives the view.
class QuickToggles : public ui::StatefulView {
 public:
  QuickToggles(app::AppController& controller, bool compact)
      : controller(&controller), compact(compact) {}
  std::unique_ptr<ui::StateBase> createState() const override;

  app::AppController* controller;
  bool compact;
};

// The connection's status: a dot and, wide, its text (the server in use after " · " while
// connected); compact, the dot alone with the text as a tooltip.
class StatusPill : public ui::StatelessView {
 public:
  StatusPill(app::AppController& controller, bool compact)
      : controller(&controller), compact(compact) {}
  ui::ViewRef build(ui::Place& place) const override;

  app::AppController* controller;
  bool compact;
};

// The side rail, rebuilt on every change of the controller; entries are keyed "pcNav" + index
// and a tap calls `onSelect` with it.
class NavRail : public ui::StatefulView {
 public:
  NavRail(app::AppController& controller, int current, bool compact,
          std::function<void(int)> onSelect)
      : controller(&controller),
        current(current),
        compact(compact),
        onSelect(std::move(onSelect)) {}
  std::unique_ptr<ui::StateBase> createState() const override;

  app::AppController* controller;
  int current;
  bool compact;
  std::function<void(int)> onSelect;
};

// The shell: the rail and the page area with the home (0), usage (1) and settings (2) pages,
// each behind a ticker switch that is on only while it is the current page. `clock` gives the
// usage page its "now". Both are borrowed and outlive the view.
class DesktopShell : public ui::StatefulView {
 public:
  explicit DesktopShell(app::AppController& controller,
                        const base::Clock& clock = base::RealClock())
      : controller(&controller), clock(&clock) {}
  std::unique_ptr<ui::StateBase> createState() const override;

  app::AppController* controller;
  const base::Clock* clock;
};

class DesktopShellState final : public ui::State<DesktopShell> {
 public:
  int page() const { return page_; }
  // Makes page `index` the current one.
  void selectShellPage(int index);

 private:
  ui::ViewRef build(ui::Place& place) override;
  // Sends the host the theme's brightness and page background when they differ from the pair
  // sent last; a failure counts as sent.
  void syncWindowTheme(ui::Place& place);

  int page_ = 0;
  std::optional<std::pair<bool, std::uint32_t>> sentTheme_;
};

}  // namespace zivo::screens
