/*
 * Exercises the pipe layer against real sockets in a fresh temporary folder per test: taking a
 * path from a stale socket while refusing a live one or a plain file, moving bytes and naming the
 * peer, refusing a peer that exited or a pid that started after the accept, Flusher's bound and
 * release rules, the descriptor limit, Close waking Accept, ReadFor's timeout, and Dial's error
 * text. Some tests fork children, so that connecting processes can exit on cue.
 */
#include "platform/pipe/pipe.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace zivo::platform::pipe {
namespace {

// Each test gets its own mkdtemp folder, which TearDown removes, so socket and lock files never
// carry over between tests.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pipe_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/zivo";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Mode 0666 is checked on the bound socket in the first test, which shows that Listen applied
  // sec_.
  acl::Security sec_{.owner = geteuid(), .group = getegid(), .mode = 0666};
  std::string dir_;
  std::string path_;
};

// A socket file with nobody listening, as a crashed server leaves it.
void MakeStaleSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // strcpy is used because the temporary paths are far shorter than sun_path.
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
}

TEST_F(PipeTest, ListenTakesStaleSocketsAndRefusesLiveOnes) {
  MakeStaleSocket(path_);
  auto ln = Listener::Listen(path_, sec_);
  ASSERT_TRUE(ln) << ln.error().Text();
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  // Fails at the flock, since the first listener holds "<path>.lock", before any probe of the
  // socket.
  auto second = Listener::Listen(path_, sec_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), path_ + ": pipe in use");

  // Close gives the name up: the socket goes and a successor may listen.
  (*ln)->Close();
  EXPECT_NE(stat(path_.c_str(), &st), 0);
  // This works while ln still exists, because Close both unlinked the socket and released the
  // lock.
  auto successor = Listener::Listen(path_, sec_);
  EXPECT_TRUE(successor) << successor.error().Text();
}

TEST_F(PipeTest, ListenLeavesOtherFilesAlone) {
  std::ofstream(path_) << "data";
  auto ln = Listener::Listen(path_, sec_);
  ASSERT_FALSE(ln);
  EXPECT_EQ(ln.error().Text(), path_ + ": exists and is not a socket");
  std::ifstream in(path_);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "data");
}

TEST_F(PipeTest, ListenRefusesAServerThatHoldsNoLock) {
  // A live socket whose owner does not take the lock (our lock file is free).
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path_.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With the lock file free, only Listen's probe connect can find this live socket and refuse it.
  ASSERT_EQ(listen(fd, 1), 0);
  auto ln = Listener::Listen(path_, sec_);
  ASSERT_FALSE(ln);
  EXPECT_EQ(ln.error().Text(), path_ + ": pipe in use");
  close(fd);
}

TEST_F(PipeTest, ConnectionsCarryBytesAndNameTheirPeer) {
  auto ln = Listener::Listen(path_, sec_);
  ASSERT_TRUE(ln);
  auto client = Conn::Dial(path_);
  ASSERT_TRUE(client) << client.error().Text();
  auto server = (*ln)->Accept();
  ASSERT_TRUE(server) << server.error().Text();

  ASSERT_TRUE((*client)->Write("hello\n"));
  char buf[16];
  auto n = (*server)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), "hello\n");

  auto peer = (*server)->PeerProcess();
  ASSERT_TRUE(peer) << peer.error().Text();
  // The same process dialled, so the peer is this test process and its image is the test binary.
  EXPECT_EQ(peer->pid(), getpid());
  char self[PATH_MAX];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(len, 0);
  auto image = peer->Image();
  ASSERT_TRUE(image) << image.error().Text();
  EXPECT_EQ(*image, std::string(self, static_cast<size_t>(len)));

  // Shutdown ends a blocked read on both ends.
  std::thread reader([&] {
    auto r = (*server)->Read(buf);
    EXPECT_TRUE(r && *r == 0);
  });
  (*server)->Shutdown();
  reader.join();
  auto r = (*client)->Read(buf);
  EXPECT_TRUE(r && *r == 0);
}

TEST_F(PipeTest, AnExitedPeerHasNoImage) {
  auto ln = Listener::Listen(path_, sec_);
  ASSERT_TRUE(ln);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path_.c_str());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // The connection completes into the listener's backlog, so the child can exit before Accept
    // returns and PeerProcess still names it.
    _exit(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : 1);
  }
  auto conn = (*ln)->Accept();
  ASSERT_TRUE(conn);
  auto peer = (*conn)->PeerProcess();
  ASSERT_TRUE(peer) << peer.error().Text();
  EXPECT_EQ(peer->pid(), child);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // After waitpid the child is gone and its pidfd is readable, so Image fails even though the pid
  // is known.
  EXPECT_FALSE(peer->Image());
}

