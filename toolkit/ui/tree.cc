#include "toolkit/ui/tree.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "toolkit/ui/animation.h"
#include "toolkit/ui/canvas.h"
#include "toolkit/ui/focus.h"
#include "toolkit/ui/scopes.h"

namespace zivo::ui {

namespace {
constexpr std::size_t kMaxDamageRects = 32;
// Presses closer than this in time and place count as one more click.
constexpr base::Duration kDoubleClick = std::chrono::milliseconds(500);
constexpr double kDoubleClickSlop = 4;
// The drag's velocity is measured over the moves of this last stretch of time.
constexpr base::Duration kVelocityWindow = std::chrono::milliseconds(100);

void LogFrameError(const std::exception_ptr& error) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "ui: frame error: %s\n", what.c_str());
  std::fflush(stderr);
}

FrameErrorHandler& FrameErrors() {
  static FrameErrorHandler handler = LogFrameError;
  return handler;
}
}  // namespace

FrameErrorHandler setFrameErrorHandler(FrameErrorHandler handler) {
  FrameErrorHandler old = std::move(FrameErrors());
  FrameErrors() = handler ? std::move(handler) : FrameErrorHandler(LogFrameError);
  return old;
}

ViewTree::ViewTree(FrameScheduler& frames, Screen screen)
    : frames_(frames), screen_(screen), alive_(std::make_shared<ViewTree*>(this)) {}

ViewTree::~ViewTree() {
  if (root_)
    root_->unmount();
  root_.reset();
}

void ViewTree::mount(ViewRef view) {
  userRoot_ = std::move(view);
  ViewRef top = ScreenScope(screen_, userRoot_);
  if (root_ && Node::canUpdate(root_->view(), *top)) {
    root_->update(top);
  } else {
    if (root_)
      root_->unmount();
    root_ = top->createNode();
    root_->mount(nullptr, this, top);
  }
  buildDirty();
  root_->markNeedsLayout();
}

void ViewTree::setScreen(Screen screen) {
  if (screen == screen_)
    return;
  screen_ = screen;
  invalidateAll();
  if (root_)
    mount(userRoot_);
}

void ViewTree::paint(Canvas& canvas) const {
  paintArea_ = nullptr;
  if (root_)
    root_->paint(canvas, {});
}

// Forwards to the canvas it wraps, dropping what is drawn until the target node is reached: what
// lies under it is the backdrop put back instead.
class ViewTree::BackdropCanvas final : public Canvas {
 public:
  explicit BackdropCanvas(Canvas& c) : c_(c) {}
  void reached(const void* owner) {
    muted_ = false;
    c_.restoreBackdrop(owner);
  }
  bool muted() const { return muted_; }

  void save() override { c_.save(); }
  // A layer that only holds dropped drawing is not made: its save level stays.
  void saveLayer(std::optional<Rect> bounds, double opacity) override {
    if (muted_)
      c_.save();
    else
      c_.saveLayer(bounds, opacity);
  }
  void restore() override { c_.restore(); }
  void translate(double dx, double dy) override { c_.translate(dx, dy); }
  void rotate(double radians) override { c_.rotate(radians); }
  void scale(double sx, double sy) override { c_.scale(sx, sy); }
  void clipRect(const Rect& r) override { c_.clipRect(r); }
  void clipRRect(const RRect& r) override { c_.clipRRect(r); }
  void clipPath(const Path& p) override { c_.clipPath(p); }
  void drawRect(const Rect& r, const Paint& paint) override {
    if (!muted_)
      c_.drawRect(r, paint);
  }
  void drawRRect(const RRect& r, const Paint& paint) override {
    if (!muted_)
      c_.drawRRect(r, paint);
  }
  void drawDRRect(const RRect& outer, const RRect& inner, const Paint& paint) override {
    if (!muted_)
      c_.drawDRRect(outer, inner, paint);
  }
  void drawCircle(Point center, double radius, const Paint& paint) override {
    if (!muted_)
      c_.drawCircle(center, radius, paint);
  }
  void drawOval(const Rect& r, const Paint& paint) override {
    if (!muted_)
      c_.drawOval(r, paint);
  }
  void drawArc(const Rect& r, double start, double sweep, bool useCenter,
               const Paint& paint) override {
    if (!muted_)
      c_.drawArc(r, start, sweep, useCenter, paint);
  }
  void drawLine(Point a, Point b, const Paint& paint) override {
    if (!muted_)
      c_.drawLine(a, b, paint);
  }
  void drawPath(const Path& p, const Paint& paint) override {
    if (!muted_)
      c_.drawPath(p, paint);
  }
  void drawShadow(const RRect& shape, Color color, double blur) override {
    if (!muted_)
      c_.drawShadow(shape, color, blur);
  }
  void drawText(const TextLayout& text, Point origin) override {
    if (!muted_)
      c_.drawText(text, origin);
  }

