#include "toolkit/ui/overlays.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "toolkit/ui/animation.h"
#include "toolkit/ui/components.h"
#include "toolkit/ui/decoration.h"
#include "toolkit/ui/effects.h"
#include "toolkit/ui/focus.h"
#include "toolkit/ui/implicit.h"
#include "toolkit/ui/input.h"
#include "toolkit/ui/layout.h"
#include "toolkit/ui/node.h"
#include "toolkit/ui/scopes.h"
#include "toolkit/ui/text.h"
#include "toolkit/ui/theme.h"

namespace zivo::ui {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kToastTime = 4s;
constexpr base::Duration kToastFade = 150ms;
constexpr double kBarrierOpacity = 54;
constexpr double kFling = 700;  // px/s downwards closes a sheet
constexpr double kHandleBar = 4;
constexpr double kHandleHeight = kHandleBar + 2 * 11;
constexpr double kToastGap = 24;   // from the bottom edge, or from the top of an open sheet
constexpr double kToastRoom = 64;  // a one-line toast and its margin above

// The Navigator's handle for the subtree.
class NavigatorScope : public Scope {
 public:
  NavigatorScope(NavigatorHandle* handle, ViewRef child)
      : Scope(std::move(child)), handle(handle) {}
  bool differsFrom(const Scope& old) const override {
    return static_cast<const NavigatorScope&>(old).handle != handle;
  }
  NavigatorHandle* handle;
};

// A route's content, built at its own place inside the Navigator, so the builder finds the
// Navigator (and the scopes around the routes) through the Place it is given.
class RouteBody : public StatelessView {
 public:
  explicit RouteBody(std::function<ViewRef(Place&)> builder) : builder(std::move(builder)) {}
  ViewRef build(Place& place) const override { return builder(place); }
  std::function<ViewRef(Place&)> builder;
};

// Tells its size after each layout (for a sheet's drag, which moves by fractions of it).
class Measured : public View {
 public:
  Measured(std::function<void(Size)> onSize, ViewRef child)
      : onSize(std::move(onSize)), child(std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;
  std::function<void(Size)> onSize;
  ViewRef child;
};

class MeasuredNode final : public internal::SingleChildNode<Measured> {
 protected:
  Size performLayout(const Constraints& c) override {
    const Size s = Node::performLayout(c);
    if (auto fn = v().onSize)
      fn(s);
    return s;
  }
};

std::unique_ptr<Node> Measured::createNode() const {
  return std::make_unique<MeasuredNode>();
}

const Placement kFill{.start = 0, .top = 0, .end = 0, .bottom = 0};

constexpr double kTipGap = 4;     // between the anchor and the label
constexpr double kTipMargin = 8;  // kept clear at the window's edges
constexpr double kTipRoom = 40;   // below the anchor for a label there

// A label by an anchor, both in the window's pixels: centred under it (or over it, without room
// below), and pushed along the edge it would pass, so it never leaves the window. By a rail at
// the window's start side that is towards the reading side.
class AnchoredLabel : public View {
 public:
  AnchoredLabel(Rect anchor, ViewRef child) : anchor(anchor), child(std::move(child)) {}
  std::unique_ptr<Node> createNode() const override;
  Rect anchor;
  ViewRef child;
};

class AnchoredLabelNode final : public internal::SingleChildNode<AnchoredLabel> {
 protected:
  Size performLayout(const Constraints& c) override {
    const Size area = c.biggest();
    Node* ch = child();
    if (!ch)
      return area;
    const Rect& a = v().anchor;
    const Size s = ch->layout({0, std::max(0.0, area.width - 2 * kTipMargin), 0, area.height});
    const double x = std::clamp(a.center().x - s.width / 2, kTipMargin,
                                std::max(kTipMargin, area.width - kTipMargin - s.width));
    const bool below = a.bottom() + kTipRoom <= area.height;
    const double y = below ? a.bottom() + kTipGap : std::max(0.0, a.top() - kTipGap - s.height);
    place(*ch, {x, y});
    return area;
  }
};

std::unique_ptr<Node> AnchoredLabel::createNode() const {
  return std::make_unique<AnchoredLabelNode>();
}

}  // namespace

void RouteResult::then(std::function<void(const std::any&)> fn) const {
  if (s_->done)
    fn(s_->value);
  else
    s_->then.push_back(std::move(fn));
}

void RouteResult::complete(std::any value) const {
  if (s_->done)
    return;
  s_->done = true;
  s_->value = std::move(value);
  auto then = std::move(s_->then);
  for (auto& fn : then)
    fn(s_->value);
  if (auto h = std::exchange(s_->waiter, nullptr))
    h.resume();
}

Route pageRoute(std::function<ViewRef(Place&)> builder, Key key) {
  return {.kind = Route::Kind::page, .builder = std::move(builder), .key = std::move(key)};
}
Route dialogRoute(std::function<ViewRef(Place&)> builder, Key key) {
  return {.kind = Route::Kind::dialog, .builder = std::move(builder), .key = std::move(key)};
}
Route sheetRoute(std::function<ViewRef(Place&)> builder, Key key) {
  return {.kind = Route::Kind::sheet,
          .builder = std::move(builder),
          .key = std::move(key),
          .dragHandle = true};
}

class NavigatorState final : public State<Navigator> {
 public:
  RouteResult push(Route route) {
    auto e = std::make_unique<Entry>();
    e->id = nextId_++;
    e->route = std::move(route);
    RouteResult r = e->result;
    // The new top route takes the keys: nothing below keeps focus until it closes.
    if (FocusNode* had = place().tree().focused())
      e->focusBefore = {had, had->lifetime()};
    routes_.push_back(std::move(e));
    place().tree().setFocus(nullptr);
    changed();
    return r;
  }
  bool pop(std::any result) {
    if (routes_.empty())
      return false;
    std::unique_ptr<Entry> e = std::move(routes_.back());
    routes_.pop_back();
    // The keys go back where they were before the route opened, if that view is still there.
    const auto [had, alive] = e->focusBefore;
    if (had && !alive.expired() && had->attached())
      had->requestFocus();
    else
      place().tree().setFocus(nullptr);
    changed();
    e->result.complete(std::move(result));
    return true;
  }
  int depth() const { return static_cast<int>(routes_.size()); }

