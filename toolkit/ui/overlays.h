// Overlays: the Navigator's stack of routes (pages, dialogs, sheets) over a home view, toasts and
// tooltips above them, and the app bar.
//
// The top route takes every input: a dialog or sheet sits behind a modal barrier over what is
// below, and focus moves into it (its own FocusScope). push() gives a result that completes when
// the route is popped: with the value given to pop(), or empty when it was dismissed (a barrier
// tap, a sheet dragged shut, Escape). Escape closes the top route as its back arrow or a tap
// outside would, and the focus goes back to the view that had it when the route opened.
#pragma once

#include <any>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "toolkit/ui/color.h"
#include "toolkit/ui/geometry.h"
#include "toolkit/ui/view.h"

namespace zivo::ui {

class NavigatorState;

// The result of a pushed route: empty until the route leaves; an empty std::any then means "no
// result". `co_await` it in a coroutine that runs on the UI thread, or give it a callback.
class RouteResult {
 public:
  struct Shared {
    bool done = false;
    std::any value;
    std::vector<std::function<void(const std::any&)>> then;
    std::coroutine_handle<> waiter;
  };
  RouteResult() : s_(std::make_shared<Shared>()) {}

  bool done() const { return s_->done; }
  const std::any& value() const { return s_->value; }
  // Runs `fn` when the route leaves (at once if it has).
  void then(std::function<void(const std::any&)> fn) const;

  bool await_ready() const { return s_->done; }
  void await_suspend(std::coroutine_handle<> h) const { s_->waiter = h; }
  std::any await_resume() const { return s_->value; }

  void complete(std::any value) const;

 private:
  std::shared_ptr<Shared> s_;
};

struct Route {
  enum class Kind { page, dialog, sheet };
  Kind kind = Kind::page;
  std::function<ViewRef(Place&)> builder;
  Key key;                         // the route's content keeps its state under it
  bool barrierDismissible = true;  // dialogs and sheets: a tap outside closes without a result
  std::optional<Color> fill;       // dialog card or sheet; the theme's when none
  std::optional<Radii> radii;      // dialog card or sheet
  bool dragHandle = false;         // sheets
  bool scrollControlled = false;   // sheets: may grow to the full height
};

Route pageRoute(std::function<ViewRef(Place&)> builder, Key key = {});
Route dialogRoute(std::function<ViewRef(Place&)> builder, Key key = {});
Route sheetRoute(std::function<ViewRef(Place&)> builder, Key key = {});

// Reaches a Navigator from anywhere on the UI thread, also outside a build (a tray command, a
// timer). Attached while the Navigator given it is mounted; calls do nothing otherwise.
class NavigatorHandle {
 public:
  NavigatorHandle() = default;
  NavigatorHandle(const NavigatorHandle&) = delete;
  NavigatorHandle& operator=(const NavigatorHandle&) = delete;
  ~NavigatorHandle();

  RouteResult push(Route route);
  // Closes the top route with `result`; false when only the home view is left.
  bool pop(std::any result = {});
  int depth() const;
  // A toast of `message` near the bottom for 4 s; one already shown is hidden first.
  void showToast(std::string message);
  bool attached() const { return nav_ != nullptr; }
  // For the layer's own overlays (tooltips).
  NavigatorState* state() const { return nav_; }

 private:
  friend class NavigatorState;
  NavigatorState* nav_ = nullptr;
};

class Navigator : public StatefulView {
 public:
  explicit Navigator(ViewRef home, NavigatorHandle* handle = nullptr)
      : home(std::move(home)), handle(handle) {}
  std::unique_ptr<StateBase> createState() const override;

  // The nearest Navigator's handle; nullptr outside one.
  static NavigatorHandle* of(Place& place);

  ViewRef home;
  NavigatorHandle* handle;
};

// Shows `message` in a small dark label below (or, without room, above) the child after the
// pointer rests on it for `delay`, until it leaves, and at once while the keyboard focus is in
// the child. Needs a Navigator above it.
class Tooltip : public StatefulView {
 public:
  Tooltip(std::string message, ViewRef child, base::Duration delay = base::Duration::zero())
      : message(std::move(message)), delay(delay), child(std::move(child)) {}
  std::unique_ptr<StateBase> createState() const override;

  std::string message;
  base::Duration delay;
  ViewRef child;
};

// The card of a dialog: an optional title, the content (its texts given no style in the theme's
// body style) and a row of actions at the end side.
class AlertDialog : public StatelessView {
 public:
  AlertDialog(std::string title, ViewRef content, std::vector<ViewRef> actions)
      : title(std::move(title)), content(std::move(content)), actions(std::move(actions)) {}
  ViewRef build(Place& place) const override;

  std::string title;
  ViewRef content;
  std::vector<ViewRef> actions;
};

// A 56 px bar in the theme's app-bar colours with a centred 17 px title, a back arrow at the start
// when `onBack` is given (or the Navigator can go back), and actions at the end.
class AppBar : public StatelessView {
 public:
  explicit AppBar(std::string title, std::vector<ViewRef> actions = {},
                  std::function<void()> onBack = nullptr)
      : title(std::move(title)), actions(std::move(actions)), onBack(std::move(onBack)) {}
  ViewRef build(Place& place) const override;

  std::string title;
  std::vector<ViewRef> actions;
  std::function<void()> onBack;
};

}  // namespace zivo::ui
