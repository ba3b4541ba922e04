// Change notification for state that lives outside the view tree, and the views that rebuild
// their own subtree (and nothing else) when it changes.
//
// UI thread only. A listener may subscribe or cancel others while being notified; those
// cancelled before their turn are not called.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "toolkit/ui/view.h"

namespace zivo::ui {

namespace internal {
struct Listeners;
}

// Ends a listen() when destroyed or cancelled; safe to outlive the Listenable.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& o) noexcept
      : listeners_(std::move(o.listeners_)), id_(std::exchange(o.id_, 0)) {}
  Subscription& operator=(Subscription&& o) noexcept;
  ~Subscription() { cancel(); }

  void cancel();

 private:
  friend class Listenable;
  Subscription(std::weak_ptr<internal::Listeners> l, std::uint64_t id)
      : listeners_(std::move(l)), id_(id) {}

  std::weak_ptr<internal::Listeners> listeners_;
  std::uint64_t id_ = 0;
};

class Listenable {
 public:
  Listenable();
  virtual ~Listenable();
  Listenable(const Listenable&) = delete;
  Listenable& operator=(const Listenable&) = delete;

  // Calls `fn` after every notification until the subscription ends.
  [[nodiscard]] Subscription listen(std::function<void()> fn);

 protected:
  void notifyListeners();

 private:
  std::shared_ptr<internal::Listeners> listeners_;
};

// One value; listeners hear of every set() that changes it.
template <class T>
class Notifier : public Listenable {
 public:
  explicit Notifier(T initial = T{}) : value_(std::move(initial)) {}

  const T& value() const { return value_; }
  void set(T v) {
    if (v == value_)
      return;
    value_ = std::move(v);
    notifyListeners();
  }

 private:
  T value_;
};

// Builds its subtree with `builder`, again after each notification of `source`. The source is
// borrowed and must outlive the view's node.
class ListeningBuilder : public StatefulView {
 public:
  using Builder = std::function<ViewRef(Place&)>;
  ListeningBuilder(Listenable& source, Builder builder)
      : source(&source), builder(std::move(builder)) {}
  std::unique_ptr<StateBase> createState() const override;

  Listenable* source;
  Builder builder;
};

// The same for one Notifier, whose value the builder gets.
template <class T>
class NotifierBuilder : public StatefulView {
 public:
  using Builder = std::function<ViewRef(Place&, const T&)>;
  NotifierBuilder(Notifier<T>& notifier, Builder builder)
      : notifier(&notifier), builder(std::move(builder)) {}

  std::unique_ptr<StateBase> createState() const override { return std::make_unique<S>(); }

  Notifier<T>* notifier;
  Builder builder;

 private:
  class S : public State<NotifierBuilder> {
    void initState() override { subscribe(); }
    void didUpdate(const NotifierBuilder& old) override {
      if (old.notifier != this->view().notifier)
        subscribe();
    }
    void dispose() override { sub_.cancel(); }
    ViewRef build(Place& place) override {
      return this->view().builder(place, this->view().notifier->value());
    }
    void subscribe() {
      sub_ = this->view().notifier->listen([this] { this->changed(); });
    }
    Subscription sub_;
  };
};

}  // namespace zivo::ui
