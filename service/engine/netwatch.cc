#include "service/engine/netwatch.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace zivo::engine {
namespace {

namespace iphlp = platform::iphlp;

// The time of the last default-route change, kept by the route callback. The debounce waits
// until that time plus the debounce has passed, so a change restarts the wait from the moment
// it happened, however late the task gets to it.
struct Changes {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;  // a change since the last check began
  base::SteadyTime last{};
  bool stopped = false;

  void Stop() {
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  }
};

class Watch {
 public:
  Watch(const base::Context& ctx, NetWatchHooks hooks)
      : clock_(ctx.clock()), hooks_(std::move(hooks)), changes_(std::make_shared<Changes>()) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() { Stop(); }

  // False (and logged) when the registration fails or the task cannot start.
  bool Start(const base::Context& ctx) {
    auto callback = [changes = changes_,
                     &clock = clock_](const std::optional<iphlp::RouteChange>& c) {
      // No row: notifications were lost, and one of them may have been a default route's.
      if (c && c->row.destination.Bits() != 0)
        return;
      std::lock_guard lock(changes->mu);
      changes->pending = true;
      changes->last = clock.Steady();
      changes->cv.notify_all();
    };
    auto reg = hooks_.notify(std::move(callback));
    if (!reg) {
      log(fmt::format("network watch unavailable: {}", reg.error()));
      return false;
    }
    registration_ = std::move(*reg);
    on_done_ = ctx.OnDone([changes = changes_] { changes->Stop(); });
    try {
      task_ = std::thread([this] { Loop(); });
    } catch (const std::system_error& e) {
      log(fmt::format("network watch unavailable: {}", e.what()));
      Stop();
      return false;
    }
    return true;
  }

  void Stop() {
    if (registration_ != nullptr) {
      registration_->Cancel();
      registration_.reset();
    }
    on_done_.Remove();
    changes_->Stop();
    if (task_.joinable())
      task_.join();
  }

 private:
  void Loop() {
    for (;;) {
      bool gone = false;
      for (;;) {
        if (!Settle())
          return;
        const std::string id = hooks_.network_id();
        const auto [net, state] = hooks_.current();
        if (id.empty()) {
          log("network gone");
          gone = true;
          continue;
        }
        if (state != "connected")
          continue;  // the flag stays set
        if (id == net && !gone)
          continue;
        log(fmt::format("network changed ({} -> {}): testing the tunnel", net, id));
        hooks_.set_net(id);
        hooks_.kick();
        break;
      }
    }
  }

  // Waits for a change and then until the changes have been quiet for the debounce; false once
  // stopped.
  bool Settle() {
    Changes& c = *changes_;
    std::unique_lock lock(c.mu);
    clock_.WaitUntil(lock, c.cv, base::SteadyTime::max(), [&] { return c.pending || c.stopped; });
    for (;;) {
      if (c.stopped)
        return false;
      const base::SteadyTime due = base::DeadlineAfter(c.last, hooks_.debounce);
      if (clock_.Steady() >= due)
        break;
      // A later change moves the deadline: the wait ends then too, so it never looks settled
      // with a deadline that no longer holds.
      clock_.WaitUntil(lock, c.cv, due, [&] {
        return c.stopped || base::DeadlineAfter(c.last, hooks_.debounce) != due;
      });
    }
    c.pending = false;
    return true;
  }

  void log(std::string_view line) const {
    if (hooks_.logf)
      hooks_.logf(line);
  }

  base::Clock& clock_;
  const NetWatchHooks hooks_;
  const std::shared_ptr<Changes> changes_;
  std::unique_ptr<iphlp::RouteWatch> registration_;
  base::DoneCallback on_done_;
  std::thread task_;
};

}  // namespace

std::function<void()> WatchNetwork(const base::Context& ctx, NetWatchHooks hooks) {
  auto watch = std::make_shared<Watch>(ctx, std::move(hooks));
  if (!watch->Start(ctx))
    return [] {};
  return [watch] { watch->Stop(); };
}

}  // namespace zivo::engine
