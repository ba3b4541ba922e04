/*
 * Tests the curve helpers, tickers, animation controllers, view timers, an animated theme and the
 * frame clock. Most tests mount a Probe view whose state runs a setup function with its place at
 * initState, so a ticker or controller built there has a valid place, and then drive time with the
 * Tester's pump and settle. A true result from settle is what shows that nothing still asks for
 * frames.
 */
#include "toolkit/ui/animation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "toolkit/ui/tester.h"
#include "toolkit/ui/ui.h"

namespace zivo::ui {
namespace {

using namespace std::chrono_literals;

// Values from a separate bisection of the same Bézier in Python (200 halvings, double precision).
TEST(Curves, CubicsMatchAnIndependentSolver) {
  struct Row {
    const char* name;
    Cubic curve;
    double want[5];
  };
  // Each curve is sampled at 0, 0.25, 0.5, 0.75 and 1 and must come within 1e-6 of the expected
  // values; the ease-out-back row rises above 1 before landing on 1.
  const Row rows[] = {
      {"ease in out", kEaseInOut, {0, 0.129161931, 0.5, 0.870838069, 1}},
      {"ease out back", kEaseOutBack, {0, 0.846680512, 1.067552685, 1.075874906, 1}},
      {"ease in", kEaseIn, {0, 0.093464651, 0.315356813, 0.621861869, 1}},
      {"ease out", kEaseOut, {0, 0.378138131, 0.684643187, 0.906535349, 1}},
  };
  for (const Row& r : rows)
    for (int i = 0; i < 5; ++i)
      EXPECT_NEAR(r.curve(i * 0.25), r.want[i], 1e-6) << r.name << " at " << i * 0.25;
  // Interval(0.5, 1) maps input before 0.5 to 0 and rescales the rest, so 0.75 lands halfway, at
  // 0.5.
  EXPECT_EQ(Interval(0.5, 1)(0.25), 0);
  EXPECT_EQ(Interval(0.5, 1)(0.75), 0.5);
  EXPECT_EQ(lerp(Color(0x00FF0000u), Color(0xFF0000FFu), 0.5), Color(0x80800080u));
}

// A view whose state owns a ticker or controller and writes what it sees into the test.
class Probe : public StatefulView {
 public:
  using Setup = std::function<void(Place&)>;
  Probe(Setup setup, bool ticking = true) : setup(std::move(setup)), ticking(ticking) {}
  std::unique_ptr<StateBase> createState() const override;
  Setup setup;
  bool ticking;
};

class ProbeState : public State<Probe> {
  // The setup runs when the state is created, handing the test the place to build tickers and
  // controllers on.
  void initState() override { view().setup(place()); }
  ViewRef build(Place&) override { return SizedArea(10, 10); }
};

std::unique_ptr<StateBase> Probe::createState() const {
  return std::make_unique<ProbeState>();
}

// A ticker under an on switch counts 1 s over ten 100 ms pumps, stands still while the switch is
// off for 10 s, and reads 1.1 s after one more 100 ms pump once it is back on.
TEST(Ticker, AMutedTickerResumesWhereItStood) {
  base::Duration seen{};
  std::unique_ptr<Ticker> ticker;
  auto page = [&](bool on) {
    return TickerSwitch(on, Probe([&](Place& p) {
                          ticker = std::make_unique<Ticker>(p, [&](base::Duration e) { seen = e; });
                          ticker->start();
                        }));
  };
  Tester t({100, 100});
  t.mount(page(true));
  for (int i = 0; i < 10; ++i)
    t.pump(100ms);
  EXPECT_EQ(seen, 1000ms);
  // Remounting with the switch off mutes the ticker that the first mount built.
  t.mount(page(false));
  t.pump(10s);
  EXPECT_TRUE(ticker->muted());
  EXPECT_TRUE(t.settle()) << "a muted ticker still asks for frames";
  t.mount(page(true));  // its frame resumes the count at 1 s
  t.pump(100ms);
  EXPECT_EQ(seen, 1100ms) << "the 10 s muted count for nothing";
  // After stop, one more frame lets the tree see that the ticker no longer wants frames.
  ticker->stop();
  t.pump(16ms);
  EXPECT_TRUE(t.settle());
  // The ticker is reset while the tree and its place still exist, since its destructor unregisters
  // through its node.
  ticker.reset();
}

// A build inside a frame runs after that frame's ticks: what it starts, or lets run again, must
// still get the next frame although nothing else asks for one.
TEST(Ticker, StartedOrLetRunByAFramesBuildTicksInTheNext) {
  // on drives the switch; until it first turns on, a plain area is shown and no ticker exists.
  Notifier<bool> on(false);
  base::Duration seen{};
  std::unique_ptr<Ticker> ticker;
  Tester t({100, 100});
  t.mount(NotifierBuilder<bool>(on, [&](Place&, const bool& v) -> ViewRef {
    if (!v && !ticker)
      return SizedArea(1, 1);
    return TickerSwitch(v, Probe([&](Place& p) {
                          ticker = std::make_unique<Ticker>(p, [&](base::Duration e) { seen = e; });
                          ticker->start();
                        }));
  }));
  EXPECT_TRUE(t.settle());
  on.set(true);  // the frame that builds the probe starts its ticker
  // This pump, with no time passing, runs the frame whose build creates and starts the ticker; the
  // frame request that start makes must still stand after the frame.
  t.pump();
  EXPECT_TRUE(t.tree().frameRequested());
  // The next frame is the ticker's first tick and sets its start, so 100 ms later it reports 100
  // ms.
  t.pump(16ms);  // the first tick counts from here
  t.pump(100ms);
  EXPECT_EQ(seen, 100ms);
  // The next frame still ticks, reaching 116 ms, before its build turns the switch off; the frame
  // after that mutes the ticker and banks 116 ms.
  on.set(false);
  t.pump(16ms);
  EXPECT_TRUE(t.settle());
  on.set(true);  // the frame that turns the switch on resumes it
  t.pump();
  EXPECT_TRUE(t.tree().frameRequested());
  t.pump(16ms);
  t.pump(100ms);
  // 216 ms is the 116 ms banked when it was muted plus 100 ms after resuming; the 16 ms pump only
  // sets the new start.
  EXPECT_EQ(seen, 216ms);
  ticker->stop();
  t.pump(16ms);
  EXPECT_TRUE(t.settle());
  ticker.reset();
}

// A 200 ms controller runs forward for 100 ms to reach 0.5, then reverse runs the 100 ms left back
// to 0, so it reads 0.25 after 50 ms. Status listeners hear only changes: forward, reverse, then
// dismissed.
TEST(AnimationController, RunsForwardReverseAndRepeats) {
  std::unique_ptr<AnimationController> c;
  std::vector<AnimationStatus> statuses;
  Subscription sub;
  Tester t({100, 100});
  t.mount(Probe([&](Place& p) {
    c = std::make_unique<AnimationController>(p, 200ms);
    sub = c->listenStatus([&](AnimationStatus s) { statuses.push_back(s); });
  }));
  c->forward();
  t.pump();
  t.pump(100ms);
  EXPECT_DOUBLE_EQ(c->value(), 0.5);
  EXPECT_TRUE(c->isAnimating());
  c->reverse();  // from 0.5 back to 0 over the half that is left
  t.pump();
  t.pump(50ms);
  EXPECT_DOUBLE_EQ(c->value(), 0.25);
  ASSERT_TRUE(t.settle());
  EXPECT_EQ(c->value(), 0);
  EXPECT_EQ(statuses,
            (std::vector<AnimationStatus>{AnimationStatus::forward, AnimationStatus::reverse,
                                          AnimationStatus::dismissed}));
  // Settles at 0.5, which gives repeat its starting phase.
  c->animateTo(0.5, 100ms);
  ASSERT_TRUE(t.settle());
  c->repeat(1s);  // from 0.5: 0.75 after a quarter period, then round again
  t.pump();
  t.pump(250ms);
  EXPECT_DOUBLE_EQ(c->value(), 0.75);
  t.pump(500ms);
  // 250 ms plus 500 ms is 0.75 of a period past 0.5, which wraps to 0.25.
  EXPECT_DOUBLE_EQ(c->value(), 0.25);
  c->stop();
  EXPECT_FALSE(c->isAnimating());
  sub.cancel();
  t.mount(nullptr);
  c.reset();
}

// A one-shot at 300 ms and a repeat every 100 ms from mount: by 250 ms there are two repeats, by
// 350 ms a third repeat and the one-shot, and after cancel nothing more.
TEST(Timers, AfterAndEveryRunOnTheTreesClockUntilTheirHandleEnds) {
  std::vector<std::string> fired;
  TimerHandle once, repeating;
  Tester t({10, 10});
  t.mount(Probe([&](Place& p) {
    once = after(p, 300ms, [&] { fired.push_back("after"); });
    repeating = every(p, 100ms, [&] { fired.push_back("every"); });
  }));
  t.pump(250ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"every", "every"}));
  t.pump(100ms);
  EXPECT_EQ(fired.size(), 4u);  // every at 300, after at 300
  repeating.cancel();
  t.pump(1s);
  EXPECT_EQ(fired.size(), 4u);
}

