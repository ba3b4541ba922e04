// The desktop program's one link to the tunnel service: the stream socket at
// `$ZIVO_PIPE_DIR/zivo`, kept open for the client's whole life and opened again whenever it is
// lost. Each service call goes out as one request line; replies are matched to their calls by id;
// calls that time out or that a lost link cuts off fail; state events go to PublishState.
//
// Two threads. The pipe thread (started by the constructor, joined by the destructor) opens,
// waits, reads and cuts lines, and wakes the UI thread with one `post` per event. Everything else
// runs on the UI thread: the calls below, the handling of those events, and every callback.
//
//   - A failed open is tried again after 2000 ms (1000 ms when the service is busy).
//   - After a lost link the next open waits 5000 ms when the link lived less than 3000 ms, else
//     1000 ms.
//   - A write holds the link's lock and waits for room at most 3000 ms; a call whose line was not
//     written is refused. When only part of its line went out, the link is also shut down, since
//     the rest of the stream would no longer be whole lines.
//   - An unanswered call fails with "timeout" at the first sweep 20000 ms or more after it was
//     sent; the owner runs ExpirePendingCalls every 5000 ms.
//   - A lost link fails every pending call, in ascending id order, with "Zivo service closed the
//     connection", and publishes "disconnected" unless that was the last state already.
//   - Why there is no service is logged once, and again only when it changes: "no service at
//     PATH (connect: ...)" for a failed open, "the service refused this program: denied"
//     for a refusal; while refused, the links that open and close say nothing more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "desktop/pipe/json.h"

namespace zivo::desktop {

// Runs once for every call that CallService accepted: with the service's reply, with "timeout",
// or with "Zivo service closed the connection".
using ServiceCallback =
    std::function<void(bool ok, const ChannelValue& result, const std::string& error)>;

// `$ZIVO_PIPE_DIR/zivo`, with /run/zivo as the folder when the variable is unset or empty.
std::string ServicePipePath();

class PipeClient {
 public:
  struct Options {
    std::string path = ServicePipePath();
    // Runs a task on the UI thread later; called from the pipe thread.
    std::function<void(std::function<void()>)> post;
    // Emits every state text, side events included (the state stream's owner); UI thread.
    std::function<void(const std::string&)> publish_state;
    // The diagnostic lines; any thread.
    std::function<void(std::string_view)> log;
    // The pipe thread's waits between opens.
    base::Clock* clock = &base::RealClock();
    // Milliseconds since boot, for deadlines and link lifetimes.
    std::function<std::uint64_t()> ticks;
    std::chrono::milliseconds write_limit{3000};
  };

  // Starts the pipe thread. Fails when the stop event cannot be made.
  static base::Result<std::unique_ptr<PipeClient>> Start(Options options);

  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;
  // UI thread. Stops and joins the pipe thread; pending callbacks are dropped unrun and events
  // still queued are never handled.
  ~PipeClient();

  // UI thread. True when the request line was written. False when not connected or the write
  // failed; `callback` is then dropped unrun and the caller answers for the call.
  bool CallService(std::string_view call, const std::optional<ChannelValue>& args,
                   ServiceCallback callback);
  // UI thread, every 5000 ms: fails the calls whose deadline has passed with "timeout".
  void ExpirePendingCalls();

  // UI thread.
  bool link_up() const { return link_up_; }
  std::int64_t next_call_id() const { return next_call_id_; }
  std::size_t pending_calls() const { return pending_calls_.size(); }
  // The last connection state received ("connecting", "connected", "disconnected", "paused:…",
  // "error:…"); notes and phases are published but never stored here.
  const std::string& current_state() const { return current_state_; }
  const std::string& service_version() const { return service_version_; }

 private:
  enum class PipeEventKind {
    kLineReceived = 0,
    kPipeConnected = 1,
    kPipeClosed = 2,
    kOpenFailed = 3
  };
  struct PipeEvent {
    PipeEventKind kind;
    std::string text;
  };
  struct PendingCall {
    ServiceCallback callback;
    std::uint64_t deadline;
  };

  PipeClient(Options options, int stop_fd);

  // Pipe thread.
  void PipeThreadMain();
  void ReadLink(int fd);
  void PostPipeEvent(PipeEvent event);
  bool WaitStop(std::chrono::milliseconds d);

  // UI thread.
  void DrainPipeEvents();
  void OnPipeLine(const std::string& line);
  void OnPipeConnected();
  void OnPipeClosed();
  void SayWhyNoService(const std::string& why);
  void OnVersionReply(bool ok, const ChannelValue& result);
  void OnStateReply(bool ok, const ChannelValue& result);
  void PublishState(const std::string& text);
  bool WriteLine(std::string_view line);

  const Options options_;

  bool link_up_ = false;
  std::int64_t next_call_id_ = 1;
  std::map<std::int64_t, PendingCall> pending_calls_;
  std::string current_state_ = "disconnected";
  std::string service_version_;
  // What was last said of why there is no service; empty while there is one.
  std::string no_service_;
  bool refused_ = false;  // the last answer was a refusal

  std::mutex queue_mutex_;
  std::deque<PipeEvent> event_queue_;  // guarded by queue_mutex_

  std::mutex handle_mutex_;
  int pipe_handle_ = -1;  // guarded by handle_mutex_; closed only by the pipe thread

  // Set once, by the destructor: the event for the reader's poll, the flag for the waits.
  const int stop_fd_;
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mutex_

  // Tasks posted for the UI thread check this first, so none runs into a destroyed client.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  const std::weak_ptr<int> alive_token_ = alive_;

  std::thread pipe_thread_;
};

}  // namespace zivo::desktop
