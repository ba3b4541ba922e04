#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/process/detached.h"

namespace zivo::platform::process {
namespace {

using base::Fail;
using base::FromErrno;
using base::Result;

// What the children report on the status pipe: the program's pid, or the step that failed.
enum Step : int32_t {
  kPid = 0,
  kFork,
  kSetsid,
  kStdio,
  kChdir,
  kSetgroups,
  kSetgid,
  kSetuid,
  kExec,
};

struct Message {
  int32_t step;
  int32_t value;  // the pid, or errno
};

void Send(int fd, Step step, int value) {
  const Message m{step, value};
  while (write(fd, &m, sizeof m) < 0 && errno == EINTR) {
  }
}

// Reads one whole message; false at the end of the pipe.
bool Receive(int fd, Message& m) {
  size_t got = 0;
  auto* p = reinterpret_cast<char*>(&m);
  while (got < sizeof m) {
    const ssize_t n = read(fd, p + got, sizeof m - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

std::string StepText(Step step, const DetachedSpec& spec) {
  switch (step) {
    case kPid:
    case kFork:
      return "fork";
    case kSetsid:
      return "setsid";
    case kStdio:
      return "open /dev/null";
    case kChdir:
      return "chdir " + (spec.cwd.empty() ? std::string("/") : spec.cwd);
    case kSetgroups:
      return "setgroups";
    case kSetgid:
      return "setgid";
    case kSetuid:
      return "setuid";
    case kExec:
      return (spec.exec_fd >= 0 ? "execveat " : "execve ") + spec.path;
  }
  return "start";
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd_ >= 0)
      close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The program's process, between the second fork and the exec: system calls only.
[[noreturn]] void RunProgram(const DetachedSpec& spec, int go, int status, char* const* argv,
                             char* const* envp, const char* cwd) {
  char b = 0;
  ssize_t n;
  while ((n = read(go, &b, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1)
    _exit(127);  // the starter gave up on us

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP)
      sigaction(s, &dfl, nullptr);
  }

  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) {
    Send(status, kStdio, errno);
    _exit(127);
  }
  if (chdir(cwd) != 0) {
    Send(status, kChdir, errno);
    _exit(127);
  }
  if (!spec.user) {
    // A set-group-id starter (the desktop program's kill-switch group) must not hand its group on:
    // the kill switch would let the started program's traffic through as the starter's.
    const gid_t real = getgid();
    if (getegid() != real && setresgid(real, real, real) != 0) {
      Send(status, kSetgid, errno);
      _exit(127);
    }
  } else {
    const auto& u = *spec.user;
    if (setgroups(u.groups.size(), u.groups.data()) != 0) {
      Send(status, kSetgroups, errno);
      _exit(127);
    }
    if (setgid(u.gid) != 0) {
      Send(status, kSetgid, errno);
      _exit(127);
    }
    if (setuid(u.uid) != 0) {
      Send(status, kSetuid, errno);
      _exit(127);
    }
  }
  // Whatever this process holds without close-on-exec (a library's descriptor) stays behind.
  syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  if (spec.exec_fd >= 0)
    syscall(SYS_execveat, spec.exec_fd, "", argv, envp, AT_EMPTY_PATH);
  else
    execve(spec.path.c_str(), argv, envp);
  Send(status, kExec, errno);
  _exit(127);
}

std::vector<char*> Pointers(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items)
    out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<int> StartDetached(const DetachedSpec& spec) {
  if (spec.argv.empty())
    return Fail("start {}: no argv[0]", spec.path);
  // Everything the children use is made before the fork: they must not allocate.
  std::vector<char*> argv = Pointers(spec.argv);
  std::vector<char*> envp = Pointers(spec.env);
  const char* cwd = spec.cwd.empty() ? "/" : spec.cwd.c_str();

  int go_fds[2];
  if (pipe2(go_fds, O_CLOEXEC) != 0)
    return Fail(FromErrno("pipe"));
  Fd go_read(go_fds[0]);
  Fd go_write(go_fds[1]);
  int st_fds[2];
  if (pipe2(st_fds, O_CLOEXEC) != 0)
    return Fail(FromErrno("pipe"));
  Fd st_read(st_fds[0]);
  Fd st_write(st_fds[1]);

  const pid_t middle = fork();
  if (middle < 0)
    return Fail(FromErrno("fork"));
  if (middle == 0) {
    if (setsid() < 0) {
      Send(st_write.get(), kSetsid, errno);
      _exit(127);
    }
    // _Fork runs no fork handlers: this child of a threaded process may only make system calls.
    const pid_t program = _Fork();
    if (program < 0) {
      Send(st_write.get(), kFork, errno);
      _exit(127);
    }
    if (program == 0) {
      close(go_write.get());
      close(st_read.get());
      RunProgram(spec, go_read.get(), st_write.get(), argv.data(), envp.data(), cwd);
    }
    Send(st_write.get(), kPid, program);
    _exit(0);
  }
  go_read.Close();
  st_write.Close();
  int ignored = 0;
  while (waitpid(middle, &ignored, 0) < 0 && errno == EINTR) {
  }

  Message m{};
  if (!Receive(st_read.get(), m))
    return Fail("start {}: the starter process ended early", spec.path);
  if (m.step != kPid)
    return Fail(FromErrno(m.value, StepText(static_cast<Step>(m.step), spec)));
  const pid_t pid = m.value;

  if (spec.before_exec) {
    if (auto ready = spec.before_exec(pid); !ready) {
      kill(pid, SIGKILL);
      return Fail(ready.error());
    }
  }
  const char b = 1;
  while (write(go_write.get(), &b, 1) < 0 && errno == EINTR) {
  }
  go_write.Close();
  // The status pipe closes at the exec; a message first is a step that failed.
  if (Receive(st_read.get(), m))
    return Fail(FromErrno(m.value, StepText(static_cast<Step>(m.step), spec)));
  return static_cast<int>(pid);
}

}  // namespace zivo::platform::process
