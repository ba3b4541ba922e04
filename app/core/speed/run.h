// One speed test over the HTTP client's streaming form: five latency GETs of "ping.txt" beside the
// speed address (the first, which pays for the connection, is dropped), then four parallel
// downloads of the speed address measured by a SpeedMeter until it says stop, every stream ends,
// or the wait after the four heads runs out.
//
// Every latency request and the wait for each download head has its own limit, so a server that
// answers and then stalls fails the run instead of holding it. The run owns its client; close()
// (or the run's end) destroys it, which ends every transfer at once, and from then on the run
// calls none of its observer's functions. UI thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/async/task.h"
#include "app/core/net/http.h"

namespace zivo::app {

struct SpeedTestTimes {
  std::chrono::nanoseconds request = std::chrono::seconds(8);        // each latency GET, each head
  std::chrono::nanoseconds wait = std::chrono::milliseconds(10300);  // after the four heads
};

struct SpeedTestResult {
  std::optional<int> pingMs;
  std::optional<double> mbps;
  // Why the download stopped: "steady", "10 s", "100 MiB", "streams ended" or "time out".
  std::string stop;
  // The failure ("HTTP 404", "no data", "ping: connect: timed out", …); none on success.
  std::optional<std::string> error;
};

class SpeedTestRun {
 public:
  struct Observer {
    std::function<void(int ms)> ping;
    // The live figure (none until the window holds enough) and the bar's value, at most every
    // 250 ms.
    std::function<void(std::optional<double> mbps, double progress)> live;
  };

  SpeedTestRun(std::unique_ptr<HttpClient> http, std::string url, Observer observer,
               SpeedTestTimes times = {});
  ~SpeedTestRun();
  SpeedTestRun(const SpeedTestRun&) = delete;
  SpeedTestRun& operator=(const SpeedTestRun&) = delete;

  // Once. After close() it ends with the error "cancelled".
  Task<SpeedTestResult> run();
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// "url" with its query (and fragment) replaced by "t=" and `tag`.
std::string withTimeQuery(std::string_view url, std::string_view tag);

}  // namespace zivo::app
