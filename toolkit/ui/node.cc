/*
 * Implements the shared machinery of mounted nodes: lifecycle, layout caching, painting, damage
 * tracking, hit testing, child reconciliation and scope dependencies. A parent's onMount or
 * onUpdate calls setChild or setChildren, which update matching nodes in place and create or
 * unmount the rest. Layout and paint marks walk up to the root and ask the tree for a frame. Each
 * frame collectDamage compares painted rects with the last pass and fills subtreeBounds_, which
 * paintChildren then uses to skip children outside the area being painted. The Place methods reach
 * the Node through a downcast.
 */
#include "toolkit/ui/node.h"

#include <algorithm>
#include <unordered_map>

#include "toolkit/ui/paint_watch.h"
#include "toolkit/ui/scopes.h"
#include "toolkit/ui/tree.h"

namespace zivo::ui {

// --- Place ---

void Place::afterFrame(std::function<void()> fn) {
  // The downcast relies on this Place being a Node; Node derives from Place.
  static_cast<Node*>(this)->viewTree()->addPostFrameCallback(std::move(fn));
}

ViewTree& Place::tree() const {
  return *static_cast<const Node*>(this)->viewTree();
}

const Scope* Place::dependOn(std::type_index type) {
  return static_cast<Node*>(this)->dependOnScope(type);
}

const Scope* Place::findScope(std::type_index type) const {
  return static_cast<const Node*>(this)->findScope(type);
}

// --- Node ---

Rect Node::globalRect() const {
  // Sums the offsets from this node up to the root, root included. For example, offset (10,5) in a
  // parent at (20,0) gives (30,5).
  Point p;
  for (const Node* n = this; n; n = n->parent_)
    p = p + n->offset_;
  return {p.x, p.y, size_.width, size_.height};
}

// needsLayout_ is set so the first layout() runs performLayout instead of returning a cached size.
// onMount runs last so the new children see this node's parent, tree and depth.
void Node::mount(Node* parent, ViewTree* tree, ViewRef view) {
  view_ = std::move(view);
  parent_ = parent;
  tree_ = tree;
  depth_ = parent ? parent->depth_ + 1 : 0;
  mounted_ = true;
  needsLayout_ = true;
  onMount();
}

// Children leave first, so onUnmount sees them already gone. The node is then removed from every
// scope it depends on, so a later notifyDependants cannot reach it, and its last painted area is
// damaged so it gets cleared.
void Node::unmount() {
  for (auto& c : children_)
    c->unmount();
  onUnmount();
  for (Node* s : scopes_) {
    auto& d = s->dependants_;
    d.erase(std::remove(d.begin(), d.end(), this), d.end());
  }
  scopes_.clear();
  // Dependants are descendants and left first; a scope has none by now.
  dependants_.clear();
  if (painted_)
    tree_->addDamage(*painted_, this);
  tree_->nodeUnmounted(this);
  mounted_ = false;
}

void Node::update(const ViewRef& view) {
  const ViewRef old = view_;  // alive through onUpdate
  view_ = view;
  // Layout is marked on every update. Paint is marked only when paintsSameAs reports that the old
  // description paints differently.
  markNeedsLayout();
  if (!paintsSameAs(*old))
    needsPaint_ = true;
  onUpdate(*old);
}

void Node::markNeedsLayout() {
  // Stops at the first ancestor already marked, because marking always continues to the root, so
  // that ancestor's own ancestors are marked too.
  for (Node* n = this; n && !n->needsLayout_; n = n->parent_)
    n->needsLayout_ = true;
  if (tree_)
    tree_->requestFrame();
}

void Node::markNeedsPaint() {
  needsPaint_ = true;
  if (tree_)
    tree_->requestFrame();
}

void Node::markNeedsBuild() {
  // Unmounted nodes and nodes already scheduled are ignored, so a node is queued for building at
  // most once until its flag is cleared.
  if (!mounted_ || needsBuild_)
    return;
  needsBuild_ = true;
  tree_->scheduleBuild(this);
}

Size Node::layout(const Constraints& c) {
  // The cached size is returned only when the node is unmarked and the constraints equal the last
  // ones. A new performLayout result is clamped, so a 500-wide child under a max width of 400 ends
  // at 400.
  if (!needsLayout_ && lastConstraints_ && *lastConstraints_ == c)
    return size_;
  size_ = c.constrain(performLayout(c));
  lastConstraints_ = c;
  needsLayout_ = false;
  return size_;
}

// Passes the constraints unchanged to the single child and puts it at offset 0. With no child the
// node takes the smallest allowed size.
Size Node::performLayout(const Constraints& c) {
  if (Node* ch = child()) {
    const Size s = ch->layout(c);
    place(*ch, {});
    return s;
  }
  return c.smallest();
}

// Takes the first child that reports a baseline, shifted by that child's y offset; the search
// recurses through each child's own baseline().
std::optional<double> Node::baseline() const {
  for (const auto& c : children_)
    if (auto b = c->baseline())
      return *b + c->offset_.y;
  return std::nullopt;
}

void Node::paint(Canvas& canvas, Point origin) const {
  paintChildren(canvas, origin);
}

// Uses the subtree bounds from the last damage pass to skip children that lie wholly outside the
// area being painted.
void Node::paintChildren(Canvas& canvas, Point origin) const {
  for (const auto& c : children_)
    if (tree_->inPaintArea(c->subtreeBounds_))
      internal::paintChild(*c, canvas, origin + c->offset_);
}

// Null unless set; when set, it is told as paintChild enters and leaves each child.
internal::PaintWatch* internal::paintWatch = nullptr;

void internal::paintChild(const Node& child, Canvas& canvas, Point origin) {
  PaintWatch* watch = paintWatch;
  if (watch)
    watch->entered(child, origin);
  child.paint(canvas, origin);
  if (watch)
    watch->left(child);
}

void Node::paintBackdrop(Canvas& canvas, Point origin) const {
  tree_->paintBackdrop(*this, canvas, origin);
}

// When the node moved, resized or was marked, both the old and the new screen rects are damaged,
// so the area it left is repainted too. subtreeBounds_ is the union of its own rect and the
// children's non-empty bounds; if all are empty it becomes a zero-size rect at the origin.
void Node::collectDamage(Point parentOrigin) {
  const Point origin = parentOrigin + offset_;
  const Rect own = visualRect();
  const std::optional<Rect> now =
      own.empty() ? std::nullopt : std::optional<Rect>(own.translated(origin));
  if (needsPaint_ || now != painted_) {
    if (painted_)
      tree_->addDamage(*painted_, this);
    if (now)
      tree_->addDamage(*now, this);
  }
  painted_ = now;
  needsPaint_ = false;
  std::optional<Rect> bounds = now;
  for (auto& c : children_) {
    c->collectDamage(origin);
    const Rect& b = c->subtreeBounds_;
    if (b.empty())
      continue;
    bounds = bounds
                 ? Rect::fromLTRB(
                       std::min(bounds->left(), b.left()), std::min(bounds->top(), b.top()),
                       std::max(bounds->right(), b.right()), std::max(bounds->bottom(), b.bottom()))
                 : b;
  }
  subtreeBounds_ = bounds.value_or(Rect{origin.x, origin.y, 0, 0});
}

// At each level the rect is shifted into the parent's coordinates before that parent's reveal is
// asked, so every ancestor receives it in its own space.
void Node::showOnScreen(Rect local) {
  Rect r = local;
  for (Node* n = this; n->parent_; n = n->parent_) {
    r = r.translated(n->offset_);
    n->parent_->reveal(r);
  }
}

bool Node::hitTest(Point local, std::vector<Node*>& path) {
  // A point outside the node's own box misses, even when a child extends past that box.
  if (!Rect::fromSize(size_).contains(local))
    return false;
  bool hit = false;
  // Stops at the first child hit, so only one sibling branch enters the path. This node is
  // appended after its descendants, which keeps the innermost node first.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    if ((*it)->hitTest(local - (*it)->offset_, path)) {
      hit = true;
      break;
    }
  }
  if (hit || hitSelf(local)) {
    path.push_back(this);
    return true;
  }
  return false;
}

