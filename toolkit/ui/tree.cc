#include "toolkit/ui/tree.h"

#include <algorithm>
#include <cmath>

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
}  // namespace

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

void ViewTree::paintDamage(Canvas& canvas) const {
  if (!root_ || damage_.empty())
    return;
  CanvasSaver saver(canvas);
  Path area;
  for (const Rect& r : damage_)
    area.addRect(r);
  canvas.clipPath(area);
  paintArea_ = &damage_;
  if (inPaintArea(root_->paintBounds()))
    root_->paint(canvas, {});
  paintArea_ = nullptr;
}

void ViewTree::invalidateAll() {
  damageAll_ = true;
  requestFrame();
}

void ViewTree::addDamage(const Rect& r) {
  if (r.empty())
    return;
  // Out to whole device pixels, so a repainted pixel is wholly repainted.
  const double k = screen_.ratio;
  const Rect d = Rect::fromLTRB(std::floor(r.left() * k) / k, std::floor(r.top() * k) / k,
                                std::ceil(r.right() * k) / k, std::ceil(r.bottom() * k) / k);
  for (const Rect& o : pendingDamage_)
    if (o.left() <= d.left() && o.top() <= d.top() && o.right() >= d.right() &&
        o.bottom() >= d.bottom())
      return;
  pendingDamage_.push_back(d);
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
  // Tickers first, so what they change is built in this frame; those added meanwhile wait.
  const size_t n = tickers_.size();
  for (size_t i = 0; i < n; ++i)
    if (Ticker* t = tickers_[i])
      t->tick(frameTime);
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
    root_->collectDamage({});
  }
  const Rect screenRect = Rect::fromSize(screen_.size);
  if (damageAll_) {
    damage_ = {screenRect};
  } else {
    damage_.clear();
    // Within the screen; many small areas become their bounding box, which is cheaper to clip.
    std::optional<Rect> box;
    for (const Rect& r : pendingDamage_) {
      const Rect c = Rect::fromLTRB(std::max(r.left(), 0.0), std::max(r.top(), 0.0),
                                    std::min(r.right(), screenRect.right()),
                                    std::min(r.bottom(), screenRect.bottom()));
      if (c.empty())
        continue;
      damage_.push_back(c);
      box = box ? Rect::fromLTRB(std::min(box->left(), c.left()), std::min(box->top(), c.top()),
                                 std::max(box->right(), c.right()),
                                 std::max(box->bottom(), c.bottom()))
                : c;
    }
    if (damage_.size() > kMaxDamageRects)
      damage_ = {*box};
  }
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
  const std::vector<Node*> path = focusPath();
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
      if (!c->isFocusScope())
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
