/*
 * Keeps one socket link to the service, split between two threads. The pipe thread dials, reads
 * and cuts lines, and turns each happening into a PipeEvent: it queues the event under
 * queue_mutex_ and posts a task that drains the queue on the UI thread. The UI thread dispatches
 * each event and owns link_up_, pending_calls_, refused_ and no_service_. Calls go out through
 * WriteLine on the handle that the pipe thread publishes under handle_mutex_. Each reply is
 * matched to its call by id, and a call fails when it times out or when the link closes.
 */
#include "desktop/pipe/pipe_client.h"

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/setting/setting.h"
#include "desktop/pipe/link.h"
#include "desktop/pipe/log.h"
#include "desktop/pipe/service.h"

namespace zivo::desktop {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadBuffer = 65536;
// Unfinished text past 4 MiB (4194304 bytes) without a line feed ends the link.
constexpr std::size_t kUnfinishedLimit = 4194304;
constexpr auto kBusyWait = 1000ms;
constexpr auto kOpenFailedWait = 2000ms;
constexpr auto kShortLinkWait = 5000ms;
constexpr auto kLinkEndedWait = 1000ms;
// Links that close sooner than this get the longer kShortLinkWait before the next open.
constexpr std::uint64_t kShortLinkMs = 3000;
constexpr std::uint64_t kCallDeadlineMs = 20000;

constexpr char kClosedText[] = "Zivo service closed the connection";

// Fills in the unset hooks so the rest never tests for empty functions; `post` gets no default, so
// the caller must supply it.
PipeClient::Options WithDefaults(PipeClient::Options o) {
  if (!o.log)
    o.log = LogLine;
  if (!o.ticks)
    o.ticks = internal::BootTicks;
  if (!o.publish_state)
    o.publish_state = [](const std::string&) {};
  if (!o.clock)
    o.clock = &base::RealClock();
  return o;
}

}  // namespace

std::string ServicePipePath() {
  return base::Setting("ZIVO_PIPE_DIR").value_or("/run/zivo") + "/zivo";
}

base::Result<std::unique_ptr<PipeClient>> PipeClient::Start(Options options) {
  // The stop event is made before the object, so the thread never runs without one.
  const int stop_fd = ZIVO_TRY_WRAP(internal::MakeStopEvent(), "pipe client");
  return std::unique_ptr<PipeClient>(new PipeClient(WithDefaults(std::move(options)), stop_fd));
}

PipeClient::PipeClient(Options options, int stop_fd)
    : options_(std::move(options)), stop_fd_(stop_fd) {
  pipe_thread_ = std::thread([this] { PipeThreadMain(); });
}

// Order matters: the flag and notify end WaitStop, the event ends WaitAndRead, the join must come
// before alive_ is dropped and before the fd the thread polls is closed, and dropping alive_ turns
// tasks that are still queued into no-ops.
PipeClient::~PipeClient() {
  {
    // The clock's waits want the notification under the mutex.
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
    stop_cv_.notify_all();
  }
  internal::SetStopEvent(stop_fd_);
  pipe_thread_.join();
  alive_.reset();
  internal::Close(stop_fd_);
}

// Pipe thread.

bool PipeClient::WaitStop(std::chrono::milliseconds d) {
  std::unique_lock lock(stop_mutex_);
  const base::SteadyTime deadline = base::DeadlineAfter(options_.clock->Steady(), d);
  // True when the destructor asked to stop; false when the whole wait ran out.
  return options_.clock->WaitUntil(lock, stop_cv_, deadline, [this] { return stopping_; });
}

