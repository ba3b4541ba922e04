// For the command-line tests: run one of our programs as a user would, and keep what it said.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace zivo::tools::cli {

struct Ran {
  int status = -1;  // the exit code; 128 + the signal when one ended it; -1 when it did not start
  std::string out;  // standard output
  std::string err;  // standard error

  // The first line of `text`, without its line feed.
  static std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }
};

// Runs `argv` (argv[0] a path) with this process's environment and `extra` set on top, `input`
// on its standard input, and waits for its end. Once `stop_at` shows up on its standard output,
// it gets SIGTERM.
inline Ran RunProgram(const std::vector<std::string>& argv, std::string_view input = {},
                      const std::vector<std::string>& extra = {}, std::string_view stop_at = {}) {
  std::vector<std::string> env(extra);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv = *e;
    bool overridden = false;
    for (const std::string& x : extra)
      overridden |= kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1);
    if (!overridden)
      env.emplace_back(kv);
  }
  std::vector<char*> args, envp;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (std::string& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  Ran ran;
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    return ran;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = -1;
  // A child that ends before it reads its input (a refusal) leaves the write below to fail with
  // EPIPE, which must not end the test: this process ignores SIGPIPE, the child has it as usual.
  signal(SIGPIPE, SIG_IGN);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipe_default;
  sigemptyset(&pipe_default);
  sigaddset(&pipe_default, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipe_default);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  const int spawned = posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Small inputs only: the pipe takes them whole before the child reads.
  if (spawned == 0)
    (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  pollfd fds[2] = {{.fd = out[0], .events = POLLIN}, {.fd = err[0], .events = POLLIN}};
  std::string* sinks[2] = {&ran.out, &ran.err};
  for (int open = 2; open > 0;) {
    if (poll(fds, 2, -1) < 0)
      break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      const bool seen = !stop_at.empty() && ran.out.find(stop_at) != std::string::npos;
      sinks[i]->append(buf, static_cast<size_t>(n));
      if (!seen && !stop_at.empty() && ran.out.find(stop_at) != std::string::npos)
        kill(pid, SIGTERM);
    }
  }
  if (spawned != 0)
    return ran;
  int status = 0;
  if (waitpid(pid, &status, 0) == pid)
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

}  // namespace zivo::tools::cli
