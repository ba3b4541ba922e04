#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/process/cgroup.h"
#include "platform/process/process.h"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace zivo::platform::process {
namespace {

using base::Context;
using base::Error;
using base::Fail;
using base::FromErrno;
using base::Result;

int PidfdOpen(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

void CloseFd(int& fd) {
  if (fd >= 0)
    close(fd);
  fd = -1;
}

// Blocks until `fd` is ready for `events` (or has hung up) or ctx is done. `wake` is an eventfd
// the caller keeps, made here when it has none.
Result<void> WaitReady(int fd, short events, int& wake, const Context& ctx) {
  if (ctx.Done())
    return Fail(*ctx.Err());
  if (wake < 0) {
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0)
      return Fail(FromErrno("eventfd"));
  }
  std::uint64_t stale;
  while (read(wake, &stale, sizeof stale) > 0) {
  }
  const int w = wake;
  auto done = ctx.OnDone([w] {
    const std::uint64_t one = 1;
    while (write(w, &one, sizeof one) < 0 && errno == EINTR) {
    }
  });
  pollfd fds[2] = {{.fd = fd, .events = events}, {.fd = w, .events = POLLIN}};
  while (poll(fds, 2, -1) < 0) {
    if (errno != EINTR)
      return Fail(FromErrno("poll"));
  }
  if (fds[0].revents != 0)
    return {};
  return Fail(ctx.Err().value_or(base::kErrCanceled));
}

Result<void> SetNonBlocking(int fd) {
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || ((fl & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0))
    return Fail(FromErrno("fcntl O_NONBLOCK"));
  return {};
}

// What the child reports through its status pipe when a step before (or the) exec fails.
enum Step : int { kCgroup = 1, kSetpgid, kPdeathsig, kOwnerGone, kDup, kChdir, kSetgid, kExec };

// Everything the child needs, prepared before the fork: between fork and exec the child of a
// threaded process may not allocate.
struct Request {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // nullptr: stay
  int stdin_fd = -1;
  int output_fd = -1;
  pid_t pgid = 0;         // 0: a group of its own
  int cgroup_procs = -1;  // the job's cgroup.procs, open for writing; -1: no cgroup

  pid_t pid = -1;
  int pidfd = -1;
  std::optional<Error> error;
  bool done = false;
};

[[noreturn]] void ExecChild(const Request& r, int status_fd, pid_t owner) {
  auto fail = [status_fd](int step) {
    const int msg[2] = {step, errno};
    while (write(status_fd, msg, sizeof msg) < 0 && errno == EINTR) {
    }
    _exit(127);
  };
  // "0" moves the writer itself: from here on every descendant is in the job's cgroup.
  if (r.cgroup_procs >= 0 && write(r.cgroup_procs, "0", 1) != 1)
    fail(kCgroup);
  if (setpgid(0, r.pgid) != 0)
    fail(kSetpgid);
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
    fail(kPdeathsig);
  // The owner may have died before the signal was armed; then nobody would ever send it.
  if (getppid() != owner) {
    errno = ESRCH;
    fail(kOwnerGone);
  }
  // Above 2 first, so that neither pipe can be overwritten by the other's dup2.
  const int in = fcntl(r.stdin_fd, F_DUPFD_CLOEXEC, 3);
  const int out = fcntl(r.output_fd, F_DUPFD_CLOEXEC, 3);
  if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
    fail(kDup);
  if (r.cwd != nullptr && chdir(r.cwd) != 0)
    fail(kChdir);
  // An ignored signal stays ignored across exec (the owner may ignore SIGPIPE); the program gets
  // the defaults and an empty mask.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP)
      sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // A set-group-id owner (the desktop program's kill-switch group) must not hand its group on:
  // the kill switch would let the started program's traffic through as the owner's. The raw call
  // changes this one thread, which is all the child has.
  const gid_t real = getgid();
  if (getegid() != real && syscall(SYS_setresgid, real, real, real) != 0)
    fail(kSetgid);
  // Only the standard streams go over: a descriptor the owner forgot to mark stays its own.
  syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  execve(r.path, r.argv, r.envp);
  fail(kExec);
  _exit(127);
}

Error StepError(int step, int err, const Request& r) {
  switch (step) {
    case kCgroup:
      return FromErrno(err, "join the job's cgroup");
    case kSetpgid:
      return FromErrno(err, "setpgid");
    case kPdeathsig:
      return FromErrno(err, "prctl PR_SET_PDEATHSIG");
    case kOwnerGone:
      return FromErrno(err, "owner ended before exec");
    case kDup:
      return FromErrno(err, "dup2");
    case kChdir:
      return FromErrno(err, fmt::format("chdir {}", r.cwd));
    case kSetgid:
      return FromErrno(err, "setresgid");
    default:
      return FromErrno(err, fmt::format("execve {}", r.path));
  }
}

// The thread that forks every child of the process. It never ends: PR_SET_PDEATHSIG fires when
// the thread that forked a child ends, and that must be the process's end, not some caller's.
class Spawner {
 public:
  // The spawner of this process; a forked child gets its own (the parent's thread is not in it).
  static Spawner& Get();

