// Drives a view tree in tests: no display, frames on a fake clock, finders, and input.
//
//   Tester t({400, 300});
//   t.mount(Counter());
//   ASSERT_TRUE(t.tap(t.findKey("inc")));
//   t.pump();
//   EXPECT_EQ(t.all(t.findText("1")).size(), 1u);
//
// Every frame is built, laid out and painted into the tester's image as a window would be.
// Found nodes are valid until the next pump.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/clock/fake_clock.h"
#include "base/error/error.h"
#include "toolkit/ui/cairo_canvas.h"
#include "toolkit/ui/frame_scheduler.h"
#include "toolkit/ui/host.h"
#include "toolkit/ui/tree.h"
#include "toolkit/window/clipboard.h"

namespace zivo::ui {

// Frames come when the test pumps: requests are kept until runFrame().
class FakeFrameScheduler final : public FrameScheduler {
 public:
  void requestFrame(FrameCallback cb) override { pending_.push_back(std::move(cb)); }
  bool pending() const { return !pending_.empty(); }
  // Runs the callbacks asked for so far (not those they ask for); how many ran.
  std::size_t runFrame(base::SteadyTime t);

 private:
  std::vector<FrameCallback> pending_;
};

// What to look for; evaluated anew each time it is used.
struct Finder {
  std::string description;  // for error texts: key "inc", text "1", type Counter
  std::function<bool(const Node&)> matches;
};

// One node a finder found.
class Found {
 public:
  explicit Found(const Node& n) : node_(&n) {}
  const Node& node() const { return *node_; }
  const View& view() const { return node_->view(); }
  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(&node_->view());
  }
  // The texts of the Text views in this subtree, in tree order, joined without separator.
  std::string text() const;
  Rect rect() const { return node_->globalRect(); }

 private:
  const Node* node_;
};

class Tester final : private TreeHost {
 public:
  // A screen of `size` at `ratio` on the test's clock.
  Tester(Size size, double ratio, base::FakeClock& clock);
  // The same on a clock of its own.
  explicit Tester(Size size = {800, 600}, double ratio = 1);
  ~Tester();
  Tester(const Tester&) = delete;
  Tester& operator=(const Tester&) = delete;

  // Mounts `view` as the root (reconciled with the last one) and runs a frame.
  void mount(ViewRef view);
  // Moves the clock by `d` (timers fire on the way), then runs a frame if one was asked for.
  void pump(base::Duration d = base::Duration::zero());
  // Pumps 16-ms frames until none is asked for; false when frames still come after `limit`.
  [[nodiscard]] bool settle(base::Duration limit = std::chrono::seconds(10));
  // Frames run so far.
  int frames() const { return frames_; }

  static Finder findKey(Key key);
  // Text views whose whole text is `text`.
  static Finder findText(std::string text);
  // Semantics views labelled `label`.
  static Finder findSemantics(std::string label);
  template <class T>
  static Finder findType() {
    return {std::string("type ") + typeid(T).name(),
            [](const Node& n) { return dynamic_cast<const T*>(&n.view()) != nullptr; }};
  }

  std::vector<Found> all(const Finder& f) const;
  // The one match; an error naming the finder unless there is exactly one.
  base::Result<Found> one(const Finder& f) const;
  base::Result<Rect> rectOf(const Finder& f) const;

  // Press and release at the centre of the one match. Pump to see the result.
  base::Result<void> tap(const Finder& f);
  base::Result<void> tapAt(Point p);
  // Moves the pointer to the centre of the one match.
  base::Result<void> hover(const Finder& f);
  void hoverAt(Point p);
  // The wheel at the centre of the one match, `dy` logical pixels (positive moves content up).
  base::Result<void> scroll(const Finder& f, double dy);
  // Press, moves and release at `from`, then at `from` + `by` in `steps` even moves 16 ms apart
  // (the drag's velocity is `by` over steps × 16 ms). Pump to see the result.
  base::Result<void> drag(const Finder& f, Point by, int steps = 4);
  void dragFrom(Point from, Point by, int steps = 4);
  void pointer(PointerEvent::Kind kind, Point p);
  // A key press, then its release; true when a handler took the press. With `repeats`, the press
  // is sent that many times more as held (repeat set) before the release.
  bool key(KeyEvent e, int repeats = 0);
  bool enterText(const std::string& text);
  bool preedit(Preedit p);
  // Presses Tab, pumping after each, until the keyboard focus is on a match (the focused Focus
  // view lies inside it); how many presses that took, or an error after `limit` presses. Only the
  // keyboard moves the focus on the way.
  base::Result<int> tabTo(const Finder& f, int limit = 100);
  // The Focus view that has the keyboard focus; none while nothing has it.
  std::optional<Found> focusedView() const;
  // Views that take a click but no keyboard focus: Tappables with an action that no Focus view
  // reachable with Tab encloses. None while every control can be used by keyboard.
  std::vector<Found> untabbable() const;

  // The clipboard the tree's views copy to and paste from.
  window::MemoryClipboard& memoryClipboard() { return clipboard_; }
  // What the tree told its host last.
  Cursor cursor() const { return cursor_; }
  std::optional<Rect> textInput() const { return textInput_; }

  // The last frame as a PNG.
  base::Result<void> screenshot(const std::string& path) const;
  const ImageSurface& image() const { return *image_; }
  // Device pixels where the last frame, painted from the frames' damage as a window is, differs
  // from the whole tree painted afresh: none while partial repaints are sound.
  int pixelsUnlikeFullPaint() const;

  ViewTree& tree() { return *tree_; }
  base::FakeClock& clock() { return *clock_; }

 private:
  void init(Size size, double ratio);
  // TreeHost
  base::SteadyTime now() const override { return clock_->Steady(); }
  TimerHandle after(base::Duration delay, std::function<void()> fn) override;
  void setCursor(Cursor c) override { cursor_ = c; }
  void setTextInput(std::optional<Rect> caret) override { textInput_ = caret; }
  window::Clipboard* clipboard() override { return &clipboard_; }
  bool blinkCaret() const override { return false; }

  std::unique_ptr<base::FakeClock> ownClock_;
  base::FakeClock* clock_;
  FakeFrameScheduler scheduler_;
  BlurCache blurs_;
  std::optional<ImageSurface> image_;
  std::unique_ptr<ViewTree> tree_;
  int frames_ = 0;
  window::MemoryClipboard clipboard_;
  Cursor cursor_ = Cursor::arrow;
  std::optional<Rect> textInput_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zivo::ui
