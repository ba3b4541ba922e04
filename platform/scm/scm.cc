/*
 * Runs a service handler against real process controls or against a scripted model. SystemControls
 * turns each caught stop signal into one byte on a self-pipe, and each logind PrepareForSleep
 * signal into a queued power event. Its Next polls the pipe and the bus and hands these out as
 * ChangeRequests stamped with the status last passed to Report, which also tells systemd's notify
 * socket about running and stopping. The handlers reach the pipe through g_signal_pipe, so one
 * SystemControls may exist at a time, and RunWith keeps it alive exactly while the handler runs.
 * Model serves tests: Send and End feed Next, Report records every status, all under one mutex and
 * condition variable.
 */
#include "platform/scm/scm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/setting/setting.h"

namespace zivo::platform::scm {
namespace {

// The write end of the self-pipe that signal handlers write their number to.
int g_signal_pipe = -1;

void OnSignal(int signo) {
  // The write may change errno, and the signal can land between a failing call and its errno check
  // in the interrupted code, so errno is put back.
  int saved = errno;
  // Only the low byte of the signal number is written; Next treats any byte as a stop and ignores
  // its value.
  const auto b = static_cast<unsigned char>(signo);
  (void)!write(g_signal_pipe, &b, 1);
  errno = saved;
}

// "READY=1" and the like to $NOTIFY_SOCKET, when systemd gave one.
void Notify(std::string_view message) {
  const std::optional<std::string> socket_path = base::Setting("NOTIFY_SOCKET");
  if (!socket_path)
    return;
  const char* path = socket_path->c_str();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t len = std::strlen(path);
  // A path as long as sun_path or longer is not sent rather than cut short.
  if (len >= sizeof addr.sun_path)
    return;
  std::memcpy(addr.sun_path, path, len);
  // A leading '@' names an abstract socket: its first byte becomes NUL, and the address length
  // below counts the path's own bytes with no terminating NUL.
  if (addr.sun_path[0] == '@')
    addr.sun_path[0] = '\0';  // abstract namespace
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return;
  // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE; the result is ignored, so notification
  // is best effort.
  sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  close(fd);
}

// Stop requests from signals, power events from logind; the status to systemd. Owns the signal
// handlers of `signals` from construction to destruction; one at a time per process.
class SystemControls : public Controls {
 public:
  static base::Result<std::unique_ptr<SystemControls>> Make(std::vector<int> signals) {
    int fds[2];
    // Both ends are non-blocking: a handler never waits on a full pipe, and Next's read never
    // waits on an empty one.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
      return std::unexpected(base::FromErrno("pipe"));
    // The object owns both ends from here on, so the early return below closes them through the
    // destructor.
    auto c =
        std::unique_ptr<SystemControls>(new SystemControls(fds[0], fds[1], std::move(signals)));
    // Set before the first sigaction, so a signal arriving as soon as its handler is in place
    // already has a pipe to write to.
    g_signal_pipe = fds[1];
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    // SA_RESTART lets most system calls interrupted in the handler's code resume; poll is not
    // among them, which is why Next accepts EINTR.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    // saved_ grows in step with signals_, so if sigaction fails partway the destructor restores
    // just the handlers already replaced.
    for (int s : c->signals_) {
      struct sigaction old {};
      if (sigaction(s, &sa, &old) != 0)
        return std::unexpected(base::FromErrno("sigaction"));
      c->saved_.push_back(old);
    }
    // A bus that does not open leaves bus_ null, and Make still succeeds.
    c->OpenBus();
    return c;
  }

  ~SystemControls() override {
    for (size_t i = 0; i < saved_.size(); ++i)
      sigaction(signals_[i], &saved_[i], nullptr);
    // Cleared only once the old handlers are back, so no handler of ours can write after the pipe
    // closes.
    g_signal_pipe = -1;
    close(read_);
    close(write_);
    CloseBus();
  }

  std::optional<ChangeRequest> Next() override {
    for (;;) {
      // Queued power events go out before anything is polled again, so several gathered by one
      // ProcessBus come back one per call.
      if (!power_.empty()) {
        uint32_t type = power_.front();
        power_.pop_front();
        return ChangeRequest{.cmd = Cmd::kPowerEvent, .event_type = type, .current = current_};
      }
      pollfd fds[2] = {{.fd = read_, .events = POLLIN}, {.fd = -1}};
      int timeout = -1;
      if (bus_ != nullptr) {
        fds[1].fd = sd_bus_get_fd(bus_);
        fds[1].events = static_cast<short>(sd_bus_get_events(bus_));
        uint64_t until = 0;
        // The bus deadline is absolute CLOCK_MONOTONIC microseconds, UINT64_MAX for none; it
        // becomes poll's relative milliseconds, rounded up: 1500 µs away gives (1500 + 999) / 1000
        // = 2 ms, a passed deadline 0.
        if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
          timespec now{};
          clock_gettime(CLOCK_MONOTONIC, &now);
          uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1000000 +
                            static_cast<uint64_t>(now.tv_nsec) / 1000;
          timeout = until <= now_us ? 0 : static_cast<int>((until - now_us + 999) / 1000);
        }
      }
      int r = poll(fds, bus_ != nullptr ? 2 : 1, timeout);
      // EINTR is expected, since our own stop signal interrupts poll; the loop then reads the byte
      // the handler wrote. Any other poll failure ends the requests.
      if (r < 0 && errno != EINTR)
        return std::nullopt;
      unsigned char b = 0;
      // One byte is consumed per call, so two signals give two stop requests.
      if (fds[0].revents != 0 && read(read_, &b, 1) == 1) {
        return ChangeRequest{.cmd = Cmd::kStop, .current = current_};
      }
      if (bus_ != nullptr)
        ProcessBus();
    }
  }