  // Forks and execs for `r` on the spawner thread; blocks until it has answered.
  void Run(Request& r) {
    std::unique_lock lock(mu_);
    queue_.push_back(&r);
    work_.notify_one();
    answered_.wait(lock, [&] { return r.done; });
  }

 private:
  Spawner() {
    // The thread takes no signals, so none interrupts a fork or runs a handler in a child.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread(&Spawner::Loop, this).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  [[noreturn]] void Loop() {
    for (;;) {
      Request* r;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [&] { return !queue_.empty(); });
        r = queue_.front();
        queue_.pop_front();
      }
      Fork(*r);
      std::lock_guard lock(mu_);
      r->done = true;
      answered_.notify_all();
    }
  }

  static void Fork(Request& r) {
    int status[2];
    if (pipe2(status, O_CLOEXEC) < 0) {
      r.error = FromErrno("pipe2");
      return;
    }
    const pid_t owner = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
      r.error = FromErrno("fork");
      close(status[0]);
      close(status[1]);
      return;
    }
    if (pid == 0) {
      close(status[0]);
      ExecChild(r, status[1], owner);
    }
    close(status[1]);
    int msg[2];
    ssize_t n;
    do {
      n = read(status[0], msg, sizeof msg);
    } while (n < 0 && errno == EINTR);
    close(status[0]);
    if (n != 0) {
      // The status pipe closes at a successful exec; anything written is a failed step.
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      r.error = n == static_cast<ssize_t>(sizeof msg) ? StepError(msg[0], msg[1], r)
                                                      : Error("spawn: broken status report");
      return;
    }
    const int pidfd = PidfdOpen(pid);
    if (pidfd < 0) {
      r.error = FromErrno("pidfd_open");
      kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    r.pid = pid;
    r.pidfd = pidfd;
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable answered_;
  std::deque<Request*> queue_;
};

// A fork may happen while another thread holds this lock; the child resets it (and forgets the
// parent's spawner, whose thread it does not have) without allocating.
pthread_mutex_t g_spawner_mu = PTHREAD_MUTEX_INITIALIZER;
Spawner* g_spawner = nullptr;
bool g_atfork_set = false;

void ForgetSpawnerInChild() {
  g_spawner_mu = PTHREAD_MUTEX_INITIALIZER;
  g_spawner = nullptr;
}

Spawner& Spawner::Get() {
  pthread_mutex_lock(&g_spawner_mu);
  if (!g_atfork_set) {
    pthread_atfork(nullptr, nullptr, ForgetSpawnerInChild);
    g_atfork_set = true;
  }
  if (g_spawner == nullptr)
    g_spawner = new Spawner();  // lives as long as the process, as its thread does
  Spawner& s = *g_spawner;
  pthread_mutex_unlock(&g_spawner_mu);
  return s;
}

