/*
 * Tests NativeTun against the wintun fake: creation arguments and cleanup after failures, Read's
 * copying, batching and error mapping, and Write's offset and partial failures. They also cover
 * Close's once-only shutdown, its race with concurrent calls, and the rate meter's windows. The
 * fake's Seen counters (open adapters and sessions, held packets, misuses) show whether the device
 * left anything behind or called into something already closed.
 */
#include "awg/tun/native_tun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "awg/tun/rate_juggler.h"
#include "platform/wintun/fake.h"

namespace awg::tun {
namespace {

namespace wintun = zivo::platform::wintun;
using Bytes = std::vector<std::uint8_t>;

// Fixed GUID passed at creation and compared with what the fake recorded.
const wintun::Guid kGuid{
    0x7a69766f, 0x7670, 0x6e01, {0x8e, 0x2a, 0x4c, 0x1d, 0x5f, 0x93, 0x07, 0xb6}};

class NativeTunTest : public ::testing::Test {
 protected:
  // The MTU defaults to 1280, so a plain Make never takes the 1420 fallback.
  std::unique_ptr<NativeTun> Make(int mtu = 1280) {
    auto t = CreateTUNWithRequestedGUID(driver_, "Zivo", kGuid, mtu);
    EXPECT_TRUE(t.has_value()) << t.error().Text();
    return t ? std::move(*t) : nullptr;
  }

  // One Read into a buffer of `room` bytes at `offset`.
  struct ReadOut {
    Result<int> n;
    int size = -1;
    Bytes buf;
  };
  static ReadOut ReadOne(NativeTun& t, std::size_t room, std::size_t offset) {
    // The buffer is prefilled with 0xee so bytes Read did not write can be told apart from copied
    // ones, and the size slot starts at -1 so an unwritten slot shows.
    ReadOut out{.n = 0, .buf = Bytes(room, 0xee)};
    std::span<std::uint8_t> bufs[1] = {out.buf};
    int sizes[1] = {-1};
    out.n = t.Read(bufs, sizes, offset);
    out.size = sizes[0];
    return out;
  }

  static WriteResult WriteAll(NativeTun& t, const std::vector<Bytes>& packets, std::size_t offset) {
    // Each span views the storage of a Bytes in `packets`, which outlives the Write call.
    std::vector<std::span<const std::uint8_t>> bufs(packets.begin(), packets.end());
    return t.Write(bufs, offset);
  }

  wintun::FakeDriver driver_;
};

TEST_F(NativeTunTest, CreationPassesNameTypeGuidAndMTU) {
  struct Case {
    int mtu;
    int want;
  };
  // 0 and -1 take the 1420 fallback, while 1 is kept; the fake must have seen the same value.
  for (const Case c : {Case{0, 1420}, Case{-1, 1420}, Case{1280, 1280}, Case{1, 1}}) {
    SCOPED_TRACE(c.mtu);
    auto t = Make(c.mtu);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->MTU().value(), c.want);
    EXPECT_EQ(driver_.Seen().mtu, c.want);
    EXPECT_EQ(t->BatchSize(), NativeTun::kBatchSize);
  }
  auto seen = driver_.Seen();
  EXPECT_EQ(seen.name, "Zivo");
  EXPECT_EQ(seen.tunnel_type, "WireGuard");
  EXPECT_EQ(seen.guid, kGuid);

  // The tunnel type is process-wide, so it is put back to the default for tests that run after
  // this one.
  SetTunnelType("Zivo");
  EXPECT_NE(Make(), nullptr);
  EXPECT_EQ(driver_.Seen().tunnel_type, "Zivo");
  SetTunnelType("WireGuard");
}

TEST_F(NativeTunTest, CreationFailuresReleaseTheAdapter) {
  struct Case {
    std::string what;
    std::function<void()> arm;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"adapter", [&] { driver_.FailCreateAdapter(Error("no driver")); },
       "Error creating interface: no driver"},
      {"mtu", [&] { driver_.FailSetMTU(Error("bad mtu")); }, "Error setting MTU: bad mtu"},
      {"session", [&] { driver_.FailStartSession(Error("no ring")); },
       "Error starting session: no ring"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case arms one failing step, and the counts of open adapters and sessions must be back
    // to 0 afterwards.
    c.arm();
    auto t = CreateTUNWithRequestedGUID(driver_, "Zivo", std::nullopt, 1280);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Text(), c.want);
    EXPECT_EQ(driver_.Seen().adapters_open, 0);
    EXPECT_EQ(driver_.Seen().sessions_open, 0);
  }
}

