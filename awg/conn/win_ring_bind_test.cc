// What is the ring bind's own: its endpoint layout and parser, its limits, how its send ring
// frees slots (on a registered I/O that completes only when the test says so), and the choice
// between the two binds.
#include "awg/conn/win_ring_bind.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "awg/conn/internal.h"
#include "awg/conn/std_net_bind.h"

namespace awg::conn {
namespace {

namespace rio = zivo::platform::rio;
using Bytes = std::vector<std::uint8_t>;

// Registered I/O in memory: requests are recorded, and a send completes only when the test
// completes it. Receives never complete.
class FakeRio {
 public:
  struct Request {
    const std::uint8_t* data;
    std::uint32_t length;
    std::uint64_t context;
  };

  FakeRio() = default;
  // Copying is deleted because every lambda that Table builds captures `this`, so a copy's table
  // would still drive the original's queues and sends.
  FakeRio(const FakeRio&) = delete;
  // Frees each Queue made by CreateIOCPCompletionQueue. CloseCompletionPort deletes only the Port,
  // so queues outlive their ports and are reclaimed only here.
  ~FakeRio() {
    for (auto* q : queues_)
      delete q;
  }

  // Builds a table whose entries act on this fake's state, so the table and any bind using it must
  // not outlive the fake. The default probe reports success.
  std::shared_ptr<const winrio::Table> Table(std::function<bool()> initialize = [] {
    return true;
  }) {
    return std::make_shared<const winrio::Table>(winrio::Table{
        .Initialize = std::move(initialize),
        .CreateCompletionPort = [this]() -> Result<rio::CompletionPort> {
          // A completion port handle is a heap Port cast to the opaque type. PostCompletion and
          // CreateIOCPCompletionQueue cast it back, and CloseCompletionPort frees it.
          return reinterpret_cast<rio::CompletionPort>(new Port{this});
        },
        .PostCompletion =
            [this](rio::CompletionPort port) {
              // Marks every queue on the port as woken, so any Notify blocked on them returns even
              // with nothing ready. Nothing clears `woken`, so later Notify calls on those queues
              // return at once.
              std::lock_guard lock(mu_);
              for (Queue* q : reinterpret_cast<Port*>(port)->queues)
                q->woken = true;
              cv_.notify_all();
            },
        .CloseCompletionPort =
            [](rio::CompletionPort port) { delete reinterpret_cast<Port*>(port); },
        .CreateIOCPCompletionQueue =
            [this](std::uint32_t, rio::CompletionPort port) -> Result<rio::CompletionQueue> {
          // Each queue is recorded twice: in queues_ so the destructor frees it, and on its port
          // so PostCompletion can wake it.
          std::lock_guard lock(mu_);
          auto* q = new Queue;
          queues_.push_back(q);
          reinterpret_cast<Port*>(port)->queues.push_back(q);
          return reinterpret_cast<rio::CompletionQueue>(q);
        },
        .CloseCompletionQueue = [](rio::CompletionQueue) {},
        .CreateRequestQueue = rio::CreateRequestQueue,
        .RegisterPointer = [](void* address, std::uint32_t) -> Result<rio::BufferId> {
          // Only the base address is kept. Resolve adds a Buf's offset to it, so a recorded
          // Request points into the bind's own slot memory, and tests can tell slots apart by
          // pointer.
          return reinterpret_cast<rio::BufferId>(new Region{static_cast<std::uint8_t*>(address)});
        },
        .DeregisterBuffer = [](rio::BufferId id) { delete reinterpret_cast<Region*>(id); },
        .ReceiveEx = [](const rio::RequestQueue&, rio::Buf, rio::Buf,
                        std::uint64_t) -> Result<void> { return {}; },
        .SendEx = [this](const rio::RequestQueue& rq, rio::Buf data, rio::Buf,
                         std::uint64_t context, std::uint32_t) -> Result<void> {
          // Records the request and remembers the request queue's send completion queue as the one
          // CompleteSend fills. Nothing completes here; a send stays in flight until the test
          // completes it.
          std::lock_guard lock(mu_);
          sends_.push_back({Resolve(data), data.length, context});
          send_queue_ = reinterpret_cast<Queue*>(rq.send);
          return {};
        },
        .CommitSends = [](const rio::RequestQueue&) -> Result<void> { return {}; },
        .DequeueCompletion = [this](rio::CompletionQueue cq,
                                    std::span<rio::Completion> results) -> std::uint32_t {
          std::lock_guard lock(mu_);
          // Once AnswerCorrupt has run, every dequeue on every queue reports kCorruptCq instead of
          // completions.
          if (corrupt_)
            return rio::kCorruptCq;
          auto& ready = reinterpret_cast<Queue*>(cq)->ready;
          std::uint32_t n = 0;
          // Moves ready completions in FIFO order, up to the span's size. For example, three ready
          // and a span of two returns 2 and leaves one for the next call.
          while (n < results.size() && !ready.empty()) {
            results[n++] = ready.front();
            ready.pop_front();
          }
          return n;
        },
        .Notify = [this](rio::CompletionQueue cq) -> Result<void> {
          std::unique_lock lock(mu_);
          Queue& q = *reinterpret_cast<Queue*>(cq);
          // `waiting` is raised before the wait and notify_all is called, so AwaitBlockedSender
          // can see that a sender is parked in Notify.
          ++q.waiting;
          cv_.notify_all();
          // Returns only once a completion is ready or the port was posted; receive queues never
          // get completions, so only PostCompletion releases them.
          cv_.wait(lock, [&] { return !q.ready.empty() || q.woken; });
          --q.waiting;
          return {};
        },
    });
  }

