#include "toolkit/ui/tree.h"

#include <algorithm>
#include <cmath>

#include "toolkit/ui/canvas.h"
#include "toolkit/ui/scopes.h"

namespace zivo::ui {

namespace {
constexpr std::size_t kMaxDamageRects = 32;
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
  buildDirty();
  if (root_) {
    // What layout marks is handled in this frame.
    building_ = true;
    root_->layout(Constraints::tight(screen_.size));
    building_ = false;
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
  switch (e.kind) {
    case PointerEvent::Kind::leave:
      pointer_.reset();
      updateHover(std::nullopt);
      pressed_ = nullptr;
      return;
    case PointerEvent::Kind::move: {
      pointer_ = e.position;
      updateHover(pointer_);
      for (Node* n : hovered_) {
        const Rect r = n->globalRect();
        n->hoverMove(e.position - Point{r.x, r.y});
      }
      return;
    }
    case PointerEvent::Kind::down: {
      pointer_ = e.position;
      updateHover(pointer_);
      pressed_ = nullptr;
      for (Node* n : hitTest(e.position)) {
        if (n->handlesTap()) {
          pressed_ = n;
          break;
        }
      }
      return;
    }
    case PointerEvent::Kind::up: {
      pointer_ = e.position;
      Node* pressed = std::exchange(pressed_, nullptr);
      if (!pressed)
        return;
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

namespace {

Node* firstKeyHandler(Node* n) {
  if (n->handlesKeys())
    return n;
  for (const auto& c : n->children())
    if (Node* k = firstKeyHandler(c.get()))
      return k;
  return nullptr;
}

// The root path of key handlers, innermost first.
std::vector<Node*> keyPath(Node* root) {
  std::vector<Node*> chain;
  if (!root)
    return chain;
  Node* n = firstKeyHandler(root);
  while (n) {
    chain.push_back(n);
    Node* next = nullptr;
    for (const auto& c : n->children())
      if ((next = firstKeyHandler(c.get())))
        break;
    n = next;
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

}  // namespace

bool ViewTree::dispatchKey(const KeyEvent& e) {
  for (Node* n : keyPath(root_.get()))
    if (n->key(e))
      return true;
  return false;
}

bool ViewTree::dispatchText(std::string_view text) {
  for (Node* n : keyPath(root_.get()))
    if (n->text(text))
      return true;
  return false;
}

}  // namespace zivo::ui
