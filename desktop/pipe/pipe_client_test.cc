#include "desktop/pipe/pipe_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/fake_clock.h"

namespace zivo::desktop {
namespace {

using namespace std::chrono_literals;
using toolkit::engine::ChannelMap;

constexpr auto kWatchdog = 20s;
constexpr char kClosed[] = "Zivo service closed the connection";

sockaddr_un Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

bool Readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{.fd = fd, .events = POLLIN};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

// One accepted client of the scripted service.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() { ::close(fd_); }

  // The next request line, without its line feed; empty after the watchdog or at the end.
  std::string ReadLine() {
    for (;;) {
      if (auto lf = buf_.find('\n'); lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return line;
      }
      if (!Readable(fd_, kWatchdog)) {
        ADD_FAILURE() << "no request line";
        return {};
      }
      char tmp[4096];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0)
        return {};
      buf_.append(tmp, n);
    }
  }
  void Write(const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      done += n;
    }
  }
  // Blocks until the client has read everything written so far.
  void WaitDrained() {
    for (auto until = std::chrono::steady_clock::now() + kWatchdog;;) {
      int queued = 0;
      ASSERT_EQ(::ioctl(fd_, SIOCOUTQ, &queued), 0);
      if (queued == 0)
        return;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "client stopped reading";
      std::this_thread::yield();
    }
  }
  // True when the client ended the stream (its reads see the end as well then).
  bool SeesEnd() {
    char c;
    return Readable(fd_, kWatchdog) && ::recv(fd_, &c, 1, MSG_PEEK) == 0;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string buf_;
};

class FakeService {
 public:
  FakeService(const std::string& path, int backlog = 16) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = Address(path);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
  }
  ~FakeService() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::unique_ptr<Conn> Accept() {
    if (!Readable(fd_, kWatchdog)) {
      ADD_FAILURE() << "no client connected";
      return nullptr;
    }
    return std::make_unique<Conn>(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }
  bool ClientWaiting() const { return Readable(fd_, 0ms); }

 private:
  std::string path_;
  int fd_;
};

// The UI thread is the test's own thread: posted tasks wait here until the test runs them.
class UiQueue {
 public:
  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
  }
  // Runs posted tasks until `done` holds; false after the watchdog.
  bool RunUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kWatchdog;
    for (;;) {
      RunPending();
      if (done())
        return true;
      std::unique_lock lock(mu_);
      if (!cv_.wait_until(lock, until, [&] { return !tasks_.empty(); }))
        return false;
    }
  }
  void RunPending() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mu_);
        if (tasks_.empty())
          return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  bool WaitPosted() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWatchdog, [&] { return !tasks_.empty(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

class PipeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zivo-pipe-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "zivo").string();
  }
  void TearDown() override {
    client_.reset();
    std::filesystem::remove_all(dir_);
  }

  void StartClient(std::chrono::milliseconds write_limit = 3000ms) {
    auto client = PipeClient::Start({
        .path = path_,
        .post = [this](std::function<void()> task) { ui_.Post(std::move(task)); },
        .publish_state = [this](const std::string& text) { Note("state " + text); },
        .log = [this](std::string_view text) { Note("log " + std::string(text)); },
        .clock = &clock_,
        .ticks =
            [this] {
              return static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      clock_.Steady().time_since_epoch())
                      .count());
            },
        .write_limit = write_limit,
    });
    ASSERT_TRUE(client.has_value());
    client_ = std::move(*client);
  }

  // Calls and records the outcome as "<name>: ok <json>" or "<name>: fail <error>".
  bool Call(const std::string& name, std::optional<ChannelValue> args = std::nullopt) {
    return client_->CallService(
        name, args, [this, name](bool ok, const ChannelValue& result, const std::string& error) {
          Note(name + (ok ? ": ok " + ToJson(result) : ": fail " + error));
        });
  }

  // Connects the client to `service` and reads the two requests it sends first.
  std::unique_ptr<Conn> Link(FakeService& service, std::int64_t first_id) {
    auto conn = service.Accept();
    if (!conn)
      return nullptr;
    EXPECT_TRUE(ui_.RunUntil([&] { return client_->link_up(); }));
    EXPECT_EQ(conn->ReadLine(), "{\"call\":\"version\",\"id\":" + std::to_string(first_id) + "}");
    EXPECT_EQ(conn->ReadLine(),
              "{\"call\":\"getState\",\"id\":" + std::to_string(first_id + 1) + "}");
    return conn;
  }

  void Note(std::string line) {
    std::lock_guard lock(notes_mu_);
    notes_.push_back(std::move(line));
  }
  std::vector<std::string> TakeNotes() {
    std::lock_guard lock(notes_mu_);
    return std::exchange(notes_, {});
  }
  bool HasNote(const std::string& line) {
    std::lock_guard lock(notes_mu_);
    return std::find(notes_.begin(), notes_.end(), line) != notes_.end();
  }
  bool RunUntilNote(const std::string& line) {
    return ui_.RunUntil([&] { return HasNote(line); });
  }
  // The pipe thread is parked in one of its waits.
  void ExpectWaiting() { ASSERT_TRUE(clock_.BlockUntil(1)); }

  std::filesystem::path dir_;
  std::string path_;
  base::FakeClock clock_;
  UiQueue ui_;
  std::mutex notes_mu_;
  std::vector<std::string> notes_;
  std::unique_ptr<PipeClient> client_;
};