  // Returns a copy taken under the lock, so tests can read it while another thread is sending.
  std::vector<Request> Sends() {
    std::lock_guard lock(mu_);
    return sends_;
  }
  // Completes a send with the request context `context`, as if the kernel were done with it:
  // sent, or failed with errno `status`.
  void CompleteSend(std::uint64_t context, std::int32_t status = 0) {
    std::lock_guard lock(mu_);
    // Needs at least one earlier SendEx, since send_queue_ is set only there. A success reports 1
    // byte and a failure reports 0 bytes with the errno as status.
    send_queue_->ready.push_back(
        {.status = status, .bytes = status == 0 ? 1u : 0u, .request_context = context});
    cv_.notify_all();
  }
  // Blocks until a Notify waits on the send queue.
  void AwaitBlockedSender() {
    std::unique_lock lock(mu_);
    // Waits until a send has been posted and some Notify is parked on that send queue.
    cv_.wait(lock, [&] { return send_queue_ != nullptr && send_queue_->waiting > 0; });
  }
  void AnswerCorrupt() {
    std::lock_guard lock(mu_);
    corrupt_ = true;
  }

 private:
  struct Queue {
    std::deque<rio::Completion> ready;
    bool woken = false;
    int waiting = 0;
  };
  struct Port {
    FakeRio* owner;
    std::vector<Queue*> queues;
  };

  struct Region {
    std::uint8_t* base;
  };
  // Turns a Buf back into an address: the registered region's base plus the Buf's offset.
  static const std::uint8_t* Resolve(rio::Buf b) {
    return reinterpret_cast<const Region*>(b.id)->base + b.offset;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Queue*> queues_;
  Queue* send_queue_ = nullptr;
  std::vector<Request> sends_;
  bool corrupt_ = false;
};

// Sends one datagram as a batch of one.
Result<void> SendOne(Bind& bind, const Endpoint& to, const Bytes& datagram) {
  std::span<const std::uint8_t> spans[1] = {datagram};
  return bind.Send(spans, to);
}

// Three bytes: i's low byte, its next byte, then a fixed tag. Each i below 65536 therefore gets
// distinct content; for example, Numbered(700) is {0xbc, 0x02, 0x5a}.
Bytes Numbered(std::size_t i) {
  return {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0x5a};
}

class FakeRingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = bind_.Open(0);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    // No datagram reaches the network here, since SendEx only records, so any numeric endpoint
    // serves.
    to_ = *bind_.ParseEndpoint("127.0.0.1:9");
  }
  // Fills all 1024 send slots; datagram i is Numbered(i).
  void FillSendRing() {
    for (std::size_t i = 0; i < 1024; ++i)
      ASSERT_TRUE(SendOne(bind_, *to_, Numbered(i)).has_value()) << i;
    sends_ = fake_.Sends();
    ASSERT_EQ(sends_.size(), 1024u);
    // Distinct data pointers across all 1024 requests show that no two in-flight sends share a
    // slot.
    std::set<const std::uint8_t*> slots;
    for (const auto& s : sends_)
      slots.insert(s.data);
    ASSERT_EQ(slots.size(), 1024u) << "two sends in flight share a slot";
  }
  Bytes Content(const FakeRio::Request& r) const { return Bytes(r.data, r.data + r.length); }

