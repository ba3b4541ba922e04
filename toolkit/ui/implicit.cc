/*
 * Implements the implicitly animated views. AnimatedDecorated and AnimatedOpacity each give
 * ImplicitState the value to move toward and a way to build from the current value.
 * AnimatedSwitcher keeps a list of entries, each a child with its own fade controller, and stacks
 * them all by opacity. When a child of a new type or key arrives, the others fade out. Each entry
 * is removed after the frame in which its fade reaches dismissed.
 */
#include "toolkit/ui/implicit.h"

#include <algorithm>
#include <string>
#include <typeinfo>

#include "toolkit/ui/effects.h"
#include "toolkit/ui/layout.h"
#include "toolkit/ui/node.h"

namespace zivo::ui {

DecoratedBox lerp(const DecoratedBox& a, const DecoratedBox& b, double t) {
  // The size is interpolated only when both ends have one; otherwise it jumps to b's at once, even
  // at t = 0.
  DecoratedBox d{lerp(a.decoration, b.decoration, t), lerp(a.padding, b.padding, t), b.size};
  if (a.size && b.size)
    d.size = lerp(*a.size, *b.size, t);
  return d;
}

namespace {

class AnimatedDecoratedState final
    : public internal::ImplicitState<AnimatedDecorated, DecoratedBox> {
  DecoratedBox target(const AnimatedDecorated& v) const override { return v.box; }
  ViewRef buildWith(const DecoratedBox& b) override {
    ViewRef inner = Decorated(b.decoration, Padding(b.padding, view().child));
    // Without a size the box takes the size of its content.
    if (!b.size)
      return inner;
    return SizedArea(b.size->width, b.size->height, std::move(inner));
  }
};

class AnimatedOpacityState final : public internal::ImplicitState<AnimatedOpacity, double> {
  double target(const AnimatedOpacity& v) const override { return v.opacity; }
  ViewRef buildWith(const double& o) override { return Opacity(o, view().child); }
};

class SwitcherState final : public State<AnimatedSwitcher> {
  struct Entry {
    std::string id;  // the child's type and key: what the layer matches it by
    ViewRef child;
    std::unique_ptr<AnimationController> fade;
    Subscription value, status;
  };

  static std::string idOf(const ViewRef& v) {
    // The separator keeps the type name and the key from running together. A null child gets an
    // empty id.
    return v ? std::string(typeid(*v).name()) + "\x1f" + v->key : std::string();
  }

  // The first child appears at full opacity, since its controller starts at 1 and is not run
  // forward.
  void initState() override { add(view().child, /*fadeIn=*/false); }
  void didUpdate(const AnimatedSwitcher& old) override {
    (void)old;
    const std::string id = idOf(view().child);
    // When the newest child has the same type and key, only its description is replaced, with no
    // fade.
    if (!entries_.empty() && entries_.back()->id == id) {
      entries_.back()->child = view().child;
      return;
    }
    // Every entry not already fading out is reversed, including the newest one.
    for (auto& e : entries_)
      if (e->fade->status() != AnimationStatus::reverse &&
          e->fade->status() != AnimationStatus::dismissed)
        e->fade->reverse();
    // The same child coming back while it fades out takes its place again.
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](auto& e) { return e->id == id; });
    // The returning entry moves to the back, so it is painted on top and becomes the newest entry
    // compared on the next update.
    if (it != entries_.end()) {
      std::unique_ptr<Entry> back = std::move(*it);
      entries_.erase(it);
      back->child = view().child;
      back->fade->forward();
      entries_.push_back(std::move(back));
      return;
    }
    add(view().child, true);
  }
  void dispose() override {
    for (auto& e : entries_)
      e->fade->stop();
  }
  ViewRef build(Place&) override {
    std::vector<ViewRef> children;
    for (auto& e : entries_)
      if (e->child)
        children.push_back(keyed(e->id, Opacity(e->fade->value(), e->child)));
    return Stack(std::move(children), {.alignment = {0, 0}});
  }

  void add(ViewRef child, bool fadeIn) {
    auto e = std::make_unique<Entry>();
    e->id = idOf(child);
    e->child = std::move(child);
    // An incoming child's fade starts at 0 and the initial child's at 1.
    e->fade = std::make_unique<AnimationController>(place(), view().duration, fadeIn ? 0 : 1);
    Entry* raw = e.get();
    // Every tick of any fade rebuilds the Stack with the new opacities.
    e->value = e->fade->listen([this] { changed(); });
    e->status = e->fade->listenStatus([this, raw](AnimationStatus s) {
      if (s == AnimationStatus::dismissed)
        // After this callback returns: the controller is still running it.
        place().afterFrame([this, raw, alive = std::weak_ptr<bool>(alive_)] {
          // alive_ dies with this state, so a removal scheduled before the state was destroyed
          // does nothing.
          if (!alive.expired())
            remove(raw);
        });
    });
    if (fadeIn)
      e->fade->forward();
    entries_.push_back(std::move(e));
  }
  void remove(Entry* raw) {
    auto it =
        std::find_if(entries_.begin(), entries_.end(), [&](auto& e) { return e.get() == raw; });
    // An entry that is already gone is ignored, and so is one that came back and was run forward
    // after its removal was scheduled.
    if (it == entries_.end() || (*it)->fade->status() != AnimationStatus::dismissed)
      return;
    entries_.erase(it);
    changed();
  }

  std::vector<std::unique_ptr<Entry>> entries_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<StateBase> AnimatedDecorated::createState() const {
  return std::make_unique<AnimatedDecoratedState>();
}
std::unique_ptr<StateBase> AnimatedOpacity::createState() const {
  return std::make_unique<AnimatedOpacityState>();
}
std::unique_ptr<StateBase> AnimatedSwitcher::createState() const {
  return std::make_unique<SwitcherState>();
}

}  // namespace zivo::ui
