/*
 * Turns a window's byte total and length into bytes per second when the window closes.
 */
#include "awg/tun/rate_juggler.h"

namespace awg::tun::internal {

void RateJuggler::Update(std::uint64_t bytes, std::int64_t now) {
  constexpr std::int64_t kWindow = 500'000'000;
  const std::uint64_t total = next_byte_count_.fetch_add(bytes) + bytes;
  const std::int64_t period = now - next_start_time_.load();
  if (period < kWindow)
    return;
  if (changing_.exchange(true))
    return;
  next_start_time_.store(now);
  // 1,000,000 bytes over 500,000,000 ns gives 2,000,000 bytes per second.
  current_.store(total * 1'000'000'000 / static_cast<std::uint64_t>(period));
  next_byte_count_.store(0);
  changing_.store(false);
}

}  // namespace awg::tun::internal
