/*
 * Tests the device queues against a shared Pools, checking at the end of most tests that every
 * container, element and buffer was returned. They cover writer counting and closing, the
 * handshake queue's drops, a blocking push on a full queue, the staged queue's trimming and
 * whole-batch refusals, and Flush waiting on a locked batch. They also cover destructors returning
 * everything, the closed-worker-queue path of QueueInOrder, and a multi-threaded stress test in
 * which out-of-order workers must not reorder any peer's batches.
 */
#include "awg/device/queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace awg::device {
namespace {

// Sums the five pools' in-use counts; zero means nothing leaked.
int64_t InUse(const Pools& p) {
  return p.inboundElementsContainer().InUse() + p.outboundElementsContainer().InUse() +
         p.messageBuffers().InUse() + p.inboundElements().InUse() + p.outboundElements().InUse();
}

class QueuesTest : public ::testing::Test {
 protected:
  // A batch of `n` elements with buffers, numbered from `first` in `nonce`.
  std::unique_ptr<QueueOutboundElementsContainer> Batch(uint64_t first, int n = 1) {
    auto c = pools_->GetOutboundElementsContainer();
    for (int i = 0; i < n; ++i) {
      auto e = pools_->GetOutboundElement();
      e->buffer = pools_->GetMessageBuffer();
      // Each packet is an 8-byte window at offset 16 of its buffer; the stress workers and the
      // flush test write exactly 8 bytes into it.
      e->packet = std::span<uint8_t>(*e->buffer).subspan(16, 8);
      e->nonce = first + static_cast<uint64_t>(i);
      c->elems.push_back(std::move(e));
    }
    return c;
  }

  std::shared_ptr<Pools> pools_ = std::make_shared<Pools>(1);
};

TEST_F(QueuesTest, LastWriterClosesAndReadersDrainThenEnd) {
  OutboundQueue queue(kQueueOutboundSize);
  constexpr int kWriters = 3, kPerWriter = 500;
  // With the device's own count this makes four writers, so the three writers leaving cannot close
  // the queue by themselves.
  queue.AddWriters(kWriters);

  std::atomic<int> taken{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      while (auto batch = queue.Pop()) {
        // The queue carries raw pointers, so the reader takes ownership back before returning the
        // batch.
        pools_->PutBatch(std::unique_ptr<QueueOutboundElementsContainer>(*batch));
        taken++;
      }
    });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&] {
      for (int i = 0; i < kPerWriter; ++i)
        ASSERT_TRUE(queue.Push(Batch(0).release()));
      queue.WriterDone();
    });
  for (auto& t : writers)
    t.join();
  EXPECT_FALSE(queue.Closed());  // the device still counts
  queue.WriterDone();
  for (auto& t : readers)
    t.join();
  EXPECT_TRUE(queue.Closed());
  EXPECT_EQ(taken.load(), kWriters * kPerWriter);

  // A push after the close is refused and the batch stays with the caller.
  auto late = Batch(7);
  QueueOutboundElementsContainer* raw = late.get();
  // The refused push leaves the pointer untouched, so it still equals late.get().
  EXPECT_FALSE(queue.Push(std::move(raw)));
  EXPECT_EQ(raw, late.get());
  pools_->PutBatch(std::move(late));
  EXPECT_EQ(InUse(*pools_), 0);
}

TEST_F(QueuesTest, HandshakeQueueDropsWhenFull) {
  HandshakeQueue queue(kQueueHandshakeSize);
  // Nothing consumes the queue, so these pushes fill every slot.
  for (size_t i = 0; i < kQueueHandshakeSize; ++i) {
    QueueHandshakeElement e{.msgType = 1, .buffer = pools_->GetMessageBuffer()};
    ASSERT_TRUE(queue.TryPush(std::move(e)));
  }
  QueueHandshakeElement extra{.msgType = 2, .buffer = pools_->GetMessageBuffer()};
  MessageBuffer* buffer = extra.buffer.get();
  EXPECT_FALSE(queue.TryPush(std::move(extra)));
  EXPECT_EQ(extra.buffer.get(), buffer);  // still the caller's, to reuse
  EXPECT_EQ(queue.Size(), kQueueHandshakeSize);

  // Only the device's count was left, so this closes the queue. Pop then drains the 1024 entries
  // and ends.
  queue.WriterDone();
  EXPECT_FALSE(queue.TryPush(std::move(extra)));
  pools_->PutMessageBuffer(std::move(extra.buffer));
  while (auto e = queue.Pop())
    pools_->PutMessageBuffer(std::move(e->buffer));
  EXPECT_EQ(InUse(*pools_), 0);
}