// A null view clears all children. The identical ViewRef leaves everything alone. Same type and
// key updates the child in place and keeps its state; otherwise the old child is unmounted and a
// new one is mounted.
void Node::setChild(const ViewRef& view) {
  if (!view) {
    for (auto& c : children_)
      c->unmount();
    children_.clear();
    return;
  }
  if (children_.size() == 1) {
    Node& c = *children_.front();
    if (c.view_ == view)
      return;  // the same description: nothing below changed
    if (canUpdate(c.view(), *view)) {
      c.update(view);
      return;
    }
  }
  for (auto& c : children_)
    c->unmount();
  children_.clear();
  std::unique_ptr<Node> n = view->createNode();
  n->mount(this, tree_, view);
  children_.push_back(std::move(n));
  markNeedsLayout();
}

void Node::setChildren(const std::vector<ViewRef>& views) {
  std::vector<std::unique_ptr<Node>> old = std::move(children_);
  children_.clear();

  // With duplicate keys among the old children, emplace keeps the first, so later duplicates stay
  // unmatched and are unmounted.
  std::unordered_map<std::string_view, size_t> keyed;
  std::vector<size_t> unkeyed;
  for (size_t i = 0; i < old.size(); ++i) {
    if (old[i]->view().key.empty())
      unkeyed.push_back(i);
    else
      keyed.emplace(old[i]->view().key, i);
  }

  std::vector<std::unique_ptr<Node>> matched(views.size());
  size_t nextUnkeyed = 0;
  // An unkeyed view takes the next unkeyed old node in order, whatever its type. On a type
  // mismatch both nodes lose: old [A, B] with new [B, A] unmounts both and creates two fresh
  // nodes.
  for (size_t i = 0; i < views.size(); ++i) {
    const View* v = views[i].get();
    if (!v)
      continue;
    std::unique_ptr<Node>* candidate = nullptr;
    if (!v->key.empty()) {
      if (auto it = keyed.find(v->key); it != keyed.end())
        candidate = &old[it->second];
    } else if (nextUnkeyed < unkeyed.size()) {
      candidate = &old[unkeyed[nextUnkeyed++]];
    }
    // A matched node is moved out of `old`, so a second new view with the same key finds null and
    // gets a fresh node.
    if (candidate && *candidate && canUpdate((*candidate)->view(), *v))
      matched[i] = std::move(*candidate);
  }
  // Set only when a node was unmounted or created. Updated children mark layout themselves through
  // update.
  bool changedShape = false;
  for (auto& n : old) {
    if (n) {
      n->unmount();
      changedShape = true;
    }
  }
  old.clear();

  children_.reserve(views.size());
  for (size_t i = 0; i < views.size(); ++i) {
    if (!views[i])
      continue;
    if (matched[i]) {
      // A child given the identical ViewRef is kept without update, so it is not marked at all.
      if (matched[i]->view_ != views[i])
        matched[i]->update(views[i]);
      children_.push_back(std::move(matched[i]));
    } else {
      std::unique_ptr<Node> n = views[i]->createNode();
      n->mount(this, tree_, views[i]);
      children_.push_back(std::move(n));
      changedShape = true;
    }
  }
  if (changedShape)
    markNeedsLayout();
}