 private:
  Canvas& c_;
  bool muted_ = true;
};

void ViewTree::paintDamage(Canvas& canvas) const {
  if (!root_ || damage_.empty())
    return;
  // Areas over a backdrop the canvas lacks (another canvas kept it) are painted in full; the
  // others are held, or the backdrops the first pass saves could push them out.
  std::vector<const Node*> over;
  std::vector<Rect> main = mainDamage_;
  for (const Node* n : overBackdrop_)
    if (canvas.holdBackdrop(n, n->backdrop_))
      over.push_back(n);
    else
      main.push_back(n->backdropArea_);
  if (!main.empty()) {
    CanvasSaver saver(canvas);
    Path area;
    for (const Rect& r : main)
      area.addRect(r);
    canvas.clipPath(area);
    paintArea_ = &main;
    keepBackdrops_ = true;
    if (inPaintArea(root_->paintBounds()))
      root_->paint(canvas, {});
    keepBackdrops_ = false;
  }
  // After the rest, which may have painted into these areas when it was merged into one box:
  // putting the backdrop back overwrites all of it.
  for (const Node* n : over) {
    const std::vector<Rect> area = {n->backdropArea_};
    CanvasSaver saver(canvas);
    canvas.clipRect(area[0]);
    BackdropCanvas c(canvas);
    paintArea_ = &area;
    backdropTarget_ = n;
    backdropCanvas_ = &c;
    root_->paint(c, {});
    backdropTarget_ = nullptr;
    backdropCanvas_ = nullptr;
    // Not reached (a parent no longer paints it): nothing was drawn, so the area, as the host
    // cleared it, is painted in full.
    if (c.muted()) {
      canvas.releaseBackdrop(n);
      root_->paint(canvas, {});
    }
  }
  paintArea_ = nullptr;
}

void ViewTree::paintBackdrop(const Node& n, Canvas& canvas, Point origin) const {
  if (backdropTarget_) {
    if (&n == backdropTarget_)
      backdropCanvas_->reached(&n);
    return;
  }
  if (!keepBackdrops_ || !n.painted_)
    return;
  // Only an area painted wholly in this frame holds nothing of the node's last paint.
  const Rect area = onScreen(*n.painted_);
  if (area.empty() || !std::any_of(paintArea_->begin(), paintArea_->end(), [&](const Rect& r) {
        return r.left() <= area.left() && r.top() <= area.top() && r.right() >= area.right() &&
               r.bottom() >= area.bottom();
      }))
    return;
  auto* self = const_cast<ViewTree*>(this);
  const std::uint64_t version = self->lastBackdrop_ + 1;
  if (!canvas.saveBackdrop(&n, version, area, origin, {n.painted_->x, n.painted_->y}))
    return;
  self->lastBackdrop_ = version;
  if (!n.backdrop_)
    self->backdrops_.push_back(const_cast<Node*>(&n));
  n.backdrop_ = version;
  n.backdropArea_ = area;
}

void ViewTree::dropBackdrop(Node* n) {
  n->backdrop_ = 0;
  n->backdropDamaged_ = false;
}

Rect ViewTree::outToPixels(const Rect& r) const {
  // Out to whole device pixels, so a repainted pixel is wholly repainted.
  const double k = screen_.ratio;
  return Rect::fromLTRB(std::floor(r.left() * k) / k, std::floor(r.top() * k) / k,
                        std::ceil(r.right() * k) / k, std::ceil(r.bottom() * k) / k);
}

Rect ViewTree::onScreen(const Rect& r) const {
  const Rect d = outToPixels(r);
  const Rect c = Rect::fromLTRB(std::max(d.left(), 0.0), std::max(d.top(), 0.0),
                                std::min(d.right(), screen_.size.width),
                                std::min(d.bottom(), screen_.size.height));
  return c.empty() ? Rect{} : c;
}

void ViewTree::invalidateAll() {
  damageAll_ = true;
  requestFrame();
}

