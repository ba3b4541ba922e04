/*
 * Runs a ViewTree headlessly for tests, with the Tester acting as the tree's host. Frames are
 * requested into a FakeFrameScheduler and run only when the test pumps, after the fake clock has
 * been advanced so its timers fire first. Each frame paints into an ImageSurface through the
 * painter set in init. Finders are predicates over nodes, and the lookups walk the whole tree anew
 * on every call, so one and rectOf fail unless exactly one node matches. Input helpers resolve a
 * finder to its node's global rect and dispatch pointer, key or text events at its centre.
 */
#include "toolkit/ui/tester.h"

#include <cstdio>

#include "base/format/format.h"
#include "toolkit/ui/effects.h"
#include "toolkit/ui/focus.h"
#include "toolkit/ui/fonts.h"
#include "toolkit/ui/headless.h"
#include "toolkit/ui/input.h"
#include "toolkit/ui/text.h"

namespace zivo::ui {

std::size_t FakeFrameScheduler::runFrame(base::SteadyTime t) {
  // Callbacks requested while these run land in the emptied pending_ and wait for the next
  // runFrame; clear() gives the moved-from vector a known empty state.
  std::vector<FrameCallback> now = std::move(pending_);
  pending_.clear();
  for (auto& cb : now)
    cb(t);
  return now.size();
}

std::string Found::text() const {
  std::string out;
  visitNodes(*node_, [&out](const Node& n) {
    if (const auto* t = dynamic_cast<const Text*>(&n.view()))
      out += t->text;
  });
  return out;
}

Tester::Tester(Size size, double ratio, base::FakeClock& clock) : clock_(&clock) {
  init(size, ratio);
}

Tester::Tester(Size size, double ratio)
    : ownClock_(std::make_unique<base::FakeClock>()), clock_(ownClock_.get()) {
  init(size, ratio);
}

void Tester::init(Size size, double ratio) {
  // A font failure is only reported and the tester goes on; a failed image aborts, because every
  // frame paints into it.
  if (auto fonts = initFonts(); !fonts)
    std::fprintf(stderr, "ui tester: %s\n", fonts.error().Text().c_str());
  auto image = ImageSurface::create(size, ratio);
  if (!image) {
    std::fprintf(stderr, "ui tester: %s\n", image.error().Text().c_str());
    std::abort();
  }
  image_.emplace(std::move(*image));
  tree_ = std::make_unique<ViewTree>(scheduler_, Screen{size, ratio, {}});
  tree_->setHost(this);
  tree_->setPainter([this](ViewTree& t) { paintFrame(t, *image_, blurs_); });
}

Tester::~Tester() {
  // The tree goes first, then the flag; timers scheduled through after() may still fire on a clock
  // the test owns and outlives this tester, and they check the flag before running.
  tree_.reset();
  *alive_ = false;
}

TimerHandle Tester::after(base::Duration delay, std::function<void()> fn) {
  std::weak_ptr<bool> alive = alive_;
  const base::Clock::TimerId id =
      clock_->Schedule(clock_->Steady() + delay, [alive, fn = std::move(fn)] {
        if (auto a = alive.lock(); a && *a)
          fn();
      });
  base::FakeClock* clock = clock_;
  // Cancelling also checks the flag, so a handle kept past the tester does not touch its clock.
  return TimerHandle([alive, clock, id] {
    if (auto a = alive.lock(); a && *a)
      clock->CancelTimer(id);
  });
}

void Tester::mount(ViewRef view) {
  tree_->mount(std::move(view));
  pump();
}

void Tester::pump(base::Duration d) {
  // A negative duration is treated as zero; the clock never moves back.
  clock_->Advance(std::max(d, base::Duration::zero()));
  // A pump counts as a frame only when a callback ran.
  if (scheduler_.runFrame(clock_->Steady()) > 0)
    ++frames_;
}

bool Tester::settle(base::Duration limit) {
  const base::Duration step = std::chrono::milliseconds(16);
  base::Duration spent{};
  // With the default limit of 10 s and 16-ms steps, at most 625 pumps run: after the 625th, spent
  // is 10000 ms, so a frame still pending then returns false.
  while (scheduler_.pending()) {
    if (spent >= limit)
      return false;
    pump(step);
    spent += step;
  }
  return true;
}

Finder Tester::findKey(Key key) {
  // An empty key matches nothing, so unkeyed views are never found by key.
  return {"key " + base::Quote(key),
          [key](const Node& n) { return !key.empty() && n.view().key == key; }};
}

Finder Tester::findText(std::string text) {
  return {"text " + base::Quote(text), [text](const Node& n) {
            const auto* t = dynamic_cast<const Text*>(&n.view());
            return t && t->text == text;
          }};
}

Finder Tester::findSemantics(std::string label) {
  return {"semantics " + base::Quote(label), [label](const Node& n) {
            const auto* s = dynamic_cast<const Semantics*>(&n.view());
            return s && s->label == label;
          }};
}

std::vector<Found> Tester::all(const Finder& f) const {
  std::vector<Found> out;
  if (Node* root = tree_->root())
    visitNodes(*root, [&](const Node& n) {
      if (f.matches(n))
        out.emplace_back(n);
    });
  return out;
}

base::Result<Found> Tester::one(const Finder& f) const {
  std::vector<Found> found = all(f);
  if (found.size() != 1)
    return base::Fail("{}: {} views found, want 1", f.description, found.size());
  return found.front();
}

base::Result<Rect> Tester::rectOf(const Finder& f) const {
  const Found found = ZIVO_TRY(one(f));
  return found.rect();
}

base::Result<void> Tester::tapAt(Point p) {
  // Down and up go out back to back with no frame between them.
  tree_->dispatchPointer({PointerEvent::Kind::down, p, 0});
  tree_->dispatchPointer({PointerEvent::Kind::up, p, 0});
  return {};
}

base::Result<void> Tester::tap(const Finder& f) {
  const Rect r = ZIVO_TRY_WRAP(rectOf(f), "tap");
  return tapAt(r.center());
}

void Tester::hoverAt(Point p) {
  tree_->dispatchPointer({PointerEvent::Kind::move, p, 0});
}

base::Result<void> Tester::hover(const Finder& f) {
  const Rect r = ZIVO_TRY_WRAP(rectOf(f), "hover");
  hoverAt(r.center());
  return {};
}

base::Result<void> Tester::scroll(const Finder& f, double dy) {
  const Rect r = ZIVO_TRY_WRAP(rectOf(f), "scroll");
  tree_->dispatchPointer({PointerEvent::Kind::wheel, r.center(), dy});
  return {};
}

void Tester::pointer(PointerEvent::Kind kind, Point p) {
  tree_->dispatchPointer({kind, p, 0});
}

void Tester::dragFrom(Point from, Point by, int steps) {
  pointer(PointerEvent::Kind::down, from);
  // The max keeps steps of zero or less from dividing by zero; the loop then sends no moves, so
  // the release comes at `from`.
  const Point step = by * (1.0 / std::max(steps, 1));
  Point at = from;
  for (int i = 0; i < steps; ++i) {
    // The clock moves without running frames, so timing between moves is seen but nothing is
    // rebuilt until the test pumps.
    clock_->Advance(std::chrono::milliseconds(16));
    at = at + step;
    pointer(PointerEvent::Kind::move, at);
  }
  pointer(PointerEvent::Kind::up, at);
}

base::Result<void> Tester::drag(const Finder& f, Point by, int steps) {
  const Rect r = ZIVO_TRY_WRAP(rectOf(f), "drag");
  dragFrom(r.center(), by, steps);
  return {};
}

bool Tester::preedit(Preedit p) {
  return tree_->dispatchPreedit(p);
}

bool Tester::key(KeyEvent e, int repeats) {
  e.down = true;
  // Only the first press decides the result; the repeats and the release are sent whatever they
  // return.
  const bool took = tree_->dispatchKey(e);
  e.repeat = true;
  for (int i = 0; i < repeats; ++i)
    tree_->dispatchKey(e);
  e.repeat = false;
  e.down = false;
  tree_->dispatchKey(e);
  return took;
}

bool Tester::enterText(const std::string& text) {
  return tree_->dispatchText(text);
}

namespace {

// The node of the Focus view that has the keyboard focus now.
const Node* focusedNode(const ViewTree& tree) {
  const FocusNode* focused = tree.focused();
  const Node* found = nullptr;
  if (focused && tree.root())
    visitNodes(*tree.root(), [&](const Node& n) {
      if (n.focusNode() == focused)
        found = &n;
    });
  return found;
}

bool within(const Node* n, const Node& ancestor) {
  for (; n; n = n->parent())
    if (n == &ancestor)
      return true;
  return false;
}

}  // namespace

base::Result<int> Tester::tabTo(const Finder& f, int limit) {
  // The focus is checked before any press, so this returns 0 when it already lies inside a match;
  // up to `limit` presses follow, each checked after its pump.
  for (int presses = 0; presses <= limit; ++presses) {
    if (presses > 0) {
      key({.key = "Tab"});
      pump();
    }
    const Node* focused = focusedNode(*tree_);
    if (!focused)
      continue;
    for (const Found& match : all(f))
      if (within(focused, match.node()))
        return presses;
  }
  return base::Fail("{}: not reached with {} presses of Tab", f.description, limit);
}

std::optional<Found> Tester::focusedView() const {
  const Node* n = focusedNode(*tree_);
  return n ? std::optional<Found>(Found(*n)) : std::nullopt;
}

std::vector<Found> Tester::untabbable() const {
  std::vector<Found> out;
  if (Node* root = tree_->root())
    visitNodes(*root, [&](const Node& n) {
      const auto* tap = dynamic_cast<const Tappable*>(&n.view());
      if (!tap || !tap->onTap)
        return;
      // The walk starts at the tappable's own node, so a Tappable that is itself focusable with
      // Tab is not listed.
      for (const Node* up = &n; up; up = up->parent())
        if (const FocusNode* f = up->focusNode(); f && f->canTab())
          return;
      out.emplace_back(n);
    });
  return out;
}

base::Result<void> Tester::screenshot(const std::string& path) const {
  return image_->writePng(path);
}

int Tester::pixelsUnlikeFullPaint() const {
  auto full = ImageSurface::create(tree_->screen().size, tree_->screen().ratio);
  // When the fresh surface cannot be made, every pixel counts as unlike.
  if (!full)
    return image_->width() * image_->height();
  {
    // A cache of its own keeps this fresh paint from reusing the blurs the frames stored.
    BlurCache blurs;
    CairoCanvas canvas(*full, &blurs);
    tree_->paint(canvas);
  }
  int n = 0;
  for (int y = 0; y < full->height(); ++y)
    for (int x = 0; x < full->width(); ++x)
      n += !(full->pixel(x, y) == image_->pixel(x, y));
  return n;
}

}  // namespace zivo::ui