  // fake_ is declared before bind_, so it is built first and destroyed last, and the bind can
  // still call its table while it closes.
  FakeRio fake_;
  WinRingBind bind_{fake_.Table()};
  std::shared_ptr<Endpoint> to_;
  std::vector<FakeRio::Request> sends_;
};

TEST_F(FakeRingTest, TheSendAfter1024InFlightWaitsForACompletion) {
  FillSendRing();
  Result<void> sent;
  std::thread sender([&] { sent = SendOne(bind_, *to_, Numbered(1024)); });
  // Once the sender is parked in Notify, the count check that follows cannot race a late post.
  fake_.AwaitBlockedSender();
  EXPECT_EQ(fake_.Sends().size(), 1024u) << "posted without a free slot";
  // Completing send 0 frees exactly its slot, so the blocked send must reuse that slot's address,
  // as the checks on after[1024] require.
  fake_.CompleteSend(sends_[0].context);
  sender.join();
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  const auto after = fake_.Sends();
  ASSERT_EQ(after.size(), 1025u);
  EXPECT_EQ(after[1024].data, sends_[0].data);
  EXPECT_EQ(Content(after[1024]), Numbered(1024));
}

// io_uring finishes sends in any order: a completion frees its own request's slot, never the
// oldest one.
TEST_F(FakeRingTest, ReorderedCompletionsFreeExactlyTheirSlots) {
  FillSendRing();
  // Completions are fed out of posting order: 700 first, then 3.
  fake_.CompleteSend(sends_[700].context);
  fake_.CompleteSend(sends_[3].context);
  ASSERT_TRUE(SendOne(bind_, *to_, {0xaa}).has_value());
  ASSERT_TRUE(SendOne(bind_, *to_, {0xbb}).has_value());
  const auto after = fake_.Sends();
  ASSERT_EQ(after.size(), 1026u);
  // The two new sends are compared as a set, since the order in which the bind reuses freed slots
  // is not checked.
  EXPECT_EQ((std::set{after[1024].data, after[1025].data}),
            (std::set{sends_[700].data, sends_[3].data}));
  // Every other slot must still hold its original datagram, which shows the two new sends
  // overwrote only the freed slots.
  for (std::size_t i = 0; i < 1024; ++i) {
    if (i == 3 || i == 700)
      continue;
    ASSERT_EQ(Content(sends_[i]), Numbered(i)) << "slot of send " << i << " reused in flight";
  }
}

// A send the kernel fails after Send returned is not silently gone: every failed completion is
// counted, and the first of each kind is returned by the send that reaps it, once, as the
// standard bind returns its own failures, so the device logs it once.
TEST_F(FakeRingTest, FailedSendCompletionsAreCountedAndEachKindReportedOnce) {
  struct Step {
    std::string what;
    std::vector<std::int32_t> complete;  // the statuses of the next sends' completions
    std::string want;                    // what the send after them returns
    std::uint64_t failures;              // SendFailures afterwards
  };
  // The failure counts add up per step: "one kind" has three ENETUNREACH for 3; two more make 5;
  // EHOSTUNREACH twice plus EPERM makes 8; then EPERM plus ENETUNREACH makes 10. A kind's text is
  // returned only on its first appearance, and two new kinds are joined by a newline in reaping
  // order.
  const std::vector<Step> steps = {
      {"all sent", {0, 0, 0}, "", 0},
      {"one kind",
       {ENETUNREACH, ENETUNREACH, 0, ENETUNREACH},
       "sendmsg: Network is unreachable",
       3},
      {"the same kind again", {ENETUNREACH, ENETUNREACH}, "", 5},
      {"two new kinds at once",
       {EHOSTUNREACH, EPERM, EHOSTUNREACH},
       "sendmsg: No route to host\nsendmsg: Operation not permitted",
       8},
      {"nothing new", {EPERM, 0, ENETUNREACH}, "", 10},
  };
  // This indexes fake_.Sends() directly, because each SendOne here records exactly one request.
  std::size_t posted = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    for (std::size_t i = 0; i < step.complete.size(); ++i)
      ASSERT_TRUE(SendOne(bind_, *to_, Numbered(posted + i)).has_value());
    const auto sends = fake_.Sends();
    for (std::size_t i = 0; i < step.complete.size(); ++i)
      fake_.CompleteSend(sends[posted + i].context, step.complete[i]);
    posted += step.complete.size();
    // This extra send reaps the completions fed above and carries any newly seen failure kinds.
    auto next = SendOne(bind_, *to_, Numbered(posted));
    ++posted;
    // The extra send is completed successfully, so it frees its slot and adds nothing to the
    // count.
    fake_.CompleteSend(fake_.Sends().back().context);
    EXPECT_EQ(next ? "" : next.error().Text(), step.want);
    EXPECT_EQ(bind_.SendFailures(), step.failures);
  }
}