class LinuxChild final : public Child {
 public:
  LinuxChild(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

  ~LinuxChild() override {
    bool seen;
    {
      std::lock_guard lock(mu_);
      seen = status_.has_value();
    }
    if (!seen)
      PidfdSendSignal(pidfd_, SIGKILL);
    siginfo_t info{};
    while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED) < 0 &&
           errno == EINTR) {
    }
    close(pidfd_);
  }

  int Pid() const override { return pid_; }

  Result<ExitStatus> Wait(const Context& ctx) override {
    {
      std::lock_guard lock(mu_);
      if (status_)
        return *status_;
    }
    int wake = -1;
    auto ready = WaitReady(pidfd_, POLLIN, wake, ctx);
    CloseFd(wake);
    if (!ready)
      return Fail(ready.error());
    siginfo_t info{};
    // WNOWAIT: the child stays a zombie, so neither its pid nor its group can be taken by another
    // process while the job may still signal the group.
    while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info,
                  WEXITED | WNOWAIT) < 0) {
      if (errno != EINTR)
        return Fail(FromErrno("waitid"));
    }
    ExitStatus st;
    if (info.si_code == CLD_EXITED) {
      st.code = info.si_status;
    } else {
      st.signal = info.si_status;
      st.core_dumped = info.si_code == CLD_DUMPED;
    }
    std::lock_guard lock(mu_);
    status_ = st;
    return st;
  }

  Result<void> Kill() override {
    if (PidfdSendSignal(pidfd_, SIGKILL) < 0)
      return Fail(FromErrno("pidfd_send_signal"));
    return {};
  }

 private:
  const pid_t pid_;
  const int pidfd_;
  std::mutex mu_;
  std::optional<ExitStatus> status_;
};

class LinuxJob final : public Job {
 public:
  LinuxJob() = default;
  explicit LinuxJob(JobCgroup cgroup, int procs) : cgroup_(std::move(cgroup)), procs_(procs) {}
  ~LinuxJob() override { Close(); }

  Result<void> Assign(Child& child) override {
    std::lock_guard lock(mu_);
    const pid_t group = getpgid(child.Pid());
    if (group < 0)
      return Fail(FromErrno("getpgid"));
    if (pgid_ == 0 || group != pgid_)
      return Fail("process {} is in group {}, not in the job's group {}", child.Pid(), group,
                  pgid_);
    if (!cgroup_.dir.empty() && !closed_ && !ZIVO_TRY(internal::InCgroup(child.Pid(), cgroup_.dir)))
      return Fail("process {} is not in the job's cgroup {}", child.Pid(), cgroup_.dir);
    return {};
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (closed_)
      return;
    closed_ = true;
    if (cgroup_.dir.empty()) {
      if (pgid_ > 0)
        kill(-pgid_, SIGKILL);
      return;
    }
    internal::Unregister(this);
    CloseFd(procs_);
    // One that cannot be removed now is a job of a live owner that KillOrphanJobs finds once this
    // process has ended.
    (void)internal::KillCgroup(cgroup_.dir);
  }

 private:
  friend class LinuxProcesses;
  std::mutex mu_;  // held across a spawn into the job, so Close never misses a new member
  pid_t pgid_ = 0;
  bool closed_ = false;
  bool started_ = false;
  const JobCgroup cgroup_;  // empty dir: the process-group form
  int procs_ = -1;
};