TEST_F(PipeClientTest, WithoutServiceCallsAreRefusedAndOpensRepeatEvery2s) {
  struct Case {
    const char* name;
    bool stale_socket;  // ECONNREFUSED rather than ENOENT
  } cases[] = {{"no socket file", false}, {"stale socket file", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stale_socket) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      const sockaddr_un addr = Address(path_);
      ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
      ::close(fd);
    }
    StartClient();
    ExpectWaiting();
    EXPECT_FALSE(Call("getState"));
    EXPECT_FALSE(client_->link_up());
    ::unlink(path_.c_str());
    FakeService service(path_);
    clock_.Advance(1999ms);
    ExpectWaiting();
    EXPECT_FALSE(service.ClientWaiting());
    clock_.Advance(1ms);
    auto conn = Link(service, 1);
    ASSERT_NE(conn, nullptr);
    // Why there was no service is said once, for the two failed opens.
    const std::string why = c.stale_socket ? "Connection refused" : "No such file or directory";
    EXPECT_EQ(TakeNotes(),
              (std::vector<std::string>{"log no service at " + path_ + " (connect: " + why + ")",
                                        "log pipe connected"}));
    client_.reset();
    ui_.RunPending();  // the last PipeClosed, never handled
    EXPECT_TRUE(TakeNotes().empty());
  }
}

