// The root of a mounted view tree and its frame loop: build what changed, lay out, paint, then
// run the post-frame callbacks. Frames are asked of a FrameScheduler only when something changed;
// every change before a frame is handled in that one frame.
//
// Not thread-safe: every call, and every callback of the views, is on the UI thread.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock/clock.h"
#include "toolkit/ui/brightness.h"
#include "toolkit/ui/frame_scheduler.h"
#include "toolkit/ui/geometry.h"
#include "toolkit/ui/host.h"
#include "toolkit/ui/input.h"
#include "toolkit/ui/node.h"
#include "toolkit/ui/notifier.h"
#include "toolkit/ui/view.h"

namespace zivo::ui {

class Canvas;
class FocusNode;
class Ticker;

// What the root is drawn on: its logical size, the device pixels per logical pixel, the area
// kept clear of system parts (none on the desktop) and the desktop's brightness.
struct Screen {
  Size size;
  double ratio = 1;
  Insets safeArea;
  Brightness platformBrightness = Brightness::light;

  friend bool operator==(const Screen&, const Screen&) = default;
};

// Where an exception from a frame's build, layout or paint goes: the frame ends at that point, the
// tree drops its pending builds and damage and goes on with the next frame, so a faulty view
// never ends the process. The default handler logs it on standard error.
using FrameErrorHandler = std::function<void(const std::exception_ptr& error)>;
// Installs `handler` (none: the default) for every tree and gives the handler it replaces.
FrameErrorHandler setFrameErrorHandler(FrameErrorHandler handler);

class ViewTree {
 public:
  ViewTree(FrameScheduler& frames, Screen screen);
  ~ViewTree();  // unmounts every node (states are disposed)
  ViewTree(const ViewTree&) = delete;
  ViewTree& operator=(const ViewTree&) = delete;

  // Makes `view` the root (inside the tree's ScreenScope), reconciled with the current root, and
  // builds it now; layout and paint follow in the next frame.
  void mount(ViewRef view);
  void setScreen(Screen screen);
  const Screen& screen() const { return screen_; }
  // Borrowed; must outlive the tree. None: no timers, no clipboard, the time of the last frame.
  void setHost(TreeHost* host) { host_ = host; }
  TreeHost* host() const { return host_; }
  base::SteadyTime now() const { return host_ ? host_->now() : frameTime_; }

  // Called in every frame after layout, to paint what changed (paintDamage(), or paintFrame() of
  // headless.h for an image) wherever the host shows it. None: frames build and lay out only.
  void setPainter(std::function<void(ViewTree&)> painter) { painter_ = std::move(painter); }
  // Paints the whole tree.
  void paint(Canvas& canvas) const;
  // Paints, clipped to damage(), only the views that paint there. The host clears those areas
  // first; the pixels elsewhere must be the ones of the frame before.
  //
  // A view that repaints alone (Painted's `repaint`) has what lies under it kept by the canvas
  // when it can (Canvas::saveBackdrop). While nothing under it changes, a frame that repaints it
  // puts those pixels back and paints only the view and what lies over it.
  void paintDamage(Canvas& canvas) const;
  // The areas the last frame changed, in logical pixels, each on whole device pixels: where a view
  // paints differently, moved, came or went.
  const std::vector<Rect>& damage() const { return damage_; }
  // Makes the next frame's damage the whole screen (the host lost its pixels).
  void invalidateAll();

  // Runs one frame now (what the scheduler's callback does). An exception of the frame goes to
  // the frame error handler and not further.
  void drawFrame(base::SteadyTime frameTime);
  bool frameRequested() const { return frameRequested_; }
  base::SteadyTime frameTime() const { return frameTime_; }

  // Input, in logical pixels of the root.
  void dispatchPointer(const PointerEvent& e);
  // Along the focused path (focus.h); true when a view took the event.
  bool dispatchKey(const KeyEvent& e);
  bool dispatchText(std::string_view text);
  bool dispatchPreedit(const Preedit& p);
  // The window gained or lost the system's focus: the focused view keeps its place either way.
  void setWindowFocused(bool focused);
  bool windowFocused() const { return windowFocused_; }
  FocusNode* focused() const { return focused_; }
  // Notified after every change of the focused node.
  Listenable& focusChanges() { return focusChanges_; }
  // Whether the focused view lies in the subtree of `n` (`n` itself included).
  bool focusWithin(const Node& n) const;
  // Moves focus to the next (or previous) focusable view; false when there is none.
  bool moveFocus(bool forward);
  // Nodes under `p`, innermost first.
  std::vector<Node*> hitTest(Point p) const;

