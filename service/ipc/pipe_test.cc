#include "service/ipc/pipe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/clock/fake_clock.h"
#include "platform/authenticode/authenticode.h"

namespace zivo::ipc {
namespace {

using base::json::Raw;
using namespace std::chrono_literals;

base::Result<Raw> TableHandler(std::string_view call, std::string_view args) {
  if (call == "getState")
    return Raw{"\"disconnected\""};
  if (call == "none")
    return Raw{};
  if (call == "echo")
    return Raw{std::string(args)};
  if (call == "big")  // a string of "args" bytes
    return Raw{"\"" + std::string(std::stoul(std::string(args)), 'x') + "\""};
  if (call == "fail")
    return base::Fail("boom <&>");
  if (call == "xs")  // reads every byte of the arguments where they lie
    return Raw{std::to_string(std::ranges::count(args, 'x'))};
  if (call == "secret")
    return Raw{"\"c2VjcmV0\""};
  return base::Fail("unknown call");
}

TEST(Dispatch, AnswersOneLinePerRequest) {
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {R"({"id":7,"call":"getState"})", R"({"id":7,"ok":true,"result":"disconnected"})"},
      {R"({"ID":8,"CALL":"getState"})", R"({"id":8,"ok":true,"result":"disconnected"})"},
      {R"({"id":-9223372036854775808,"call":"getState"})",
       R"({"id":-9223372036854775808,"ok":true,"result":"disconnected"})"},
      {R"({"id":3,"call":"none"})", R"({"id":3,"ok":true})"},
      {R"({"id":4,"call":"fail"})", R"({"id":4,"ok":false,"error":"boom \u003c\u0026\u003e"})"},
      {R"({"id":9,"call":"GetState"})", R"({"id":9,"ok":false,"error":"unknown call"})"},
      {R"( {"id":5,"call":"echo","args":{"b": [1, 2], "a":null}} )",
       R"({"id":5,"ok":true,"result":{"b":[1,2],"a":null}})"},
      {R"({"id":6,"call":"echo","args":null})", R"({"id":6,"ok":true,"result":null})"},
      {R"({"id":6,"call":"echo"})", R"({"id":6,"ok":true})"},
      {R"({"id":1,"id":2,"call":"none","unknown":[1]})", R"({"id":2,"ok":true})"},
      // Refusals keep the id as far as it could be read.
      {R"({"id":7})", R"({"id":7,"ok":false,"error":"bad request"})"},
      {R"({"id":7,"call":""})", R"({"id":7,"ok":false,"error":"bad request"})"},
      {R"({"id":7,"call":5})", R"({"id":7,"ok":false,"error":"bad request"})"},
      {R"({"id":"x","call":"getState"})", R"({"id":0,"ok":false,"error":"bad request"})"},
      {R"({"id":7.0,"call":"getState"})", R"({"id":0,"ok":false,"error":"bad request"})"},
      {"", R"({"id":0,"ok":false,"error":"bad request"})"},
      {"junk", R"({"id":0,"ok":false,"error":"bad request"})"},
      {"null", R"({"id":0,"ok":false,"error":"bad request"})"},
      {"[1]", R"({"id":0,"ok":false,"error":"bad request"})"},
      {R"({"id":7,"call":"getState"} x)", R"({"id":0,"ok":false,"error":"bad request"})"},
      {R"({"id":7,"call":"getState"}{})", R"({"id":0,"ok":false,"error":"bad request"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Dispatch(TableHandler, c.line), c.want + "\n");
  }
}

// A result goes into its answer exactly as the writer would put it, whether or not the writer is
// asked.
TEST(Dispatch, AnswersWithTheWritersTextOfAResult) {
  const std::string results[] = {
      R"(["12:00:00.000 pipe: client 7 dropped",{"a":[1,-2.5e3,true,null]}])",
      R"("a \"quoted\" \\ \u00e9 é")",
      "\"\xff\xfe\"",  // not UTF-8: copied as it stands
      R"({ "a" : [ 1 , 2 ] })",
      "[1,\n2]",
      R"("<b>&amp;")",
      "\"line\xe2\x80\xa8sep\xe2\x80\xa9par\"",
      "[1,",
      "1 2",
      "[1][2]",
      "\"open",
      "",
  };
  for (const auto& raw : results) {
    SCOPED_TRACE(raw);
    const Handler give = [&](std::string_view, std::string_view) -> base::Result<Raw> {
      return Raw{raw};
    };
    EXPECT_EQ(Dispatch(give, R"({"id":3,"call":"x"})"),
              MustJSON(Response{.id = 3, .ok = true, .result = Raw{raw}}));
  }
}

TEST(MustJSON, WritesEvents) {
  EXPECT_EQ(MustJSON(Event{.event = "state", .value = "note:dropGaveUp"}),
            "{\"event\":\"state\",\"value\":\"note:dropGaveUp\"}\n");
}

// Uses `ms` of the calling thread's processor time.
void Burn(int ms) {
  const auto used = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  for (const auto until = used() + std::chrono::milliseconds(ms); used() < until;) {
  }
}

// Calls named "slow" (on threads of their own) and "hold" (on a worker) wait until the test opens
// the gate with their "args" number; "who" answers and counts the thread it ran on; "burn" uses
// "args" ms of processor time.
class Gate {
 public:
  base::Result<Raw> Call(std::string_view call, std::string_view args) {
    if (call == "who") {
      std::lock_guard lock(mu_);
      threads_.insert(std::this_thread::get_id());
      return Raw{};
    }
    if (call == "burn") {
      Burn(std::atoi(std::string(args).c_str()));
      return Raw{};
    }
    if (call != "slow" && call != "hold")
      return TableHandler(call, args);
    std::unique_lock lock(mu_);
    ++started_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_.contains(std::string(args)); });
    return Raw{std::string(args)};
  }
  void Open(const std::string& n) {
    std::lock_guard lock(mu_);
    open_.insert(n);
    cv_.notify_all();
  }
  // Waits (with a real-time watchdog) until `n` slow calls have started.
  bool WaitStarted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return started_ >= n; });
  }
  int Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  size_t Threads() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> open_;
  int started_ = 0;
  std::set<std::thread::id> threads_;
};

