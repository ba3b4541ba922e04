/*
 * Tests HoldInputMethodToLocalTransports against an input method that a forked announcer
 * advertises on a private Xvfb. Each test sets XMODIFIERS to pick that method and starts the
 * announcer with a chosen transport string. It then checks whether the call leaves XMODIFIERS as
 * it was or turns it to "@im=none". The second test also checks whether a window backend opened
 * afterwards ever connects to a TCP listener the test owns. The fixture skips when Xvfb cannot
 * start, and TearDown kills any announcer still running and removes the temporary directory that
 * holds the socket file.
 */
#include "toolkit/window/input_method.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "toolkit/window/backend.h"
#include "toolkit/window/uitest/display_server.h"
// Last: Xlib's macros.
#include "toolkit/window/uitest/xim_announcer.h"

namespace zivo::window {
namespace {

namespace fs = std::filesystem;

// A listening socket of the test's own: TCP on loopback (Port) or at a path; Reached: whether
// anything connected.
class Listening {
 public:
  Listening() {
    // The socket is nonblocking, so Reached can drain pending connections with accept4 and stop at
    // the first failure instead of blocking.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // sin_port stays zero, so bind picks a free loopback port; getsockname reads it back below.
    sockaddr_in a{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(listen(fd_, 8), 0);
  }
  explicit Listening(const fs::path& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{.sun_family = AF_UNIX};
    // At most sun_path size minus one bytes are copied, and the rest of the brace-initialized
    // address stays zero, so the path ends with a terminator.
    path.string().copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
  }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;
  ~Listening() { close(fd_); }
  int Port() const { return port_; }
  bool Reached() {
    bool reached = false;
    // Each pending connection is accepted and closed at once. On this nonblocking socket accept4
    // fails as soon as the backlog is empty, so a call reports only connections made since the
    // previous call.
    for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      close(c);
      reached = true;
    }
    return reached;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class InputMethodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_)
      GTEST_SKIP() << "Xvfb cannot start here";
    char tmpl[] = "/tmp/zivo-xim-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Every test starts with XMODIFIERS choosing the method named evil, the same name Announce
    // gives the announcer.
    setenv("XMODIFIERS", "@im=evil", 1);
    // Removed so OpenWindowBackend makes a real window, which the TCP test asserts with headless()
    // being false.
    unsetenv("ZIVO_HEADLESS");
  }
  void TearDown() override {
    // announcer_ is -1 when no announcer runs. The table test resets it after each row, so this
    // only kills one left running by a failed assertion.
    if (announcer_ > 0) {
      kill(announcer_, SIGKILL);
      waitpid(announcer_, nullptr, 0);
    }
    unsetenv("XMODIFIERS");
    if (!dir_.empty())
      fs::remove_all(dir_);
  }
  void Announce(const std::string& transport) {
    announcer_ = testing::AnnounceInputMethod(std::getenv("DISPLAY"), "evil", transport);
    ASSERT_GT(announcer_, 0);
  }

  // Started as a member initializer, before SetUp runs, so SetUp can skip when it is empty.
  std::optional<testing::Server> xvfb_ = testing::StartXvfb();
  fs::path dir_;
  pid_t announcer_ = -1;
};

// Which announced transports leave the input method as chosen, and which make the run use none.
TEST_F(InputMethodTest, OnlyTheXConnectionOrALocalSocketKeepsTheChoice) {
  // A real listening socket file, so the local rows that name it point at something that exists,
  // unlike the row that names missing.
  Listening socket_file(dir_ / "ximsock");
  const std::string here = (dir_ / "ximsock").string();
  struct Row {
    std::string transport;
    bool kept;
  } rows[] = {
      {"X/", true},
      {"local/localhost:" + here, true},
      {"X/,local/localhost:" + here, true},
      {"local/localhost:" + (dir_ / "missing").string(), false},
      {"local/elsewhere.example:" + here, false},  // Xlib would look the host up first
      {"tcp/127.0.0.1:9", false},
      {"X/,tcp/127.0.0.1:9", false},
      {"", false},  // no answer
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.transport);
    // Reset for every row, because the previous row may have turned it to @im=none.
    setenv("XMODIFIERS", "@im=evil", 1);
    Announce(row.transport);
    HoldInputMethodToLocalTransports();
    EXPECT_STREQ(std::getenv("XMODIFIERS"), row.kept ? "@im=evil" : "@im=none");
    // Each row's announcer is ended before the next row announces its own.
    kill(announcer_, SIGKILL);
    waitpid(announcer_, nullptr, 0);
    announcer_ = -1;
  }
}

// The window's start with an input method reached over TCP: no connection, and a window.
TEST_F(InputMethodTest, TheWindowOpensNoConnectionToAnInputMethodOverTcp) {
  // The announced TCP transport names this listener's port, so any connection the backend makes to
  // the input method shows up in Reached.
  Listening tcp;
  Announce("tcp/127.0.0.1:" + std::to_string(tcp.Port()));
  HoldInputMethodToLocalTransports();
  auto backend = OpenWindowBackend();
  ASSERT_FALSE(backend->headless());
  // Gives the backend time to attempt a connection before the listener is drained.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  backend->DrainEvents();
  EXPECT_FALSE(tcp.Reached());
}

}  // namespace
}  // namespace zivo::window