  Node* root() const { return root_.get(); }

  // --- for nodes ---
  void requestFrame();
  void scheduleBuild(Node* n);
  void addPostFrameCallback(std::function<void()> fn);
  // Scroll offsets by the scroll view's key, so a view made again under the same key starts
  // where the last one was.
  std::unordered_map<Key, double>& scrollOffsets() { return scrollOffsets_; }
  void nodeUnmounted(Node* n);
  void addTicker(Ticker* t);
  void removeTicker(Ticker* t);
  void setFocus(FocusNode* node);
  // Tells the host where the focused text field's caret is (after a frame).
  void updateTextInput();
  // `source`: the node whose paint changed there; none when it is not one node's.
  void addDamage(const Rect& r, const Node* source = nullptr);
  // Node::paintBackdrop.
  void paintBackdrop(const Node& n, Canvas& canvas, Point origin) const;
  // During paint: whether a subtree with these bounds paints inside the area being painted.
  bool inPaintArea(const Rect& bounds) const;

 private:
  void buildDirty();
  void runFrame();
  // After an exception left a frame half done: nothing stays marked as being built.
  void recoverFrame();
  Rect outToPixels(const Rect& r) const;
  // Out to whole device pixels and clipped to the screen.
  Rect onScreen(const Rect& r) const;
  void dropBackdrop(Node* n);
  void updateHover(std::optional<Point> p);
  void updateCursor();
  std::vector<Node*> focusPath() const;

  FrameScheduler& frames_;
  Screen screen_;
  ViewRef userRoot_;
  std::unique_ptr<Node> root_;
  std::function<void(ViewTree&)> painter_;
  std::shared_ptr<ViewTree*> alive_;  // frame callbacks hold it weakly
  bool frameRequested_ = false;
  bool building_ = false;  // building or laying out: no new frame is asked for
  bool resortBuilds_ = false;
  base::SteadyTime frameTime_{};
  std::vector<Node*> buildList_;
  std::vector<std::function<void()>> postFrame_;
  std::unordered_map<Key, double> scrollOffsets_;
  struct PendingDamage {
    Rect rect;
    const Node* source;
  };
  std::vector<PendingDamage> pendingDamage_;
  std::vector<Rect> damage_;
  bool damageAll_ = true;
  mutable const std::vector<Rect>* paintArea_ = nullptr;  // null: everything
  // Nodes whose backdrop the canvas keeps; of them, those this frame repaints over it (with
  // damage_ minus their areas in mainDamage_).
  std::vector<Node*> backdrops_;
  std::vector<const Node*> overBackdrop_;
  std::vector<Rect> mainDamage_;
  std::uint64_t lastBackdrop_ = 0;
  mutable bool keepBackdrops_ = false;            // painting the damage: backdrops are kept
  mutable const Node* backdropTarget_ = nullptr;  // painting over this node's backdrop
  class BackdropCanvas;
  mutable BackdropCanvas* backdropCanvas_ = nullptr;
  // Input state.
  std::optional<Point> pointer_;
  std::vector<Node*> hovered_;
  Node* pressed_ = nullptr;
  Node* dragTarget_ = nullptr;  // the innermost Draggable under the press
  bool dragging_ = false;
  bool down_ = false;
  Point downAt_;
  Point dragOrigin_;  // the drag target's place on the screen at the drag's start
  Point lastMove_;
  struct Sample {
    base::SteadyTime t;
    Point p;
  };
  std::vector<Sample> samples_;  // recent drag positions, for the velocity
  base::SteadyTime lastDownTime_{};
  Point lastDownAt_;
  int clicks_ = 0;
  std::optional<Cursor> cursor_;
  TreeHost* host_ = nullptr;
  std::vector<Ticker*> tickers_;
  FocusNode* focused_ = nullptr;
  class FocusChanges final : public Listenable {
   public:
    void notify() { notifyListeners(); }
  } focusChanges_;
  bool windowFocused_ = true;
  std::optional<std::optional<Rect>> textInput_;  // what the host was told last
};

}  // namespace zivo::ui