class TestClient {
 public:
  explicit TestClient(const std::string& path) {
    auto c = platform::pipe::Conn::Dial(path);
    if (c)
      conn_ = std::move(*c);
  }
  bool ok() const { return conn_ != nullptr; }
  void Send(std::string_view text) { ASSERT_TRUE(conn_->Write(text)); }
  bool Write(std::string_view text) { return conn_->Write(text).has_value(); }
  void CloseWrite() { conn_->CloseWrite(); }
  // The next line without its line feed; "<eof>" at the end of input, "<timeout>" when nothing
  // came within the watchdog's time.
  std::string ReadLine() {
    for (;;) {
      if (size_t lf = buf_.find('\n'); lf != buf_.npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return line;
      }
      char chunk[65536];
      auto n = conn_->ReadFor(chunk, 30s);
      if (!n)
        return "<error " + n.error().Text() + ">";
      if (*n == 0)
        return eof_probe() ? "<eof>" : "<timeout>";
      buf_.append(chunk, *n);
    }
  }

 private:
  bool eof_probe() {
    char c;
    auto n = conn_->ReadFor(std::span(&c, 1), 0ms);
    return n && *n == 0;
  }

  std::unique_ptr<platform::pipe::Conn> conn_;
  std::string buf_;
};

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ipc_pipe_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/zivo";
  }
  void TearDown() override {
    if (server_)
      server_->Close();
    if (serve_.joinable())
      serve_.join();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  void Start(
      Allow allow = [](const platform::pipe::Peer&) -> base::Result<void> { return {}; },
      Allow screen = {}) {
    auto s = Server::Listen({
        .path = path_,
        .sddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)",
        .allow = std::move(allow),
        .screen = std::move(screen),
        .handle = [this](std::string_view call,
                         std::string_view args) { return gate_.Call(call, args); },
        .traits =
            [](std::string_view call) {
              return CallTraits{.own_thread = call == "slow",
                                .secret_request = call == "secret",
                                .secret_answer = call == "secret"};
            },
        .logf =
            [this](std::string_view line) {
              std::lock_guard lock(log_mu_);
              log_.emplace_back(line);
              log_cv_.notify_all();
            },
        .clock = &clock_,
        .workers = kWorkers,
        .wipe =
            [this](std::string& text) {
              std::lock_guard lock(log_mu_);
              wiped_.push_back(text);
              std::fill(text.begin(), text.end(), '\0');
              log_cv_.notify_all();
            },
    });
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    serve_ = std::thread([this] {
      serve_result_ = server_->Serve();
      std::lock_guard lock(log_mu_);
      served_ = true;
      log_cv_.notify_all();
    });
  }

  // Waits (real-time watchdog) until Serve has returned.
  bool WaitServed() {
    std::unique_lock lock(log_mu_);
    return log_cv_.wait_for(lock, 30s, [&] { return served_; });
  }

  // Waits (real-time watchdog) until a log line equals `line`.
  bool WaitLog(const std::string& line) {
    std::unique_lock lock(log_mu_);
    return log_cv_.wait_for(
        lock, 30s, [&] { return std::find(log_.begin(), log_.end(), line) != log_.end(); });
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // Connects and makes sure the server has admitted the client.
  std::unique_ptr<TestClient> Admitted() {
    auto c = std::make_unique<TestClient>(path_);
    EXPECT_TRUE(c->ok());
    c->Send("{\"id\":1,\"call\":\"none\"}\n");
    EXPECT_EQ(c->ReadLine(), "{\"id\":1,\"ok\":true}");
    return c;
  }

  static constexpr int kWorkers = 2;
  base::FakeClock clock_;
  Gate gate_;
  std::string dir_;
  std::string path_;
  std::unique_ptr<Server> server_;
  std::thread serve_;
  base::Result<void> serve_result_ = base::Fail("Serve did not return");
  std::mutex log_mu_;
  std::condition_variable log_cv_;
  std::vector<std::string> log_;
  std::vector<std::string> wiped_;  // log_mu_
  bool served_ = false;             // log_mu_
};