void ViewTree::addDamage(const Rect& r, const Node* source) {
  if (r.empty())
    return;
  const Rect d = outToPixels(r);
  // A change under a kept backdrop spoils it, unless the node itself or what it holds (painted
  // over it) changed.
  for (Node* b : backdrops_) {
    if (!b->backdrop_)
      continue;
    const Rect& a = b->backdropArea_;
    if (!(d.left() < a.right() && a.left() < d.right() && d.top() < a.bottom() &&
          a.top() < d.bottom()))
      continue;
    const Node* n = source;
    while (n && n != b)
      n = n->parent_;
    if (!n)
      dropBackdrop(b);
    else if (source == b)
      b->backdropDamaged_ = true;
  }
  for (const PendingDamage& o : pendingDamage_)
    if (o.rect.left() <= d.left() && o.rect.top() <= d.top() && o.rect.right() >= d.right() &&
        o.rect.bottom() >= d.bottom())
      return;
  pendingDamage_.push_back({d, source});
}

bool ViewTree::inPaintArea(const Rect& b) const {
  if (b.empty())
    return false;
  if (!paintArea_)
    return true;
  for (const Rect& r : *paintArea_)
    if (b.left() < r.right() && r.left() < b.right() && b.top() < r.bottom() &&
        r.top() < b.bottom())
      return true;
  return false;
}

void ViewTree::requestFrame() {
  if (frameRequested_ || building_)
    return;
  frameRequested_ = true;
  std::weak_ptr<ViewTree*> alive = alive_;
  frames_.requestFrame([alive](base::SteadyTime t) {
    if (auto self = alive.lock())
      (*self)->drawFrame(t);
  });
}

void ViewTree::scheduleBuild(Node* n) {
  if (!n->inBuildList_) {
    n->inBuildList_ = true;
    buildList_.push_back(n);
    resortBuilds_ = true;
  }
  requestFrame();
}

void ViewTree::addPostFrameCallback(std::function<void()> fn) {
  postFrame_.push_back(std::move(fn));
  requestFrame();
}

void ViewTree::nodeUnmounted(Node* n) {
  if (n->inBuildList_) {
    std::replace(buildList_.begin(), buildList_.end(), n, static_cast<Node*>(nullptr));
    n->inBuildList_ = false;
  }
  hovered_.erase(std::remove(hovered_.begin(), hovered_.end(), n), hovered_.end());
  // A dropped backdrop stays listed until the next frame sweeps the list, so its node may leave
  // the tree while still listed.
  if (n->backdrop_)
    dropBackdrop(n);
  backdrops_.erase(std::remove(backdrops_.begin(), backdrops_.end(), n), backdrops_.end());
  overBackdrop_.erase(std::remove(overBackdrop_.begin(), overBackdrop_.end(), n),
                      overBackdrop_.end());
  if (pressed_ == n)
    pressed_ = nullptr;
  if (dragTarget_ == n)
    dragTarget_ = nullptr;
}

void ViewTree::addTicker(Ticker* t) {
  tickers_.push_back(t);
}

void ViewTree::removeTicker(Ticker* t) {
  std::replace(tickers_.begin(), tickers_.end(), t, static_cast<Ticker*>(nullptr));
}

void ViewTree::setFocus(FocusNode* node) {
  if (node == focused_)
    return;
  FocusNode* old = std::exchange(focused_, node);
  if (old)
    old->setFocused(false);
  if (node) {
    node->setFocused(true);
    if (node->node_)
      node->node_->showOnScreen(Rect::fromSize(node->node_->size()));
  }
  requestFrame();  // the text-input area follows after the frame
  focusChanges_.notify();
}

bool ViewTree::focusWithin(const Node& n) const {
  if (!focused_)
    return false;
  for (const Node* at = focused_->node_; at; at = at->parent())
    if (at == &n)
      return true;
  return false;
}

void ViewTree::updateTextInput() {
  std::optional<Rect> caret;
  if (focused_ && focused_->input_ && windowFocused_)
    if (auto c = focused_->input_->caretRect()) {
      const Rect g = focused_->input_->globalRect();
      caret = c->translated({g.x, g.y});
    }
  if (textInput_ && *textInput_ == caret)
    return;
  textInput_ = caret;
  if (host_)
    host_->setTextInput(caret);
}