// A minimal theme type; the lerp beside it blends two shades through their color.
struct Shade {
  Color color;
  friend bool operator==(const Shade&, const Shade&) = default;
};
Shade lerp(const Shade& a, const Shade& b, double t) {
  return {lerp(a.color, b.color, t)};
}

// Moving from black to a red channel of 200 over 100 ms, a reader below the theme shows 100 at the
// halfway point and 200 once settled.
TEST(Implicit, AnimatedThemeMovesItsDependantsToTheNewTheme) {
  class Reader : public StatelessView {
   public:
    ViewRef build(Place& p) const override {
      return Text(std::to_string(ThemeScope<Shade>::of(p)->color.red()));
    }
  };
  auto page = [](std::uint32_t rgb) {
    return AnimatedTheme<Shade>(std::make_shared<const Shade>(Shade{Color::rgb(rgb)}), Reader(),
                                {.duration = 100ms});
  };
  Tester t({50, 50});
  t.mount(page(0x000000));
  t.mount(page(0xC80000));
  t.pump(50ms);
  EXPECT_EQ(t.all(Tester::findText("100")).size(), 1u);
  ASSERT_TRUE(t.settle());
  EXPECT_EQ(t.all(Tester::findText("200")).size(), 1u);
}

// A fake host whose after schedules on a FakeClock. The callback asks again on every frame and the
// clock advances 1 ms at a time, yet over 50 ms only frames at 0, about 16.7 and about 33.3 ms
// arrive; the next would be just past 50 ms.
TEST(FrameClock, GivesAtMostOneFramePer16ms) {
  Tester host({10, 10});
  (void)host;
  base::FakeClock clock;
  struct Host : TreeHost {
    base::FakeClock& clock;
    explicit Host(base::FakeClock& c) : clock(c) {}
    base::SteadyTime now() const override { return clock.Steady(); }
    TimerHandle after(base::Duration d, std::function<void()> fn) override {
      const auto id = clock.Schedule(clock.Steady() + d, std::move(fn));
      return TimerHandle([this, id] { clock.CancelTimer(id); });
    }
  } h(clock);
  FrameClock frames(h);
  std::vector<base::SteadyTime> at;
  std::function<void(base::SteadyTime)> again = [&](base::SteadyTime t) {
    at.push_back(t);
    frames.requestFrame(again);
  };
  const base::SteadyTime start = clock.Steady();
  frames.requestFrame(again);
  // A second request made while the timer is pending joins the first frame instead of making
  // another.
  frames.requestFrame([](base::SteadyTime) {});  // joins the same frame
  for (int i = 0; i < 50; ++i)
    clock.Advance(1ms);
  // Frames at 0, 16.667 and 33.333 ms: none closer together.
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(at[0], start);
  EXPECT_GE(at[1] - at[0], FrameClock::kInterval);
  EXPECT_GE(at[2] - at[1], FrameClock::kInterval);
}

}  // namespace
}  // namespace zivo::ui