TEST_F(ServeTest, AnswersLinesAndCarriageReturns) {
  Start();
  TestClient c(path_);
  ASSERT_TRUE(c.ok());
  c.Send("{\"id\":7,\"call\":\"getState\"}\r\n\n{\"ID\":8,\"CALL\":\"none\"}");
  std::set<std::string> got = {c.ReadLine(), c.ReadLine()};
  EXPECT_EQ(got, (std::set<std::string>{R"({"id":7,"ok":true,"result":"disconnected"})",
                                        R"({"id":0,"ok":false,"error":"bad request"})"}));
  // The last line counts without its line feed once the input ends.
  c.CloseWrite();
  EXPECT_EQ(c.ReadLine(), R"({"id":8,"ok":true})");
  EXPECT_EQ(c.ReadLine(), "<eof>");
}

TEST_F(ServeTest, EightCallsInFlightAnsweredAsTheyFinish) {
  Start();
  TestClient c(path_);
  ASSERT_TRUE(c.ok());
  std::string lines;
  for (int i = 1; i <= 9; ++i)
    lines += fmt::format("{{\"id\":{},\"call\":\"slow\",\"args\":{}}}\n", i, i);
  lines += "{\"id\":10,\"call\":\"getState\"}\n";
  c.Send(lines);
  ASSERT_TRUE(gate_.WaitStarted(8));

  // The ninth slow call and the quick one behind it wait for a free slot: the first answer is
  // the call released first, not the quick one.
  gate_.Open("5");
  EXPECT_EQ(c.ReadLine(), R"({"id":5,"ok":true,"result":5})");
  ASSERT_TRUE(gate_.WaitStarted(9));
  gate_.Open("2");
  EXPECT_EQ(c.ReadLine(), R"({"id":2,"ok":true,"result":2})");
  EXPECT_EQ(c.ReadLine(), R"({"id":10,"ok":true,"result":"disconnected"})");
  EXPECT_EQ(gate_.Started(), 9);
  for (int i : {9, 1, 3}) {
    gate_.Open(std::to_string(i));
    EXPECT_EQ(c.ReadLine(), fmt::format("{{\"id\":{},\"ok\":true,\"result\":{}}}", i, i));
  }
  for (int i : {4, 6, 7, 8})
    gate_.Open(std::to_string(i));
}