  void showToast(std::string message) {
    if (toast_ && toast_->visible) {
      // The shown one leaves first; the new one follows once it is gone.
      toast_->visible = false;
      pendingToast_ = std::move(message);
      toastTimer_ = after(place(), kToastFade, [this] { showPending(); });
      changed();
      return;
    }
    pendingToast_ = std::move(message);
    showPending();
  }

  void showTooltip(const void* owner, Rect anchor, std::string message) {
    tooltip_ = Tip{owner, anchor, std::move(message)};
    changed();
  }
  void hideTooltip(const void* owner) {
    if (tooltip_ && tooltip_->owner == owner) {
      tooltip_.reset();
      changed();
    }
  }

 private:
  struct Entry {
    int id = 0;
    Route route;
    RouteResult result;
    double drag = 0;                                               // a sheet's drag downwards, px
    double sheetHeight = 0;                                        // from its last layout
    std::pair<FocusNode*, std::weak_ptr<const void>> focusBefore;  // none: nothing had it
  };
  struct Toast {
    int id = 0;
    std::string message;
    bool visible = true;
  };
  struct Tip {
    const void* owner;
    Rect anchor;
    std::string message;
  };

  NavigatorHandle& handle() { return view().handle ? *view().handle : own_; }

  void initState() override { handle().nav_ = this; }
  void didUpdate(const Navigator& old) override {
    NavigatorHandle* was = old.handle ? old.handle : &own_;
    if (was->nav_ == this)
      was->nav_ = nullptr;
    handle().nav_ = this;
  }
  void dispose() override {
    if (handle().nav_ == this)
      handle().nav_ = nullptr;
    // Routes still open are dismissed.
    auto routes = std::move(routes_);
    for (auto& e : routes)
      e->result.complete({});
  }

