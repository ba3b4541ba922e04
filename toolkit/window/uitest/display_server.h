// Test servers of their own for the tests that need a display or a session bus: an Xvfb on a free
// display number and a private dbus-daemon, each started by the fixture and ended by its pid.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zivo::testing {

// A child that writes one line to the pipe it was given; the line comes back with its pid.
struct Server {
  pid_t pid = -1;
  std::string line;

  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  Server(Server&& o) noexcept : pid(o.pid), line(std::move(o.line)) { o.pid = -1; }
  ~Server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Runs `argv` with the write end of a pipe as descriptor `fd_number` (-1: as its standard output)
// and reads its first line; none when it does not start or say anything within its first line.
inline std::optional<Server> StartServer(std::initializer_list<std::string> args, int fd_number) {
  int fds[2];
  if (pipe(fds) != 0)
    return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    const int target = fd_number < 0 ? STDOUT_FILENO : fd_number;
    // Out of the way first: either end of the pipe may be the target number.
    const int w = fcntl(fds[1], F_DUPFD, 10);
    close(fds[0]);
    close(fds[1]);
    dup2(w, target);
    close(w);
    std::vector<char*> argv;
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  Server s;
  s.pid = pid;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n')
    s.line += c;
  close(fds[0]);
  if (s.line.empty())
    return std::nullopt;
  return s;
}

// An X server on the first free display, 1920 × 1080 at 24 bits; DISPLAY is set to it. It does
// not reset when its last client leaves, as a desktop's server never sees none: a program the test
// starts right after another ended could otherwise meet the server mid-reset.
inline std::optional<Server> StartXvfb() {
  auto s = StartServer(
      {"Xvfb", "-displayfd", "3", "-noreset", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
      3);
  if (s)
    setenv("DISPLAY", (":" + s->line).c_str(), 1);
  return s;
}

// A session bus of its own; DBUS_SESSION_BUS_ADDRESS is set to it.
inline std::optional<Server> StartSessionBus() {
  auto s = StartServer({"dbus-daemon", "--session", "--nofork", "--print-address"}, -1);
  if (s)
    setenv("DBUS_SESSION_BUS_ADDRESS", s->line.c_str(), 1);
  return s;
}

// A child program whose standard output the test reads line by line while it goes on with its own
// work (`pump`, called between reads). Ended by its pid at the latest when the Child goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int fds[2];
    if (pipe(fds) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> args;
      for (auto& a : argv)
        args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    // Only our own child, by its pid: kill(-1) would reach every process.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
      close(out_);
  }

  pid_t pid() const { return pid_; }

  // True once the child printed `line` (after the lines already waited for), within `limit`.
  bool WaitFor(const std::string& line, const std::function<void()>& pump = {},
               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return WaitForAll({line}, pump, limit);
  }

  // True once the child printed every one of `wanted`, in any order (one change can print several
  // lines in whatever order their signals arrive), after the lines already waited for.
  bool WaitForAll(const std::vector<std::string>& wanted, const std::function<void()>& pump = {},
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::size_t last = seen_;
      bool all = true;
      for (const std::string& line : wanted) {
        std::size_t i = seen_;
        while (i < lines.size() && lines[i] != line)
          ++i;
        if (i == lines.size()) {
          all = false;
          break;
        }
        last = std::max(last, i + 1);
      }
      if (all) {
        seen_ = last;
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      Read(pump);
    }
  }

  // The child's exit code once it ended within `limit`; -1 when it did not (or died of a signal).
  int Finish(const std::function<void()>& pump = {},
             std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        Read({});
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      Read(pump);
    }
    return -1;
  }

  std::vector<std::string> lines;

 private:
  void Read(const std::function<void()>& pump) {
    pollfd p{out_, POLLIN, 0};
    poll(&p, 1, 20);
    if (pump)
      pump();
    char buf[4096];
    ssize_t n;
    while ((n = read(out_, buf, sizeof buf)) > 0) {
      partial_.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
        lines.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
      }
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string partial_;
  std::size_t seen_ = 0;
};

}  // namespace zivo::testing
