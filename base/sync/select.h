// Waiting for the first of several sources:
//
//   switch (ZIVO_TRY(Select(ctx, {inbox, ticker, stop}))) {
//     case 0: while (auto m = inbox.TryPop()) Handle(*m); break;
//     case 1: ticker.TryReceive(); Keepalive(); break;
//     case 2: return {};
//   }
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/sync/waitable.h"

namespace zivo::base {

using WaitSource = std::reference_wrapper<const Waitable>;

// Blocks until one of `sources` is ready and returns its index (the first ready one in order), or
// fails with ctx's cause once ctx is done. A done ctx wins over ready sources, so cancellation is
// never starved by a busy source. Nothing is taken from the sources.
Result<std::size_t> Select(const Context& ctx, std::span<const WaitSource> sources);
inline Result<std::size_t> Select(const Context& ctx, std::initializer_list<WaitSource> sources) {
  return Select(ctx, std::span<const WaitSource>(sources.begin(), sources.size()));
}

namespace internal {

// The loop behind every blocking operation of the kit. `attempt` runs with `mu` held and returns
// std::optional<Result<R>>: a value ends the wait. Between attempts the thread sleeps on a Waiter
// subscribed to `waiters` (guarded by `mu`) and to ctx. ctx is checked before each attempt.
template <class R, class Attempt>
Result<R> WaitFor(const Context& ctx, std::mutex& mu, WaiterList& waiters, Attempt&& attempt) {
  if (auto err = ctx.Err())
    return std::unexpected(*err);
  std::unique_lock lock(mu);
  if (std::optional<Result<R>> r = attempt())
    return std::move(*r);

  Waiter w(ctx.clock());
  waiters.Add(w);
  lock.unlock();
  ctx.Subscribe(w);
  std::optional<Result<R>> out;
  for (;;) {
    if (auto err = ctx.Err()) {
      out.emplace(std::unexpected(*err));
      lock.lock();
      break;
    }
    lock.lock();
    out = attempt();
    if (out)
      break;
    lock.unlock();
    w.Wait();
  }
  waiters.Remove(w);
  lock.unlock();
  ctx.Unsubscribe(w);
  return std::move(*out);
}

}  // namespace internal

}  // namespace zivo::base