  void Report(const Status& status) override {
    // Recorded first, so every later request carries it; only running and stop-pending are
    // announced.
    current_ = status;
    if (status.state == State::kRunning)
      Notify("READY=1");
    if (status.state == State::kStopPending)
      Notify("STOPPING=1");
  }

 private:
  SystemControls(int read_fd, int write_fd, std::vector<int> signals)
      : read_(read_fd), write_(write_fd), signals_(std::move(signals)) {}

  // Best effort: without a system bus (a container, a test machine) there are no power events.
  void OpenBus() {
    if (sd_bus_open_system(&bus_) < 0) {
      bus_ = nullptr;
      return;
    }
    // Asynchronous, so that a bus that does not answer cannot hold up the start; a refused match
    // closes the connection, which ProcessBus then notices.
    if (sd_bus_match_signal_async(bus_, &slot_, "org.freedesktop.login1", "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "PrepareForSleep",
                                  &SystemControls::OnPrepareForSleep, nullptr, this) < 0) {
      CloseBus();
    }
  }

  void CloseBus() {
    if (slot_ != nullptr)
      slot_ = sd_bus_slot_unref(slot_);
    if (bus_ != nullptr)
      bus_ = sd_bus_flush_close_unref(bus_);
  }

  void ProcessBus() {
    for (;;) {
      // A positive result means a message was handled and more may wait; a failure drops the
      // connection, and Next then polls only the pipe.
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) {
        CloseBus();
        return;
      }
      if (r == 0)
        return;
    }
  }

  static int OnPrepareForSleep(sd_bus_message* m, void* self, sd_bus_error*) {
    int start = 0;
    // The signal carries one boolean, true before sleeping and false after waking; a message that
    // does not read as one is ignored.
    if (sd_bus_message_read(m, "b", &start) < 0)
      return 0;
    static_cast<SystemControls*>(self)->power_.push_back(start ? kPowerSuspend
                                                               : kPowerResumeSuspend);
    return 0;
  }

  const int read_;
  const int write_;
  const std::vector<int> signals_;
  std::vector<struct sigaction> saved_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  std::deque<uint32_t> power_;
  Status current_;
};

base::Result<Exit> RunWith(std::vector<int> signals, const Handler& handler) {
  // Destroying the controls after the handler returns restores the earlier signal handlers and
  // closes the bus.
  auto controls = ZIVO_TRY(SystemControls::Make(std::move(signals)));
  return handler(*controls);
}

}  // namespace

base::Result<bool> IsService(std::string_view name) {
  // Outside a systemd unit the cgroup file is not read at all.
  if (!base::Setting("INVOCATION_ID"))
    return false;
  std::ifstream in("/proc/self/cgroup");
  if (!in)
    return base::Fail("open /proc/self/cgroup: {}", std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return internal::CgroupNamesUnit(text, std::string(name) + ".service");
}

namespace internal {

bool CgroupNamesUnit(std::string_view cgroup, std::string_view unit) {
  // Lines read "0::/system.slice/zivo.service"; the unit is one element of the path.
  while (!cgroup.empty()) {
    // A last line without a line feed gives npos, so the line is the whole rest and the min keeps
    // remove_prefix in bounds.
    std::string_view line = cgroup.substr(0, cgroup.find('\n'));
    cgroup.remove_prefix(std::min(cgroup.size(), line.size() + 1));
    // The path follows the second colon; with no colon at all npos + 1 wraps to 0, the second
    // search gives npos too, and the line is skipped.
    size_t at = line.find(':', line.find(':') + 1);
    if (at == line.npos)
      continue;
    std::string_view path = line.substr(at + 1);
    // Elements are compared whole: "/system.slice/zivo.service/extra" yields "", "system.slice",
    // then a match, while "myzivo.service" never matches.
    while (!path.empty()) {
      size_t slash = path.find('/');
      if (path.substr(0, slash) == unit)
        return true;
      if (slash == path.npos)
        break;
      path.remove_prefix(slash + 1);
    }
  }
  return false;
}

}  // namespace internal

base::Result<Exit> RunService(const Handler& handler) {
  return RunWith({SIGTERM}, handler);
}

base::Result<Exit> RunConsole(const Handler& handler) {
  return RunWith({SIGINT, SIGTERM}, handler);
}

void Model::Send(Cmd cmd, uint32_t event_type) {
  std::lock_guard lock(mu_);
  pending_.push_back({.cmd = cmd, .event_type = event_type});
  cv_.notify_all();
}

void Model::End() {
  std::lock_guard lock(mu_);
  // Requests already sent are still delivered; Next gives nullopt only once the queue is empty.
  ended_ = true;
  cv_.notify_all();
}

bool Model::WaitFor(State state, std::chrono::milliseconds watchdog) {
  std::unique_lock lock(mu_);
  // Every status reported so far is searched, so a state reported before this call, and since
  // replaced, still counts.
  return cv_.wait_for(lock, watchdog, [&] {
    for (const auto& s : statuses_) {
      if (s.state == state)
        return true;
    }
    return false;
  });
}

std::vector<Status> Model::Statuses() const {
  std::lock_guard lock(mu_);
  return statuses_;
}

std::optional<ChangeRequest> Model::Next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !pending_.empty() || ended_; });
  if (pending_.empty())
    return std::nullopt;
  ChangeRequest r = pending_.front();
  pending_.pop_front();
  // The status current when the request is taken, not when it was sent.
  r.current = current_;
  return r;
}

void Model::Report(const Status& status) {
  std::lock_guard lock(mu_);
  current_ = status;
  statuses_.push_back(status);
  cv_.notify_all();
}

}  // namespace zivo::platform::scm