void ViewTree::buildDirty() {
  building_ = true;
  auto byDepth = [](const Node* a, const Node* b) {
    return (a ? a->depth() : -1) < (b ? b->depth() : -1);
  };
  // Parents first, so a child rebuilt by its parent is not built twice; nodes marked during the
  // pass join the rest of the list in depth order.
  size_t i = 0;
  std::sort(buildList_.begin(), buildList_.end(), byDepth);
  resortBuilds_ = false;
  while (i < buildList_.size()) {
    Node* n = buildList_[i++];
    if (n) {
      n->inBuildList_ = false;
      n->rebuild();
    }
    if (resortBuilds_) {
      std::sort(buildList_.begin() + static_cast<std::ptrdiff_t>(i), buildList_.end(), byDepth);
      resortBuilds_ = false;
    }
  }
  buildList_.clear();
  building_ = false;
}

void ViewTree::drawFrame(base::SteadyTime frameTime) {
  frameRequested_ = false;
  frameTime_ = frameTime;
  std::exception_ptr error;
  try {
    runFrame();
  } catch (...) {
    error = std::current_exception();
  }
  if (!error)
    return;
  recoverFrame();
  // The handler runs outside the frame; one that throws in turn is only logged.
  try {
    FrameErrorHandler handler = FrameErrors();
    handler(error);
  } catch (...) {
    LogFrameError(std::current_exception());
  }
}

void ViewTree::recoverFrame() {
  building_ = false;
  resortBuilds_ = false;
  for (Node* n : buildList_)
    if (n)
      n->inBuildList_ = false;
  buildList_.clear();
  // A build that threw left its node marked, and a marked node is never scheduled again.
  auto clear = [](auto& self, Node& n) -> void {
    n.needsBuild_ = false;
    for (const auto& c : n.children_)
      self(self, *c);
  };
  if (root_)
    clear(clear, *root_);
  tickers_.erase(std::remove(tickers_.begin(), tickers_.end(), nullptr), tickers_.end());
  // The painter may have stopped half way: the next frame paints everything.
  pendingDamage_.clear();
  damageAll_ = true;
  paintArea_ = nullptr;
  keepBackdrops_ = false;
  backdropTarget_ = nullptr;
  backdropCanvas_ = nullptr;
}

void ViewTree::runFrame() {
  // Tickers first, so what they change is built in this frame; those added meanwhile wait.
  const size_t n = tickers_.size();
  for (size_t i = 0; i < n; ++i)
    if (Ticker* t = tickers_[i])
      t->tick(frameTime_);
  tickers_.erase(std::remove(tickers_.begin(), tickers_.end(), nullptr), tickers_.end());
  buildDirty();
  if (root_) {
    // What layout marks is handled in this frame.
    building_ = true;
    root_->layout(Constraints::tight(screen_.size));
    building_ = false;
    // Builds asked for during layout (a listener of a scroll offset) come in the next frame.
    if (!buildList_.empty())
      requestFrame();
    // So do the first ticks of what this frame's build started, or let run again by turning its
    // switch on: they came after this frame's ticks, and asked for no frame while building.
    for (Ticker* t : tickers_)
      if (t && t->wantsFrame())
        requestFrame();
    root_->collectDamage({});
  }
  // A backdrop stays good while its node did not move and only the node, or what it holds,
  // changed over it; then the node's own damage is painted over the backdrop.
  overBackdrop_.clear();
  for (Node* b : backdrops_) {
    if (damageAll_ || !b->painted_ || onScreen(*b->painted_) != b->backdropArea_)
      dropBackdrop(b);
    if (b->backdrop_ && b->backdropDamaged_)
      overBackdrop_.push_back(b);
    b->backdropDamaged_ = false;
  }
  backdrops_.erase(std::remove_if(backdrops_.begin(), backdrops_.end(),
                                  [](const Node* b) { return !b->backdrop_; }),
                   backdrops_.end());
  const Rect screenRect = Rect::fromSize(screen_.size);
  mainDamage_.clear();
  if (damageAll_) {
    mainDamage_ = {screenRect};
  } else {
    // Within the screen; many small areas become their bounding box, which is cheaper to clip.
    std::optional<Rect> box;
    for (const PendingDamage& p : pendingDamage_) {
      if (std::find(overBackdrop_.begin(), overBackdrop_.end(), p.source) != overBackdrop_.end())
        continue;
      const Rect& r = p.rect;
      const Rect c = Rect::fromLTRB(std::max(r.left(), 0.0), std::max(r.top(), 0.0),
                                    std::min(r.right(), screenRect.right()),
                                    std::min(r.bottom(), screenRect.bottom()));
      if (c.empty())
        continue;
      mainDamage_.push_back(c);
      box = box ? Rect::fromLTRB(std::min(box->left(), c.left()), std::min(box->top(), c.top()),
                                 std::max(box->right(), c.right()),
                                 std::max(box->bottom(), c.bottom()))
                : c;
    }
    if (mainDamage_.size() > kMaxDamageRects)
      mainDamage_ = {*box};
  }
  damage_ = mainDamage_;
  for (const Node* b : overBackdrop_)
    damage_.push_back(b->backdropArea_);
  damageAll_ = false;
  pendingDamage_.clear();
  if (painter_)
    painter_(*this);
  std::vector<std::function<void()>> callbacks = std::move(postFrame_);
  postFrame_.clear();
  for (auto& fn : callbacks)
    fn();
  // The layout may have moved views under a pointer that stood still.
  if (pointer_)
    updateHover(pointer_);
  updateCursor();
  updateTextInput();
}

