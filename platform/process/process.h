// Child processes in kill-on-close jobs, as the service's callers see the job object and process
// creation: make a job, make the pipes, spawn a program into the job, wait for its end.
//
// Linux: a job is a cgroup v2 of its own where the service may make one (see JobForm), else a
// process group. Every fork happens on one spawner thread that lives as long as the process,
// because PR_SET_PDEATHSIG follows the thread that forked, not the process. Before its exec the
// child joins the job's cgroup and group (so it is never outside the job), arms
// PR_SET_PDEATHSIG(SIGKILL) (so it dies with its owner), checks that its owner still lives, and
// takes the given pipes as its standard streams; no other descriptor of the owner reaches it, nor
// the group of a set-group-id owner (it runs with the owner's real group).
// Closing the job is cgroup.kill (SIGKILL to the whole group in the other form). Every descendant
// stays in a cgroup; one that leaves the group (setsid) escapes a job of the other form.
//
// When the owner itself dies, PR_SET_PDEATHSIG kills the spawned child only; its descendants stay
// in the job's cgroup until the next start of the service kills them (KillOrphanJobs). In the
// process-group form they survive unless the child takes them along.
//
// FakeProcesses (fake.h) wraps this layer and injects the failures a real child cannot produce.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"

namespace zivo::platform::process {

// One end of a pipe; owns its descriptor (close-on-exec). One reader and one writer at a time.
class PipeEnd {
 public:
  PipeEnd() = default;
  explicit PipeEnd(int fd) : fd_(fd) {}
  PipeEnd(PipeEnd&& other) noexcept;
  PipeEnd& operator=(PipeEnd&& other) noexcept;
  ~PipeEnd();

  // Blocks until bytes are there and returns how many it read (at most buf.size()); 0 at the
  // end, once every writer has closed. Fails with ctx's cause once ctx is done.
  base::Result<size_t> Read(std::span<char> buf, const base::Context& ctx);
  // Blocks until all of `data` is written. A reader that is gone is an ordinary error
  // ("write: Broken pipe"), never a SIGPIPE. Fails with ctx's cause once ctx is done.
  base::Result<void> WriteAll(std::span<const char> data, const base::Context& ctx);
  void Close();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int wake_ = -1;  // eventfd that a done context signals, made at the first blocking wait
};

struct Pipe {
  PipeEnd read;
  PipeEnd write;
};

// How a child ended.
struct ExitStatus {
  int code = 0;    // its exit code, when it was not ended by a signal
  int signal = 0;  // the signal that ended it; 0 when it exited
  bool core_dumped = false;

  bool ok() const { return signal == 0 && code == 0; }
};

// Go's text of an unsuccessful end: "exit status 3", "signal: killed",
// "signal: segmentation fault (core dumped)". An ok() status gives "exit status 0".
std::string ExitText(const ExitStatus& status);

struct Spec {
  std::string path;               // run as it stands, never looked up in a search path
  std::vector<std::string> argv;  // argv[0] first
  std::string cwd;                // empty: the owner's
  std::vector<std::string> env;   // "NAME=value" items: the child's whole environment
  PipeEnd stdin_read;             // the child's standard input
  PipeEnd output_write;           // both its standard output and its standard error
};

class Child {
 public:
  // Reaps the child. One whose end no Wait has seen is killed first, and the destructor blocks
  // until it has ended.
  virtual ~Child() = default;

  virtual int Pid() const = 0;
  // Blocks until the child has ended (a pidfd wait) and returns how; fails with ctx's cause once
  // ctx is done (a time-out is a context with a deadline). Waiting does not reap: the child's pid,
  // and with it its job's group, stay taken until the Child is destroyed. Any thread, also several
  // at once.
  virtual base::Result<ExitStatus> Wait(const base::Context& ctx) = 0;
  // SIGKILL to this child alone.
  virtual base::Result<void> Kill() = 0;
};

class Job {
 public:
  // Destroying a job closes it.
  virtual ~Job() = default;

  // Puts a child spawned into this job in it. Linux: it is there since before its exec, and this
  // confirms it.
  virtual base::Result<void> Assign(Child& child) = 0;
  // Kills every process in the job (Linux: cgroup.kill, then the cgroup is removed once empty,
  // waiting a few seconds at most; SIGKILL to the group in the other form). Idempotent. Keep the
  // job's first child unreaped (its Child alive) until then: the group bears that child's pid.
  virtual void Close() = 0;
};

// The layer. Any thread.
class Processes {
 public:
  virtual ~Processes() = default;

  virtual base::Result<std::unique_ptr<Job>> NewJob() = 0;
  virtual base::Result<Pipe> NewPipe() = 0;
  // Starts spec.path in `job`, which must come from the same layer. The spec's pipe ends are
  // closed in this process whatever happens. An exec that fails is an error of this call ("execve
  // /x/y: No such file or directory").
  virtual base::Result<std::unique_ptr<Child>> Spawn(Spec spec, Job& job) = 0;
};

// The system's processes: fork/exec into cgroups or process groups on Linux.
Processes& Native();

// A job's cgroup: its folder under the cgroup2 mount and its depth below the hierarchy's root.
struct JobCgroup {
  std::string dir;
  int level = 0;
  bool operator==(const JobCgroup&) const = default;
};

// How Native() makes jobs, decided at the first use and kept: cgroups under `base`, a folder of
// the cgroup2 mount (the service's own cgroup when it is a systemd service's, which the unit
// delegates to it, else "zivo" at the mount's root); with `base` empty, process groups, and `why`
// says why no cgroup could be made.
// FIXME: in a cgroup namespace other than the initial one the levels count from that namespace's
// root, while the kernel's matches count from the real root.
struct JobForm {
  std::string base;
  int base_level = 0;
  std::string why;
};
const JobForm& NativeJobForm();

// The cgroups of Native()'s open jobs whose first program is `program` (a canonical path). Empty
// in the process-group form. Any thread.
std::vector<JobCgroup> JobsOf(std::string_view program);

// `hook` runs each time Native() is about to start the first program of a job, after the job's
// program is known to JobsOf and before the program runs, on the spawning thread; nothing when
// empty. It must not spawn. Replaces an earlier hook.
void OnJobStart(std::function<void()> hook);

// Kills and removes the cgroups of jobs whose owner is gone (a service that died): every process
// in them goes. Jobs made in another pid namespace are not judged. Returns how many there were;
// nothing in the process-group form.
base::Result<int> KillOrphanJobs();

// This process's own environment, "NAME=value" items in their order.
std::vector<std::string> Environment();

// The full path of this process's own program file (GetModuleFileName), links resolved.
base::Result<std::string> ExecutablePath();

// The start time of process `pid` (0: this process) in clock ticks since boot, field 22 of
// /proc/PID/stat; 0 when it is gone, also when it ended and its parent has not reaped it yet.
// With the pid it tells a live process from a later one that got the same id.
uint64_t ProcessStartTime(int pid);

}  // namespace zivo::platform::process
