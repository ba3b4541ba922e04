/*
 * Implements Select by polling the context and then each source in order. Only when nothing is
 * ready does it park one Waiter that is subscribed to all of them.
 */
#include "base/sync/select.h"

namespace zivo::base {

Result<std::size_t> Select(const Context& ctx, std::span<const WaitSource> sources) {
  auto poll = [&]() -> std::optional<Result<std::size_t>> {
    if (auto err = ctx.Err())
      return Fail(*err);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (sources[i].get().Ready())
        return i;
    }
    return std::nullopt;
  };
  if (auto r = poll())
    return std::move(*r);

  internal::Waiter w(ctx.clock());
  ctx.Subscribe(w);
  for (const Waitable& s : sources)
    s.Subscribe(w);
  std::optional<Result<std::size_t>> r;
  // The poll runs again after subscribing, so a source that became ready before its Subscribe is
  // not missed.
  while (!(r = poll()))
    w.Wait();
  for (const Waitable& s : sources)
    s.Unsubscribe(w);
  ctx.Unsubscribe(w);
  return std::move(*r);
}

}  // namespace zivo::base
