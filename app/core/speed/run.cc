/*
 * Runs one speed test as a chain of coroutines on the current loop: Run awaits Measure, which
 * times the latency requests one after another, then opens the download streams one at a time,
 * each waiting for its head, and finally awaits State::finished. Every coroutine and callback
 * holds the same State through a shared_ptr, so the state lives as long as any task or stream
 * still refers to it. OnChunk is the single sink for the bytes of every stream: it feeds the
 * SpeedMeter, throttles the live figure and sets finished when the meter says stop. Because
 * close() can happen during any await, closed is checked after each one.
 */
#include "app/core/speed/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <utility>

#include "app/core/async/loop.h"
#include "app/core/speed/speed.h"

namespace zivo::app {

namespace {

using std::chrono::milliseconds;

// The first ping pays for the connection and is dropped, so the best of the remaining four is
// reported.
constexpr int kPings = 5;
constexpr int kStreams = 4;
// A latency body is read up to 64 KiB; onData then returns false to end the transfer.
constexpr std::size_t kPingMaxBytes = 64 * 1024;
// Live figures go out only when more than 250 ms have passed since the last, over a window of at
// most 1500 ms, and a rate is given only once that window spans more than 300 ms.
constexpr std::int64_t kUiGapMs = 250;
constexpr std::int64_t kUiWindowMs = 1500;
constexpr std::int64_t kUiMinWindowMs = 300;
// The progress bar fills over 10 s: a chunk at 2500 ms gives 0.25, and anything past 10 s is
// clamped to 1.
constexpr std::int64_t kBarMs = 10000;
// Used only to label why the meter stopped, so they must equal SpeedMeter's own thresholds or a
// time or volume stop is reported as "steady".
constexpr std::int64_t kStopMs = 10000;
constexpr std::int64_t kStopBytes = 100LL * 1024 * 1024;

// Wraps a Future in a Task so that withTimeout can bound the wait for it.
template <class T>
Task<T> Await(Future<T> f) {
  co_return co_await f;
}

// Millisecond time scaled to microseconds; it only makes each request's query tag differ.
std::int64_t MicrosNow() {
  return CurrentLoop().EpochMs() * 1000;
}

}  // namespace

std::string withTimeQuery(std::string_view url, std::string_view tag) {
  const std::size_t end = url.find_first_of("?#");
  return fmt::format("{}?t={}", url.substr(0, end), tag);
}

struct SpeedTestRun::State {
  std::unique_ptr<HttpClient> http;
  std::string url;
  Observer observer;
  SpeedTestTimes times;
  bool closed = false;

  std::chrono::nanoseconds start{};
  SpeedMeter meter;
  std::deque<std::pair<std::int64_t, std::int64_t>> uiSamples;  // (ms, totalBytes)
  std::int64_t lastUiMs = 0;
  bool stopping = false;
  int ended = 0;
  Future<std::string> finished;  // why the download stopped

  // The client's own limits are only a backstop: the run's waits come first. The body runs for
  // as long as the meter wants it, bounded by the run's wait.
  static HttpLimits Limits() {
    return {.connect = std::chrono::seconds(8),
            .head = std::chrono::seconds(8),
            .body = std::chrono::seconds(30)};
  }

  // Counted from start, which is set just before the first download, so the latency phase does not
  // count toward the meter's time.
  std::int64_t ElapsedMs() const {
    return std::chrono::duration_cast<milliseconds>(CurrentLoop().Steady() - start).count();
  }

