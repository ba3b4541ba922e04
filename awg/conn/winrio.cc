/*
 * Backs the winrio table with the real platform/rio calls. Real() builds one process-wide table
 * whose entries forward to platform/rio. Its Initialize is wrapped by InitializeOnce, so the probe
 * runs a single time and a failure is logged once with a local timestamp. DequeueCompletion wraps
 * the table's own dequeue and ends the process through internal::Abort on kCorruptCq, so callers
 * only ever receive a count.
 */
#include "awg/conn/winrio.h"

#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "awg/conn/internal.h"

namespace awg::conn {

namespace internal {

// Prints the message and flushes standard error so the line is written before abort ends the
// process; never returns.
void Abort(std::string_view what) {
  fmt::print(stderr, "{}\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace internal

namespace winrio {

namespace {

// Local time as a Go program's log line starts: "2006/01/02 15:04:05".
std::string LogTime() {
  const time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

}  // namespace

std::function<bool()> InitializeOnce(std::function<Result<void>()> probe) {
  struct State {
    std::once_flag once;
    bool usable = false;
    std::function<Result<void>()> probe;
  };
  // The state sits on the heap, shared by every copy of the returned function, so all copies of
  // one Initialize agree on a single probe and a single answer.
  auto state = std::make_shared<State>();
  state->probe = std::move(probe);
  return [state] {
    // call_once makes concurrent first callers wait for the one probe; every later call only reads
    // usable.
    std::call_once(state->once, [&] {
      auto r = state->probe();
      state->usable = r.has_value();
      if (!r) {
        fmt::print(stderr, "{} Registered I/O is unavailable: {}\n", LogTime(), r.error().Text());
        std::fflush(stderr);
      }
    });
    return state->usable;
  };
}

std::shared_ptr<const Table> Real() {
  // A function-local static: it is built on first use, that first use is thread-safe, and every
  // caller shares the same table.
  static const std::shared_ptr<const Table> table = std::make_shared<const Table>(Table{
      .Initialize = InitializeOnce(rio::Probe),
      .CreateCompletionPort = rio::CreateCompletionPort,
      .PostCompletion = rio::PostCompletion,
      .CloseCompletionPort = rio::CloseCompletionPort,
      .CreateIOCPCompletionQueue = rio::CreateCompletionQueue,
      .CloseCompletionQueue = rio::CloseCompletionQueue,
      .CreateRequestQueue = rio::CreateRequestQueue,
      .RegisterPointer = rio::RegisterBuffer,
      .DeregisterBuffer = rio::DeregisterBuffer,
      .ReceiveEx = rio::ReceiveEx,
      .SendEx = rio::SendEx,
      .CommitSends = rio::CommitSends,
      .DequeueCompletion = rio::DequeueCompletion,
      .Notify = rio::Notify,
  });
  return table;
}

std::uint32_t DequeueCompletion(const Table& rio, rio::CompletionQueue queue,
                                std::span<rio::Completion> results) {
  const std::uint32_t n = rio.DequeueCompletion(queue, results);
  // The sentinel is checked before the value is returned, so no caller can take kCorruptCq for a
  // number of completions.
  if (n == rio::kCorruptCq)
    internal::Abort("cq is corrupt");
  return n;
}

}  // namespace winrio
}  // namespace awg::conn
