/*
 * Holds the speed test's measuring rules and two text helpers. SpeedMeter counts every chunk's
 * bytes, sets warm-up marks at the first chunk at or after 2 s, and from then on keeps a rate
 * sample at most about every 250 ms over a 2 s window. addChunk returns true at 10 s, at 100 MiB,
 * or once the rate has held steady. finalRate reports the rate after the warm-up marks, or over
 * all time when there are none.
 */
#include "app/core/speed/speed.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace zivo::app {

namespace {

constexpr std::int64_t kWarmUpMs = 2000;
constexpr std::int64_t kStopMs = 10000;
constexpr std::int64_t kStopBytes = 100LL * 1024 * 1024;
// With lastSampleMs_ starting at -250, a chunk at 0 ms already passes the gap test.
constexpr std::int64_t kSampleGapMs = 249;
constexpr std::int64_t kSampleWindowMs = 2000;
constexpr std::int64_t kSteadyAfterMs = 2500;
constexpr std::int64_t kSteadySpanMs = 1749;
constexpr double kSteadyTolerance = 0.05;

double Mbps(std::int64_t bytes, std::int64_t ms) {
  return static_cast<double>(bytes) * 8 / 1e6 / (static_cast<double>(ms) / 1000);
}

}  // namespace

bool SpeedMeter::addChunk(std::int64_t bytes, std::int64_t ms) {
  totalBytes_ += bytes;
  lastMs_ = ms;
  if (warmBytes_ < 0 && ms >= kWarmUpMs) {
    warmBytes_ = totalBytes_;
    warmMs_ = ms;
  }
  if (ms >= kStopMs || totalBytes_ >= kStopBytes)
    return true;
  if (warmBytes_ < 0 || ms - lastSampleMs_ <= kSampleGapMs)
    return false;
  lastSampleMs_ = ms;
  // Zero on the chunk that set the warm-up marks, which then adds no sample.
  const std::int64_t dt = ms - warmMs_;
  if (dt <= 0)
    return false;
  const double rate = Mbps(totalBytes_ - warmBytes_, dt);
  samples_.emplace_back(ms, rate);
  while (ms - samples_.front().first > kSampleWindowMs)
    samples_.pop_front();
  // Steady means at least 2.5 s past warm-up, samples spanning over 1749 ms, all within 5% of the
  // current rate: at 50 Mbps every sample must lie in 47.5 to 52.5.
  return dt >= kSteadyAfterMs && rate > 0 && ms - samples_.front().first > kSteadySpanMs &&
         std::ranges::all_of(samples_, [rate](const auto& s) {
           return std::abs(s.second - rate) <= kSteadyTolerance * rate;
         });
}

double SpeedMeter::finalRate() const {
  const bool warm = warmBytes_ >= 0;
  const std::int64_t ms = warm ? lastMs_ - warmMs_ : lastMs_;
  const std::int64_t bytes = warm ? totalBytes_ - warmBytes_ : totalBytes_;
  // No elapsed time, as with no chunk at all, gives 0.
  return ms < 1 ? 0 : Mbps(bytes, ms);
}

std::string pingUrlFor(std::string_view speedUrl) {
  const std::size_t slash = speedUrl.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == speedUrl.size())
    return std::string(speedUrl);
  return std::string(speedUrl.substr(0, slash + 1)) + "ping.txt";
}

std::string mbpsText(std::optional<double> mbps) {
  if (!mbps)
    return "–";
  // The test is on the unrounded value, so 9.96 shows as "10.0".
  return *mbps < 10 ? fmt::format("{:.1f}", *mbps) : fmt::format("{:.0f}", *mbps);
}

}  // namespace zivo::app