TEST_F(QueuesTest, FullWorkerQueueHoldsTheWriterUntilThereIsRoom) {
  OutboundQueue queue(kQueueOutboundSize);
  for (size_t i = 0; i < kQueueOutboundSize; ++i)
    ASSERT_TRUE(queue.TryPush(Batch(i).release()));
  QueueOutboundElementsContainer* last = Batch(kQueueOutboundSize).release();
  EXPECT_FALSE(queue.TryPush(std::move(last)));
  // The writer blocks in Push until the Pop below frees a slot, so its batch (nonce 1024) lands
  // last.
  std::thread writer([&] { EXPECT_TRUE(queue.Push(std::move(last))); });
  auto first = queue.Pop();
  writer.join();
  EXPECT_EQ((*first)->elems[0]->nonce, 0u);
  pools_->PutBatch(std::unique_ptr<QueueOutboundElementsContainer>(*first));
  // Closing the queue lets the drain loop end once the queue is empty; want must then be 1025.
  queue.WriterDone();
  uint64_t want = 1;
  while (auto batch = queue.Pop()) {
    EXPECT_EQ((*batch)->elems[0]->nonce, want++);
    pools_->PutBatch(std::unique_ptr<QueueOutboundElementsContainer>(*batch));
  }
  EXPECT_EQ(want, kQueueOutboundSize + 1);
  EXPECT_EQ(InUse(*pools_), 0);
}