TEST(WinRingBindDeathTest, ABrokenCompletionQueueStopsTheProcess) {
  // The threadsafe style runs each death statement in a freshly started child, so no other threads
  // are inherited across a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string what;
    std::function<void(FakeRio&, std::uint64_t first_context)> breaks;
  };
  // Each case breaks the send completion queue in its own way. The sends after it reap the bad
  // result and must abort with "cq is corrupt".
  const std::vector<Case> cases = {
      {"the queue answers that it is corrupt",
       [](FakeRio& f, std::uint64_t) { f.AnswerCorrupt(); }},
      {"a completion of a request never posted",
       [](FakeRio& f, std::uint64_t first) { f.CompleteSend(first + 5000); }},
      {"a second completion of one request",
       [](FakeRio& f, std::uint64_t first) {
         f.CompleteSend(first);
         f.CompleteSend(first);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each child builds its own fake and bind. If Open fails, exit(0) ends the child without the
    // message, which fails the case instead of passing it.
    EXPECT_DEATH(
        {
          FakeRio fake;
          WinRingBind bind(fake.Table());
          if (!bind.Open(0))
            std::exit(0);
          auto to = *bind.ParseEndpoint("127.0.0.1:9");
          (void)SendOne(bind, *to, {1});
          c.breaks(fake, fake.Sends()[0].context);
          (void)SendOne(bind, *to, {2});
          (void)SendOne(bind, *to, {3});
        },
        "cq is corrupt");
  }
}

TEST(NewWinRingBind, PicksTheBindBySettingAndProbe) {
  struct Case {
    std::string setting;
    bool usable;
    bool ring;
    int probes;
    bool logged;
  };
  // "auto" and the empty setting pick the ring after one probe. "std" picks the standard bind
  // without probing. An unusable ring under "auto" falls back to the standard bind and logs why.
  const std::vector<Case> cases = {
      {"auto", true, true, 1, false},
      {"", true, true, 1, false},
      {"std", true, false, 0, false},
      {"auto", false, false, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting + (c.usable ? ", usable" : ", unusable"));
    int probes = 0;
    FakeRio fake;
    // InitializeOnce shares one probe between both NewWinRingBind calls, so probes stays at 1 and
    // the failure is logged once.
    auto table = fake.Table(winrio::InitializeOnce([&]() -> Result<void> {
      ++probes;
      if (c.usable)
        return {};
      return zivo::base::Fail(Error("io_uring_setup: Operation not permitted", EPERM));
    }));
    ::testing::internal::CaptureStderr();
    auto first = internal::NewWinRingBind(c.setting, table);
    auto second = internal::NewWinRingBind(c.setting, table);
    const std::string err = ::testing::internal::GetCapturedStderr();
    for (Bind* b : {first.get(), second.get()}) {
      EXPECT_EQ(dynamic_cast<WinRingBind*>(b) != nullptr, c.ring);
      EXPECT_EQ(dynamic_cast<StdNetBind*>(b) != nullptr, !c.ring);
    }
    EXPECT_EQ(probes, c.probes);
    if (c.logged) {
      // MatchesRegex must match the whole capture, so exactly one timestamped line may appear
      // across both calls.
      EXPECT_THAT(err,
                  ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                          "Registered I/O is unavailable: io_uring_setup: "
                                          "Operation not permitted\n"));
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

// The SOCKADDR_INET bytes, spelled out from the layout: family low byte first, the port in
// network order at 2, IPv4 at 4; IPv6 flow information at 4, the address at 8, the scope id at 24
// (low byte first).
WinRingEndpoint::Raw Layout(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
  // Every byte not listed stays zero. For example, {0, 2} sets only the family byte, which is 2
  // for IPv4 and 23 for IPv6 in the cases below.
  WinRingEndpoint::Raw raw{};
  for (auto [at, v] : bytes)
    raw[at] = v;
  return raw;
}

TEST(WinRingEndpoint, ParsesNumericAddressesIntoTheLayout) {
  struct Case {
    std::string text;
    WinRingEndpoint::Raw raw;
    std::string string;
    std::string dst_ip;
    // The address bytes come first, then the port. Layout holds 51820 as 0xca at 2 and 0x6c at 3,
    // so DstToBytes ends with 0x6c, 0xca.
    Bytes bytes;  // the port low byte first: 51820 = 0xca6c
  };
  // A bracketed IPv4 address is accepted and stays IPv4, printed without brackets. A named zone
  // becomes its interface index, here 1, and is printed as that number.
  const std::vector<Case> cases = {
      {"1.2.3.4:51820",
       Layout({{0, 2}, {2, 0xca}, {3, 0x6c}, {4, 1}, {5, 2}, {6, 3}, {7, 4}}),
       "1.2.3.4:51820",
       "1.2.3.4",
       {1, 2, 3, 4, 0x6c, 0xca}},
      {"[1.2.3.4]:1",
       Layout({{0, 2}, {3, 1}, {4, 1}, {5, 2}, {6, 3}, {7, 4}}),
       "1.2.3.4:1",
       "1.2.3.4",
       {1, 2, 3, 4, 1, 0}},
      {"[::1]:0",
       Layout({{0, 23}, {23, 1}}),
       "[::1]:0",
       "::1",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
      {"[::ffff:1.2.3.4]:258",
       Layout(
           {{0, 23}, {2, 1}, {3, 2}, {18, 0xff}, {19, 0xff}, {20, 1}, {21, 2}, {22, 3}, {23, 4}}),
       "[::ffff:1.2.3.4]:258",
       "::ffff:1.2.3.4",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 2, 1}},
      // The zone is kept as the scope id, and left out of the bytes.
      {"[fe80::1%2]:51820",
       Layout({{0, 23}, {2, 0xca}, {3, 0x6c}, {8, 0xfe}, {9, 0x80}, {23, 1}, {24, 2}}),
       "[fe80::1%2]:51820",
       "fe80::1",
       {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x6c, 0xca}},
      {"[fe80::1%lo]:1",
       Layout({{0, 23}, {3, 1}, {8, 0xfe}, {9, 0x80}, {23, 1}, {24, 1}}),
       "[fe80::1%1]:1",
       "fe80::1",
       {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}},
  };
  // Parsing works on text alone, so the real table is used without opening anything.
  WinRingBind bind(winrio::Real());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ep = bind.ParseEndpoint(c.text);
    ASSERT_TRUE(ep.has_value()) << ep.error().Text();
    const auto& ring = dynamic_cast<const WinRingEndpoint&>(**ep);
    EXPECT_EQ(ring.Bytes(), c.raw);
    EXPECT_EQ(ring.DstToString(), c.string);
    EXPECT_EQ(ring.DstIP().ToString(), c.dst_ip);
    EXPECT_EQ(ring.DstToBytes(), c.bytes);
  }
  // Neither family: nothing to say.
  for (std::uint8_t family : {0, 10}) {
    const WinRingEndpoint other(Layout({{0, family}, {4, 1}}));
    EXPECT_EQ(other.DstToString(), "");
    EXPECT_EQ(other.DstToBytes(), Bytes{});
    EXPECT_EQ(other.DstIP().ToString(), "0.0.0.0");
  }
}

TEST(WinRingEndpoint, RefusesWhatIsNotANumericAddressAndPort) {
  struct Case {
    std::string text;
    std::string error;
    std::optional<int> code;
  };
  const std::string invalid = "Attempt to access invalid address.";
  // Syntax errors name the address and carry no code. Text that splits but is not a numeric
  // address, a decimal port within 16 bits, or a known zone below 2^32 gets the shared message
  // with code 487.
  const std::vector<Case> cases = {
      {"1.2.3.4", "address 1.2.3.4: missing port in address", {}},
      {"::1:80", "address ::1:80: too many colons in address", {}},
      {"[::1]", "address [::1]: missing port in address", {}},
      {"[::1:80", "address [::1:80: missing ']' in address", {}},
      {"[::1]x:80", "address [::1]x:80: missing port in address", {}},
      {"a[b:80", "address a[b:80: unexpected '[' in address", {}},
      {"localhost:51820", invalid, 487},
      {"example.com:51820", invalid, 487},
      {"127.1:80", invalid, 487},
      {"010.0.0.1:80", invalid, 487},
      {"1.2.3.4:65536", invalid, 487},
      {"1.2.3.4:", invalid, 487},
      {"1.2.3.4:http", invalid, 487},
      {"1.2.3.4:+1", invalid, 487},
      {"[fe80::1%no-such-link]:1", invalid, 487},
      {"[fe80::1%4294967296]:1", invalid, 487},
  };
  WinRingBind bind(winrio::Real());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ep = bind.ParseEndpoint(c.text);
    ASSERT_FALSE(ep.has_value());
    EXPECT_EQ(ep.error().Text(), c.error);
    EXPECT_EQ(ep.error().Code(), c.code);
  }
}

class RealRingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests skip when Initialize reports that the ring is unavailable. Open runs only after that
    // check.
    if (!winrio::Real()->Initialize())
      GTEST_SKIP() << "registered I/O is unavailable here";
    auto opened = bind_.Open(0);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    // Keeps the opened port and the receive functions for the tests.
    opened_ = std::move(*opened);
  }

  WinRingBind bind_{winrio::Real()};
  Bind::Opened opened_;
};