TEST_F(NativeTunTest, ReadAnswers) {
  auto t = Make();
  ASSERT_NE(t, nullptr);
  struct Case {
    std::string what;
    std::function<void()> queue;
    std::size_t room;
    std::size_t offset;
    std::string error;  // empty: one packet
    int size = 0;
  };
  const Bytes packet = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Room and offset decide the size: 16 bytes at offset 4 fit all 10, 10 bytes at offset 4 leave
  // room for 6, and offsets of 10 or 4096 leave none.
  const std::vector<Case> cases = {
      {"fits", [&] { driver_.QueuePacket(packet); }, 16, 4, "", 10},
      {"cut to the room", [&] { driver_.QueuePacket(packet); }, 10, 4, "", 6},
      {"offset at the end", [&] { driver_.QueuePacket(packet); }, 10, 10, "", 0},
      {"offset past the end", [&] { driver_.QueuePacket(packet); }, 10, 4096, "", 0},
      {"going away",
       [&] { driver_.QueueReceiveError(wintun::WindowsError(wintun::kErrorHandleEof)); }, 16, 0,
       kErrClosed.Text()},
      {"corrupt",
       [&] { driver_.QueueReceiveError(wintun::WindowsError(wintun::kErrorInvalidData)); }, 16, 0,
       "Send ring corrupt"},
      {"other", [&] { driver_.QueueReceiveError(zivo::base::Error("it broke", 1167)); }, 16, 0,
       "Read failed: it broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.queue();
    auto out = ReadOne(*t, c.room, c.offset);
    if (!c.error.empty()) {
      ASSERT_FALSE(out.n.has_value());
      EXPECT_EQ(out.n.error().Text(), c.error);
      // The closed error is also checked by identity, not only by its text.
      if (c.error == kErrClosed.Text()) {
        EXPECT_TRUE(out.n.error().Is(kErrClosed));
      }
      continue;
    }
    ASSERT_TRUE(out.n.has_value()) << out.n.error().Text();
    EXPECT_EQ(*out.n, 1);
    ASSERT_EQ(out.size, c.size);
    for (std::size_t i = 0; i < out.buf.size(); ++i) {
      // Only bytes in [offset, offset + size) may differ from the 0xee fill.
      const bool copied = i >= c.offset && i < c.offset + static_cast<std::size_t>(c.size);
      EXPECT_EQ(out.buf[i], copied ? packet[i - c.offset] : 0xee) << "byte " << i;
    }
    EXPECT_EQ(driver_.Seen().packets_held, 0);
  }
  EXPECT_EQ(driver_.Seen().misuses, 0);
}

TEST_F(NativeTunTest, ReadTakesWhatWaitsWithoutWaitingForMore) {
  auto t = Make();
  ASSERT_NE(t, nullptr);
  // Each row queues its packets (an empty one: the error after them), then reads with `slots`
  // buffers until the queue is drained; `reads` are the counts, -1 an error.
  struct Case {
    std::string what;
    std::vector<Bytes> queue;
    std::size_t slots;
    std::vector<int> reads;
  };
  // Example: five packets with two slots come out as 2, 2, then 1. An error queued after two
  // packets is held back until the second Read, while one queued first fails the first Read and
  // the packet behind it follows.
  const std::vector<Case> cases = {
      {"fewer than the slots", {{1}, {2, 2}, {3, 3, 3}}, 4, {3}},
      {"more than the slots", {{1}, {2}, {3}, {4}, {5}}, 2, {2, 2, 1}},
      {"an error after two", {{1}, {2}, {}}, 4, {2, -1}},
      {"an error first", {{}, {1}}, 4, {-1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> want;
    for (const auto& p : c.queue) {
      if (p.empty()) {
        driver_.QueueReceiveError(zivo::base::Error("it broke", 1167));
      } else {
        driver_.QueuePacket(p);
        want.push_back(p);
      }
    }
    std::vector<Bytes> got;
    for (int expected : c.reads) {
      // Eight-byte buffers are larger than any queued packet, so sizes equal the packet lengths.
      std::vector<Bytes> bufs(c.slots, Bytes(8, 0));
      std::vector<std::span<std::uint8_t>> views(bufs.begin(), bufs.end());
      std::vector<int> sizes(c.slots, -1);
      auto n = t->Read(views, sizes, 0);
      if (expected < 0) {
        EXPECT_FALSE(n.has_value());
        continue;
      }
      ASSERT_TRUE(n.has_value()) << n.error().Text();
      ASSERT_EQ(*n, expected);
      for (int i = 0; i < *n; ++i)
        got.emplace_back(bufs[i].begin(), bufs[i].begin() + sizes[i]);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(driver_.Seen().packets_held, 0);
  }
}

TEST_F(NativeTunTest, ReadWaitsOnAnEmptyRing) {
  auto t = Make();
  ASSERT_NE(t, nullptr);
  std::thread reader([&] {
    auto out = ReadOne(*t, 32, 0);
    ASSERT_TRUE(out.n.has_value()) << out.n.error().Text();
    EXPECT_EQ(out.size, 3);
  });
  // The packet is queued only after AwaitWaiters(1) returns, so Read must come back from sleeping
  // on an empty ring to deliver it.
  driver_.AwaitWaiters(1);
  driver_.QueuePacket({7, 7, 7});
  reader.join();
}

TEST(NativeTunWrite, Answers) {
  const std::vector<Bytes> packets = {{0xaa, 1, 2}, {0xaa, 3}, {0xaa, 4, 5, 6}};
  struct Case {
    std::string what;
    std::function<void(wintun::FakeDriver&)> arm;
    int count;
    std::string error;
    std::vector<Bytes> sent;
  };
  // Write uses offset 1, which strips the 0xaa lead byte from each packet. The number given to
  // QueueSendError is the index of the packet that fails, and the count returned is the packets
  // handled before it.
  const std::vector<Case> cases = {
      {"all sent", [](auto&) {}, 3, "", {{1, 2}, {3}, {4, 5, 6}}},
      {"full ring drops all", [](auto& d) { d.SetSendRingFull(true); }, 3, "", {}},
      {"going away at the second",
       [](auto& d) { d.QueueSendError(wintun::WindowsError(wintun::kErrorHandleEof), 1); },
       1,
       kErrClosed.Text(),
       {{1, 2}}},
      {"other at the third",
       [](auto& d) { d.QueueSendError(Error("it broke", 1167), 2); },
       2,
       "Write failed: it broke",
       {{1, 2}, {3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wintun::FakeDriver driver;
    auto t = CreateTUNWithRequestedGUID(driver, "Zivo", kGuid, 1280);
    ASSERT_TRUE(t.has_value());
    c.arm(driver);
    std::vector<std::span<const std::uint8_t>> bufs(packets.begin(), packets.end());
    auto r = (*t)->Write(bufs, 1);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.error ? r.error->Text() : "", c.error);
    EXPECT_EQ(driver.Sent(), c.sent);
    EXPECT_EQ(driver.Seen().misuses, 0);
  }
}

TEST_F(NativeTunTest, CloseEndsEverythingOnce) {
  auto t = Make();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->LUID(), wintun::FakeDriver::kLuid);
  // Both Close calls succeed. After that, LUID reports 0, the event queue is closed, and Read and
  // Write answer kErrClosed.
  EXPECT_TRUE(t->Close().has_value());
  EXPECT_TRUE(t->Close().has_value());
  EXPECT_EQ(t->LUID(), 0u);
  EXPECT_TRUE(t->Events().Closed());
  auto read = ReadOne(*t, 16, 0);
  ASSERT_FALSE(read.n.has_value());
  EXPECT_TRUE(read.n.error().Is(kErrClosed));
  auto write = WriteAll(*t, {{1, 2, 3}}, 0);
  EXPECT_EQ(write.count, 0);
  ASSERT_TRUE(write.error.has_value());
  EXPECT_TRUE(write.error->Is(kErrClosed));
  auto seen = driver_.Seen();
  EXPECT_EQ(seen.sessions_open, 0);
  EXPECT_EQ(seen.adapters_open, 0);
  EXPECT_EQ(seen.misuses, 0);
}

TEST_F(NativeTunTest, CloseEndsABlockedRead) {
  auto t = Make();
  ASSERT_NE(t, nullptr);
  std::thread reader([&] {
    auto out = ReadOne(*t, 16, 0);
    ASSERT_FALSE(out.n.has_value());
    EXPECT_TRUE(out.n.error().Is(kErrClosed));
  });
  // Close runs only once the reader is waiting, so it must wake the blocked Read through the
  // event.
  driver_.AwaitWaiters(1);
  EXPECT_TRUE(t->Close().has_value());
  reader.join();
  EXPECT_EQ(driver_.Seen().sessions_open, 0);
  EXPECT_EQ(driver_.Seen().misuses, 0);
}

// Calls that start while Close waits for the running ones must not reach the ended session: the
// fake counts a call on a closed adapter, and the sanitizers see a call on a freed session.
TEST(NativeTunClose, RacingCallsNeverOutliveTheSession) {
  // Fifty rounds, each with a fresh fake and device, to give the race many chances to show.
  for (int round = 0; round < 50; ++round) {
    wintun::FakeDriver driver;
    auto t = CreateTUNWithRequestedGUID(driver, "Zivo", kGuid, 1280);
    ASSERT_TRUE(t.has_value());
    NativeTun& tun = **t;
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    // Even-numbered threads write and odd ones ask for the LUID, each looping until a Write fails
    // or LUID reads 0.
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&, i] {
        while (!go.load())
          std::this_thread::yield();
        const Bytes packet = {1, 2, 3};
        std::vector<std::span<const std::uint8_t>> bufs = {packet};
        for (;;) {
          if (i % 2 == 0) {
            if (tun.Write(bufs, 0).error)
              return;
          } else if (tun.LUID() == 0) {
            return;
          }
        }
      });
    }
    // The threads are released just before Close, so calls are entering while Close sets the
    // closed bit and waits.
    go.store(true);
    std::this_thread::yield();
    EXPECT_TRUE(tun.Close().has_value());
    for (auto& c : callers)
      c.join();
    // The device is destroyed before the fake's counters are read; its destructor's Close finds
    // the bit set and returns at once.
    t->reset();
    EXPECT_EQ(driver.Seen().misuses, 0);
  }
}

TEST(RateJuggler, MeasuresOverWindowsOfHalfASecond) {
  internal::RateJuggler rate;
  struct Step {
    std::uint64_t bytes;
    std::int64_t now;
    std::uint64_t current;
    std::int64_t start;
  };
  // Example: the first update at 1 s closes the window begun at time 0, giving 1000 B/s; the last,
  // one second after the window begun at 1.5 s, gives 50 MB/s.
  const std::vector<Step> steps = {
      // The first window runs from time 0.
      {1000, 1'000'000'000, 1000, 1'000'000'000},
      {300'000'000, 1'200'000'000, 1000, 1'000'000'000},           // inside the window: counted
      {100'000'000, 1'499'999'999, 1000, 1'000'000'000},           // still inside
      {100'000'000, 1'500'000'000, 1'000'000'000, 1'500'000'000},  // 500 MB over 0.5 s
      {50'000'000, 2'500'000'000, 50'000'000, 2'500'000'000},      // a quiet second
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.now);
    rate.Update(s.bytes, s.now);
    EXPECT_EQ(rate.Current(), s.current);
    EXPECT_EQ(rate.NextStartTime(), s.start);
  }
}

}  // namespace
}  // namespace awg::tun