// Lines around the size of the read buffer and the limit, each between two short ones.
TEST_F(ServeTest, LinesUpToTheLimitAreReadWhole) {
  Start();
  struct Case {
    const char* name;
    size_t size;  // of the line, its end included
    std::string end;
  } cases[] = {
      {"fills the buffer", internal::kReadBuffer, "\n"},
      {"one past the buffer", internal::kReadBuffer + 1, "\n"},
      {"its CR past the buffer", internal::kReadBuffer + 1, "\r\n"},
      {"a megabyte", 1 << 20, "\n"},
      {"exactly the limit", internal::kMaxLine, "\n"},
      {"exactly the limit with CR LF", internal::kMaxLine, "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(path_);
    ASSERT_TRUE(client.ok());
    const std::string head = "{\"id\":3,\"call\":\"xs\",\"args\":\"";
    const size_t pad = c.size - head.size() - 2 - c.end.size();
    client.Send("{\"id\":2,\"call\":\"none\"}\n" + head + std::string(pad, 'x') + "\"}" + c.end +
                "{\"id\":4,\"call\":\"none\"}\n");
    std::set<std::string> got = {client.ReadLine(), client.ReadLine(), client.ReadLine()};
    EXPECT_EQ(got,
              (std::set<std::string>{R"({"id":2,"ok":true})", R"({"id":4,"ok":true})",
                                     fmt::format(R"({{"id":3,"ok":true,"result":{}}})", pad)}));
  }
  EXPECT_EQ(Log(), std::vector<std::string>{});
}

TEST_F(ServeTest, LineLimit) {
  Start();
  // One byte more ends the connection, after the call in flight is answered.
  TestClient c(path_);
  ASSERT_TRUE(c.ok());
  c.Send("{\"id\":1,\"call\":\"slow\",\"args\":1}\n");
  ASSERT_TRUE(gate_.WaitStarted(1));
  c.Send(std::string(internal::kMaxLine, 'x'));
  ASSERT_TRUE(
      WaitLog(fmt::format("pipe: client {} dropped: line longer than 4194304 bytes", getpid())));
  gate_.Open("1");
  EXPECT_EQ(c.ReadLine(), R"({"id":1,"ok":true,"result":1})");
  EXPECT_EQ(c.ReadLine(), "<eof>");
}

TEST_F(ServeTest, QuickCallsShareTheWorkersWhileSlowOnesRunOnTheirOwn) {
  Start();
  TestClient slow(path_);
  ASSERT_TRUE(slow.ok());
  std::string lines;
  for (int i = 1; i <= internal::kMaxInFlight; ++i)
    lines += fmt::format("{{\"id\":{},\"call\":\"slow\",\"args\":{}}}\n", i, i);
  slow.Send(lines);
  ASSERT_TRUE(gate_.WaitStarted(internal::kMaxInFlight));

  // Pipelined on one connection: every one answered once, on no more threads than the pool has.
  TestClient quick(path_);
  ASSERT_TRUE(quick.ok());
  constexpr int kCalls = 300;
  std::string many;
  std::set<std::string> want;
  for (int i = 1; i <= kCalls; ++i) {
    many += fmt::format("{{\"id\":{},\"call\":\"who\"}}\n", i);
    want.insert(fmt::format(R"({{"id":{},"ok":true}})", i));
  }
  quick.Send(many);
  std::set<std::string> got;
  for (int i = 1; i <= kCalls; ++i)
    got.insert(quick.ReadLine());
  EXPECT_EQ(got, want);
  EXPECT_LE(gate_.Threads(), size_t{kWorkers});

  for (int i = 1; i <= internal::kMaxInFlight; ++i) {
    gate_.Open(std::to_string(i));
    EXPECT_EQ(slow.ReadLine(), fmt::format(R"({{"id":{},"ok":true,"result":{}}})", i, i));
  }
}

TEST_F(ServeTest, AClientThatAsksSeldomIsAnsweredWhileAnotherHoldsTheOtherWorkers) {
  Start();
  // The busy client has used the workers for a while, then keeps every one it may have.
  TestClient busy(path_);
  ASSERT_TRUE(busy.ok());
  busy.Send(R"({"id":1,"call":"burn","args":5})"
            "\n");
  EXPECT_EQ(busy.ReadLine(), R"({"id":1,"ok":true})");
  std::string lines;
  for (int i = 1; i <= internal::kMaxInFlight; ++i)
    lines += fmt::format("{{\"id\":{},\"call\":\"hold\",\"args\":{}}}\n", i, i);
  busy.Send(lines);
  ASSERT_TRUE(gate_.WaitStarted(1));

  // One quick call of a client new to the pool: the kept worker answers it at once.
  TestClient seldom(path_);
  ASSERT_TRUE(seldom.ok());
  seldom.Send(R"({"id":7,"call":"getState"})"
              "\n");
  EXPECT_EQ(seldom.ReadLine(), R"({"id":7,"ok":true,"result":"disconnected"})");
  EXPECT_EQ(gate_.Started(), kWorkers - 1);

  for (int i = 1; i <= internal::kMaxInFlight; ++i) {
    gate_.Open(std::to_string(i));
    EXPECT_EQ(busy.ReadLine(), fmt::format(R"({{"id":{},"ok":true,"result":{}}})", i, i));
  }
}

TEST_F(ServeTest, SecretLinesAreWipedOnceHandled) {
  Start();
  auto c = Admitted();
  const std::string request = R"({"id":5,"call":"secret","args":{"key":"k"}})";
  const std::string answer = R"({"id":5,"ok":true,"result":"c2VjcmV0"})";
  c->Send(request + "\n{\"id\":6,\"call\":\"getState\"}\n");
  std::set<std::string> got = {c->ReadLine(), c->ReadLine()};
  EXPECT_EQ(got, (std::set<std::string>{answer, R"({"id":6,"ok":true,"result":"disconnected"})"}));
  // The line as it was read (its arguments were never copied out of it), the call's result, the
  // answer: nothing else. The last of them may go just after the client read the answer.
  std::unique_lock lock(log_mu_);
  ASSERT_TRUE(log_cv_.wait_for(lock, 30s, [&] { return wiped_.size() >= 3; }));
  std::multiset<std::string> wiped(wiped_.begin(), wiped_.end());
  EXPECT_EQ(wiped, (std::multiset<std::string>{request, R"("c2VjcmV0")", answer + "\n"}));
}

// A close while clients stall in mid-line, send a long line, read nothing of a full queue, or
// have sent more requests than run at once: the reading ends at once, neither the half line nor
// the requests still waiting are run, and what is left unsent goes once the drain limit passed.
TEST_F(ServeTest, CloseEndsEveryConnectionWithinTheDrainLimit) {
  Start();
  auto backlog = Admitted();
  std::string lines;
  for (int i = 1; i <= 100; ++i)
    lines += fmt::format("{{\"id\":{},\"call\":\"slow\",\"args\":{}}}\n", i, i);
  backlog->Send(lines);
  ASSERT_TRUE(gate_.WaitStarted(internal::kMaxInFlight));
  auto mid_line = Admitted();
  mid_line->Send(R"({"id":9,"call":"getSt)");
  auto sink = Admitted();
  auto sender = Admitted();
  server_->Broadcast("state", std::string(1 << 20, 'v'));  // nobody reads it
  // A megabyte of a 10 MiB line before the close, the rest after it.
  std::atomic<bool> sent_some = false;
  std::atomic<bool> closed = false;
  std::thread long_line([&] {
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 10; ++i) {
      if (!sender->Write(chunk))
        break;
      sent_some = true;
      while (!closed)
        std::this_thread::sleep_for(1ms);
    }
  });
  while (!sent_some)
    std::this_thread::sleep_for(1ms);

  server_->Close();
  closed = true;
  for (int i = 1; i <= internal::kMaxInFlight; ++i)
    gate_.Open(std::to_string(i));
  clock_.Advance(internal::kCloseDrainLimit);
  EXPECT_TRUE(WaitServed());
  long_line.join();
  EXPECT_EQ(gate_.Started(), internal::kMaxInFlight);
  EXPECT_EQ(mid_line->ReadLine(), "<eof>");
  const std::string dropped =
      fmt::format("pipe: client {} dropped: output not sent within 2s of the close", getpid());
  EXPECT_EQ(Log(), (std::vector<std::string>{dropped, dropped, dropped, dropped}));
}

