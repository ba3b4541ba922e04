// The mounted tree: one node per view, holding what outlives a description (state, layout,
// cached text) and doing layout, painting and hit-testing. Views create nodes; application code
// reads them only through the tester and tools.
//
// Layout is the box protocol: a parent hands each child Constraints, the child picks a Size
// within them, and the parent places it with an offset. Sizes are cached per constraints until
// the node is marked, which marks its ancestors too.
//
// Nodes live on the UI thread and are owned by their parent (the root by its ViewTree).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <typeindex>
#include <vector>

#include "toolkit/ui/geometry.h"
#include "toolkit/ui/view.h"

namespace zivo::ui {

class Canvas;
class FocusNode;
class TextLayout;
struct KeyEvent;
struct Preedit;
enum class Cursor;

class Node : public Place {
 public:
  Node() = default;
  virtual ~Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // --- reading ---
  const View& view() const { return *view_; }
  const ViewRef& viewRef() const { return view_; }
  Node* parent() const { return parent_; }
  ViewTree* viewTree() const { return tree_; }
  int depth() const { return depth_; }
  std::span<const std::unique_ptr<Node>> children() const { return children_; }
  // After layout: the size, the offset in the parent, and the rectangle on the screen.
  Size size() const { return size_; }
  Point offset() const { return offset_; }
  Rect globalRect() const;
  // A text node's shaped text; nullptr for every other node.
  virtual const TextLayout* textLayout() const { return nullptr; }
  // On the screen, where this node and everything below it painted in the last frame.
  Rect paintBounds() const { return subtreeBounds_; }

  // --- lifecycle, driven by the parent and the tree ---
  // Attaches a node made by view->createNode() under `parent` (none for the root).
  void mount(Node* parent, ViewTree* tree, ViewRef view);
  void unmount();
  // A new description of the same type and key.
  void update(const ViewRef& view);
  // Builds again if marked (views with a build method).
  virtual void rebuild() {}
  // A scope this node depends on changed value.
  virtual void dependencyChanged() {
    markNeedsLayout();
    markNeedsPaint();
  }
  void markNeedsLayout();
  // The node paints differently now: its area is painted again in the next frame.
  void markNeedsPaint();
  void markNeedsBuild();
  bool needsBuild() const { return needsBuild_; }

  // --- layout and paint ---
  Size layout(const Constraints& c);
  // From the top edge to the first baseline, for baseline alignment; none without text.
  virtual std::optional<double> baseline() const;
  // Paints this node and its children with its top left at `origin`. The default paints the
  // children at their offsets (paintChildren).
  virtual void paint(Canvas& canvas, Point origin) const;
  // Compares where everything paints with the last frame and adds what changed to the tree's
  // damage; `origin` is the parent's place on the screen.
  void collectDamage(Point parentOrigin);
  // Called by a node that repaints alone (its own listenable, no build) right before it draws
  // itself at `origin`: the tree keeps what lies under it, or puts that back and skips painting
  // it again (ViewTree::paintDamage).
  void paintBackdrop(Canvas& canvas, Point origin) const;

  // --- input ---
  // Appends the nodes under `local` (this node's coordinates), innermost first, and tells whether
  // anything was hit. Children are tried topmost (last painted) first.
  virtual bool hitTest(Point local, std::vector<Node*>& path);
  virtual bool handlesTap() const { return false; }
  virtual void tap() {}
  // A press began (true, at `local`) or ended without a tap or with one (false).
  virtual void pressChanged(bool pressed, Point local) {
    (void)pressed;
    (void)local;
  }
  // A primary press at `local`; `clicks` counts quick presses at one place (2: double click).
  // True when the node took it (the tree tries the innermost first).
  virtual bool pointerDown(Point local, int clicks) {
    (void)local;
    (void)clicks;
    return false;
  }
  // Whether a drag that starts at `local` belongs to this node; then it hears the drag, in its
  // coordinates at the start.
  virtual bool handlesDrag(Point local) const {
    (void)local;
    return false;
  }
  virtual void dragStart(Point local) { (void)local; }
  virtual void dragUpdate(Point local, Point delta) {
    (void)local;
    (void)delta;
  }
  virtual void dragEnd(Point velocity) { (void)velocity; }
  // The pointer's look over this node; none leaves it to the ancestors.
  virtual std::optional<Cursor> cursor() const { return std::nullopt; }
  // Moves an ancestor that scrolls so `local` (this node's coordinates) comes into sight.
  void showOnScreen(Rect local);
  // A scroll view scrolls so `r`, in its own coordinates, comes inside its viewport.
  virtual void reveal(Rect r) { (void)r; }
  // A Focus view's node.
  virtual FocusNode* focusNode() const { return nullptr; }
  // A focus scope's node: Tab stays inside it.
  virtual bool isFocusScope() const { return false; }
  // Whether Tab may stop inside `child`: not in what is not shown (an IndexedStack's other pages).
  virtual bool tabsInto(const Node& child) const {
    (void)child;
    return true;
  }
  virtual bool preedit(const Preedit& p) {
    (void)p;
    return false;
  }
  // A text field's caret (local), for the host's input method; none for other nodes.
  virtual std::optional<Rect> caretRect() const { return std::nullopt; }
  virtual bool handlesHover() const { return false; }
  virtual void hoverEnter() {}
  virtual void hoverExit() {}
  virtual void hoverMove(Point local) { (void)local; }
  // Scrolls by `dy` if this node scrolls and can move; tells whether it took the wheel.
  virtual bool wheel(double dy) {
    (void)dy;
    return false;
  }
  virtual bool handlesKeys() const { return false; }
  virtual bool key(const KeyEvent& e) {
    (void)e;
    return false;
  }
  virtual bool text(std::string_view t) {
    (void)t;
    return false;
  }

