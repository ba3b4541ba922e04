// Views: immutable descriptions of a piece of the screen. A tree of views is built from the root
// on every change; the layer keeps one mounted node per view and reconciles each new description
// with the node of the same type and key, so state, scroll offsets and text layouts survive.
//
//   class Counter : public StatefulView {
//    public:
//     std::unique_ptr<StateBase> createState() const override;
//   };
//   class CounterState : public State<Counter> {
//     int count = 0;
//     ViewRef build(Place&) override {
//       return Column({keyed("inc", Tappable([this] { changed([&] { ++count; }); }, Text("+"))),
//                      Text(std::to_string(count))});
//     }
//   };
//
// Everything here runs on the UI thread.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>

namespace zivo::ui {

class Node;
class View;
class ViewTree;
class Scope;

// A view's identity among its siblings, next to its type. Empty: no key.
using Key = std::string;

// A shared, immutable view. Built implicitly from any view value; passing the same ViewRef again
// tells the layer that nothing in that subtree changed.
class ViewRef {
 public:
  ViewRef() = default;
  ViewRef(std::nullptr_t) {}  // NOLINT: implicit, "no view"
  template <class V>
  requires std::derived_from<std::remove_cvref_t<V>, View> ViewRef(
      V&& v)  // NOLINT: implicit, so views nest as values
      : p_(std::make_shared<const std::remove_cvref_t<V>>(std::forward<V>(v))) {}
  explicit ViewRef(std::shared_ptr<const View> p) : p_(std::move(p)) {}

  const View* get() const { return p_.get(); }
  const View& operator*() const { return *p_; }
  const View* operator->() const { return p_.get(); }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const ViewRef& a, const ViewRef& b) { return a.p_ == b.p_; }

 private:
  std::shared_ptr<const View> p_;
};

class View {
 public:
  virtual ~View() = default;

  // The node that mounts this kind of view. The layer's own views implement it; application
  // views derive from StatelessView or StatefulView instead.
  virtual std::unique_ptr<Node> createNode() const = 0;

  Key key;

 protected:
  View() = default;
  View(const View&) = default;
  View(View&&) = default;
  View& operator=(const View&) = default;
  View& operator=(View&&) = default;
};

// `v` with its key set: keyed("inc", Tappable(...)).
template <class V>
requires std::derived_from<V, View> V keyed(Key key, V v) {
  v.key = std::move(key);
  return v;
}

// A view's place in the mounted tree, handed to build(): the way to read enclosing scopes and
// to run code after a frame.
class Place {
 public:
  // The nearest enclosing scope of type S, or nullptr. The place becomes its dependant: when the
  // scope's value changes it is built again (views) or laid out again (the layer's own nodes).
  template <class S>
  const S* depend() {
    return static_cast<const S*>(dependOn(typeid(S)));
  }
  // The same without becoming a dependant.
  template <class S>
  const S* find() const {
    return static_cast<const S*>(findScope(typeid(S)));
  }
  // Runs `fn` once after the next frame has been painted (a frame is requested for it).
  void afterFrame(std::function<void()> fn);
  ViewTree& tree() const;

 protected:
  Place() = default;
  ~Place() = default;

 private:
  const Scope* dependOn(std::type_index type);
  const Scope* findScope(std::type_index type) const;
};

class StatelessView : public View {
 public:
  virtual ViewRef build(Place& place) const = 0;
  std::unique_ptr<Node> createNode() const final;
};

class StateBase;

class StatefulView : public View {
 public:
  // Called once when the view is mounted; the state lives as long as its node.
  virtual std::unique_ptr<StateBase> createState() const = 0;
  std::unique_ptr<Node> createNode() const final;
};

namespace internal {
class ComponentNode;
}

// The state of a mounted StatefulView. Derive from State<YourView>.
class StateBase {
 public:
  virtual ~StateBase() = default;

  // Once, after the state is mounted and before its first build.
  virtual void initState() {}
  // After a scope this state depends on changed; a build follows.
  virtual void scopesChanged() {}
  // Once, when the view leaves the tree; no build follows.
  virtual void dispose() {}
  virtual ViewRef build(Place& place) = 0;

  // True from mounting until dispose().
  bool mounted() const { return node_ != nullptr; }
  // Runs `fn` and builds this view's subtree again in the next frame; any number of calls before
  // the frame give one build. Does nothing once disposed.
  template <class F>
  void changed(F&& fn) {
    std::forward<F>(fn)();
    markChanged();
  }
  void changed() { markChanged(); }
  // Valid while mounted().
  Place& place() const;

 protected:
  const View& untypedView() const;

 private:
  friend class internal::ComponentNode;
  virtual void didUpdateView(const View& old) = 0;
  void markChanged();

  internal::ComponentNode* node_ = nullptr;
};

template <class V>
class State : public StateBase {
 public:
  // The current description; a parent's rebuild may replace it (see didUpdate).
  const V& view() const { return static_cast<const V&>(untypedView()); }
  // After the parent gave a new description of the same type and key; a build follows.
  virtual void didUpdate(const V& old) { (void)old; }

 private:
  void didUpdateView(const View& old) final { didUpdate(static_cast<const V&>(old)); }
};

}  // namespace zivo::ui