TEST_F(ServeTest, RefusedCallerReadsDeniedAndNoEvents) {
  Start([](const platform::pipe::Peer&) -> base::Result<void> {
    return base::Fail("/tmp/other is not /opt/zivo/Zivo");
  });
  TestClient refused(path_);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused.ReadLine(), R"({"id":0,"ok":false,"error":"denied"})");
  ASSERT_TRUE(
      WaitLog(fmt::format("pipe: refused pid {}: /tmp/other is not /opt/zivo/Zivo", getpid())));
  // Its input is read and dropped while the server waits for it to go.
  refused.Send("{\"id\":1,\"call\":\"getState\"}\n");
  server_->Broadcast("state", "connected");
  refused.CloseWrite();
  EXPECT_EQ(refused.ReadLine(), "<eof>");
}

// A flood that the quick check refuses: each caller is answered, the admitted one is served in
// the middle of it, and the log gets the first refusal and then one line with the count.
TEST_F(ServeTest, AFloodOfRefusedCallersIsAnsweredAndLoggedAsOneLine) {
  std::atomic<bool> refuse{true};
  Start([](const platform::pipe::Peer&) -> base::Result<void> { return {}; },
        [&](const platform::pipe::Peer&) -> base::Result<void> {
          if (refuse)
            return base::Fail("connected as user 7, want 0");
          return {};
        });
  // More than the flusher holds, all open at once.
  constexpr int kFlood = static_cast<int>(internal::kMaxFlushing) * 2;
  std::vector<std::unique_ptr<TestClient>> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<TestClient>(path_));
    ASSERT_TRUE(flood.back()->ok());
  }
  for (auto& c : flood)
    EXPECT_EQ(c->ReadLine(), R"({"id":0,"ok":false,"error":"denied"})");
  refuse = false;
  auto genuine = Admitted();
  refuse = true;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(TestClient(path_).ReadLine(), R"({"id":0,"ok":false,"error":"denied"})");
  genuine->Send("{\"id\":2,\"call\":\"none\"}\n");
  EXPECT_EQ(genuine->ReadLine(), "{\"id\":2,\"ok\":true}");

  const std::string first =
      fmt::format("pipe: refused pid {}: connected as user 7, want 0", getpid());
  EXPECT_EQ(Log(), std::vector<std::string>{first});
  clock_.Advance(internal::kRefusalReport);
  ASSERT_TRUE(
      WaitLog(fmt::format("pipe: refused {} more callers, the last pid {}: connected as "
                          "user 7, want 0",
                          kFlood + 2, getpid())));
  // A period without a refusal ends the run: the next one is logged whole again.
  clock_.Advance(internal::kRefusalReport);
  EXPECT_EQ(TestClient(path_).ReadLine(), R"({"id":0,"ok":false,"error":"denied"})");
  ASSERT_TRUE(WaitLog(first));
  const auto log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), first), 2);
  EXPECT_EQ(log.size(), 3u);
}

