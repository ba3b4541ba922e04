// The usage meter of the tunnel manager: while a run is active it samples the tunnel's byte
// counters on a ticker and adds each difference to today's mobile or other count of usage.json;
// and it answers the pipe call "getUsage".
//
// The meter reaches its Manager only through the hooks. Thread-safe: samples come from the
// meter task, the run task and pipe requests at once. One sampling lock is held across reading
// the counters and computing the difference, so two samples always apply their readings in the
// order they read them; it is never held across the network type or the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/sync/context.h"
#include "service/engine/file_store.h"
#include "service/zivocore/records.h"

namespace zivo::engine {

struct MeterHooks {
  // Received plus sent bytes of the current transport (the Manager's Stats). Called under the
  // sampling lock: it must not sample.
  std::function<std::int64_t()> total;
  // "mobile", "wifi" or "none": the network of the traffic.
  std::function<std::string()> net_type;
  // The usage store.
  std::function<std::shared_ptr<FileStore<zivocore::Usage>>()> store;
  std::function<void(std::string_view line)> logf;
  // How often a run's meter samples.
  base::Duration period = std::chrono::seconds(15);
};

class UsageMeter {
 public:
  // Ticks on `clock`, which must outlive the meter.
  UsageMeter(MeterHooks hooks, base::Clock& clock);
  UsageMeter(const UsageMeter&) = delete;
  UsageMeter& operator=(const UsageMeter&) = delete;

  // Starts counting for a run (meter(ctx)): the meter task samples every period until ctx ends
  // or the answer is called, then takes a final sample and stops counting. The answer waits for
  // the task; call it once, at the end of the run. One run's meter at a time.
  std::function<void()> Start(const base::Context& ctx);
  // One sample (sampleUsage): adds the counters' growth since the last sample of this run to
  // today's count. Counters below the last reading started again (a new tunnel): all of them
  // count, except in the final sample, where they are a closed tunnel's zeros. Nothing while no
  // run counts. A failed save is logged as "usage: %v" and kept for the next save.
  void Sample(bool final);
  // The stored days after a sample of the traffic so far (UsageAnswer).
  std::map<std::string, zivocore::DayCounts> Answer();

 private:
  void log(std::string_view line) const {
    if (hooks_.logf)
      hooks_.logf(line);
  }

  const MeterHooks hooks_;
  base::Clock& clock_;

  std::mutex umu_;         // the sampling lock; guards the two below
  std::int64_t last_ = 0;  // the counters' total at the last sample of this run
  bool running_ = false;   // a run's meter is active
};

}  // namespace zivo::engine
