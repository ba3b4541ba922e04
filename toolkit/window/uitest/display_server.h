// Test servers of their own for the tests that need a display or a session bus: an Xvfb on a free
// display number and a private dbus-daemon, each started by the fixture and ended by its pid.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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

// An X server on the first free display, 1920 × 1080 at 24 bits; DISPLAY is set to it.
inline std::optional<Server> StartXvfb() {
  auto s = StartServer({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten",
                        "tcp"},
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

}  // namespace zivo::testing