// The log ring's answer is larger than the outbound queue's limit; it still goes out whole.
TEST_F(ServeTest, AnAnswerLargerThanTheQueueLimitGoesOut) {
  Start();
  auto c = Admitted();
  const size_t size = internal::kMaxQueued + (1 << 20);
  c->Send(fmt::format("{{\"id\":3,\"call\":\"big\",\"args\":{}}}\n", size));
  const std::string line = c->ReadLine();
  EXPECT_EQ(line.size(), size + std::string_view(R"({"id":3,"ok":true,"result":""})").size());
  EXPECT_TRUE(line.starts_with(R"({"id":3,"ok":true,"result":"xxx)")) << line.substr(0, 40);
}

TEST_F(ServeTest, BroadcastReachesEveryClient) {
  Start();
  auto a = Admitted();
  auto b = Admitted();
  server_->Broadcast("state", "connected");
  EXPECT_EQ(a->ReadLine(), R"({"event":"state","value":"connected"})");
  EXPECT_EQ(b->ReadLine(), R"({"event":"state","value":"connected"})");
}

TEST_F(ServeTest, AClientThatDoesNotReadIsDroppedAlone) {
  Start();
  auto stalled = Admitted();
  auto reader = Admitted();
  const std::string big(1 << 20, 'v');
  const std::string event = R"({"event":"state","value":")" + big + "\"}";
  // Past the queue's limit (and what the socket holds) the stalled client goes; nobody waited.
  for (int i = 0; i < 6; ++i) {
    server_->Broadcast("state", big);
    EXPECT_EQ(reader->ReadLine(), event);
  }
  ASSERT_TRUE(
      WaitLog(fmt::format("pipe: client {} dropped: outbound queue over 4194304 bytes", getpid())));
  server_->Broadcast("state", "connected");
  EXPECT_EQ(reader->ReadLine(), R"({"event":"state","value":"connected"})");
}

