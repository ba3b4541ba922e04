/*
 * Mounts both StatelessView and StatefulView as one kind of node, whose only child is the result
 * of its last build. A stateful view gets its state at mount: the state is linked to the node,
 * initialised, then built. An update calls didUpdateView and then builds. Unmount disposes the
 * state and unlinks it, so a later markChanged does nothing. A changed scope calls scopesChanged
 * and marks the node, and the next rebuild builds it.
 */
#include "toolkit/ui/view.h"

#include "toolkit/ui/node.h"

namespace zivo::ui {

namespace internal {

// The node of a view with a build method: one child, the result of the last build.
class ComponentNode final : public Node {
 public:
  void rebuild() override {
    // Any number of marks before a frame give one build here.
    if (needsBuild())
      build();
  }
  void dependencyChanged() override {
    if (state_)
      state_->scopesChanged();
    markNeedsBuild();
  }
  StateBase* state() const { return state_.get(); }

 protected:
  void onMount() override {
    if (const auto* sf = dynamic_cast<const StatefulView*>(&view())) {
      state_ = sf->createState();
      // Linked before initState, so place() and mounted() already work inside it.
      state_->node_ = this;
      state_->initState();
    }
    build();
  }
  void onUpdate(const View& old) override {
    if (state_)
      state_->didUpdateView(old);
    build();
  }
  void onUnmount() override {
    if (state_) {
      state_->dispose();
      state_->node_ = nullptr;
    }
  }

 private:
  void build() {
    // Without a state the view must be a StatelessView, since onMount gives every StatefulView
    // one.
    ViewRef next =
        state_ ? state_->build(*this) : static_cast<const StatelessView&>(view()).build(*this);
    clearNeedsBuild();
    setChild(next);
  }
  std::unique_ptr<StateBase> state_;
};

}  // namespace internal

std::unique_ptr<Node> StatelessView::createNode() const {
  return std::make_unique<internal::ComponentNode>();
}

std::unique_ptr<Node> StatefulView::createNode() const {
  return std::make_unique<internal::ComponentNode>();
}

Place& StateBase::place() const {
  return *node_;
}

const View& StateBase::untypedView() const {
  return node_->view();
}

void StateBase::markChanged() {
  if (node_)
    node_->markNeedsBuild();
}

}  // namespace zivo::ui