  // One piece of a download body; false ends that stream.
  bool OnChunk(std::size_t bytes) {
    // Once stopping or closed, every stream is ended at its next chunk and neither the meter nor
    // the observer is touched.
    if (closed || stopping)
      return false;
    const std::int64_t ms = ElapsedMs();
    const bool stop = meter.addChunk(static_cast<std::int64_t>(bytes), ms);
    if (ms - lastUiMs > kUiGapMs) {
      lastUiMs = ms;
      uiSamples.emplace_back(ms, meter.totalBytes());
      // The deque is never empty here, since the sample at ms was just added.
      while (ms - uiSamples.front().first > kUiWindowMs)
        uiSamples.pop_front();
      const std::int64_t window = ms - uiSamples.front().first;
      std::optional<double> mbps;
      // For example 1,000,000 bytes over a 1000 ms window give 1e6 × 8 / 1e6 / 1 = 8 Mbps.
      if (window > kUiMinWindowMs)
        mbps = static_cast<double>(meter.totalBytes() - uiSamples.front().second) * 8 / 1e6 /
               (static_cast<double>(window) / 1000);
      if (observer.live)
        observer.live(mbps, std::clamp(static_cast<double>(ms) / kBarMs, 0.0, 1.0));
    }
    if (!stop)
      return true;
    stopping = true;
    // Time is tested first, then volume; any other stop can only come from the meter's steadiness
    // test.
    finished.Set(ms >= kStopMs ? "10 s" : meter.totalBytes() >= kStopBytes ? "100 MiB" : "steady");
    return false;
  }
};

namespace {

using State = SpeedTestRun::State;

// Returns "cancelled" without a request when the run is already closed.
Task<base::Result<void>> Ping(std::shared_ptr<State> s, std::string url) {
  if (s->closed)
    co_return base::Fail("cancelled");
  // Shared so the count survives the moves of the callback into the client.
  auto got = std::make_shared<std::size_t>(0);
  HttpRequest request{.url = std::move(url), .limits = s->Limits()};
  // The status is not looked at: any answer times the round trip. (Named, not temporaries: the
  // compiler destroys a temporary argument of a co_await twice.)
  HttpClient::OnHead onHead = [](int, const std::map<std::string, std::string>&) { return true; };
  HttpClient::OnData onData = [got](std::string_view piece) {
    *got += piece.size();
    return *got < kPingMaxBytes;
  };
  const base::Result<int> status =
      co_await s->http->stream(std::move(request), std::move(onHead), std::move(onData));
  if (!status)
    co_return base::Fail(status.error());
  co_return base::Result<void>{};
}

// `j` only makes each stream's query tag distinct; the head's status is passed back through `head`
// so Measure can check it.
Task<void> Download(std::shared_ptr<State> s, int j, Future<base::Result<int>> head) {
  HttpRequest request{.url = withTimeQuery(s->url, fmt::format("{}-{}", MicrosNow(), j)),
                      .limits = s->Limits()};
  HttpClient::OnHead onHead = [head](int code, const std::map<std::string, std::string>&) {
    head.Set(code);
    // Any status other than 200 ends the stream right after its head.
    return code == 200;
  };
  HttpClient::OnData onData = [s](std::string_view piece) { return s->OnChunk(piece.size()); };
  const base::Result<int> status =
      co_await s->http->stream(std::move(request), std::move(onHead), std::move(onData));
  if (!status)
    head.Set(base::Fail(status.error()));
  // The last of the four streams to end, for any reason, sets the stop reason "streams ended".
  if (++s->ended == kStreams)
    s->finished.Set("streams ended");
}

Task<SpeedTestResult> Measure(std::shared_ptr<State> s) {
  SpeedTestResult out;
  const std::string pingUrl = pingUrlFor(s->url);
  std::optional<std::int64_t> best;
  for (int i = 0; i < kPings; ++i) {
    const std::chrono::nanoseconds began = CurrentLoop().Steady();
    Task<base::Result<void>> ping = Ping(s, withTimeQuery(pingUrl, fmt::format("{}", MicrosNow())));
    // An empty result means the request limit ran out before the ping finished.
    auto done = co_await withTimeout(std::move(ping), s->times.request);
    if (s->closed)
      co_return out;
    if (!done) {
      out.error = "ping: timed out";
      co_return out;
    }
    if (!*done) {
      out.error = "ping: " + done->error().Text();
      co_return out;
    }
    const std::int64_t ms =
        std::chrono::duration_cast<milliseconds>(CurrentLoop().Steady() - began).count();
    // Skips the first round trip; with five pings best is always set by the loop's end.
    if (i > 0)
      best = std::min(best.value_or(ms), ms);
  }
  out.pingMs = static_cast<int>(*best);
  if (s->observer.ping)
    s->observer.ping(*out.pingMs);

  s->start = CurrentLoop().Steady();
  for (int j = 0; j < kStreams; ++j) {
    Future<base::Result<int>> head;
    // Each stream starts only after the previous one's head arrived, and each head wait has its
    // own limit.
    spawn(Download(s, j, head));
    Task<base::Result<int>> headIn = Await(head);
    auto got = co_await withTimeout(std::move(headIn), s->times.request);
    if (s->closed)
      co_return out;
    if (!got) {
      out.error = "response head: timed out";
      co_return out;
    }
    if (!*got) {
      out.error = got->error().Text();
      co_return out;
    }
    if (**got != 200) {
      out.error = fmt::format("HTTP {}", **got);
      co_return out;
    }
  }
  // Bounds the download from the moment the last head arrived; the callback captures the Future,
  // not the state.
  CurrentLoop().PostDelayed(s->times.wait, [finished = s->finished] { finished.Set("time out"); });
  out.stop = co_await s->finished;
  // Chunks still arriving on open streams are refused from here, so the meter's figures stay as
  // they were at the stop.
  s->stopping = true;
  if (s->closed)
    co_return out;
  // Streams that ended with no body bytes fail the run rather than report a rate of zero.
  if (s->meter.totalBytes() == 0) {
    out.error = "no data";
    co_return out;
  }
  out.mbps = s->meter.finalRate();
  co_return out;
}

Task<SpeedTestResult> Run(std::shared_ptr<State> s) {
  // A close during Measure turns whatever Measure returned into the "cancelled" error.
  SpeedTestResult out = co_await Measure(s);
  if (s->closed) {
    out.error = "cancelled";
    co_return out;
  }
  // The run's end closes its client as a close does, which ends the streams still open.
  s->http.reset();
  // From here OnChunk refuses every chunk, so the observer is no longer called.
  s->closed = true;
  co_return out;
}

}  // namespace

SpeedTestRun::SpeedTestRun(std::unique_ptr<HttpClient> http, std::string url, Observer observer,
                           SpeedTestTimes times)
    : state_(std::make_shared<State>()) {
  state_->http = std::move(http);
  state_->url = std::move(url);
  state_->observer = std::move(observer);
  state_->times = times;
}

SpeedTestRun::~SpeedTestRun() {
  // Closing on destruction ends the transfers even while run()'s coroutines still hold the state.
  close();
}

Task<SpeedTestResult> SpeedTestRun::run() {
  return Run(state_);
}

void SpeedTestRun::close() {
  // closed is set before the client goes, so OnChunk refuses any chunk that arrives from here on.
  state_->closed = true;
  state_->http.reset();
}

}  // namespace zivo::app