TEST_F(ServeTest, AWriterWithoutProgressForFiveSecondsDrops) {
  Start();
  auto stalled = Admitted();
  auto reader = Admitted();
  server_->Broadcast("state", std::string(1 << 20, 'v'));
  EXPECT_EQ(reader->ReadLine().size(), (1u << 20) + 28);
  // The stalled writer's watchdog fires once five seconds pass without progress; time moves only
  // here, so each step is five seconds in which the blocked writer wrote nothing.
  const std::string dropped =
      fmt::format("pipe: client {} dropped: no write progress for 5s", getpid());
  // Only once the reader's writer is done does its watchdog stand aside.
  for (int i = 0; i < 30000 && clock_.PendingTimers() != 1; ++i)
    std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 10000; ++i) {
    clock_.Advance(5s);
    std::unique_lock lock(log_mu_);
    if (log_cv_.wait_for(lock, 1ms, [&] {
          return std::find(log_.begin(), log_.end(), dropped) != log_.end();
        })) {
      break;
    }
  }
  EXPECT_TRUE(WaitLog(dropped));
  server_->Broadcast("state", "connected");
  EXPECT_EQ(reader->ReadLine(), R"({"event":"state","value":"connected"})");
}

TEST_F(ServeTest, CloseEndsServeAndEveryConnectionAfterWhatWasQueued) {
  Start();
  auto a = Admitted();
  server_->Broadcast("state", "disconnected");
  server_->Close();
  serve_.join();
  EXPECT_TRUE(serve_result_) << serve_result_.error().Text();
  EXPECT_EQ(a->ReadLine(), R"({"event":"state","value":"disconnected"})");
  EXPECT_EQ(a->ReadLine(), "<eof>");
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(platform::pipe::Conn::Dial(path_));
}

