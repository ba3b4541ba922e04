/*
 * Keeps listeners in a list shared by a Listenable and the weak handles of its Subscriptions, so a
 * subscription can remove its own entry or find the list gone. Notifying walks a copy of the list
 * and skips entries cancelled meanwhile, and ListeningState rebuilds on each notification of its
 * source.
 */
#include "toolkit/ui/notifier.h"

#include <algorithm>

namespace zivo::ui {

namespace internal {

struct Listeners {
  struct Entry {
    std::uint64_t id;
    std::shared_ptr<std::function<void()>> fn;
  };
  std::vector<Entry> entries;
  std::uint64_t nextId = 1;
};

}  // namespace internal

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    cancel();
    listeners_ = std::move(o.listeners_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Subscription::cancel() {
  if (auto l = listeners_.lock()) {
    auto& e = l->entries;
    e.erase(std::remove_if(e.begin(), e.end(), [this](const auto& x) { return x.id == id_; }),
            e.end());
  }
  listeners_.reset();
  id_ = 0;
}

Listenable::Listenable() : listeners_(std::make_shared<internal::Listeners>()) {}
Listenable::~Listenable() = default;

Subscription Listenable::listen(std::function<void()> fn) {
  // Ids start at 1, so an id of 0 in a Subscription means it holds nothing.
  const std::uint64_t id = listeners_->nextId++;
  listeners_->entries.push_back({id, std::make_shared<std::function<void()>>(std::move(fn))});
  return Subscription(listeners_, id);
}

void Listenable::notifyListeners() {
  // Holding its own reference keeps the list alive even if a listener destroys this object.
  std::shared_ptr<internal::Listeners> keep = listeners_;
  const std::vector<internal::Listeners::Entry> snapshot = keep->entries;
  for (const auto& e : snapshot) {
    // Each entry is checked against the live list on its turn, so if the first listener cancels
    // the second, the second is not called.
    const auto& live = keep->entries;
    if (std::any_of(live.begin(), live.end(), [&e](const auto& x) { return x.id == e.id; }))
      (*e.fn)();
  }
}

namespace {

class ListeningState final : public State<ListeningBuilder> {
  void initState() override { subscribe(); }
  void didUpdate(const ListeningBuilder& old) override {
    if (old.source != view().source)
      subscribe();
  }
  void dispose() override { sub_.cancel(); }
  ViewRef build(Place& place) override { return view().builder(place); }
  void subscribe() {
    sub_ = view().source->listen([this] { changed(); });
  }
  Subscription sub_;
};

}  // namespace

std::unique_ptr<StateBase> ListeningBuilder::createState() const {
  return std::make_unique<ListeningState>();
}

}  // namespace zivo::ui