  void showPending() {
    if (!pendingToast_)
      return;
    toast_ = Toast{nextId_++, std::move(*pendingToast_), true};
    pendingToast_.reset();
    const int id = toast_->id;
    toastTimer_ = after(place(), kToastTime, [this, id] {
      if (!toast_ || toast_->id != id)
        return;
      toast_->visible = false;
      changed();
      toastTimer_ = after(place(), kToastFade, [this, id] {
        if (toast_ && toast_->id == id && !toast_->visible) {
          toast_.reset();
          changed();
        }
      });
    });
    changed();
  }

  ViewRef barrier(Entry& e) {
    const bool dismissible = e.route.barrierDismissible;
    return Placed(
        kFill,
        keyed("barrier",
              ModalBarrier(
                  [this, dismissible] {
                    if (dismissible)
                      pop({});
                  },
                  ViewRef(Decorated({.fill = Color(0xFF000000u).atOpacity(kBarrierOpacity)})))));
  }

  ViewRef buildRoute(Entry& e, const Theme& th, Size screen) {
    const std::string key = e.route.key.empty() ? "route" + std::to_string(e.id) : e.route.key;
    ViewRef content = FocusScope(keyed(key, Semantics(key, RouteBody(e.route.builder))));
    switch (e.route.kind) {
      case Route::Kind::page:
        return keyed(key, Placed(kFill, Decorated({.fill = th.colors.surface}, content)));
      case Route::Kind::dialog: {
        const Radii radii = e.route.radii.value_or(Radii::all(th.components.dialogRadius));
        ViewRef card =
            Decorated({.fill = e.route.fill.value_or(th.components.dialogFill), .radii = radii},
                      RoundClip(radii, content));
        return keyed(
            key, Placed(kFill, Stack({barrier(e),
                                      Placed(kFill, Center(Padding(Insets::all(24),
                                                                   Limits({280, 560, 0, kInfinity},
                                                                          card))))})));
      }
      case Route::Kind::sheet: {
        const Radii radii = e.route.radii.value_or(Radii::top(28));
        std::vector<ViewRef> column;
        if (e.route.dragHandle)
          column.push_back(
              keyed("dragHandle",
                    Padding(Insets::symmetric(0, (kHandleHeight - kHandleBar) / 2),
                            Center(Decorated({.fill = th.colors.onSurfaceVariant.atOpacity(40),
                                              .radii = Radii::all(2)},
                                             SizedArea(32, kHandleBar))))));
        const double maxHeight = e.route.scrollControlled ? screen.height : screen.height * 9 / 16;
        // The sheet is as tall as its content, up to its cap: the content gets what the handle
        // leaves as its limit, not as its height, and a scroll view in it scrolls the rest.
        const double room = std::max(0.0, maxHeight - (e.route.dragHandle ? kHandleHeight : 0));
        column.push_back(Limits({0, kInfinity, 0, room}, content));
        Entry* entry = &e;
        ViewRef sheet = Measured(
            [this, entry, screen](Size s) {
              entry->sheetHeight = s.height;
              // A toast shown as the sheet opened was placed before its height was known.
              if (toast_ && toastLift(screen) != toastLift_)
                place().afterFrame([this] { changed(); });
            },
            Limits(
                {0, 640, 0, maxHeight},
                Decorated({.fill = e.route.fill.value_or(th.components.sheetFill), .radii = radii},
                          RoundClip(radii, Column(std::move(column),
                                                  {.mainSize = MainSize::min,
                                                   .crossAlign = CrossAlign::stretch})))));
        const double fraction = e.sheetHeight > 0 ? e.drag / e.sheetHeight : 0;
        ViewRef draggable =
            Draggable({.onUpdate =
                           [this, entry](Point, Point d) {
                             changed([&] { entry->drag = std::max(0.0, entry->drag + d.y); });
                           },
                       .onEnd =
                           [this, entry](Point v) {
                             if (entry->drag > entry->sheetHeight / 4 || v.y > kFling)
                               dismiss(entry);
                             else
                               changed([&] { entry->drag = 0; });
                           }},
                      Slide({0, fraction}, std::move(sheet)));
        return keyed(
            key,
            Placed(kFill,
                   Stack({barrier(e),
                          Placed(kFill, Align(Alignment::bottomCenter(),
                                              keyed("sheet",
                                                    Semantics("sheet", std::move(draggable)))))})));
      }
    }
    return nullptr;
  }