class LinuxProcesses final : public Processes {
 public:
  Result<std::unique_ptr<Job>> NewJob() override {
    if (NativeJobForm().base.empty())
      return std::make_unique<LinuxJob>();
    const JobCgroup cgroup = ZIVO_TRY(internal::MakeJobCgroup());
    const int procs = open((cgroup.dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (procs < 0) {
      const Error err = FromErrno("open " + cgroup.dir + "/cgroup.procs");
      rmdir(cgroup.dir.c_str());
      return Fail(err);
    }
    return std::make_unique<LinuxJob>(cgroup, procs);
  }

  Result<Pipe> NewPipe() override {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0)
      return Fail(FromErrno("pipe2"));
    return Pipe{.read = PipeEnd(fds[0]), .write = PipeEnd(fds[1])};
  }

  Result<std::unique_ptr<Child>> Spawn(Spec spec, Job& job) override {
    auto* linux_job = dynamic_cast<LinuxJob*>(&job);
    if (linux_job == nullptr)
      return Fail("spawn: the job is not of this layer");
    if (!spec.stdin_read.valid() || !spec.output_write.valid())
      return Fail("spawn: the standard stream pipes are missing");
    std::vector<char*> argv;
    for (auto& a : spec.argv)
      argv.push_back(a.data());
    if (argv.empty())
      argv.push_back(spec.path.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : spec.env)
      envp.push_back(e.data());
    envp.push_back(nullptr);

    std::lock_guard lock(linux_job->mu_);
    if (linux_job->closed_)
      return Fail("spawn: the job is closed");
    if (!linux_job->started_ && !linux_job->cgroup_.dir.empty()) {
      // Known before the program runs, so that whatever matches the job is in force for its
      // first packet.
      char canonical[PATH_MAX];
      internal::Register(linux_job, linux_job->cgroup_,
                         realpath(spec.path.c_str(), canonical) != nullptr ? canonical : spec.path);
      internal::JobStarting();
    }
    linux_job->started_ = true;
    Request r{
        .path = spec.path.c_str(),
        .argv = argv.data(),
        .envp = envp.data(),
        .cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str(),
        .stdin_fd = spec.stdin_read.fd(),
        .output_fd = spec.output_write.fd(),
        .pgid = linux_job->pgid_,
        .cgroup_procs = linux_job->procs_,
    };
    Spawner::Get().Run(r);
    if (r.error)
      return Fail(*r.error);
    if (linux_job->pgid_ == 0)
      linux_job->pgid_ = r.pid;
    return std::make_unique<LinuxChild>(r.pid, r.pidfd);
  }
};

}  // namespace

PipeEnd::PipeEnd(PipeEnd&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), wake_(std::exchange(other.wake_, -1)) {}

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    wake_ = std::exchange(other.wake_, -1);
  }
  return *this;
}

PipeEnd::~PipeEnd() {
  Close();
}

void PipeEnd::Close() {
  CloseFd(fd_);
  CloseFd(wake_);
}

Result<size_t> PipeEnd::Read(std::span<char> buf, const Context& ctx) {
  if (fd_ < 0)
    return Fail("read: pipe closed");
  ZIVO_TRY(SetNonBlocking(fd_));
  for (;;) {
    const ssize_t n = read(fd_, buf.data(), buf.size());
    if (n >= 0)
      return static_cast<size_t>(n);
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN)
      return Fail(FromErrno("read"));
    ZIVO_TRY(WaitReady(fd_, POLLIN, wake_, ctx));
  }
}

Result<void> PipeEnd::WriteAll(std::span<const char> data, const Context& ctx) {
  if (fd_ < 0)
    return Fail("write: pipe closed");
  ZIVO_TRY(SetNonBlocking(fd_));
  // SIGPIPE goes to the writing thread: blocked here, it stays pending on this thread after a
  // write to a pipe without reader, which is then taken back, and the write fails with EPIPE.
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  Result<void> result;
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = write(fd_, data.data() + off, data.size() - off);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN) {
      const int err = errno;
      if (err == EPIPE && !was_pending) {
        const timespec zero{};
        sigtimedwait(&pipe_set, nullptr, &zero);
      }
      result = Fail(FromErrno(err, "write"));
      break;
    }
    if (auto ready = WaitReady(fd_, POLLOUT, wake_, ctx); !ready) {
      result = Fail(ready.error());
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

std::string ExitText(const ExitStatus& status) {
  if (status.signal == 0)
    return fmt::format("exit status {}", status.code);
  std::string name;
  if (const char* d = sigdescr_np(status.signal); d != nullptr && *d != '\0') {
    name = d;
    // The C library's descriptions with the first letter in lower case: "killed", "terminated".
    if (name[0] >= 'A' && name[0] <= 'Z')
      name[0] = static_cast<char>(name[0] - 'A' + 'a');
  } else {
    name = fmt::format("signal {}", status.signal);
  }
  return fmt::format("signal: {}{}", name, status.core_dumped ? " (core dumped)" : "");
}

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    env.emplace_back(*e);
  return env;
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf)
    return Fail(FromErrno("executable path: readlink /proc/self/exe"));
  return std::string(buf, static_cast<size_t>(n));
}

Processes& Native() {
  static LinuxProcesses processes;
  return processes;
}

}  // namespace zivo::platform::process