// The bound is in packets, whatever the batches: the oldest packets go first, whole batches and
// then the first packets of the oldest one left, so the newest 128 stay, in their order.
TEST_F(QueuesTest, StagingKeepsTheNewestPackets) {
  struct Case {
    std::string name;
    std::vector<int> batches;  // packets per staged batch, numbered on from 0
    std::vector<size_t> kept;  // packets per batch left
  };
  // Expected results, traced through Stage: 129 pairs make 258 packets, so 64 pairs stay. Each
  // batch of 128 pushes out the one before it whole. A single batch of 200 loses its first 72
  // packets. Two batches of 50 fit.
  const std::vector<Case> cases = {
      {"129 single packets", std::vector<int>(129, 1), std::vector<size_t>(128, 1)},
      {"129 pairs", std::vector<int>(129, 2), std::vector<size_t>(64, 2)},
      {"129 reads of 128", std::vector<int>(129, 128), {128}},
      {"part of the oldest", {100, 100}, {28, 100}},
      {"one larger than the bound", {200}, {128}},
      {"room left", {50, 50}, {50, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StagedQueue staged(pools_);
    uint64_t total = 0;
    for (int n : c.batches) {
      staged.Stage(Batch(total, n));
      total += static_cast<uint64_t>(n);
    }
    const uint64_t size = std::min<uint64_t>(total, kQueueStagedSize);
    EXPECT_EQ(staged.Size(), size);
    // Dropped packets went back to the pools at once, so only the kept ones are in use.
    EXPECT_EQ(pools_->outboundElements().InUse(), static_cast<int64_t>(size));
    std::vector<size_t> kept;
    // The first kept nonce: for one batch of 200 this is 72.
    uint64_t want = total - size;
    while (auto batch = staged.TryPop()) {
      kept.push_back(batch->elems.size());
      for (const auto& e : batch->elems)
        EXPECT_EQ(e->nonce, want++);
      pools_->PutBatch(std::move(batch));
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(want, total);
    EXPECT_TRUE(staged.Empty());
    EXPECT_EQ(InUse(*pools_), 0);
  }
}

TEST_F(QueuesTest, StagingOnlyWhatFitsWholeRefusesTheRest) {
  StagedQueue staged(pools_);
  staged.Stage(Batch(0, 127));
  auto pair = Batch(1000, 2);
  auto* raw = pair.get();
  // 127 plus 2 is 129 packets, over 128, so the batch is refused and left with the caller.
  EXPECT_FALSE(staged.TryPush(std::move(pair)));
  EXPECT_EQ(pair.get(), raw);
  pools_->PutBatch(std::move(pair));
  // One packet more makes exactly 128, so this batch still fits.
  EXPECT_TRUE(staged.TryPush(Batch(2000)));
  EXPECT_EQ(staged.Size(), 128u);
  auto keepalive = Batch(3000);
  // The queue is full now, so even a single packet is refused.
  EXPECT_FALSE(staged.TryPush(std::move(keepalive)));
  pools_->PutBatch(std::move(keepalive));

  staged.Flush();
  EXPECT_TRUE(staged.Empty());
  EXPECT_EQ(staged.TryPop(), nullptr);
  EXPECT_EQ(InUse(*pools_), 0);
}

TEST_F(QueuesTest, FlushWaitsForTheWorkerStillHoldingABatch) {
  OutboundInOrderQueue queue(pools_, kQueueOutboundSize);
  auto done = Batch(0);
  done->lock.Lock();
  done->lock.Unlock();
  auto busy = Batch(1);
  busy->lock.Lock();
  QueueOutboundElementsContainer* borrowed = busy.get();
  queue.Push(std::move(done));
  queue.Push(nullptr);  // a stop marker left behind is dropped
  queue.Push(std::move(busy));

  std::atomic<bool> workerDone{false};
  std::thread worker([&] {
    // Six in use means two batches of container, element and buffer each. The count drops once
    // Flush returns the unlocked first batch and moves on to lock the busy one.
    while (InUse(*pools_) == 6)  // until the flush has given back the first batch
      std::this_thread::yield();
    std::memcpy(borrowed->elems[0]->packet->data(), "sealed!", 8);
    workerDone = true;
    borrowed->lock.Unlock();
  });
  // Flush blocks on the busy batch's lock until the worker unlocks it, so workerDone is already
  // true when Flush returns.
  queue.Flush();
  EXPECT_TRUE(workerDone.load());
  worker.join();
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_EQ(InUse(*pools_), 0);
}

TEST_F(QueuesTest, DiscardedPeerQueuesGiveEverythingBack) {
  {
    PeerQueues q(pools_);
    q.staged.Stage(Batch(0));
    q.outbound.Push(Batch(1));
    q.outbound.Push(nullptr);
    auto in = pools_->GetInboundElementsContainer();
    auto e = pools_->GetInboundElement();
    e->buffer = pools_->GetMessageBuffer();
    in->elems.push_back(std::move(e));
    q.inbound.Push(std::move(in));
    // Three records each for the staged batch, the outbound batch and the inbound batch. The
    // destructors must flush all three queues.
    EXPECT_EQ(InUse(*pools_), 9);
  }
  EXPECT_EQ(InUse(*pools_), 0);
}

TEST_F(QueuesTest, BatchForAClosedWorkerQueueIsDroppedAndReleased) {
  OutboundInOrderQueue peer(pools_, kQueueOutboundSize);
  OutboundQueue workers(kQueueOutboundSize);
  // Only the device's writer count existed, so the queue is now closed.
  workers.WriterDone();
  auto batch = Batch(0, 3);
  batch->lock.Lock();
  EXPECT_FALSE(QueueInOrder(peer, workers, std::move(batch)));

  // The peer's routine gets it unlocked with every packet dropped.
  auto got = peer.Pop();
  ASSERT_NE(got, nullptr);
  EXPECT_FALSE(got->lock.IsLocked());
  for (const auto& e : got->elems)
    EXPECT_FALSE(e->packet.has_value());
  // The batch is unlocked already, so this Lock does not wait; it mirrors what the peer's routine
  // does before returning a batch.
  got->lock.Lock();
  pools_->PutBatch(std::move(got));
  EXPECT_EQ(InUse(*pools_), 0);
}

// Producers of several peers hand numbered batches to a pool of workers that finish in any
// order; each peer's sequential routine must see its batches in order, each one processed.
TEST_F(QueuesTest, InOrderStress) {
  constexpr int kPeers = 3, kWorkers = 8, kBatches = 3000, kBatchSize = 3;
  pools_ = std::make_shared<Pools>(kBatchSize);
  OutboundQueue encryption(kQueueOutboundSize);
  std::vector<std::unique_ptr<PeerQueues>> peers;
  for (int p = 0; p < kPeers; ++p)
    peers.push_back(std::make_unique<PeerQueues>(pools_));
  // Stands in for the peer the elements refer to.
  auto peerAnchor = std::make_shared<int>(0);

  // A value the receivers can recompute from the nonce, proving a worker wrote each element.
  auto seal = [](uint64_t nonce) { return nonce * 0x9e3779b97f4a7c15u; };
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] {
      std::minstd_rand rng(static_cast<unsigned>(w));
      while (auto batch = encryption.Pop()) {
        for (auto& e : (*batch)->elems) {
          // Random yields make the workers finish batches out of queue order.
          for (unsigned spin = rng() % 64; spin > 0; --spin)
            std::this_thread::yield();
          uint64_t v = seal(e->nonce);
          std::memcpy(e->packet->data(), &v, sizeof v);
        }
        FinishBatch(**batch);
      }
    });

  std::vector<std::atomic<int>> delivered(kPeers);
  std::vector<std::thread> receivers;
  for (int p = 0; p < kPeers; ++p)
    receivers.emplace_back([&, p] {
      uint64_t want = 0;
      while (auto batch = peers[p]->outbound.Pop()) {
        // Lock waits for the worker's FinishBatch, so the packet data read next is the worker's
        // output.
        batch->lock.Lock();
        for (const auto& e : batch->elems) {
          uint64_t v;
          std::memcpy(&v, e->packet->data(), sizeof v);
          if (e->nonce != want || v != seal(want))
            ADD_FAILURE() << "peer " << p << ": got " << e->nonce << ", want " << want;
          ++want;
        }
        delivered[p]++;
        pools_->PutBatch(std::move(batch));
      }
    });

  // Each producer counts itself here and leaves after its last push. The device's own count,
  // dropped after the producers and receivers are joined, is what closes the queue and ends the
  // workers.
  encryption.AddWriters(kPeers);
  std::vector<std::thread> producers;
  for (int p = 0; p < kPeers; ++p)
    producers.emplace_back([&, p] {
      for (uint64_t b = 0; b < kBatches; ++b) {
        auto batch = Batch(b * kBatchSize, kBatchSize);
        // This aliasing pointer shares ownership with peerAnchor while pointing at null. The final
        // use_count check therefore shows that no batch kept a peer reference once it was back in
        // the pools.
        batch->peer = std::shared_ptr<Peer>(peerAnchor, static_cast<Peer*>(nullptr));
        batch->lock.Lock();
        EXPECT_TRUE(QueueInOrder(peers[p]->outbound, encryption, std::move(batch)));
      }
      // Every batch reaches the routine before the stop marker, whose push would wake it anyway.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // The producer waits for delivery before pushing the stop marker. Otherwise that push's
      // wake-up could hide a finished batch that woke nobody.
      while (delivered[p] < kBatches && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      EXPECT_EQ(delivered[p], kBatches) << "peer " << p << ": a finished batch woke nobody";
      peers[p]->outbound.Push(nullptr);  // Stop
      encryption.WriterDone();
    });

  for (auto& t : producers)
    t.join();
  for (auto& t : receivers)
    t.join();
  encryption.WriterDone();  // the device's own
  for (auto& t : workers)
    t.join();

  for (int p = 0; p < kPeers; ++p)
    EXPECT_EQ(delivered[p], kBatches) << p;
  EXPECT_EQ(InUse(*pools_), 0);
  EXPECT_EQ(peerAnchor.use_count(), 1);
}

}  // namespace
}  // namespace awg::device