  // True when a node made for `a` can take `b` as its new description.
  static bool canUpdate(const View& a, const View& b) {
    return typeid(a) == typeid(b) && a.key == b.key;
  }

  // --- scopes (see Place) ---
  // Non-null for nodes of Scope views.
  virtual const Scope* asScope() const { return nullptr; }
  void addDependant(Node* n);
  const Scope* dependOnScope(std::type_index type);
  const Scope* findScope(std::type_index type) const;
  // A scope's value changed: every dependant is told.
  void notifyDependants();

 protected:
  // Builds the children of a freshly mounted node.
  virtual void onMount() {}
  // Reconciles the children with the new description; view() is already the new one.
  virtual void onUpdate(const View& old) { (void)old; }
  // Before the node leaves the tree, after its children left.
  virtual void onUnmount() {}
  // The default sizes the node as its only child (or as small as allowed without one).
  virtual Size performLayout(const Constraints& c);
  // Whether a new description paints the same as `old` did. Nodes that paint nothing of their
  // own keep the default; their children and their moves are tracked on their own.
  virtual bool paintsSameAs(const View& old) const {
    (void)old;
    return true;
  }
  // Where the node paints itself (not its children), in its own coordinates: nothing by default.
  virtual Rect visualRect() const { return {}; }
  // The children at their offsets, skipping those outside the area being painted.
  void paintChildren(Canvas& canvas, Point origin) const;
  // Hit in its own right where its box is, even where no child is.
  virtual bool hitSelf(Point local) const {
    (void)local;
    return false;
  }

  // One child in slot 0 (or none for a null view).
  void setChild(const ViewRef& view);
  Node* child() const { return children_.empty() ? nullptr : children_.front().get(); }
  // The children reconciled with `views`: keyed ones by (type, key) wherever they moved,
  // unkeyed ones in order by type; unmatched old ones are unmounted first.
  void setChildren(const std::vector<ViewRef>& views);
  static void place(Node& child, Point offset) { child.offset_ = offset; }
  void clearNeedsBuild() { needsBuild_ = false; }

  std::vector<std::unique_ptr<Node>> children_;

 private:
  friend class ViewTree;

  ViewRef view_;
  Node* parent_ = nullptr;
  ViewTree* tree_ = nullptr;
  int depth_ = 0;
  bool mounted_ = false;
  bool needsLayout_ = true;
  bool needsBuild_ = false;
  bool inBuildList_ = false;
  bool needsPaint_ = true;
  std::optional<Rect> painted_;  // visualRect() on the screen at the last damage pass
  Rect subtreeBounds_;
  // The version of this node's backdrop in the painter's canvas (0: none kept or no longer
  // valid), the screen area it covers, and whether this frame damages the node's own area.
  mutable std::uint64_t backdrop_ = 0;
  mutable Rect backdropArea_;
  bool backdropDamaged_ = false;
  std::optional<Constraints> lastConstraints_;
  Size size_;
  Point offset_;
  std::vector<Node*> scopes_;      // scopes this node depends on
  std::vector<Node*> dependants_;  // for scope nodes
};

// Calls `fn` for `root` and every node below it, parents before children, in paint order.
void visitNodes(const Node& root, const std::function<void(const Node&)>& fn);

namespace internal {

// The node of a view with one `child` member.
template <class V>
class SingleChildNode : public Node {
 protected:
  const V& v() const { return static_cast<const V&>(view()); }
  void onMount() override { setChild(v().child); }
  void onUpdate(const View&) override { setChild(v().child); }
};

// The node of a view with a `children` list.
template <class V>
class MultiChildNode : public Node {
 protected:
  const V& v() const { return static_cast<const V&>(view()); }
  void onMount() override { setChildren(v().children); }
  void onUpdate(const View&) override { setChildren(v().children); }
};

}  // namespace internal

}  // namespace zivo::ui
