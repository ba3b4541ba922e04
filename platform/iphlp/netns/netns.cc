/*
 * Gives tests child processes in namespaces of their own and turns what happens in them into gtest
 * results. RunInNewNetns forks a child that makes its own network namespace, brings loopback up
 * and runs the body. The child reports through its exit code (0 pass, 1 fail, 77 skip) and sends
 * text through a close-on-exec pipe that the parent reads to end of file. RunInNewPidns unshares
 * the pid and mount namespaces so that its next fork starts a new pid namespace, which gets its
 * own /proc. PeerNamespace keeps a child blocked on a pipe so that the child's namespace lives
 * until the pipe's write end is closed.
 */
#include "platform/iphlp/netns/netns.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace zivo::platform::iphlp::netns {
namespace {

// The exit code the parent turns into GTEST_SKIP with the child's message.
constexpr int kSkipped = 77;

// Retries after short writes and EINTR, and stops without a word on any other error or a zero-byte
// write.
void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    off += static_cast<size_t>(n);
  }
}

bool LoopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  // SIOCSIFFLAGS sets the whole flag word, so the flags are read first and only IFF_UP is added;
  // if the read fails, no set is tried.
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

// What the running test's skips said.
std::string SkipReason() {
  std::string reason;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr)
    return reason;
  const ::testing::TestResult* result = info->result();
  // Joins the messages of the skipped parts with "; ", so skips "a" and "b" give "a; b"; parts
  // with empty messages are left out.
  for (int i = 0; i < result->total_part_count(); ++i) {
    const ::testing::TestPartResult& part = result->GetTestPartResult(i);
    if (part.skipped() && part.message() != nullptr && *part.message() != '\0')
      reason += (reason.empty() ? "" : "; ") + std::string(part.message());
  }
  return reason;
}

}  // namespace

void RunInNewNetns(const std::function<void()>& body, unsigned watchdog_seconds) {
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0) << std::strerror(errno);
  // Flushing before the fork keeps buffered output from being printed twice, once by each process.
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0) << "fork: " << std::strerror(errno);
  if (pid == 0) {
    close(report[0]);
    if (unshare(CLONE_NEWNET) != 0) {
      WriteAll(report[1], std::string("cannot make a network namespace (needs root): ") +
                              std::strerror(errno));
      // _exit rather than exit, so the child runs none of the atexit handlers it copied from the
      // test process.
      _exit(kSkipped);
    }
    if (!LoopbackUp()) {
      WriteAll(report[1], "cannot bring lo up in the new namespace");
      _exit(1);
    }
    // SIGALRM has no handler here, so it kills the child, and the parent marks that death as the
    // watchdog's.
    alarm(watchdog_seconds);
    body();
    std::fflush(nullptr);
    if (::testing::Test::HasFailure())
      _exit(1);
    // A body that skipped (a program it needs is not there) tested nothing: the calling test is
    // skipped with its reason, not passed.
    if (::testing::Test::IsSkipped()) {
      WriteAll(report[1], SkipReason());
      _exit(kSkipped);
    }
    _exit(0);
  }
  // Until the parent closes its own write end, read never reaches end of file.
  close(report[1]);
  std::string message;
  char buf[256];
  // Runs until the child's write end closes, at its exit at the latest.
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      break;
    message.append(buf, static_cast<size_t>(n));
  }
  close(report[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipped)
    GTEST_SKIP() << message;
  if (WIFSIGNALED(status)) {
    ADD_FAILURE() << "the namespace child died of signal " << WTERMSIG(status)
                  << (WTERMSIG(status) == SIGALRM ? " (watchdog)" : "");
    return;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the namespace child failed (see above) " << message;
}

void RunInNewPidns(const std::function<void()>& body) {
  // Only children forked after this call enter the new pid namespace, so the fork must come after
  // it.
  ASSERT_EQ(unshare(CLONE_NEWPID | CLONE_NEWNS), 0) << "unshare: " << std::strerror(errno);
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0) << "fork: " << std::strerror(errno);
  if (pid == 0) {
    // The first process of a pid namespace takes no signal it has no handler for, but its
    // parent's end ends it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Making every mount private first keeps the new /proc from spreading to the caller's mount
    // namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      ADD_FAILURE() << "mount /proc: " << std::strerror(errno);
    } else {
      body();
    }
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the pid namespace's first process failed (see above), status " << status;
}

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen " << command << ": " << std::strerror(errno);
    return out;
  }
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
    out.append(buf, n);
  const int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " failed:\n" << out;
  return out;
}

PeerNamespace::PeerNamespace() {
  int hold[2];
  int ready[2];
  if (pipe2(hold, O_CLOEXEC) != 0)
    return;
  if (pipe2(ready, O_CLOEXEC) != 0) {
    close(hold[0]);
    close(hold[1]);
    return;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(hold[1]);
    close(ready[0]);
    // Answers 'y' only when both the namespace and loopback came up.
    const char answer = unshare(CLONE_NEWNET) == 0 && LoopbackUp() ? 'y' : 'n';
    (void)!write(ready[1], &answer, 1);
    close(ready[1]);
    char c;
    // The read returns 0 once the parent closes its end, and the child's exit ends the namespace.
    while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(hold[0]);
  close(ready[1]);
  char answer = 'n';
  // If the fork failed, answer stays 'n', and Release skips the wait because pid is negative.
  if (pid > 0) {
    while (read(ready[0], &answer, 1) < 0 && errno == EINTR) {
    }
  }
  close(ready[0]);
  hold_ = hold[1];
  pid_ = pid;
  if (answer != 'y') {
    ADD_FAILURE() << "cannot make the peer namespace";
    Release();
  }
}

PeerNamespace::~PeerNamespace() {
  Release();
}

void PeerNamespace::Release() {
  // The close must come before waitpid: the child exits only once its read sees end of file.
  if (hold_ >= 0)
    close(hold_);
  if (pid_ > 0) {
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  hold_ = -1;
  pid_ = -1;
}

std::string PeerNamespace::Shell(const std::string& command) const {
  // Joins the peer's namespace through its pid's /proc entry; the command goes to sh inside single
  // quotes.
  return netns::Shell("nsenter --net=/proc/" + std::to_string(pid_) + "/ns/net sh -c '" + command +
                      "'");
}

}  // namespace zivo::platform::iphlp::netns
