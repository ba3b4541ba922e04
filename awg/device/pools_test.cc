#include "awg/device/pools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace awg::device {
namespace {

// Something to hang a reference on, so a test sees whether a pooled element still holds it. The
// keypair and peer types stay incomplete here: an aliasing pointer shares the anchor's count.
struct Anchor {
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  template <class T>
  std::shared_ptr<T> Ref() const {
    return std::shared_ptr<T>(owner, static_cast<T*>(nullptr));
  }
  bool Held() const { return owner.use_count() > 1; }
};

class NullEndpoint final : public conn::Endpoint {
 public:
  void ClearSrc() override {}
  zivo::base::IpAddr DstIP() const override { return {}; }
  std::vector<uint8_t> DstToBytes() const override { return {}; }
  std::string DstToString() const override { return ""; }
};

int64_t InUse(const Pools& p) {
  return p.inboundElementsContainer().InUse() + p.outboundElementsContainer().InUse() +
         p.messageBuffers().InUse() + p.inboundElements().InUse() + p.outboundElements().InUse();
}

TEST(Pools, MessageBuffersAreZeroWhenNewAndKeepTheirBytesWhenReused) {
  Pools pools(1);
  auto b = pools.GetMessageBuffer();
  ASSERT_EQ(b->size(), 2016u);
  EXPECT_TRUE(std::all_of(b->begin(), b->end(), [](uint8_t x) { return x == 0; }));
  (*b)[2015] = 0xab;
  MessageBuffer* raw = b.get();
  pools.PutMessageBuffer(std::move(b));
  auto again = pools.GetMessageBuffer();
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ((*again)[2015], 0xab);
  pools.PutMessageBuffer(std::move(again));
  EXPECT_EQ(InUse(pools), 0);
}

TEST(Pools, ContainerComesBackUnlockedAndEmpty) {
  Pools pools(4);
  auto in = pools.GetInboundElementsContainer();
  auto out = pools.GetOutboundElementsContainer();
  EXPECT_GE(in->elems.capacity(), 4u);
  in->elems.push_back(pools.GetInboundElement());
  out->elems.push_back(pools.GetOutboundElement());
  in->lock.Lock();
  out->lock.Lock();
  // Handed back locked, as the peer's routine does after waiting for the worker.
  pools.PutBatch(std::move(in));
  pools.PutBatch(std::move(out));

  auto in2 = pools.GetInboundElementsContainer();
  auto out2 = pools.GetOutboundElementsContainer();
  EXPECT_FALSE(in2->lock.IsLocked());
  EXPECT_FALSE(out2->lock.IsLocked());
  EXPECT_TRUE(in2->elems.empty());
  EXPECT_TRUE(out2->elems.empty());
  EXPECT_GE(in2->elems.capacity(), 4u);
  in2->lock.Lock();  // and usable: this would wait for ever on a stale lock
  in2->lock.Unlock();
  pools.PutInboundElementsContainer(std::move(in2));
  pools.PutOutboundElementsContainer(std::move(out2));
  EXPECT_EQ(InUse(pools), 0);
}

TEST(Pools, PutElementLetsGoOfWhatItReferred) {
  Pools pools(1);
  Anchor keypair;
  auto endpoint = std::make_shared<NullEndpoint>();

  auto in = pools.GetInboundElement();
  in->buffer = pools.GetMessageBuffer();
  in->packet = std::span<uint8_t>(*in->buffer).subspan(16, 100);
  in->keypair = keypair.Ref<Keypair>();
  in->endpoint = endpoint;
  auto out = pools.GetOutboundElement();
  out->packet = std::span<uint8_t>();

  pools.PutMessageBuffer(std::move(in->buffer));
  QueueInboundElement* rawIn = in.get();
  pools.PutInboundElement(std::move(in));
  pools.PutOutboundElement(std::move(out));
  EXPECT_FALSE(keypair.Held());
  EXPECT_EQ(endpoint.use_count(), 1);

  auto again = pools.GetInboundElement();
  EXPECT_EQ(again.get(), rawIn);
  EXPECT_FALSE(again->packet.has_value());
  EXPECT_EQ(again->buffer, nullptr);
  pools.PutInboundElement(std::move(again));
  EXPECT_EQ(InUse(pools), 0);
}

TEST(Pools, PutBatchReturnsEveryPart) {
  Pools pools(2);
  Anchor peer, keypair;
  auto batch = pools.GetOutboundElementsContainer();
  batch->peer = peer.Ref<Peer>();
  batch->keypair = keypair.Ref<Keypair>();
  for (int i = 0; i < 2; ++i) {
    auto e = pools.GetOutboundElement();
    e->buffer = pools.GetMessageBuffer();
    batch->elems.push_back(std::move(e));
  }
  EXPECT_EQ(InUse(pools), 5);
  pools.PutBatch(std::move(batch));
  EXPECT_EQ(InUse(pools), 0);
  EXPECT_EQ(pools.messageBuffers().Idle(), 2u);
  // A pooled batch keeps neither its peer nor its keypair alive.
  EXPECT_FALSE(peer.Held());
  EXPECT_FALSE(keypair.Held());
}

TEST(WaitPool, KeepsAtMostMaxIdleObjects) {
  int made = 0;
  WaitPool<int> pool([&] { return std::make_unique<int>(made++); }, 4);
  std::vector<std::unique_ptr<int>> taken;
  for (int i = 0; i < 10; ++i)
    taken.push_back(pool.Get());
  EXPECT_EQ(pool.InUse(), 10);
  for (auto& p : taken)
    pool.Put(std::move(p));
  EXPECT_EQ(pool.InUse(), 0);
  EXPECT_EQ(pool.Idle(), 4u);

  taken.clear();
  for (int i = 0; i < 6; ++i)
    taken.push_back(pool.Get());
  EXPECT_EQ(made, 12);  // four reused, two new
  EXPECT_EQ(pool.Idle(), 0u);
  pool.Put(nullptr);
  EXPECT_EQ(pool.InUse(), 6);
}

// The batch forms: only empty slots are filled, full ones kept, skipped ones left alone; the
// idle ones are used before new ones are made; putting back keeps at most maxIdle.
TEST(WaitPool, GetEachAndPutEachCountAsOneAtATime) {
  int made = 0;
  WaitPool<int> pool([&] { return std::make_unique<int>(100 + made++); }, 3);
  pool.Put(std::make_unique<int>(1));
  pool.Put(std::make_unique<int>(2));
  std::vector<std::unique_ptr<int>> slots(5);
  slots[1] = std::make_unique<int>(7);  // full: kept
  auto fillable = [](auto& s) { return &s; };
  auto notLast = [&](auto& s) { return &s == &slots.back() ? nullptr : &s; };
  pool.GetEach(slots, notLast);
  EXPECT_EQ(*slots[1], 7);
  EXPECT_EQ(slots[4], nullptr);
  EXPECT_EQ(made, 1);  // the two idle ones, then one new
  EXPECT_EQ(pool.Idle(), 0u);
  EXPECT_EQ(pool.InUse(), 1);  // -2 put without a get, +3 taken
  slots[4] = std::make_unique<int>(8);
  pool.PutEach(slots, fillable);
  EXPECT_TRUE(std::all_of(slots.begin(), slots.end(), [](auto& s) { return !s; }));
  EXPECT_EQ(pool.Idle(), 3u);
  EXPECT_EQ(pool.InUse(), -4);
}

TEST(WaitPool, ConcurrentUseBalances) {
  Pools pools(1, 8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto c = pools.GetOutboundElementsContainer();
        auto e = pools.GetOutboundElement();
        e->buffer = pools.GetMessageBuffer();
        (*e->buffer)[0]++;  // racy if two threads were handed the same buffer
        c->elems.push_back(std::move(e));
        pools.PutBatch(std::move(c));
      }
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(InUse(pools), 0);
  EXPECT_LE(pools.messageBuffers().Idle(), 8u);
}

}  // namespace
}  // namespace awg::device