  // How far the toast rises from its place at the bottom: above the top route when it is a sheet,
  // so the sheet's controls stay uncovered, unless the sheet leaves no room for it.
  double toastLift(Size screen) const {
    if (routes_.empty() || routes_.back()->route.kind != Route::Kind::sheet)
      return 0;
    const Entry& e = *routes_.back();
    const double lift = std::max(0.0, e.sheetHeight - e.drag);
    return lift + kToastGap + kToastRoom <= screen.height ? lift : 0;
  }

  // Escape does what the back arrow does to a page and a tap outside to a dialog or sheet; a
  // route that a tap outside does not close keeps the key from what lies below all the same.
  bool escape(const KeyEvent& e) {
    if (!e.down || e.key != "Escape" || e.ctrl || e.alt || e.shift || e.meta || routes_.empty())
      return false;
    // A held key closes one route, not every one below it too.
    if (e.repeat)
      return true;
    const Route& top = routes_.back()->route;
    if (top.kind == Route::Kind::page || top.barrierDismissible)
      pop({});
    return true;
  }

  void dismiss(Entry* e) {
    if (!routes_.empty() && routes_.back().get() == e)
      pop({});
  }

  ViewRef build(Place& place) override {
    const Theme& th = themeOf(place);
    const Size screen = ScreenScope::of(place).size;
    std::vector<ViewRef> layers;
    layers.push_back(keyed("home", Placed(kFill, FocusScope(view().home))));
    for (auto& e : routes_)
      layers.push_back(buildRoute(*e, th, screen));
    if (toast_) {
      ViewRef label = Decorated(
          {.fill = th.components.toastFill, .radii = Radii::all(th.components.toastRadius)},
          RoundClip(Radii::all(th.components.toastRadius),
                    Padding(Insets::symmetric(16, 12), Text(toast_->message, th.type.toast))));
      toastLift_ = toastLift(screen);
      // A toast only informs: taps go through it to what lies below.
      layers.push_back(
          keyed("toast" + std::to_string(toast_->id),
                Placed({.start = 24, .end = 24, .bottom = kToastGap + toastLift_},
                       NoHits(Center(AnimatedOpacity(toast_->visible ? 1 : 0,
                                                     keyed("toast", Semantics("toast", label)),
                                                     {.duration = kToastFade}))))));
    }
    if (tooltip_)
      layers.push_back(keyed(
          "tooltip",
          Placed(kFill,
                 NoHits(AnchoredLabel(
                     tooltip_->anchor,
                     keyed("tooltipLabel",
                           Decorated({.fill = th.components.tooltipFill, .radii = Radii::all(4)},
                                     Padding(Insets::symmetric(8, 4),
                                             Text(tooltip_->message, th.type.tooltip)))))))));
    return NavigatorScope(&handle(),
                          KeyHandler({.onKey = [this](const KeyEvent& e) { return escape(e); }},
                                     Stack(std::move(layers))));
  }