void ViewTree::updateCursor() {
  Cursor c = Cursor::arrow;
  if (pointer_)
    for (Node* n : hitTest(*pointer_))
      if (auto own = n->cursor()) {
        c = *own;
        break;
      }
  if (cursor_ == c)
    return;
  cursor_ = c;
  if (host_)
    host_->setCursor(c);
}

std::vector<Node*> ViewTree::hitTest(Point p) const {
  std::vector<Node*> path;
  if (root_)
    root_->hitTest(p, path);
  return path;
}

void ViewTree::updateHover(std::optional<Point> p) {
  std::vector<Node*> now;
  if (p)
    for (Node* n : hitTest(*p))
      if (n->handlesHover())
        now.push_back(n);
  const std::vector<Node*> before = hovered_;
  hovered_ = now;
  // Callbacks only change state; nodes leave the tree in frames, never during this loop.
  for (Node* n : before)
    if (std::find(now.begin(), now.end(), n) == now.end())
      n->hoverExit();
  for (Node* n : now)
    if (std::find(before.begin(), before.end(), n) == before.end())
      n->hoverEnter();
}

void ViewTree::dispatchPointer(const PointerEvent& e) {
  auto local = [](Node* n, Point p) {
    const Rect r = n->globalRect();
    return p - Point{r.x, r.y};
  };
  switch (e.kind) {
    case PointerEvent::Kind::leave:
      pointer_.reset();
      updateHover(std::nullopt);
      if (pressed_)
        pressed_->pressChanged(false, {});
      pressed_ = nullptr;
      updateCursor();
      return;
    case PointerEvent::Kind::move: {
      pointer_ = e.position;
      updateHover(pointer_);
      for (Node* n : hovered_)
        n->hoverMove(local(n, e.position));
      if (down_) {
        const Point d = e.position - downAt_;
        if (!dragging_ && std::hypot(d.x, d.y) > kDragSlop) {
          dragging_ = true;
          if (pressed_)
            std::exchange(pressed_, nullptr)->pressChanged(false, {});
          if (dragTarget_) {
            const Rect r = dragTarget_->globalRect();
            dragOrigin_ = {r.x, r.y};
            dragTarget_->dragStart(downAt_ - dragOrigin_);
          }
          lastMove_ = downAt_;
        }
        if (dragging_ && dragTarget_) {
          const base::SteadyTime t = now();
          samples_.push_back({t, e.position});
          while (samples_.size() > 2 && t - samples_.front().t > kVelocityWindow)
            samples_.erase(samples_.begin());
          dragTarget_->dragUpdate(e.position - dragOrigin_, e.position - lastMove_);
        }
        lastMove_ = e.position;
      }
      updateCursor();
      return;
    }
    case PointerEvent::Kind::down: {
      pointer_ = e.position;
      updateHover(pointer_);
      const base::SteadyTime t = now();
      const Point d = e.position - lastDownAt_;
      clicks_ = clicks_ > 0 && t - lastDownTime_ <= kDoubleClick &&
                        std::hypot(d.x, d.y) <= kDoubleClickSlop
                    ? clicks_ + 1
                    : 1;
      lastDownTime_ = t;
      lastDownAt_ = e.position;
      down_ = true;
      dragging_ = false;
      downAt_ = e.position;
      samples_ = {{t, e.position}};
      pressed_ = nullptr;
      dragTarget_ = nullptr;
      const std::vector<Node*> path = hitTest(e.position);
      for (Node* n : path)
        if (n->pointerDown(local(n, e.position), clicks_))
          break;
      for (Node* n : path) {
        if (!pressed_ && n->handlesTap())
          pressed_ = n;
        if (!dragTarget_ && n->handlesDrag(local(n, e.position)))
          dragTarget_ = n;
      }
      if (pressed_)
        pressed_->pressChanged(true, local(pressed_, e.position));
      return;
    }
    case PointerEvent::Kind::up: {
      pointer_ = e.position;
      down_ = false;
      if (std::exchange(dragging_, false)) {
        if (Node* target = std::exchange(dragTarget_, nullptr)) {
          Point v;
          if (samples_.size() >= 2) {
            const Sample& a = samples_.front();
            const Sample& b = samples_.back();
            const double s = std::chrono::duration<double>(b.t - a.t).count();
            if (s > 0)
              v = (b.p - a.p) * (1 / s);
          }
          target->dragEnd(v);
        }
      }
      dragTarget_ = nullptr;
      Node* pressed = std::exchange(pressed_, nullptr);
      if (!pressed)
        return;
      pressed->pressChanged(false, local(pressed, e.position));
      const std::vector<Node*> path = hitTest(e.position);
      if (std::find(path.begin(), path.end(), pressed) != path.end())
        pressed->tap();
      return;
    }
    case PointerEvent::Kind::wheel: {
      pointer_ = e.position;
      for (Node* n : hitTest(e.position))
        if (n->wheel(e.wheelDy))
          return;
      return;
    }
  }
}

