/*
 * Tests of ViewTree through the Tester harness: each test mounts views, drives them by taps, raw
 * pointer events, notifiers, listenables or a new mount, pumps a frame and checks the texts found,
 * the builds counted or the state events logged. The helper views hold a Log or Builds by pointer,
 * so the test sees how often build, initState, didUpdate, dispose and scopesChanged ran. Checks
 * that follow t.mount with no pump rely on the mount having built the tree already. The error test
 * swaps the process-wide frame error handler and puts the old one back after each stage.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "toolkit/ui/notifier.h"
#include "toolkit/ui/tester.h"
#include "toolkit/ui/ui.h"

namespace zivo::ui {
namespace {

// --- a counter: the tap of the issue's first demonstration ---

class Counter : public StatefulView {
 public:
  std::unique_ptr<StateBase> createState() const override;
};

// The tap's closure captures this and wraps the increment in changed(), so the count moves at once
// but the rebuild waits for the next frame.
class CounterState : public State<Counter> {
  int count_ = 0;
  ViewRef build(Place&) override {
    // The key "inc" is the test's handle on the button, for findKey and rectOf.
    return Column({keyed("inc", Tappable([this] { changed([&] { ++count_; }); },
                                         SizedArea(40, 40, Text("+")))),
                   Text(std::to_string(count_))});
  }
};

std::unique_ptr<StateBase> Counter::createState() const {
  return std::make_unique<CounterState>();
}

// The pump is needed because changed() only schedules the build; the last check expects the
// Counter's text to join the texts below it, "+" then the count.
TEST(Tree, TapOnIncrementShowsOne) {
  Tester t({200, 200});
  t.mount(Counter());
  ASSERT_EQ(t.all(Tester::findText("0")).size(), 1u);
  ASSERT_TRUE(t.tap(Tester::findKey("inc")));
  t.pump();
  EXPECT_EQ(t.all(Tester::findText("1")).size(), 1u);
  EXPECT_TRUE(t.all(Tester::findText("0")).empty());
  EXPECT_EQ(t.one(Tester::findType<Counter>())->text(), "+1");
}

// The release lands at (150, 150), outside the 40 by 40 button pressed at its center, so no tap is
// delivered and the count stays 0.
TEST(Tree, TapNeedsPressAndReleaseOnTheSameView) {
  Tester t({200, 200});
  t.mount(Counter());
  const Rect inc = *t.rectOf(Tester::findKey("inc"));
  t.tree().dispatchPointer({PointerEvent::Kind::down, inc.center(), 0});
  t.tree().dispatchPointer({PointerEvent::Kind::up, {150, 150}, 0});
  t.pump();
  EXPECT_EQ(t.all(Tester::findText("0")).size(), 1u);
}

// --- keyed children: state follows the key ---

struct Log {
  std::vector<std::string> events;
  // Each new state takes the next serial as its id, so "A#1" later still showing 1 proves the
  // state was kept and not made again.
  int serial = 0;
};

class Item : public StatefulView {
 public:
  Item(Log& log, std::string label) : log(&log), label(std::move(label)) {}
  std::unique_ptr<StateBase> createState() const override;
  Log* log;
  std::string label;
};

class ItemState : public State<Item> {
  int id_ = 0;
  // initState reads view() for the log and label, so the view is already attached when it runs.
  void initState() override {
    id_ = ++view().log->serial;
    view().log->events.push_back("init " + view().label);
  }
  void dispose() override { view().log->events.push_back("dispose " + view().label); }
  // Logs "update old>new" by label, which shows which earlier view a kept state was matched with.
  void didUpdate(const Item& old) override {
    view().log->events.push_back("update " + old.label + ">" + view().label);
  }
  ViewRef build(Place&) override { return Text(view().label + "#" + std::to_string(id_)); }
};

std::unique_ptr<StateBase> Item::createState() const {
  return std::make_unique<ItemState>();
}

// An empty key gives an unkeyed child; any other key wraps the Item in keyed().
ViewRef items(Log& log, const std::vector<std::pair<std::string, std::string>>& keyAndLabel) {
  std::vector<ViewRef> children;
  for (const auto& [k, label] : keyAndLabel)
    children.push_back(k.empty() ? ViewRef(Item(log, label)) : ViewRef(keyed(k, Item(log, label))));
  return Column(std::move(children));
}

// Reordering keyed children keeps all three states: only didUpdate runs, in the new order, and the
// ids stay 1 and 3.
TEST(Tree, KeyedStateSurvivesReorder) {
  Log log;
  Tester t({200, 200});
  t.mount(items(log, {{"a", "A"}, {"b", "B"}, {"c", "C"}}));
  EXPECT_EQ(t.one(Tester::findKey("a"))->text(), "A#1");
  EXPECT_EQ(t.one(Tester::findKey("c"))->text(), "C#3");
  log.events.clear();

  t.mount(items(log, {{"c", "C"}, {"a", "A"}, {"b", "B"}}));
  EXPECT_EQ(log.events, (std::vector<std::string>{"update C>C", "update A>A", "update B>B"}));
  EXPECT_EQ(t.one(Tester::findKey("a"))->text(), "A#1");
  EXPECT_EQ(t.one(Tester::findKey("c"))->text(), "C#3");
  // The order on the screen follows the new order.
  EXPECT_LT(t.rectOf(Tester::findKey("c"))->y, t.rectOf(Tester::findKey("a"))->y);
}

// Renaming key "b" to "b2" disposes B's state and inits a fresh one, which takes serial 3; the
// expected order is dispose first, then the update of A, then the init.
TEST(Tree, ChangedKeyMakesFreshStateAndRemovalDisposes) {
  Log log;
  Tester t({200, 200});
  t.mount(items(log, {{"a", "A"}, {"b", "B"}}));
  log.events.clear();
  t.mount(items(log, {{"a", "A"}, {"b2", "B"}}));
  EXPECT_EQ(log.events, (std::vector<std::string>{"dispose B", "update A>A", "init B"}));
  EXPECT_EQ(t.one(Tester::findKey("b2"))->text(), "B#3");
  log.events.clear();
  // Dropping "a" disposes its state, while "b2" keeps the state made in the step before.
  t.mount(items(log, {{"b2", "B"}}));
  EXPECT_EQ(log.events, (std::vector<std::string>{"dispose A", "update B>B"}));
}

// Without keys the states are matched by position and type, so the state with id 1 now shows the
// label B, as "B#1".
TEST(Tree, UnkeyedChildrenMatchInOrderByType) {
  Log log;
  Tester t({200, 200});
  t.mount(items(log, {{"", "A"}, {"", "B"}}));
  log.events.clear();
  // The second unkeyed child takes the second state, whatever its label now says.
  t.mount(items(log, {{"", "B"}, {"", "A"}}));
  EXPECT_EQ(log.events, (std::vector<std::string>{"update A>B", "update B>A"}));
  EXPECT_EQ(t.all(Tester::findText("B#1")).size(), 1u);
}

// --- local rebuilds ---

struct Builds {
  // Builds per view name; operator[] starts a missing name at zero, so a name never built reads 0.
  std::map<std::string, int> count;
};

// A stateless view that counts its builds and shows a given child.
class Counted : public StatelessView {
 public:
  // With no child the view shows its own name as Text.
  Counted(Builds& b, std::string name, ViewRef child = nullptr)
      : builds(&b), name(std::move(name)), child(std::move(child)) {}
  ViewRef build(Place&) const override {
    ++builds->count[name];
    return child ? child : ViewRef(Text(name));
  }
  Builds* builds;
  std::string name;
  ViewRef child;
};

// A stateful view whose state the test can poke.
class Poke : public StatefulView {
 public:
  // out receives the state in initState, so the test can call changed() on it from outside.
  Poke(Builds& b, StateBase** out, ViewRef cachedChild)
      : builds(&b), out(out), cachedChild(std::move(cachedChild)) {}
  std::unique_ptr<StateBase> createState() const override;
  Builds* builds;
  StateBase** out;
  ViewRef cachedChild;
};

class PokeState : public State<Poke> {
  // Written once per mount of the state; a new state would overwrite the test's pointer.
  void initState() override { *view().out = this; }
  ViewRef build(Place&) override {
    ++view().builds->count["poke"];
    // A fresh child every build, and one description that stays the same object.
    return Column({Counted(*view().builds, "fresh"), view().cachedChild});
  }
};

std::unique_ptr<StateBase> Poke::createState() const {
  return std::make_unique<PokeState>();
}

// Two changed() calls before the frame give one build of Poke; "fresh" is a new object each build
// and is built again, while "cached" and the sibling are not.
TEST(Tree, ChangedRebuildsOnlyItsSubtreeOncePerFrame) {
  Builds b;
  StateBase* poke = nullptr;
  // Made once, outside Poke's build, so every build of Poke returns this same description object.
  const ViewRef cached = Counted(b, "cached");
  Tester t({200, 200});
  t.mount(Row({Counted(b, "sibling"), Flexed(Poke(b, &poke, cached))}));
  ASSERT_NE(poke, nullptr);
  b.count.clear();

  poke->changed();
  poke->changed();
  EXPECT_TRUE(b.count.empty()) << "builds wait for the frame";
  t.pump();
  EXPECT_EQ(b.count["poke"], 1);
  EXPECT_EQ(b.count["fresh"], 1);
  EXPECT_EQ(b.count["cached"], 0) << "an unchanged description skips its subtree";
  EXPECT_EQ(b.count["sibling"], 0);
}

// Reads the locale, so it depends on the LocaleScope.
class LocaleReader : public StatelessView {
 public:
  explicit LocaleReader(Builds& b) : builds(&b) {}
  ViewRef build(Place& place) const override {
    ++builds->count["reader"];
    return Text(std::string(LocaleScope::of(place)));
  }
  Builds* builds;
};

// A stateful reader that counts scopesChanged.
class StatefulLocaleReader : public StatefulView {
 public:
  explicit StatefulLocaleReader(Builds& b) : builds(&b) {}
  std::unique_ptr<StateBase> createState() const override {
    class S : public State<StatefulLocaleReader> {
      void scopesChanged() override { ++view().builds->count["scopesChanged"]; }
      ViewRef build(Place& place) override {
        return Text("stateful " + std::string(LocaleScope::of(place)));
      }
    };
    return std::make_unique<S>();
  }
  Builds* builds;
};

// Remounting with a new locale rebuilds LocaleReader once and calls scopesChanged once on the
// stateful one; the bystander is not built because body is the same object, and the same value a
// second time builds no one.
TEST(Tree, ScopeChangeRebuildsOnlyDependants) {
  Builds b;
  // The same child descriptions under a new scope value: only the readers are built again.
  const ViewRef body = Column({LocaleReader(b), Counted(b, "bystander"), StatefulLocaleReader(b)});
  Tester t({200, 200});
  t.mount(LocaleScope("en", body));
  EXPECT_EQ(t.all(Tester::findText("en")).size(), 1u);
  b.count.clear();

  t.mount(LocaleScope("ja", body));
  EXPECT_EQ(t.all(Tester::findText("ja")).size(), 1u);
  EXPECT_EQ(t.all(Tester::findText("stateful ja")).size(), 1u);
  EXPECT_EQ(b.count["reader"], 1);
  EXPECT_EQ(b.count["scopesChanged"], 1);
  EXPECT_EQ(b.count["bystander"], 0);

  b.count.clear();
  t.mount(LocaleScope("ja", body));  // same value: nobody
  EXPECT_EQ(b.count["reader"], 0);
}

// With no enclosing scope the locale reads "en" and the direction ltr; the last checks map
// language codes straight to a direction.
TEST(Tree, DefaultsWithoutScopes) {
  Builds b;
  Tester t({200, 200});
  t.mount(LocaleReader(b));
  EXPECT_EQ(t.all(Tester::findText("en")).size(), 1u);

  class DirReader : public StatelessView {
   public:
    ViewRef build(Place& p) const override {
      return Text(DirectionScope::of(p) == TextDirection::ltr ? "ltr" : "rtl");
    }
  };
  t.mount(DirReader());
  EXPECT_EQ(t.all(Tester::findText("ltr")).size(), 1u);
  EXPECT_EQ(directionOfLanguage("ar"), TextDirection::rtl);
  EXPECT_EQ(directionOfLanguage("ur"), TextDirection::rtl);
  EXPECT_EQ(directionOfLanguage("fa"), TextDirection::rtl);
  EXPECT_EQ(directionOfLanguage("en"), TextDirection::ltr);
  EXPECT_EQ(directionOfLanguage("uz"), TextDirection::ltr);
}

class TickerReader : public StatelessView {
 public:
  ViewRef build(Place& p) const override { return Text(TickerSwitch::of(p) ? "on" : "off"); }
};

// Each case mounts over the one before; the fourth repeats the first to check that a switch turned
// off can come back on. The reader is the same object each time, so only its dependence on the
// switch rebuilds it.
TEST(Tree, TickerSwitchNeedsEveryEnclosingSwitchOn) {
  const ViewRef reader = TickerReader();
  struct Case {
    bool outer, inner;
    const char* want;
  };
  Tester t({200, 200});
  for (const Case& c : {Case{true, true, "on"}, Case{false, true, "off"}, Case{true, false, "off"},
                        Case{true, true, "on"}}) {
    SCOPED_TRACE(std::string(c.outer ? "on/" : "off/") + (c.inner ? "on" : "off"));
    t.mount(TickerSwitch(c.outer, TickerSwitch(c.inner, reader)));
    EXPECT_EQ(t.all(Tester::findText(c.want)).size(), 1u);
  }
}

// Any type works as a theme: ThemeScope<Palette>::of gives a pointer to it, null when no scope
// lies above.
struct Palette {
  std::string name;
};

class ThemeReader : public StatelessView {
 public:
  ViewRef build(Place& p) const override {
    const Palette* pal = ThemeScope<Palette>::of(p);
    return Text(pal ? pal->name : "none");
  }
};

TEST(Tree, ThemeScopeHandsDownAnOpaqueTheme) {
  const ViewRef reader = ThemeReader();
  Tester t({200, 200});
  t.mount(reader);
  EXPECT_EQ(t.all(Tester::findText("none")).size(), 1u);
  // The theme is held as shared_ptr to const, so readers can only read it.
  auto dark = std::make_shared<const Palette>(Palette{"dark"});
  t.mount(ThemeScope<Palette>(dark, reader));
  EXPECT_EQ(t.all(Tester::findText("dark")).size(), 1u);
  t.mount(ThemeScope<Palette>(std::make_shared<const Palette>(Palette{"light"}), reader));
  EXPECT_EQ(t.all(Tester::findText("light")).size(), 1u);
}

// Two real changes before one pump give one build of the builder, with the last value; setting 3
// again notifies no one; the outside view is not built.
TEST(Tree, NotifierBuilderRebuildsOnlyItsSubtree) {
  Builds b;
  Notifier<int> n(1);
  Tester t({200, 200});
  t.mount(
      Column({Counted(b, "outside"), NotifierBuilder<int>(n, [&b](Place&, const int& v) -> ViewRef {
                ++b.count["inside"];
                return Text("v" + std::to_string(v));
              })}));
  b.count.clear();
  n.set(2);
  n.set(3);
  n.set(3);  // no change, no notification
  t.pump();
  EXPECT_EQ(t.all(Tester::findText("v3")).size(), 1u);
  EXPECT_EQ(b.count["inside"], 1);
  EXPECT_EQ(b.count["outside"], 0);
}

// A controller in the way the application's is: it notifies after each change.
class Controller : public Listenable {
 public:
  // Notifies after every call, even when the name stays the same.
  void setName(std::string n) {
    name = std::move(n);
    notifyListeners();
  }
  std::string name = "first";
};

// Mounting with a new source moves the subscription: a change of the old one asks for no frame,
// while the new one's change shows after the pump.
TEST(Tree, ListeningBuilderFollowsItsSource) {
  Controller a, b;
  b.name = "other";
  Tester t({200, 200});
  // The builder captures the controller by reference; a and b outlive the tester, which is
  // destroyed first.
  auto view = [](Controller& c) {
    return ListeningBuilder(c, [&c](Place&) -> ViewRef { return Text(c.name); });
  };
  t.mount(view(a));
  a.setName("second");
  t.pump();
  EXPECT_EQ(t.all(Tester::findText("second")).size(), 1u);
  // A new source: the old one is no longer heard.
  t.mount(view(b));
  EXPECT_EQ(t.all(Tester::findText("other")).size(), 1u);
  a.setName("ignored");
  EXPECT_FALSE(t.tree().frameRequested());
  b.setName("third");
  t.pump();
  EXPECT_EQ(t.all(Tester::findText("third")).size(), 1u);
}

// s2 ends with its block, so set(1) calls both listeners and set(2) only s1: 2 + 1 = 3 calls.
// s1.cancel() then runs after its source was destroyed.
TEST(Tree, SubscriptionsEndWithTheViewAndOutliveTheSource) {
  auto n = std::make_unique<Notifier<int>>(0);
  int calls = 0;
  Subscription s1 = n->listen([&] { ++calls; });
  {
    Subscription s2 = n->listen([&] { ++calls; });
    n->set(1);
  }
  n->set(2);
  EXPECT_EQ(calls, 3);
  n.reset();
  s1.cancel();  // the source is gone: nothing to do, no crash
}

TEST(Tree, PostFrameCallbackSeesTheLaidOutFrame) {
  Tester t({300, 200});
  std::optional<Rect> seen;
  class AfterFrame : public StatefulView {
   public:
    explicit AfterFrame(std::optional<Rect>* seen) : seen(seen) {}
    std::unique_ptr<StateBase> createState() const override {
      class S : public State<AfterFrame> {
        void initState() override {
          // mounted() is checked because the callback runs after the frame, when the state may
          // already be gone.
          place().afterFrame([this] {
            // The place is cast to Node to read where the view ended up on the screen.
            if (mounted())
              *view().seen = static_cast<Node&>(place()).globalRect();
          });
        }
        ViewRef build(Place&) override { return SizedArea(50, 20); }
      };
      return std::make_unique<S>();
    }
    std::optional<Rect>* seen;
  };
  t.mount(Center(AfterFrame(&seen)));
  ASSERT_TRUE(seen.has_value());
  // Centered in 300 by 200, the 50 by 20 area sits at ((300 - 50) / 2, (200 - 20) / 2) = (125,
  // 90).
  EXPECT_EQ(*seen, (Rect{125, 90, 50, 20}));
}

// --- a frame that throws ---

TEST(Tree, AnExceptionOfAFrameGoesToTheHandlerAndTheTreeGoesOn) {
  // The same scenario runs three times, with the failure in build, in layout and in paint.
  enum class Stage { build, layout, paint };
  for (const auto& [stage, name] : std::vector<std::pair<Stage, const char*>>{
           {Stage::build, "build"}, {Stage::layout, "layout"}, {Stage::paint, "paint"}}) {
    SCOPED_TRACE(name);
    std::vector<std::string> caught;
    // The handler rethrows the exception_ptr only to read its message; the previous handler is
    // kept in old and restored at the stage's end.
    FrameErrorHandler old = setFrameErrorHandler([&](const std::exception_ptr& e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        caught.push_back(x.what());
      }
    });
    Notifier<int> value(0);  // 1: the stage throws
    Tester t({200, 100});
    // A plain copy of the stage, which the lambda captures by value.
    const Stage s = stage;
    t.mount(NotifierBuilder<int>(value, [s](Place&, const int& v) -> ViewRef {
      const bool fail = v == 1;
      ViewRef label = Text("v" + std::to_string(v));
      switch (s) {
        case Stage::build:
          if (fail)
            throw std::runtime_error("boom");
          return label;
        case Stage::layout:
          // WidthBuilder calls its function while laying out, so this throw happens in layout, not
          // in build.
          return WidthBuilder([fail, label](Place&, double) -> ViewRef {
            if (fail)
              throw std::runtime_error("boom");
            return label;
          });
        case Stage::paint:
          // The Painted callback runs only when the frame paints, which puts the throw in the
          // paint stage.
          return Column({Painted(
                             [fail](Canvas&, Size) {
                               if (fail)
                                 throw std::runtime_error("boom");
                             },
                             {10, 10}),
                         label});
      }
      return label;
    }));
    // The value 1 makes the chosen stage throw; the single "boom" shows the frame's exception
    // reached the handler once.
    value.set(1);
    t.pump();
    EXPECT_EQ(caught, std::vector<std::string>{"boom"});
    // The next change is built, laid out and painted as usual.
    value.set(2);
    t.pump();
    EXPECT_EQ(t.all(Tester::findText("v2")).size(), 1u);
    EXPECT_EQ(caught.size(), 1u);
    // A handler that throws in turn is only logged.
    setFrameErrorHandler([](const std::exception_ptr& e) { std::rethrow_exception(e); });
    value.set(1);
    EXPECT_NO_THROW(t.pump());
    setFrameErrorHandler(std::move(old));
  }
}

// --- input ---

TEST(Tree, TheTopmostViewTakesTheTap) {
  // Taps are recorded by name, in order, so the expected list also proves that each tap reached
  // exactly one view.
  std::vector<std::string> taps;
  Tester t({200, 200});
  auto tappable = [&taps](std::string name, ViewRef child) {
    return Tappable([&taps, name] { taps.push_back(name); }, std::move(child));
  };
  // Later children of the Stack lie on top, so the first view under a point to take the tap is the
  // topmost one.
  t.mount(Stack({tappable("below", SizedArea(200, 200)),
                 Placed({.start = 50, .top = 50}, tappable("above", SizedArea(50, 50))),
                 // Clipped to its rounded corner: a tap there goes through to what is below.
                 Placed({.start = 120, .top = 120},
                        RoundClip(Radii::all(40), tappable("round", SizedArea(80, 80))))}));
  // (60, 60) lies in "above" (50 to 100); (10, 10) only in "below"; (160, 160) is the center of
  // "round".
  ASSERT_TRUE(t.tapAt({60, 60}));
  ASSERT_TRUE(t.tapAt({10, 10}));
  ASSERT_TRUE(t.tapAt({160, 160}));
  // (122, 122) is inside the square of "round" (120 to 200), but its distance from the corner
  // circle's center (160, 160) is about 53.7, more than the radius 40, so the tap falls through to
  // "below".
  ASSERT_TRUE(t.tapAt({122, 122}));
  EXPECT_EQ(taps, (std::vector<std::string>{"above", "below", "round", "below"}));
}

// ScreenScope::of returns the tree's Screen; after setScreen and a pump the reader shows the new
// size and ratio.
TEST(Tree, ScreenScopeTellsTheScreen) {
  class ScreenReader : public StatelessView {
   public:
    ViewRef build(Place& p) const override {
      const Screen s = ScreenScope::of(p);
      return Text(fmt::format("{}x{}@{}", s.size.width, s.size.height, s.ratio));
    }
  };
  Tester t({320, 240}, 1.5);
  t.mount(ScreenReader());
  EXPECT_EQ(t.all(Tester::findText("320x240@1.5")).size(), 1u);
  // Brightness is left out and keeps its default, light.
  t.tree().setScreen({{400, 300}, 2, {}});
  t.pump();
  EXPECT_EQ(t.all(Tester::findText("400x300@2")).size(), 1u);
}

// Moving from a to b exits a before entering b; a leave event with no position exits b.
TEST(Tree, HoverEntersAndLeaves) {
  std::vector<std::string> events;
  Tester t({300, 100});
  t.mount(Row(
      {keyed("a",
             Hoverable({[&] { events.push_back("enter a"); }, [&] { events.push_back("exit a"); }},
                       SizedArea(100, 100))),
       keyed("b",
             Hoverable({[&] { events.push_back("enter b"); }, [&] { events.push_back("exit b"); }},
                       SizedArea(100, 100)))},
      {.crossAlign = CrossAlign::start}));
  ASSERT_TRUE(t.hover(Tester::findKey("a")));
  ASSERT_TRUE(t.hover(Tester::findKey("b")));
  t.tree().dispatchPointer({PointerEvent::Kind::leave, {}, 0});
  EXPECT_EQ(events, (std::vector<std::string>{"enter a", "exit a", "enter b", "exit b"}));
}

}  // namespace
}  // namespace zivo::ui