TEST_F(PipeClientTest, ABusyServiceIsTriedAgainAfter1s) {
  FakeService service(path_, /*backlog=*/0);
  // The one place in the queue is taken, so the client's connect finds the service busy.
  const int squatter = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un addr = Address(path_);
  ASSERT_EQ(::connect(squatter, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  StartClient();
  ExpectWaiting();
  clock_.Advance(999ms);
  ExpectWaiting();
  ::close(squatter);
  service.Accept();  // takes the squatter's connection off the queue
  clock_.Advance(1ms);
  auto conn = Link(service, 1);
  EXPECT_NE(conn, nullptr);
}

TEST_F(PipeClientTest, IdsContinueAcrossReconnectsAndWaitsDependOnTheLinksLife) {
  FakeService service(path_);
  StartClient();
  auto conn = Link(service, 1);
  ASSERT_NE(conn, nullptr);
  conn->Write("{\"id\":1,\"ok\":true,\"result\":\"0.7.3+48\"}\n");
  conn->Write("{\"id\":2,\"ok\":true,\"result\":\"connected\"}\n");
  ASSERT_TRUE(RunUntilNote("state connected"));
  EXPECT_EQ(client_->service_version(), "0.7.3+48");
  EXPECT_EQ(client_->current_state(), "connected");
  ASSERT_TRUE(Call("getStats"));
  EXPECT_EQ(conn->ReadLine(), "{\"call\":\"getStats\",\"id\":3}");
  TakeNotes();

  // A link that lived less than 3 s: the next open comes 5 s later.
  conn.reset();
  ASSERT_TRUE(RunUntilNote("state disconnected"));
  EXPECT_EQ(TakeNotes(), (std::vector<std::string>{"getStats: fail " + std::string(kClosed),
                                                   "log pipe closed", "state disconnected"}));
  EXPECT_FALSE(Call("getStats"));
  ExpectWaiting();
  clock_.Advance(4999ms);
  ExpectWaiting();
  EXPECT_FALSE(service.ClientWaiting());
  clock_.Advance(1ms);
  conn = Link(service, 4);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(client_->next_call_id(), 6);

  // One that lived 3 s: 1 s. The state was "disconnected" already, so nothing is published.
  clock_.Advance(3000ms);
  TakeNotes();
  conn.reset();
  ASSERT_TRUE(RunUntilNote("log pipe closed"));
  EXPECT_EQ(TakeNotes(), (std::vector<std::string>{"log pipe closed"}));
  ExpectWaiting();
  clock_.Advance(999ms);
  ExpectWaiting();
  EXPECT_FALSE(service.ClientWaiting());
  clock_.Advance(1ms);
  conn = Link(service, 6);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(Call("transport", ChannelValue()));
  EXPECT_EQ(conn->ReadLine(), "{\"call\":\"transport\",\"id\":8}");
}

TEST_F(PipeClientTest, CutsLines) {
  FakeService service(path_);
  StartClient();
  auto conn = Link(service, 1);
  ASSERT_NE(conn, nullptr);
  TakeNotes();
  // Two lines in one read, in order.
  conn->Write("{\"event\":\"state\",\"value\":\"a\"}\n{\"event\":\"state\",\"value\":\"b\"}\n");
  // A line ended by CR LF; empty lines, skipped without a word.
  conn->Write("{\"event\":\"state\",\"value\":\"c\"}\r\n\n\n");
  // A line split over two reads: the first read ends inside it.
  conn->Write("{\"event\":\"state\",\"value\":\"d\"}\n{\"event\":\"sta");
  ASSERT_TRUE(RunUntilNote("state d"));
  conn->Write("te\",\"value\":\"e\"}\n");
  // Lines that are not JSON objects.
  conn->Write("junk\n[1]\n\r\n");
  conn->Write("{\"event\":\"state\",\"value\":\"f\"}\n");
  ASSERT_TRUE(RunUntilNote("state f"));
  EXPECT_EQ(TakeNotes(),
            (std::vector<std::string>{"state a", "state b", "state c", "state d", "state e",
                                      "log bad line from service", "log bad line from service",
                                      "log bad line from service", "state f"}));
}

TEST_F(PipeClientTest, KeepsUpTo4MiBOfUnfinishedLine) {
  FakeService service(path_);
  StartClient();
  auto conn = Link(service, 1);
  ASSERT_NE(conn, nullptr);
  // A pause's form is fixed by its prefix alone, so the long text is stored as the state.
  const std::string head = "{\"event\":\"state\",\"value\":\"paused:";
  const std::string filler(4194304 - head.size(), 'x');
  conn->Write(head + filler);
  conn->WaitDrained();  // all of it is unfinished text now
  conn->Write("\"}\n");
  ASSERT_TRUE(ui_.RunUntil([&] { return client_->current_state().size() == 7 + filler.size(); }));
  EXPECT_TRUE(client_->link_up());

  conn->Write(head + filler + "x");
  EXPECT_TRUE(conn->SeesEnd());
  ASSERT_TRUE(RunUntilNote("log pipe closed"));
}

TEST_F(PipeClientTest, Replies) {
  FakeService service(path_);
  StartClient();
  auto conn = Link(service, 1);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(Call("a"));  // 3
  ASSERT_TRUE(Call("b"));  // 4
  ASSERT_TRUE(Call("c"));  // 5
  ASSERT_TRUE(Call("d"));  // 6
  TakeNotes();
  conn->Write("{\"id\":3,\"ok\":true,\"result\":{\"x\":[1,2.5]}}\n");
  conn->Write("{\"id\":4,\"result\":\"no ok\"}\n");
  conn->Write("{\"id\":5,\"ok\":true}\n");
  conn->Write("{\"id\":0,\"ok\":false,\"error\":\"denied\"}\n");
  conn->Write("{\"ok\":false,\"error\":\"bad request\"}\n");
  conn->Write("{\"id\":3,\"ok\":true,\"result\":\"again\"}\n");
  conn->Write("{\"id\":6,\"ok\":false,\"error\":\"unknown call\"}\n");
  ASSERT_TRUE(RunUntilNote("d: fail unknown call"));
  EXPECT_EQ(TakeNotes(),
            (std::vector<std::string>{"a: ok {\"x\":[1,2.5]}", "b: fail ", "c: ok null",
                                      "log the service refused this program: denied",
                                      "log service: bad request", "log pipe connected",
                                      "d: fail unknown call"}));
}

// Refused at every try, the program says why once, not "connected" and "closed" each time; once
// admitted, it says so.
TEST_F(PipeClientTest, ARefusalIsSaidOnceUntilItChanges) {
  FakeService service(path_);
  StartClient();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto conn = Link(service, 1 + 2 * round);
    ASSERT_NE(conn, nullptr);
    conn->Write("{\"id\":0,\"ok\":false,\"error\":\"denied\"}\n");
    conn.reset();
    ASSERT_TRUE(ui_.RunUntil([&] { return !client_->link_up(); }));
    ExpectWaiting();
    clock_.Advance(5000ms);
  }
  auto conn = Link(service, 7);
  ASSERT_NE(conn, nullptr);
  conn->Write("{\"id\":7,\"ok\":true,\"result\":\"0.7.3+48\"}\n");
  ASSERT_TRUE(ui_.RunUntil([&] { return client_->service_version() == "0.7.3+48"; }));
  EXPECT_EQ(TakeNotes(), (std::vector<std::string>{"log pipe connected",
                                                   "log the service refused this program: denied",
                                                   "log pipe connected"}));
}

TEST_F(PipeClientTest, DeadlinesAndLateReplies) {
  FakeService service(path_);
  StartClient();
  auto conn = Link(service, 1);
  ASSERT_NE(conn, nullptr);
  conn->Write("{\"id\":1,\"ok\":true,\"result\":\"v\"}\n{\"id\":2,\"ok\":true,\"result\":\"s\"}\n");
  ASSERT_TRUE(RunUntilNote("state s"));
  ASSERT_TRUE(Call("first"));  // 3, sent at 0 s
  clock_.Advance(5s);
  ASSERT_TRUE(Call("second"));  // 4, sent at 5 s
  TakeNotes();
  clock_.Advance(14999ms);
  client_->ExpirePendingCalls();
  EXPECT_TRUE(TakeNotes().empty());
  clock_.Advance(1ms);
  client_->ExpirePendingCalls();
  EXPECT_EQ(TakeNotes(), (std::vector<std::string>{"first: fail timeout"}));
  // The service answers after all: nothing more happens.
  conn->Write("{\"id\":3,\"ok\":true}\n{\"event\":\"state\",\"value\":\"sync\"}\n");
  ASSERT_TRUE(RunUntilNote("state sync"));
  EXPECT_EQ(TakeNotes(), (std::vector<std::string>{"state sync"}));
  clock_.Advance(5s);
  client_->ExpirePendingCalls();
  EXPECT_EQ(TakeNotes(), (std::vector<std::string>{"second: fail timeout"}));
  EXPECT_EQ(client_->pending_calls(), 0u);
}

TEST_F(PipeClientTest, ADropFailsPendingCallsInOrderThenPublishesDisconnectedOnce) {
  FakeService service(path_);
  StartClient();
  auto conn = Link(service, 1);
  ASSERT_NE(conn, nullptr);
  conn->Write("{\"id\":2,\"ok\":true,\"result\":\"connected\"}\n");  // version (1) stays open
  ASSERT_TRUE(RunUntilNote("state connected"));
  ASSERT_TRUE(Call("c3"));
  ASSERT_TRUE(client_->CallService("c4", std::nullopt,
                                   [&](bool, const ChannelValue&, const std::string& error) {
                                     Note("c4: fail " + error);
                                     // Cut off, a callback may call again; the link is down for it
                                     // already.
                                     Note(Call("retry") ? "retry sent" : "retry refused");
                                   }));
  ASSERT_TRUE(Call("c5"));
  TakeNotes();
  conn.reset();
  // Between the drop and its handling a call finds no link and is refused.
  ASSERT_TRUE(ui_.WaitPosted());
  EXPECT_TRUE(client_->link_up());
  EXPECT_FALSE(Call("late"));
  ASSERT_TRUE(RunUntilNote("state disconnected"));
  const std::string c = kClosed;
  EXPECT_EQ(TakeNotes(),
            (std::vector<std::string>{"c3: fail " + c, "c4: fail " + c, "retry refused",
                                      "c5: fail " + c, "log pipe closed", "state disconnected"}));
  EXPECT_EQ(client_->current_state(), "disconnected");
}

TEST_F(PipeClientTest, SideEventsAreEmittedButNotStored) {
  FakeService service(path_);
  StartClient();
  auto conn = Link(service, 1);
  ASSERT_NE(conn, nullptr);
  struct Row {
    const char* text;
    const char* stored;
  } rows[] = {
      {"connected", "connected"},
      {"note:awgBlocked", "connected"},
      {"phase:backup", "connected"},
      {"paused:1700000000000", "paused:1700000000000"},
      {"error:handshake", "error:handshake"},
      {"note:x", "error:handshake"},
      {"connected", "connected"},
      {"phase:awg", "connected"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    TakeNotes();
    conn->Write(std::string("{\"event\":\"state\",\"value\":\"") + row.text + "\"}\n");
    ASSERT_TRUE(RunUntilNote(std::string("state ") + row.text));
    EXPECT_EQ(client_->current_state(), row.stored);
  }
  // The last text was a phase, yet the stored state is "connected": a drop publishes the loss.
  TakeNotes();
  conn.reset();
  ASSERT_TRUE(RunUntilNote("state disconnected"));
  EXPECT_EQ(client_->current_state(), "disconnected");
}

TEST_F(PipeClientTest, AWriteThatSentNothingKeepsTheLink) {
  FakeService service(path_);
  StartClient();
  auto conn = Link(service, 1);
  ASSERT_NE(conn, nullptr);
  // The service stops reading: every send fails at once, before a byte went.
  ASSERT_EQ(::shutdown(conn->fd(), SHUT_RD), 0);
  TakeNotes();
  EXPECT_FALSE(Call("getStats"));
  EXPECT_EQ(client_->pending_calls(), 2u);  // version and getState; the refused call is gone
  conn->Write("{\"event\":\"state\",\"value\":\"still linked\"}\n");
  ASSERT_TRUE(RunUntilNote("state still linked"));
  EXPECT_TRUE(client_->link_up());
  EXPECT_EQ(TakeNotes(), (std::vector<std::string>{"state still linked"}));
}

TEST_F(PipeClientTest, APartialWriteShutsTheLink) {
  FakeService service(path_);
  StartClient(/*write_limit=*/0ms);
  auto conn = Link(service, 1);
  ASSERT_NE(conn, nullptr);
  TakeNotes();
  // Far more than the socket holds, and no time to wait for room.
  EXPECT_FALSE(Call("connect", ChannelMap{{"name", std::string(4 << 20, 'n')}}));
  ASSERT_TRUE(RunUntilNote("log pipe closed"));
  // The service sees a cut-off line and then the end, never a garbled next request.
  std::string got;
  char buf[65536];
  ssize_t n;
  while (Readable(conn->fd(), kWatchdog) && (n = ::recv(conn->fd(), buf, sizeof buf, 0)) > 0)
    got.append(buf, n);
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), std::size_t{4} << 20);
  EXPECT_EQ(got.find('\n'), std::string::npos);
  EXPECT_EQ(TakeNotes(), (std::vector<std::string>{"log pipe closed"}));
}

}  // namespace
}  // namespace zivo::desktop