void PipeClient::PipeThreadMain() {
  auto stopped = [this] {
    std::lock_guard lock(stop_mutex_);
    return stopping_;
  };
  // A failed open is told to the UI thread only when its reason changes: a program waiting in the
  // notification area for a service that is not there wakes for nothing every 2 s.
  std::string failed_open;
  while (!stopped()) {
    auto fd = internal::Dial(options_.path);
    if (!fd) {
      if (std::string why = fd.error().Text(); why != failed_open) {
        failed_open = why;
        PostPipeEvent({PipeEventKind::kOpenFailed, std::move(why)});
      }
      if (base::Code(fd.error()) == EAGAIN) {
        // As with a busy named pipe, this wait does not watch the stop event.
        std::mutex m;
        std::condition_variable cv;
        std::unique_lock lock(m);
        // The predicate is never true and nothing notifies cv, so only the deadline ends this
        // wait.
        options_.clock->WaitUntil(lock, cv,
                                  base::DeadlineAfter(options_.clock->Steady(), kBusyWait),
                                  [] { return false; });
      } else {
        WaitStop(kOpenFailedWait);
      }
      continue;
    }
    {
      std::lock_guard lock(handle_mutex_);
      // Published so WriteLine on the UI thread can send on this link.
      pipe_handle_ = *fd;
    }
    const std::uint64_t opened = options_.ticks();
    // Cleared so that the next failed open is reported even if its reason matches the one before.
    failed_open.clear();
    PostPipeEvent({PipeEventKind::kPipeConnected, {}});
    ReadLink(*fd);
    {
      // A write in progress holds this lock, so the handle is never closed under it.
      std::lock_guard lock(handle_mutex_);
      pipe_handle_ = -1;
      internal::Close(*fd);
    }
    PostPipeEvent({PipeEventKind::kPipeClosed, {}});
    // For example, opened at 1000 and closed at 3500 gives a life of 2500, under 3000, so the next
    // open waits 5000 ms.
    const std::uint64_t lived = options_.ticks() - opened;
    WaitStop(lived < kShortLinkMs ? kShortLinkWait : kLinkEndedWait);
  }
}

// Returns on end, stop, read failure or an overlong unfinished line; the caller closes the socket.
void PipeClient::ReadLink(int fd) {
  std::vector<char> buf(kReadBuffer);
  std::string unfinished;
  for (;;) {
    std::size_t got = 0;
    if (internal::WaitAndRead(fd, stop_fd_, buf, got) != internal::ReadStatus::kData)
      return;
    // Text held from earlier reads has no line feed, so the search starts at the bytes just
    // appended.
    const std::size_t scanned = unfinished.size();
    unfinished.append(buf.data(), got);
    std::size_t start = 0;
    for (std::size_t lf = unfinished.find('\n', scanned); lf != std::string::npos;
         lf = unfinished.find('\n', start)) {
      // Carriage returns stay: the JSON reader takes them for whitespace.
      if (lf > start)
        PostPipeEvent({PipeEventKind::kLineReceived, unfinished.substr(start, lf - start)});
      start = lf + 1;
    }
    // Keeps only the part after the last line feed for the next read.
    unfinished.erase(0, start);
    if (unfinished.size() > kUnfinishedLimit)
      return;
  }
}

void PipeClient::PostPipeEvent(PipeEvent event) {
  {
    std::lock_guard lock(queue_mutex_);
    event_queue_.push_back(std::move(event));
  }
  // Each task drains the whole queue, so a later task may find nothing left. The weak token stops
  // tasks that run after the destructor.
  options_.post([this, alive = alive_token_] {
    if (alive.lock())
      DrainPipeEvents();
  });
}

// UI thread.

void PipeClient::DrainPipeEvents() {
  std::deque<PipeEvent> events;
  {
    std::lock_guard lock(queue_mutex_);
    // Swapping the queue out lets the handlers run without the lock while the pipe thread keeps
    // queueing.
    events.swap(event_queue_);
  }
  for (PipeEvent& event : events) {
    switch (event.kind) {
      case PipeEventKind::kLineReceived:
        OnPipeLine(event.text);
        break;
      case PipeEventKind::kPipeConnected:
        OnPipeConnected();
        break;
      case PipeEventKind::kPipeClosed:
        OnPipeClosed();
        break;
      case PipeEventKind::kOpenFailed:
        SayWhyNoService("no service at " + options_.path + " (" + event.text + ")");
        break;
    }
  }
}

bool PipeClient::CallService(std::string_view call, const std::optional<ChannelValue>& args,
                             ServiceCallback callback) {
  if (!link_up_)
    return false;
  const std::int64_t id = next_call_id_++;
  // The entry is made before the write, and an id is used up even when the write fails, so ids
  // keep rising across links.
  pending_calls_[id] = PendingCall{std::move(callback), options_.ticks() + kCallDeadlineMs};
  if (WriteLine(RequestLine({id, std::string(call), args})))
    return true;
  pending_calls_.erase(id);
  return false;
}

bool PipeClient::WriteLine(std::string_view line) {
  // Holding the lock through SendAll keeps the pipe thread from closing the handle in mid-write.
  std::lock_guard lock(handle_mutex_);
  if (pipe_handle_ < 0)
    return false;
  const internal::WriteOutcome out = internal::SendAll(pipe_handle_, line, options_.write_limit);
  if (!out.complete && out.sent > 0)
    internal::ShutdownBoth(pipe_handle_);
  return out.complete;
}