std::vector<Node*> ViewTree::focusPath() const {
  // The focused view's editor (a text field inside its Focus) first, then the way up.
  std::vector<Node*> path;
  if (!focused_ || !focused_->node_)
    return path;
  if (focused_->input_)
    path.push_back(focused_->input_);
  for (Node* n = focused_->node_; n; n = n->parent())
    path.push_back(n);
  return path;
}

bool ViewTree::dispatchKey(const KeyEvent& e) {
  std::vector<Node*> path = focusPath();
  // Escape must close what is on top also while nothing in it has the focus (a sheet just
  // opened): it goes up from the topmost scope, the one Tab would enter.
  if (path.empty() && e.key == "Escape" && root_) {
    Node* scope = root_.get();
    visitNodes(*root_, [&scope](const Node& n) {
      if (n.isFocusScope())
        scope = const_cast<Node*>(&n);
    });
    for (Node* n = scope; n; n = n->parent())
      path.push_back(n);
  }
  for (Node* n : path)
    if (n->key(e))
      return true;
  if (e.down && e.key == "Tab" && !e.ctrl && !e.alt && !e.meta)
    return moveFocus(!e.shift);
  return false;
}

bool ViewTree::dispatchText(std::string_view text) {
  const std::vector<Node*> path = focusPath();
  for (Node* n : path)
    if (n->text(text))
      return true;
  return false;
}

bool ViewTree::dispatchPreedit(const Preedit& p) {
  const std::vector<Node*> path = focusPath();
  for (Node* n : path)
    if (n->preedit(p))
      return true;
  return false;
}

void ViewTree::setWindowFocused(bool focused) {
  if (windowFocused_ == focused)
    return;
  windowFocused_ = focused;
  if (focused_ && focused_->node_)
    focused_->node_->markNeedsPaint();
}

bool ViewTree::moveFocus(bool forward) {
  if (!root_)
    return false;
  // The scope: around the focused view, else the topmost (last in paint order).
  Node* scope = nullptr;
  if (focused_ && focused_->node_)
    for (Node* n = focused_->node_->parent(); n && !scope; n = n->parent())
      if (n->isFocusScope())
        scope = n;
  if (!scope)
    visitNodes(*root_, [&scope](const Node& n) {
      if (n.isFocusScope())
        scope = const_cast<Node*>(&n);
    });
  if (!scope)
    scope = root_.get();
  std::vector<FocusNode*> order;
  std::function<void(Node&)> walk = [&](Node& n) {
    if (FocusNode* f = n.focusNode(); f && f->canTab_)
      order.push_back(f);
    for (const auto& c : n.children())
      if (!c->isFocusScope() && n.tabsInto(*c))
        walk(*c);
  };
  walk(*scope);
  if (order.empty())
    return false;
  auto it = std::find(order.begin(), order.end(), focused_);
  size_t next;
  if (it == order.end())
    next = forward ? 0 : order.size() - 1;
  else {
    const size_t i = static_cast<size_t>(it - order.begin());
    next = forward ? (i + 1) % order.size() : (i + order.size() - 1) % order.size();
  }
  setFocus(order[next]);
  return true;
}

}  // namespace zivo::ui