// Records the link in both directions, once per pair, so unmount can remove it from both sides.
void Node::addDependant(Node* n) {
  if (std::find(dependants_.begin(), dependants_.end(), n) == dependants_.end()) {
    dependants_.push_back(n);
    n->scopes_.push_back(this);
  }
}

// Finds the nearest ancestor whose scope has exactly that dynamic type (a derived type does not
// match) and registers this node to hear its changes; findScope does the same lookup without
// registering.
const Scope* Node::dependOnScope(std::type_index type) {
  for (Node* n = parent_; n; n = n->parent_) {
    const Scope* s = n->asScope();
    if (s && std::type_index(typeid(*s)) == type) {
      n->addDependant(this);
      return s;
    }
  }
  return nullptr;
}

const Scope* Node::findScope(std::type_index type) const {
  for (const Node* n = parent_; n; n = n->parent_) {
    const Scope* s = n->asScope();
    if (s && std::type_index(typeid(*s)) == type)
      return s;
  }
  return nullptr;
}

void Node::notifyDependants() {
  const std::vector<Node*> ds = dependants_;  // a dependant may stop depending while told
  for (Node* d : ds)
    d->dependencyChanged();
}

// Recursion visits each node before its children, in child order.
void visitNodes(const Node& root, const std::function<void(const Node&)>& fn) {
  fn(root);
  for (const auto& c : root.children())
    visitNodes(*c, fn);
}

}  // namespace zivo::ui