  std::vector<std::unique_ptr<Entry>> routes_;
  NavigatorHandle own_;
  int nextId_ = 1;
  std::optional<Toast> toast_;
  double toastLift_ = 0;  // as the last build placed the toast
  std::optional<std::string> pendingToast_;
  TimerHandle toastTimer_;
  std::optional<Tip> tooltip_;
};

NavigatorHandle::~NavigatorHandle() = default;

RouteResult NavigatorHandle::push(Route route) {
  if (!nav_) {
    RouteResult r;
    r.complete({});
    return r;
  }
  return nav_->push(std::move(route));
}

bool NavigatorHandle::pop(std::any result) {
  return nav_ && nav_->pop(std::move(result));
}

int NavigatorHandle::depth() const {
  return nav_ ? nav_->depth() : 0;
}

void NavigatorHandle::showToast(std::string message) {
  if (nav_)
    nav_->showToast(std::move(message));
}

std::unique_ptr<StateBase> Navigator::createState() const {
  return std::make_unique<NavigatorState>();
}

NavigatorHandle* Navigator::of(Place& place) {
  const NavigatorScope* s = place.find<NavigatorScope>();
  return s ? s->handle : nullptr;
}

namespace {

class TooltipState final : public State<Tooltip> {
  void initState() override {
    focusSub_ = place().tree().focusChanges().listen([this] {
      const bool within = place().tree().focusWithin(static_cast<Node&>(place()));
      if (within == focused_)
        return;
      focused_ = within;
      // The keyboard's user reads the name at once, as a pointer's does once it rests.
      if (focused_)
        show();
      else if (!hovered_)
        hide();
    });
  }
  void dispose() override {
    focusSub_.cancel();
    hide();
  }
  void show() {
    NavigatorHandle* h = Navigator::of(place());
    if (!h || !h->attached())
      return;
    const Rect r = static_cast<Node&>(place()).globalRect();
    nav(*h)->showTooltip(this, r, view().message);
  }
  void hide() {
    timer_.cancel();
    if (NavigatorHandle* h = Navigator::of(place()); h && h->attached())
      nav(*h)->hideTooltip(this);
  }
  static NavigatorState* nav(NavigatorHandle& h) { return h.state(); }
  ViewRef build(Place&) override {
    return Hoverable({[this] {
                        hovered_ = true;
                        timer_ = after(place(), view().delay, [this] { show(); });
                        if (view().delay <= base::Duration::zero())
                          show();
                      },
                      [this] {
                        hovered_ = false;
                        if (!focused_)
                          hide();
                      }},
                     view().child);
  }
  TimerHandle timer_;
  Subscription focusSub_;
  bool hovered_ = false, focused_ = false;
};

}  // namespace

std::unique_ptr<StateBase> Tooltip::createState() const {
  return std::make_unique<TooltipState>();
}

ViewRef AlertDialog::build(Place& place) const {
  const Theme& th = themeOf(place);
  std::vector<ViewRef> column;
  if (!title.empty())
    column.push_back(Padding(Insets{0, 0, 0, 16}, Text(title, th.type.dialogTitle)));
  if (content)
    column.push_back(DefaultTextStyle(th.type.body, content));
  if (!actions.empty()) {
    std::vector<ViewRef> row;
    for (size_t i = 0; i < actions.size(); ++i) {
      if (i > 0)
        row.push_back(SizedArea(8, {}));
      row.push_back(actions[i]);
    }
    column.push_back(
        Padding(Insets{0, 24, 0, 0}, Row(std::move(row), {.mainAlign = MainAlign::end})));
  }
  return Padding(Insets::all(24), Column(std::move(column), {.mainSize = MainSize::min,
                                                             .crossAlign = CrossAlign::start}));
}

ViewRef AppBar::build(Place& place) const {
  const Theme& th = themeOf(place);
  std::function<void()> back = onBack;
  if (!back)
    if (NavigatorHandle* h = Navigator::of(place); h && h->depth() > 0)
      back = [h] { h->pop({}); };
  TextStyle style = th.type.appBarTitle;
  style.color = th.components.appBarContent;
  std::vector<ViewRef> layers;
  layers.push_back(Placed({.start = 56, .top = 0, .end = 56, .bottom = 0},
                          Center(Text(title, style, {.maxLines = 1, .ellipsis = true}))));
  if (back)
    layers.push_back(Placed(
        {.start = 4, .top = 10},
        keyed("appBarBack", IconButton("arrow_back", back,
                                       {.tooltip = std::string(componentLabel(place, "back")),
                                        .iconSize = 24,
                                        .color = th.components.appBarContent}))));
  if (!actions.empty())
    layers.push_back(Placed({.top = 10, .end = 4}, Row(actions, {.mainSize = MainSize::min})));
  return Decorated({.fill = th.components.appBarFill}, SizedArea({}, 56, Stack(std::move(layers))));
}

}  // namespace zivo::ui
