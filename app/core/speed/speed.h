// The speed test's arithmetic: the throughput of a download over several streams after a
// warm-up, and when it may stop (a fixed time, a fixed volume, or a rate steady for a while).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zivo::app {

class SpeedMeter {
 public:
  // `bytes` arrived on any stream at `ms` since the downloads began; true when the test may stop.
  bool addChunk(std::int64_t bytes, std::int64_t ms);
  // Megabits per second (10^6 bits) after the warm-up, or over the whole time without one.
  double finalRate() const;

  std::int64_t totalBytes() const { return totalBytes_; }

 private:
  std::int64_t totalBytes_ = 0;
  std::int64_t warmBytes_ = -1;  // not yet set
  std::int64_t warmMs_ = 0;
  std::int64_t lastSampleMs_ = -250;
  std::int64_t lastMs_ = 0;
  std::deque<std::pair<std::int64_t, double>> samples_;  // (ms, Mbps)
};

// The latency file beside the speed file: the last path segment replaced by "ping.txt"; an
// address that ends with "/" has none, and is used as it is.
std::string pingUrlFor(std::string_view speedUrl);
// The figure shown: one decimal below 10, none from 10 on; "–" when there is none.
std::string mbpsText(std::optional<double> mbps);

}  // namespace zivo::app