TEST_F(ServeTest, ListenRefusesAPathInUseAndUnknownDescriptors) {
  Start();
  auto second =
      Server::Listen({.path = path_, .sddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), path_ + ": pipe in use");
  auto bad = Server::Listen({.path = dir_ + "/other", .sddl = "D:"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unsupported security descriptor \"D:\"");
}

// The caller check, with this test process as the caller.
class CallerPolicyTest : public ServeTest {
 protected:
  // This process, as a server sees it through a connection.
  platform::pipe::Peer SelfAsPeer() {
    auto listener = platform::pipe::Listener::Listen(
        dir_ + "/check", {.owner = geteuid(), .group = getegid(), .mode = 0600});
    EXPECT_TRUE(listener);
    auto client = platform::pipe::Conn::Dial(dir_ + "/check");
    EXPECT_TRUE(client);
    auto conn = (*listener)->Accept();
    EXPECT_TRUE(conn);
    return std::move((*conn)->PeerProcess()).value();
  }
  static std::string SelfExe() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
};

TEST_F(CallerPolicyTest, ComparesResolvedPathsThenTheSigner) {
  const std::string self = SelfExe();
  const std::string link = dir_ + "/Zivo";
  std::filesystem::create_symlink(self, link);
  std::string upper = self;
  upper.back() = static_cast<char>(std::toupper(static_cast<unsigned char>(upper.back())));

  platform::authenticode::Model signed_by_us;
  signed_by_us.Set(self, {.verify = {}, .signer = std::string("Zivo Labs")});
  platform::authenticode::Model signed_by_other;
  signed_by_other.Set(self, {.verify = {}, .signer = std::string("Zivo Labs\n")});
  platform::authenticode::Model unsigned_model;

  struct Case {
    const char* name;
    std::string exe;
    std::string signer;
    platform::authenticode::Model* checker;
    std::string error;  // empty: accepted
  } cases[] = {
      {"same path", self, "", &unsigned_model, ""},
      {"through a link", link, "", &unsigned_model, ""},
      {"other case", upper, "", &unsigned_model, self + " is not " + upper},
      {"other file", "/usr/bin/true", "", &unsigned_model, self + " is not /usr/bin/true"},
      {"missing file", dir_ + "/none", "", &unsigned_model, self + " is not " + dir_ + "/none"},
      {"signed", self, "Zivo Labs", &signed_by_us, ""},
      {"signed by another", self, "Zivo Labs", &signed_by_other,
       "signed by \"Zivo Labs\\n\", want \"Zivo Labs\""},
      {"unsigned", self, "Zivo Labs", &unsigned_model, "file is not validly signed: no signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallerPolicy policy{.exe_path = c.exe, .signer = c.signer, .checker = c.checker};
    auto r = policy.Check(SelfAsPeer());
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

// The credentials fixed at connect: the group of a set-group-id program, else its file's owner.
TEST_F(CallerPolicyTest, CredentialsAreTheGroupOfASetGroupIdProgramElseTheOwner) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to give files other owners";
  const uid_t other = 65534;  // nobody: an account that is not the caller's
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    std::string error;  // empty: accepted
  } cases[] = {
      {"owned by the caller", getuid(), 0, 0755, ""},
      {"owned by another", other, getgid(), 0755,
       fmt::format("connected as user {}, want {}", getuid(), other)},
      {"set-group-id to the caller's group", other, getegid(), 02755, ""},
      {"set-group-id to another group", getuid(), other, 02755,
       fmt::format("connected with group {}, want {}", getegid(), other)},
  };
  const auto peer = SelfAsPeer();
  EXPECT_EQ(peer.uid(), geteuid());
  EXPECT_EQ(peer.gid(), getegid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string exe = dir_ + "/Zivo";
    std::ofstream(exe) << "#!/bin/true\n";
    ASSERT_EQ(chown(exe.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(exe.c_str(), c.mode), 0);
    auto r = CallerPolicy{.exe_path = exe}.CheckCredentials(peer);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
    std::filesystem::remove(exe);
  }
  auto missing = CallerPolicy{.exe_path = dir_ + "/none"}.CheckCredentials(peer);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "stat " + dir_ + "/none: No such file or directory");
}

}  // namespace
}  // namespace zivo::ipc
