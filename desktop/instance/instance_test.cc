/*
 * Tests SingleInstance and InstanceFolder against real files in fresh mkdtemp folders. Two Acquire
 * calls in one process stand for two program starts, since each opens app.lock anew and flock
 * locks on separate opens conflict. Connections made before Serve wait in the backlog, so Serve
 * runs afterwards and returns once it has drained them.
 */
#include "desktop/instance/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace zivo::desktop {
namespace {

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zivo-instance-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(InstanceTest, ASecondStartWakesTheFirstThroughItsSocket) {
  // A dead holder's socket is in the way; the new holder replaces it.
  ASSERT_EQ(std::system(("touch " + dir_ + "/app.sock").c_str()), 0);
  auto first = SingleInstance::Acquire(dir_);
  ASSERT_EQ(first->role(), SingleInstance::Role::kFirst) << first->why();
  ASSERT_GE(first->listen_fd(), 0);

  auto second = SingleInstance::Acquire(dir_);
  ASSERT_EQ(second->role(), SingleInstance::Role::kSecond);
  // One try is enough: the holder already listens, and the connection waits until Serve.
  EXPECT_TRUE(second->WakeFirst(1));
  int shows = 0;
  // Serve accepts the queued connection, reads "show", calls the lambda, then returns on EAGAIN.
  first->Serve([&] { ++shows; });
  EXPECT_EQ(shows, 1);

  // Once the first is gone, the lock is free again.
  first.reset();
  second.reset();
  EXPECT_EQ(SingleInstance::Acquire(dir_)->role(), SingleInstance::Role::kFirst);
}

TEST_F(InstanceTest, AHolderThatDoesNotListenIsTriedFortyTimes) {
  auto first = SingleInstance::Acquire(dir_);
  ASSERT_EQ(first->role(), SingleInstance::Role::kFirst);
  // Every connect now fails while the lock is still held.
  std::filesystem::remove(dir_ + "/app.sock");  // the holder stopped listening
  auto second = SingleInstance::Acquire(dir_);
  int waits = 0;
  // The injected sleep counts pauses without waiting, so the 39 expected waits take no time.
  EXPECT_FALSE(second->WakeFirst(40, std::chrono::milliseconds(250), [&](auto pause) {
    EXPECT_EQ(pause.count(), 250);
    ++waits;
  }));
  EXPECT_EQ(waits, 39);
}

TEST_F(InstanceTest, LockErrorsRunUnprotected) {
  struct Case {
    const char* name;
    std::string folder;
  } cases[] = {
      {"no folder", dir_ + "/missing"},
      {"the lock is a link", dir_},
  };
  // Made before the loop so the link case's O_NOFOLLOW open fails; the missing folder fails
  // because open cannot create a file there.
  std::filesystem::create_symlink("/etc/hostname", dir_ + "/app.lock");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto instance = SingleInstance::Acquire(c.folder);
    EXPECT_EQ(instance->role(), SingleInstance::Role::kUnprotected);
    EXPECT_FALSE(instance->why().empty());
  }
}

TEST_F(InstanceTest, OnlyTheHoldersUserIsServed) {
  if (getuid() != 0)
    GTEST_SKIP() << "needs root to speak as another user";
  auto first = SingleInstance::Acquire(dir_);
  ASSERT_EQ(first->role(), SingleInstance::Role::kFirst);
  // The other user needs search permission on the folder and write permission on the socket to
  // connect.
  chmod(dir_.c_str(), 0755);
  chmod((dir_ + "/app.sock").c_str(), 0777);
  const pid_t pid = fork();
  if (pid == 0) {
    // Group before user, since after setuid the group can no longer change; exit codes 2, 3 and 4
    // name the failed step.
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(2);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/app.sock", dir_.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      _exit(3);
    _exit(send(fd, "show\n", 5, 0) == 5 ? 0 : 4);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  // Waiting ensures the child's connection and data are queued before Serve runs.
  waitpid(pid, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  int shows = 0;
  first->Serve([&] { ++shows; });
  // The send succeeded, yet SO_PEERCRED shows another uid, so nothing is shown.
  EXPECT_EQ(shows, 0);
}

TEST(InstanceFolder, MadePrivateAndRefusedWhenNotOurs) {
  char tmpl[] = "/tmp/zivo-runtime-XXXXXX";
  const std::string runtime = mkdtemp(tmpl);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  auto folder = InstanceFolder();
  ASSERT_TRUE(folder) << folder.error().Text();
  EXPECT_EQ(*folder, runtime + "/zivo");
  EXPECT_EQ(std::filesystem::status(*folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::filesystem::remove(*folder);
  // A link to /tmp is a folder when followed; lstat sees the link and InstanceFolder refuses it.
  std::filesystem::create_symlink("/tmp", *folder);
  EXPECT_FALSE(InstanceFolder()) << "a link is not our folder";
  std::filesystem::remove_all(runtime);
  unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace zivo::desktop
