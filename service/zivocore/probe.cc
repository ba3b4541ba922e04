/*
 * Checks whether data flows through a connection by launching checks of each probe URL in timed
 * rounds, each on a detached thread of its own. DataFlows returns the 1-based round of the first
 * check that answered, or 0 when every check failed, the time limit ended or the caller cancelled.
 * WaitForHandshake polls until a handshake time is set and then runs DataFlows, reporting outcome
 * 0 with timings, 1 past its deadline, 2 when no data flowed and 3 when cancelled. The URL list
 * comes from ZIVO_PROBE_URLS, read once per process.
 */
#include "service/zivocore/probe.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "base/sync/queue.h"
#include "base/sync/timer.h"

namespace zivo::zivocore {
namespace {

// What DataFlows and its probe threads share; the last of them to let go frees it, so a check
// that ends after DataFlows returned still has its queue and context. The probe is declared first
// and so destroyed last: whatever it owns (a test's clock, say) outlives the context.
struct ProbeRun {
  ProbeRun(Answers p, base::Context c, size_t capacity, base::Duration e)
      : probe(std::move(p)), ctx(std::move(c)), results(capacity), each(e) {}

  const Answers probe;
  const base::Context ctx;
  // Room for every result, so no check ever waits to report.
  base::BoundedQueue<int> results;
  const base::Duration each;
};

// The thread holds its own share of the run, and each launch pushes exactly one result (its round
// on success, else 0), so the queue sized to rounds × URLs never fills.
void Launch(const std::shared_ptr<ProbeRun>& run, int round, const std::string& url) {
  try {
    std::thread([run, round, url] {
      bool answered;
      {
        auto [ctx, cancel] = base::WithTimeout(run->ctx, run->each);
        answered = run->probe(ctx, url);
        cancel();
      }
      (void)run->results.TryPush(answered ? round : 0);
    }).detach();
  } catch (const std::system_error&) {
    // A check that cannot start counts as a failed one.
    (void)run->results.TryPush(0);
  }
}

// Negative durations give 0 and ones too long for an int give INT_MAX.
int Millis(base::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, std::numeric_limits<int>::max()));
}

std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos)
    return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

namespace internal {

// Blank and whitespace-only items are skipped: " a, ,b " gives {"a", "b"}. An empty or all-blank
// setting gives the two default URLs.
std::vector<std::string> ParseProbeURLs(std::string_view setting) {
  std::vector<std::string> urls;
  while (!setting.empty()) {
    const size_t comma = setting.find(',');
    const std::string_view item = Trim(setting.substr(0, comma));
    if (!item.empty())
      urls.emplace_back(item);
    if (comma == std::string_view::npos)
      break;
    setting.remove_prefix(comma + 1);
  }
  if (urls.empty())
    return {"https://connectivitycheck.gstatic.com/generate_204",
            "https://cp.cloudflare.com/generate_204"};
  return urls;
}

}  // namespace internal

const std::vector<std::string>& ProbeURLs() {
  // Read on the first call only; later changes to the environment are not seen.
  static const std::vector<std::string> urls = [] {
    const char* setting = std::getenv("ZIVO_PROBE_URLS");
    return internal::ParseProbeURLs(setting ? setting : "");
  }();
  return urls;
}

int DataFlows(const base::Context& ctx, const Answers& probe, const ProbeOptions& options) {
  // For example, 2 rounds × 2 URLs give 4 results, and 0 comes back as a failure only once all 4
  // have failed.
  const size_t total = options.rounds.size() * options.urls.size();
  if (total == 0)
    return 0;
  base::Clock& clock = ctx.clock();
  auto [limited, cancel] = base::WithTimeout(ctx, options.limit);
  // Cancelling on every return stops the detached checks that are still running once an answer is
  // known.
  struct CancelOnReturn {
    base::CancelFunc f;
    ~CancelOnReturn() { f(); }
  } stop_checks{cancel};
  auto run = std::make_shared<ProbeRun>(probe, limited, total, options.each);

  const base::SteadyTime start = clock.Steady();
  size_t launched = 0;
  size_t failed = 0;
  for (;;) {
    const base::SteadyTime now = clock.Steady();
    // Every round whose offset has passed is launched, several at once if the loop woke late.
    for (; launched < options.rounds.size() && now - start >= options.rounds[launched];
         ++launched) {
      for (const std::string& url : options.urls)
        Launch(run, static_cast<int>(launched + 1), url);
    }
    if (launched == options.rounds.size() && failed == total)
      return 0;

    // Waits until the next round is due; once all rounds are out, it waits an hour at a time for
    // results or the end of the limit.
    const base::SteadyTime next = launched < options.rounds.size()
                                      ? start + options.rounds[launched]
                                      : base::DeadlineAfter(now, 1h);
    auto [wait, stop_wait] = base::WithDeadline(limited, next);
    const base::Result<int> result = run->results.Pop(wait);
    stop_wait();
    if (result) {
      // A success that meets the caller's cancellation does not count: cancelled answers 0.
      if (*result > 0)
        return ctx.Done() ? 0 : *result;
      ++failed;
    } else if (limited.Done()) {
      return 0;
    }
  }
}

HandshakeResult WaitForHandshake(const base::Context& ctx, base::Duration limit,
                                 const std::function<base::WallTime()>& last_handshake,
                                 const Answers& probe, const HandshakeOptions& options) {
  base::Clock& clock = ctx.clock();
  const base::SteadyTime start = clock.Steady();
  const base::SteadyTime deadline = base::DeadlineAfter(start, limit);
  base::Ticker ticker(clock, options.poll);
  while (!ctx.Done()) {
    // A zero WallTime means no handshake has happened yet.
    if (last_handshake() != base::WallTime{}) {
      const base::SteadyTime seen = clock.Steady();
      const int round = DataFlows(ctx, probe, options.probe);
      // Cancellation during the check is reported as 3, not as the 2 that DataFlows' 0 would
      // otherwise give.
      if (ctx.Done())
        return {.outcome = 3};
      if (round == 0)
        return {.outcome = 2};
      return {.outcome = 0,
              .timing = {.HandshakeMs = Millis(seen - start),
                         .CheckMs = Millis(clock.Steady() - seen),
                         .CheckRound = round}};
    }
    // The deadline is checked after the handshake, so a handshake seen at the last poll still
    // counts.
    if (clock.Steady() > deadline)
      return {.outcome = 1};
    // A Receive that fails ends the loop, which reports outcome 3.
    if (!ticker.Receive(ctx))
      break;
  }
  return {.outcome = 3};
}

}  // namespace zivo::zivocore
