// Implicit animations: views that move to each new value they are given over a duration, from
// wherever the last one stood (a new target half-way goes on from the half-way value). Linear
// unless given a curve. And AnimatedSwitcher, which fades a child of a new key in while the
// outgoing ones, still mounted with their state, fade out.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "toolkit/ui/animation.h"
#include "toolkit/ui/curves.h"
#include "toolkit/ui/decoration.h"
#include "toolkit/ui/scopes.h"
#include "toolkit/ui/view.h"

namespace zivo::ui {

struct ImplicitOptions {
  base::Duration duration = std::chrono::milliseconds(200);
  Curve curve = linear;
};

namespace internal {

// The state of an implicit animation of a value of type T read from the view by `target`.
template <class V, class T>
class ImplicitState : public State<V> {
 protected:
  virtual T target(const V& v) const = 0;
  virtual ViewRef buildWith(const T& value) = 0;

  void initState() override {
    from_ = to_ = target(this->view());
    controller_ =
        std::make_unique<AnimationController>(this->place(), this->view().options.duration, 1);
    sub_ = controller_->listen([this] { this->changed(); });
  }
  void didUpdate(const V& old) override {
    (void)old;
    const T next = target(this->view());
    if (next == to_)
      return;
    from_ = current();
    to_ = next;
    controller_->setDuration(this->view().options.duration);
    controller_->forward(0);
  }
  void dispose() override {
    sub_.cancel();
    controller_->stop();
  }
  ViewRef build(Place&) override { return buildWith(current()); }

 private:
  T current() const {
    const double t = controller_->value();
    if (t >= 1)
      return to_;
    const Curve& c = this->view().options.curve;
    return lerp(from_, to_, c ? c(t) : t);
  }

  T from_{}, to_{};
  std::unique_ptr<AnimationController> controller_;
  Subscription sub_;
};

}  // namespace internal

struct DecoratedBox {
  Decoration decoration;
  Insets padding;
  std::optional<Size> size;  // none: the child's

  friend bool operator==(const DecoratedBox&, const DecoratedBox&) = default;
};
DecoratedBox lerp(const DecoratedBox& a, const DecoratedBox& b, double t);

// Decorated(decoration, Padding(padding, child)) in a box of `size`, all three animated.
class AnimatedDecorated : public StatefulView {
 public:
  AnimatedDecorated(DecoratedBox box, ViewRef child, ImplicitOptions options = {})
      : box(std::move(box)), options(std::move(options)), child(std::move(child)) {}
  std::unique_ptr<StateBase> createState() const override;

  DecoratedBox box;
  ImplicitOptions options;
  ViewRef child;
};

class AnimatedOpacity : public StatefulView {
 public:
  AnimatedOpacity(double opacity, ViewRef child, ImplicitOptions options = {})
      : opacity(opacity), options(std::move(options)), child(std::move(child)) {}
  std::unique_ptr<StateBase> createState() const override;

  double opacity;
  ImplicitOptions options;
  ViewRef child;
};

// A ThemeScope<T> whose theme moves to each new one; T needs lerp(const T&, const T&, double)
// and ==.
template <class T>
class AnimatedTheme : public StatefulView {
 public:
  AnimatedTheme(std::shared_ptr<const T> theme, ViewRef child, ImplicitOptions options = {})
      : theme(std::move(theme)), options(std::move(options)), child(std::move(child)) {}
  std::unique_ptr<StateBase> createState() const override { return std::make_unique<S>(); }

  std::shared_ptr<const T> theme;
  ImplicitOptions options;
  ViewRef child;

 private:
  // Animates a pointer to the theme: the ends keep their own objects, in-between frames get new
  // ones.
  struct Ref {
    std::shared_ptr<const T> p;
    friend bool operator==(const Ref& a, const Ref& b) { return a.p == b.p || *a.p == *b.p; }
    friend Ref lerp(const Ref& a, const Ref& b, double t) {
      if (t <= 0)
        return a;
      if (t >= 1)
        return b;
      return {std::make_shared<const T>(lerp(*a.p, *b.p, t))};
    }
  };
  class S : public internal::ImplicitState<AnimatedTheme, Ref> {
    Ref target(const AnimatedTheme& v) const override { return {v.theme}; }
    ViewRef buildWith(const Ref& r) override { return ThemeScope<T>(r.p, this->view().child); }
  };
};

// Shows `child`; when a child of another type or key arrives, it fades in over `duration` while
// each outgoing child stays mounted (its state kept) until its own fade out ends. The children
// sit in a Stack, centred.
class AnimatedSwitcher : public StatefulView {
 public:
  AnimatedSwitcher(ViewRef child, base::Duration duration = std::chrono::milliseconds(300))
      : child(std::move(child)), duration(duration) {}
  std::unique_ptr<StateBase> createState() const override;

  ViewRef child;
  base::Duration duration;
};

}  // namespace zivo::ui
