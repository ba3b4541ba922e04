#include "platform/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/cgroup.h"
#include "platform/process/fake.h"

namespace zivo::platform::process {
namespace {

using base::Context;

// The jobs of this run go to a cgroup of its own below the machine's base: the clean-up tests judge
// and kill dead owners' jobs, and another run on the machine (another account's, or a second
// checkout's) must neither lose its jobs to them nor hand them its own.
class OwnJobCgroup : public testing::Environment {
 public:
  void SetUp() override {
    if (NativeJobForm().base.empty())
      return;
    auto base = internal::NestJobsIn(fmt::format("test-run-{}-{}", getpid(), ProcessStartTime(0)));
    ASSERT_TRUE(base.has_value()) << base.error().Text();
    base_ = *base;
  }
  void TearDown() override {
    if (base_.empty())
      return;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(base_, ec)) {
      if (e.is_directory())
        (void)internal::KillCgroup(e.path());
    }
    EXPECT_EQ(rmdir(base_.c_str()), 0) << base_ << ": " << std::strerror(errno);
  }

 private:
  std::string base_;
};
[[maybe_unused]] testing::Environment* const own_job_cgroup =
    testing::AddGlobalTestEnvironment(new OwnJobCgroup);

Context Bg() {
  return Context::Background();
}

// A spawned child with the parent's ends of its two pipes.
struct Running {
  std::unique_ptr<Job> job;
  std::unique_ptr<Child> child;
  PipeEnd in;
  PipeEnd out;
};

Running Start(std::vector<std::string> argv, std::vector<std::string> env = {},
              std::string cwd = "", Processes& layer = Native()) {
  Running r;
  auto job = layer.NewJob();
  EXPECT_TRUE(job.has_value());
  r.job = std::move(*job);
  auto in = layer.NewPipe();
  auto out = layer.NewPipe();
  EXPECT_TRUE(in && out);
  r.in = std::move(in->write);
  r.out = std::move(out->read);
  Spec spec{.path = argv[0],
            .argv = std::move(argv),
            .cwd = std::move(cwd),
            .env = std::move(env),
            .stdin_read = std::move(in->read),
            .output_write = std::move(out->write)};
  auto child = layer.Spawn(std::move(spec), *r.job);
  EXPECT_TRUE(child.has_value()) << child.error().Text();
  if (child)
    r.child = std::move(*child);
  return r;
}

std::string ReadAll(PipeEnd& p) {
  std::string all;
  char buf[4096];
  for (;;) {
    auto n = p.Read(buf, Bg());
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    if (!n || *n == 0)
      return all;
    all.append(buf, *n);
  }
}

// Blocks until the process behind `pidfd` has ended; false after a generous watchdog.
bool Ended(int pidfd) {
  pollfd p{.fd = pidfd, .events = POLLIN};
  return poll(&p, 1, 20'000) == 1;
}

int PidfdOf(int pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

TEST(Spawn, ChildGetsItsStreamsFolderAndEnvironmentOnly) {
  const std::string dir = std::filesystem::temp_directory_path() / "zivo-process-XXXXXX";
  std::string tmpl = dir;
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  Running r = Start({"/bin/sh", "-c", "/bin/cat; echo err >&2; /bin/pwd; exit 3"}, {}, tmpl);
  ASSERT_NE(r.child, nullptr);
  // More than a pipe holds, written while the output is read: the child echoes it as it comes.
  const std::string input(1 << 20, 'x');
  std::jthread writer([&] {
    EXPECT_TRUE(r.in.WriteAll(input, Bg()).has_value());
    r.in.Close();
  });
  const std::string out = ReadAll(r.out);
  writer.join();
  EXPECT_EQ(out, input + "err\n" + tmpl + "\n");
  auto st = r.child->Wait(Bg());
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->ok());
  EXPECT_EQ(ExitText(*st), "exit status 3");

  Running env = Start({"/usr/bin/env"}, {"FOO=bar baz", "A=1"});
  ASSERT_NE(env.child, nullptr);
  env.in.Close();
  EXPECT_EQ(ReadAll(env.out), "FOO=bar baz\nA=1\n");
  EXPECT_TRUE(env.child->Wait(Bg())->ok());
  std::filesystem::remove(tmpl);
}

TEST(Spawn, ChildStartsWithDefaultSignalsAndNoStrayDescriptor) {
  // The owner ignores SIGUSR1 and keeps a descriptor without close-on-exec; neither reaches the
  // program, nor the spawner thread's full signal mask.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR1, &ignore, &old), 0);
  int stray[2];
  ASSERT_EQ(pipe(stray), 0);
  // Built-ins only: the shell blocks every signal around a fork of its own, so a forked reader of
  // its status could catch that moment instead of what the program was started with.
  Running r = Start({"/bin/sh", "-c",
                     "while IFS= read -r l; do case $l in Sig[BI]*) echo \"$l\";; esac; done "
                     "</proc/$$/status; [ -e /proc/$$/fd/" +
                         std::to_string(stray[1]) + " ] && echo leaked || echo clean"});
  sigaction(SIGUSR1, &old, nullptr);
  close(stray[0]);
  close(stray[1]);
  ASSERT_NE(r.child, nullptr);
  r.in.Close();
  const std::string out = ReadAll(r.out);
  EXPECT_NE(out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out;
  const size_t ign = out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << out;
  const unsigned long long ignored = std::strtoull(out.c_str() + ign + 8, nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGUSR1 - 1)), 0u) << out;
  EXPECT_NE(out.find("clean\n"), std::string::npos) << out;
  EXPECT_TRUE(r.child->Wait(Bg())->ok());
}

TEST(Spawn, FailuresBeforeTheProgramRuns) {
  struct Case {
    std::string path;
    std::string cwd;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/xray.exe", "", "execve /nonexistent/xray.exe: No such file or directory"},
      {"/", "", "execve /: Permission denied"},
      {"/bin/true", "/nonexistent", "chdir /nonexistent: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.cwd);
    auto job = Native().NewJob();
    auto in = Native().NewPipe();
    auto out = Native().NewPipe();
    ASSERT_TRUE(job && in && out);
    auto child = Native().Spawn(Spec{.path = c.path,
                                     .argv = {c.path},
                                     .cwd = c.cwd,
                                     .stdin_read = std::move(in->read),
                                     .output_write = std::move(out->write)},
                                **job);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().Text(), c.want);
    // The child's ends were closed here, so the output ends at once.
    char b;
    EXPECT_EQ(out->read.Read({&b, 1}, Bg()).value_or(1), 0u);
  }
}

TEST(Spawn, ExitTexts) {
  struct Case {
    ExitStatus status;
    std::string want;
  };
  // Go's texts, its signal names those of the C library with a small first letter.
  const std::vector<Case> cases = {
      {{.code = 0}, "exit status 0"},
      {{.code = 3}, "exit status 3"},
      {{.code = 255}, "exit status 255"},
      {{.signal = SIGKILL}, "signal: killed"},
      {{.signal = SIGTERM}, "signal: terminated"},
      {{.signal = SIGINT}, "signal: interrupt"},
      {{.signal = SIGSEGV, .core_dumped = true}, "signal: segmentation fault (core dumped)"},
      {{.signal = SIGUSR1}, "signal: user defined signal 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ExitText(c.status), c.want);
  }
}

TEST(Child, WaitAndReadEndWithTheirContext) {
  Running r = Start({"/bin/cat"});
  ASSERT_NE(r.child, nullptr);
  auto [ctx, cancel] = base::WithCancel(Bg());
  std::jthread canceller([&cancel] { cancel(); });
  auto st = r.child->Wait(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "context canceled");
  char buf[16];
  EXPECT_EQ(r.out.Read(buf, ctx).error().Text(), "context canceled");

  ASSERT_TRUE(r.child->Kill().has_value());
  st = r.child->Wait(Bg());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(ExitText(*st), "signal: killed");
  // A finished child answers again without waiting, whatever the context.
  EXPECT_EQ(r.child->Wait(ctx)->signal, SIGKILL);
}

TEST(Child, WritingToAChildThatLeftIsAnErrorNotADeath) {
  Running r = Start({"/bin/true"});
  ASSERT_NE(r.child, nullptr);
  ASSERT_TRUE(r.child->Wait(Bg())->ok());
  auto w = r.in.WriteAll(std::string(256 << 10, 'x'), Bg());
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "write: Broken pipe");
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(Child, OutlivesTheThreadThatSpawnedIt) {
  // PR_SET_PDEATHSIG fires when the forking thread ends; the fork must not be the caller's.
  Running r;
  pid_t tid = 0;
  std::thread([&] {
    r = Start({"/bin/cat"});
    tid = static_cast<pid_t>(syscall(SYS_gettid));
  }).join();
  ASSERT_NE(r.child, nullptr);
  // The signal would be sent before the thread's entry leaves /proc.
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  while (std::filesystem::exists(task))
    std::this_thread::yield();
  ASSERT_TRUE(r.in.WriteAll(std::string("ping\n"), Bg()).has_value());
  char buf[5];
  size_t got = 0;
  while (got < sizeof buf) {
    auto n = r.out.Read({buf + got, sizeof buf - got}, Bg());
    ASSERT_TRUE(n.has_value() && *n > 0) << "cat died with its spawning thread";
    got += *n;
  }
  EXPECT_EQ(std::string(buf, got), "ping\n");
}

// The pid of the first line a child writes.
int FirstPid(PipeEnd& out) {
  std::string line;
  char c;
  while (out.Read({&c, 1}, Bg()).value_or(0) == 1 && c != '\n')
    line.push_back(c);
  return std::atoi(line.c_str());
}

TEST(Job, CloseEndsEveryDescendant) {
  struct Case {
    const char* what;
    const char* script;  // starts a grandchild and writes its pid
    bool needs_cgroup;   // a grandchild of its own session leaves a process group
  };
  const Case cases[] = {
      {"in the group", "/bin/sleep 1000 & echo $!; wait", false},
      {"ignoring signals", "trap '' TERM HUP INT; /bin/sleep 1000 & echo $!; wait", false},
      {"in a session of its own", "/usr/bin/setsid /bin/sleep 1000 & echo $!; wait", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_cgroup && NativeJobForm().base.empty())
      continue;
    Running r = Start({"/bin/sh", "-c", c.script});
    ASSERT_NE(r.child, nullptr);
    EXPECT_TRUE(r.job->Assign(*r.child).has_value());
    const int grandchild = FirstPid(r.out);
    ASSERT_GT(grandchild, 0);
    const int pidfd = PidfdOf(grandchild);
    ASSERT_GE(pidfd, 0);

    r.job->Close();
    EXPECT_TRUE(Ended(pidfd)) << "the grandchild survived the job";
    close(pidfd);
    EXPECT_EQ(ExitText(*r.child->Wait(Bg())), "signal: killed");
    r.job->Close();  // again: nothing
  }
}

TEST(Job, TheProgramIsKnownBeforeItRunsAndForgottenAtClose) {
  if (NativeJobForm().base.empty())
    GTEST_SKIP() << "jobs are process groups here: " << NativeJobForm().why;
  const std::string cat = std::filesystem::canonical("/bin/cat");
  std::vector<JobCgroup> seen;
  OnJobStart([&] { seen = JobsOf(cat); });
  Running r = Start({"/bin/cat"});
  OnJobStart({});
  ASSERT_NE(r.child, nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(JobsOf(cat), seen);
  EXPECT_EQ(seen[0].level, NativeJobForm().base_level + 1);
  EXPECT_TRUE(std::filesystem::is_directory(seen[0].dir));
  r.job->Close();
  EXPECT_TRUE(JobsOf(cat).empty());
  EXPECT_FALSE(std::filesystem::exists(seen[0].dir));
}

// The owner, a process of its own, starts a child whose grandchild ignores signals, and dies by
// SIGKILL: the child goes with it, the grandchild stays in the job until the clean-up.
TEST(Job, TheJobsOfADeadOwnerGoAtTheNextStart) {
  if (NativeJobForm().base.empty())
    GTEST_SKIP() << "jobs are process groups here: " << NativeJobForm().why;
  int pids[2];
  ASSERT_EQ(pipe(pids), 0);
  const pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    close(pids[0]);
    Running r = Start({"/bin/sh", "-c", "trap '' TERM HUP INT; /bin/sleep 1000 & echo $!; wait"});
    const int grandchild = r.child ? FirstPid(r.out) : 0;
    const int both[2] = {r.child ? r.child->Pid() : 0, grandchild};
    (void)!write(pids[1], both, sizeof both);
    pause();
    _exit(0);
  }
  close(pids[1]);
  int both[2] = {0, 0};
  ASSERT_EQ(read(pids[0], both, sizeof both), static_cast<ssize_t>(sizeof both));
  close(pids[0]);
  ASSERT_GT(both[0], 0);
  ASSERT_GT(both[1], 0);
  const int child = PidfdOf(both[0]);
  const int grandchild = PidfdOf(both[1]);
  kill(owner, SIGKILL);
  waitpid(owner, nullptr, 0);
  EXPECT_TRUE(Ended(child)) << "the child outlived its owner";
  pollfd p{.fd = grandchild, .events = POLLIN};
  ASSERT_EQ(poll(&p, 1, 0), 0) << "the grandchild should wait for the clean-up";

  auto killed = KillOrphanJobs();
  ASSERT_TRUE(killed.has_value()) << killed.error().Text();
  EXPECT_GE(*killed, 1);
  EXPECT_TRUE(Ended(grandchild));
  close(child);
  close(grandchild);
}

// A job's cgroup names its owner's pid namespace: beside this process's own with a dead owner, one
// of another namespace (a service in a container sharing the tree), whose owner's pid says
// nothing here, stays; an earlier start's name without the namespace is judged as before.
TEST(Job, TheCleanUpJudgesOnlyTheJobsOfItsOwnPidNamespace) {
  if (NativeJobForm().base.empty())
    GTEST_SKIP() << "jobs are process groups here: " << NativeJobForm().why;
  struct stat ns {};
  ASSERT_EQ(stat("/proc/self/ns/pid", &ns), 0);
  // A pid that no process has: past the kernel's highest.
  const std::string dead = "4194305-1";
  const std::string base = NativeJobForm().base + "/job-";
  const std::string own = base + dead + "-1-" + std::to_string(ns.st_ino);
  const std::string other = base + dead + "-2-" + std::to_string(ns.st_ino + 1);
  const std::string earlier = base + dead + "-3";
  for (const auto& d : {own, other, earlier})
    ASSERT_TRUE(std::filesystem::create_directory(d)) << d;
  auto killed = KillOrphanJobs();
  ASSERT_TRUE(killed.has_value()) << killed.error().Text();
  EXPECT_FALSE(std::filesystem::exists(own));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_FALSE(std::filesystem::exists(earlier));
  std::filesystem::remove(other);
}

TEST(Job, AssignRefusesAChildOfAnotherJob) {
  Running a = Start({"/bin/cat"});
  Running b = Start({"/bin/cat"});
  ASSERT_TRUE(a.child && b.child);
  auto assigned = a.job->Assign(*b.child);
  ASSERT_FALSE(assigned.has_value());
  EXPECT_EQ(assigned.error().Text(),
            fmt::format("process {} is in group {}, not in the job's group {}", b.child->Pid(),
                        b.child->Pid(), a.child->Pid()));
}

TEST(Fake, InjectsFailuresAroundRealChildren) {
  FakeProcesses fake;
  fake.FailJob(base::Error("no jobs today"));
  EXPECT_EQ(fake.NewJob().error().Text(), "no jobs today");
  fake.FailPipe(base::Error("no pipes today"));
  EXPECT_EQ(fake.NewPipe().error().Text(), "no pipes today");

  FakeProcesses holding;
  holding.HoldJobs();
  Running r = Start({"/bin/cat"}, {}, "", holding);
  ASSERT_NE(r.child, nullptr);
  ASSERT_EQ(holding.Spawned(), std::vector<int>{r.child->Pid()});
  const int pidfd = PidfdOf(r.child->Pid());
  r.job.reset();  // held: the child goes on
  pollfd p{.fd = pidfd, .events = POLLIN};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  holding.ReleaseHeld();
  EXPECT_TRUE(Ended(pidfd));
  close(pidfd);
}

// A process that ended is gone for the start time also while its parent has not reaped it, so a
// store's objects of a killed owner are not kept for its zombie.
TEST(ProcessStartTime, IsZeroOnceTheProcessEndedEvenUnreaped) {
  EXPECT_NE(ProcessStartTime(0), 0u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  const uint64_t start = ProcessStartTime(child);
  EXPECT_NE(start, 0u);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  siginfo_t info{};
  // Waits for the end without reaping: the child stays a zombie.
  ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(ProcessStartTime(child), 0u);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(ProcessStartTime(child), 0u);
}

}  // namespace
}  // namespace zivo::platform::process