TEST_F(PipeTest, APidThatStartedAfterTheAcceptIsNotTheCallers) {
  const int self = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  ASSERT_GE(self, 0);
  // This process started after boot and before now.
  EXPECT_EQ(internal::StartedAfter(getpid(), self, 0), true);
  EXPECT_EQ(internal::StartedAfter(getpid(), self, internal::BootTicks()), false);
  close(self);

  const pid_t child = fork();
  if (child == 0)
    _exit(0);
  const int gone = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(gone, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  // The child has been reaped: either /proc/<pid>/stat is gone or its pidfd is readable, and both
  // errors end in "process exited".
  auto r = internal::StartedAfter(child, gone, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().ends_with("process exited")) << r.error().Text();
  close(gone);
}

// Answered connections are held until their peer closes or sent enough; beyond the bound they
// close at once.
TEST_F(PipeTest, FlusherHoldsABoundedNumberUntilTheirPeersAreDone) {
  auto ln = Listener::Listen(path_, sec_);
  ASSERT_TRUE(ln);
  // Holds at most 2, waits a minute, and reads at most 8 bytes, so only the peers' own actions can
  // release the first two within the test.
  auto flusher = Flusher::Start(2, std::chrono::minutes(1), 8);
  ASSERT_TRUE(flusher);
  std::vector<std::unique_ptr<Conn>> clients;
  for (int i = 0; i < 3; ++i) {
    auto c = Conn::Dial(path_);
    ASSERT_TRUE(c);
    clients.push_back(std::move(*c));
    auto s = (*ln)->Accept();
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Write("denied\n"));
    EXPECT_EQ((*flusher)->Hold(std::move(*s)), i < 2);
  }
  EXPECT_EQ((*flusher)->Held(), 2u);
  const auto read_all = [](Conn& c) {
    std::string got;
    char buf[64];
    for (;;) {
      // Ends on an error, on end of input, or after 30 s of silence, so a connection that stays
      // open shows up as a missing answer rather than a hang.
      auto n = c.ReadFor(buf, std::chrono::seconds(30));
      if (!n || *n == 0)
        return got;
      got.append(buf, *n);
    }
  };
  // The third was closed straight after its answer.
  EXPECT_EQ(read_all(*clients[2]), "denied\n");
  // The first goes once its peer closes, the second once it sent its 8 bytes.
  clients[0]->CloseWrite();
  EXPECT_EQ(read_all(*clients[0]), "denied\n");
  // Ten bytes reach the 8-byte bound after a single recv of 8.
  ASSERT_TRUE(clients[1]->Write("0123456789"));
  EXPECT_EQ(read_all(*clients[1]), "denied\n");
  // The flusher lowers Held only after it has closed the sockets, so a client can see end of input
  // first; this waits up to 3000 × 10 ms = 30 s.
  for (int i = 0; i < 3000 && (*flusher)->Held() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ((*flusher)->Held(), 0u);
}

TEST(RaiseDescriptorLimit, TakesTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  auto r = RaiseDescriptorLimit();
  ASSERT_TRUE(r) << r.error().Text();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(*r, after.rlim_cur);
}

TEST_F(PipeTest, CloseWakesAccept) {
  auto ln = Listener::Listen(path_, sec_);
  ASSERT_TRUE(ln);
  // Close may run before or after Accept begins to poll; either way the eventfd is readable when
  // Accept checks it.
  std::thread closer([&] { (*ln)->Close(); });
  auto c = (*ln)->Accept();
  closer.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrClosed));
  // The eventfd stays readable after Close, so each later Accept fails the same way.
  auto again = (*ln)->Accept();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrClosed));
}

TEST_F(PipeTest, ReadForGivesUpAtItsLimit) {
  auto ln = Listener::Listen(path_, sec_);
  ASSERT_TRUE(ln);
  auto client = Conn::Dial(path_);
  ASSERT_TRUE(client);
  auto server = (*ln)->Accept();
  ASSERT_TRUE(server);
  char buf[4];
  // A zero limit only checks for data without waiting; nothing was written yet, so 0 comes back at
  // once.
  auto n = (*server)->ReadFor(buf, std::chrono::milliseconds(0));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  ASSERT_TRUE((*client)->Write("ab"));
  n = (*server)->ReadFor(buf, std::chrono::milliseconds(10000));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
}

TEST(Dial, NamesTheFailedStep) {
  auto c = Conn::Dial("/nonexistent/zivo");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "connect /nonexistent/zivo: No such file or directory");
  // 200 bytes exceed sun_path, so Address fails before any socket is made.
  auto tooLong = Conn::Dial(std::string(200, 'a'));
  EXPECT_FALSE(tooLong);
}

}  // namespace
}  // namespace zivo::platform::pipe