// A UDP socket on a loopback address, for the other side.
struct Peer {
  // Binds to a loopback address on port 0 and reads the chosen port back. The port field sits at
  // the same offset in sockaddr_in and sockaddr_in6, so reading it as sockaddr_in serves both
  // families.
  explicit Peer(int af) : af(af) {
    fd = socket(af, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    ss.ss_family = static_cast<sa_family_t>(af);
    if (af == AF_INET)
      reinterpret_cast<sockaddr_in&>(ss).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    else
      reinterpret_cast<sockaddr_in6&>(ss).sin6_addr = in6addr_loopback;
    // EXPECT is used instead of ASSERT because a constructor cannot return early on failure.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&ss), sizeof ss), 0) << std::strerror(errno);
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
  }
  ~Peer() { close(fd); }
  std::string Text() const {
    return (af == AF_INET ? "127.0.0.1:" : "[::1]:") + std::to_string(port);
  }

  int af;
  int fd;
  std::uint16_t port;
};

TEST_F(RealRingTest, SendOfMoreThanASlotHoldsIsAShortBuffer) {
  Peer peer(AF_INET);
  auto to = *bind_.ParseEndpoint(peer.Text());
  // One slot holds 2016 bytes. A datagram one byte longer is refused with "short buffer", and a
  // full 2016-byte one arrives whole.
  auto over = SendOne(bind_, *to, Bytes(2017, 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "short buffer");
  ASSERT_TRUE(SendOne(bind_, *to, Bytes(2016, 2)).has_value());
  Bytes got(4096);
  EXPECT_EQ(recv(peer.fd, got.data(), got.size(), 0), 2016);
}

// The kernel's own source address, as the ring hands it over, is the layout ParseEndpoint makes.
TEST_F(RealRingTest, AReceivedEndpointHasTheParsedLayout) {
  for (int af : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(af == AF_INET ? "IPv4" : "IPv6");
    Peer peer(af);
    sockaddr_storage ss{};
    ss.ss_family = static_cast<sa_family_t>(af);
    if (af == AF_INET) {
      reinterpret_cast<sockaddr_in&>(ss).sin_port = htons(opened_.port);
      reinterpret_cast<sockaddr_in&>(ss).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      reinterpret_cast<sockaddr_in6&>(ss).sin6_port = htons(opened_.port);
      reinterpret_cast<sockaddr_in6&>(ss).sin6_addr = in6addr_loopback;
    }
    // The peer sends one byte to the bind's opened port over loopback in the current family.
    ASSERT_EQ(sendto(peer.fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&ss), sizeof ss), 1);
    Bytes buf(2016);
    std::span<std::uint8_t> bufs[1] = {buf};
    int sizes[1];
    std::shared_ptr<Endpoint> eps[1];
    // receive[0] serves IPv4 and receive[1] serves IPv6. One buffer is passed, and the source
    // endpoint comes back in eps[0].
    ASSERT_TRUE(opened_.receive[af == AF_INET ? 0 : 1](bufs, sizes, eps).has_value());
    ASSERT_NE(eps[0], nullptr);
    auto parsed = *bind_.ParseEndpoint(peer.Text());
    // Equal raw bytes show that an endpoint the kernel reports and one parsed from the same text
    // have the same layout.
    EXPECT_EQ(dynamic_cast<const WinRingEndpoint&>(*eps[0]).Bytes(),
              dynamic_cast<const WinRingEndpoint&>(*parsed).Bytes());
  }
}

}  // namespace
}  // namespace awg::conn
