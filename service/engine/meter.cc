/*
 * Start marks a run as counting and spawns a task that samples each period until its context ends,
 * then takes a final sample and stops counting. Sample computes the counters' growth under umu_
 * and writes it to the store outside that lock; Answer samples before copying the stored days.
 */
#include "service/engine/meter.h"

#include <fmt/format.h>

#include <system_error>
#include <thread>
#include <utility>

#include "base/sync/select.h"
#include "base/sync/timer.h"

namespace zivo::engine {

UsageMeter::UsageMeter(MeterHooks hooks, base::Clock& clock)
    : hooks_(std::move(hooks)), clock_(clock) {}

std::function<void()> UsageMeter::Start(const base::Context& ctx) {
  {
    std::lock_guard lock(umu_);
    last_ = 0;
    running_ = true;
  }
  auto [meter_ctx, cancel] = base::WithCancel(ctx);
  auto finish = [this] {
    // Sampled before running_ is cleared, because Sample does nothing once running_ is false.
    Sample(true);
    std::lock_guard lock(umu_);
    last_ = 0;
    running_ = false;
  };
  std::shared_ptr<std::thread> task;
  try {
    task = std::make_shared<std::thread>([this, meter_ctx = meter_ctx, finish] {
      base::Ticker ticker(clock_, hooks_.period);
      while (base::Select(meter_ctx, {ticker})) {
        (void)ticker.TryReceive();
        Sample(false);
      }
      ticker.Stop();
      finish();
    });
  } catch (const std::system_error& e) {
    log(fmt::format("usage: {}", e.what()));
    // Without a task, the final sample runs here and the run stops counting at once.
    finish();
    return [] {};
  }
  return [task, cancel = cancel] {
    cancel();
    if (task->joinable())
      task->join();
  };
}

void UsageMeter::Sample(bool final) {
  std::int64_t delta = 0;
  {
    std::lock_guard lock(umu_);
    if (!running_)
      return;
    const std::int64_t total = hooks_.total();
    // The counters fell: with last 5000 and now 300, a tick counts 300 but the final sample counts
    // 0.
    if (total < last_)
      delta = final ? 0 : total;
    else
      delta = total - last_;
    last_ = total;
  }
  if (delta < 1)
    return;
  const bool mobile = hooks_.net_type() == "mobile";
  auto saved = hooks_.store()->Update([&](zivocore::Usage& u) {
    u.Add(clock_.Now(), mobile, delta);
    return true;
  });
  if (!saved)
    log(fmt::format("usage: {}", saved.error()));
}

std::map<std::string, zivocore::DayCounts> UsageMeter::Answer() {
  Sample(false);
  std::map<std::string, zivocore::DayCounts> days;
  hooks_.store()->View([&](const zivocore::Usage& u) { days = u.Answer(); });
  return days;
}

}  // namespace zivo::engine