void PipeClient::SayWhyNoService(const std::string& why) {
  // Logs only a change of reason, yet always records the latest one.
  if (why != no_service_)
    options_.log(why);
  no_service_ = why;
}

void PipeClient::OnPipeConnected() {
  link_up_ = true;
  // After a refusal the program says so once, not "connected" and "closed" at every try; an
  // answer shows when it is admitted again.
  if (!refused_) {
    options_.log("pipe connected");
    no_service_.clear();
  }
  // These are the first two requests on every link, so they take the next two ids.
  CallService(call::kVersion, std::nullopt,
              [this](bool ok, const ChannelValue& result, const std::string&) {
                OnVersionReply(ok, result);
              });
  CallService(call::kGetState, std::nullopt,
              [this](bool ok, const ChannelValue& result, const std::string&) {
                OnStateReply(ok, result);
              });
}

void PipeClient::OnVersionReply(bool ok, const ChannelValue& result) {
  if (ok && result.Is<std::string>())
    service_version_ = result.Get<std::string>();
}

void PipeClient::OnStateReply(bool ok, const ChannelValue& result) {
  if (ok && result.Is<std::string>())
    PublishState(result.Get<std::string>());
}

void PipeClient::PublishState(const std::string& text) {
  // Side events ("note:", "phase:") pass through without replacing the stored state, so a
  // listener that arrives after one still learns whether the tunnel is up, and a drop after one
  // still publishes "disconnected".
  if (ClassifyState(text).IsConnectionState())
    current_state_ = text;
  options_.publish_state(text);
}

void PipeClient::OnPipeLine(const std::string& line) {
  auto read = ReadServiceLine(line);
  if (!read) {
    options_.log("bad line from service");
    return;
  }
  if (auto* event = std::get_if<Event>(&*read)) {
    if (auto state = event->State())
      PublishState(*state);
    return;
  }
  Response& reply = std::get<Response>(*read);
  // A response without an id cannot be matched to a call, so its error is only logged.
  if (!reply.id) {
    options_.log("service: " + reply.error);
    return;
  }
  // The service answers a caller it does not admit with id 0, then closes the link.
  if (*reply.id == 0 && !reply.ok) {
    refused_ = true;
    SayWhyNoService("the service refused this program: " + reply.error);
    return;
  }
  // Any other reply after a refusal means this program was admitted again.
  if (refused_) {
    refused_ = false;
    no_service_.clear();
    options_.log("pipe connected");
  }
  auto it = pending_calls_.find(*reply.id);
  if (it == pending_calls_.end())
    return;  // failed by its deadline already, or id 0
  // Moved out and erased before the call, so the callback may call CallService without touching an
  // entry in use.
  ServiceCallback callback = std::move(it->second.callback);
  pending_calls_.erase(it);
  callback(reply.ok, reply.result, reply.error);
}

void PipeClient::OnPipeClosed() {
  const bool was_up = link_up_;
  // Cleared before any callback runs, so a callback that calls again is refused.
  link_up_ = false;
  std::map<std::int64_t, PendingCall> cut;
  cut.swap(pending_calls_);
  // std::map gives ascending id order.
  for (auto& [id, pending] : cut)
    pending.callback(false, ChannelValue(), kClosedText);
  // Nothing is logged or published when the link was not up.
  if (!was_up)
    return;
  if (!refused_)
    options_.log("pipe closed");
  if (current_state_ != "disconnected")
    PublishState("disconnected");
}

void PipeClient::ExpirePendingCalls() {
  const std::uint64_t now = options_.ticks();
  std::vector<ServiceCallback> expired;
  for (auto it = pending_calls_.begin(); it != pending_calls_.end();) {
    // The deadline counts as reached when it equals now: a call sent at 5000 with a deadline of
    // 25000 expires at the sweep at 25000.
    if (it->second.deadline <= now) {
      expired.push_back(std::move(it->second.callback));
      it = pending_calls_.erase(it);
    } else {
      ++it;
    }
  }
  // The callbacks run after the loop, so one that calls CallService does not upset the iteration.
  for (auto& callback : expired)
    callback(false, ChannelValue(), "timeout");
}

}  // namespace zivo::desktop
