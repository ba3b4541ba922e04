// The queues between the data plane's routines, and the rule that keeps each peer's packets in
// order while any number of workers encrypt and decrypt them in parallel.
//
// A batch (container) travels twice. Its producer locks it and puts it first on its peer's
// in-order queue (`outbound` or `inbound`), which owns it from then on, then a borrowed pointer on
// the shared worker queue (`encryption` or `decryption`). A worker processes the batch, unlocks
// it, and must not touch it afterwards. The peer's routine takes batches from its in-order queue
// in queue order and locks each one, which waits until its worker is done, then sends or delivers
// it and gives it back to the pools. QueueInOrder below is the producer's side of that.
//
// All queues are thread-safe. Writes wait while a queue is full, except the handshake queue's
// (TryPush drops) and the staged queue's (the oldest batch makes room). A consumer is woken only
// when it sleeps on an empty queue and no wake-up is on its way to it already (handoff_queue.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "awg/device/handoff_queue.h"
#include "awg/device/pools.h"
#include "awg/device/queue_elements.h"

namespace awg::device {

inline constexpr std::size_t kQueueOutboundSize = 1024;
inline constexpr std::size_t kQueueInboundSize = 1024;
inline constexpr std::size_t kQueueHandshakeSize = 1024;
inline constexpr std::size_t kQueueStagedSize = 128;

// A queue that all peers share, with a count of its writers. It starts with one writer, the device
// itself; every other writer adds itself before it starts writing and leaves when it stops, and
// the last one to leave closes the queue for good. Readers then drain what is left and end.
template <class T>
class SharedQueue {
 public:
  explicit SharedQueue(std::size_t capacity) : queue_(capacity) {}
  SharedQueue(const SharedQueue&) = delete;
  SharedQueue& operator=(const SharedQueue&) = delete;

  void AddWriters(int n) { writers_.fetch_add(n, std::memory_order_relaxed); }
  // The last writer closes the queue. More leaving than were added aborts the process.
  void WriterDone() {
    std::int64_t left = writers_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left < 0)
      std::abort();
    if (left == 0)
      queue_.Close();
  }

  // Waits while the queue is full. False once it is closed: `item` is then left untouched with
  // the caller, who gives its element and buffer back to the pools.
  bool Push(T&& item) { return queue_.Push(std::move(item)); }
  // Without waiting: false when full or closed, `item` left untouched.
  bool TryPush(T&& item) { return queue_.TryPush(std::move(item)); }
  // Waits for the oldest entry; none once the queue is closed and drained.
  std::optional<T> Pop() { return queue_.Pop(); }

  std::size_t Size() const { return queue_.Size(); }
  bool Closed() const { return queue_.Closed(); }

 private:
  HandoffQueue<T> queue_;
  std::atomic<std::int64_t> writers_{1};
};

using OutboundQueue = SharedQueue<QueueOutboundElementsContainer*>;  // `encryption`
using InboundQueue = SharedQueue<QueueInboundElementsContainer*>;    // `decryption`
using HandshakeQueue = SharedQueue<QueueHandshakeElement>;           // `handshake`

// The device's three shared queues.
struct DeviceQueues {
  OutboundQueue encryption{kQueueOutboundSize};
  InboundQueue decryption{kQueueInboundSize};
  HandshakeQueue handshake{kQueueHandshakeSize};
};

// A peer's outbound or inbound queue: the batches in the order in which its routine must handle
// them, and the null stop marker. Never closed. When discarded it gives whatever it still holds
// back to the pools, waiting for the workers that still have those batches. Elements of a peer's
// outbound batches refer to the peer, so a removed peer's queues must be flushed, not left to
// its destructor, which they keep from running.
template <class Container>
class InOrderQueue final : public BatchWaiter {
 public:
  InOrderQueue(std::shared_ptr<Pools> pools, std::size_t capacity)
      : pools_(std::move(pools)), queue_(capacity) {}
  InOrderQueue(const InOrderQueue&) = delete;
  InOrderQueue& operator=(const InOrderQueue&) = delete;
  ~InOrderQueue() { Flush(); }

  // Waits while the queue is full. Null is the stop marker.
  void Push(std::unique_ptr<Container> batch) { (void)queue_.Push(std::move(batch)); }
  // Push for a batch that a worker still has to process: the peer's routine is woken by the
  // worker's FinishBatch instead, for a batch it can take at once. Woken here, it would only
  // block on the batch's lock and be woken a second time.
  void PushForWorker(std::unique_ptr<Container> batch) {
    batch->waiter = this;
    (void)queue_.PushQuietly(std::move(batch));
  }
  void BatchReady() override { queue_.Wake(); }
  // Waits for the next entry; null is the stop marker.
  std::unique_ptr<Container> Pop() { return std::move(*queue_.Pop()); }
  // The peer's routine when other threads may take batches too (TakeReady): each batch, in
  // order, goes to `handle` under `mu`, the lock of the queue's direction, until the stop marker.
  template <class Handle>
  void Serve(std::mutex& mu, Handle&& handle) {
    for (;;) {
      queue_.WaitForItem();
      std::lock_guard lock(mu);
      auto entry = queue_.TryPop();
      if (!entry)
        continue;  // taken in place meanwhile
      if (!*entry)
        return;  // the stop marker
      handle(std::move(*entry));
    }
  }
  // The in-place side: unless `mu` is held by the routine or another thread, or `running()` says
  // no under it, the batches at the head go to `handle` under `mu` as long as there are some.
  // The stop marker and whatever else is left are the routine's, which is woken for them.
  template <class Running, class Handle>
  void TakeReady(std::mutex& mu, Running&& running, Handle&& handle) {
    {
      std::unique_lock lock(mu, std::try_to_lock);
      if (lock && running()) {
        auto batch = [&] { return queue_.TryPopIf([](const auto& b) { return b != nullptr; }); };
        while (auto entry = batch())
          handle(std::move(*entry));
      }
    }
    queue_.Wake();
  }

  // Drains the queue without waiting for new entries (`flushOutboundQueue`,
  // `flushInboundQueue`): each batch is locked, which waits for a worker that may still hold it,
  // and goes back to the pools with its elements and buffers. Stop markers are dropped.
  void Flush() {
    while (auto entry = queue_.TryPop()) {
      if (!*entry)
        continue;
      (*entry)->lock.Lock();
      pools_->PutBatch(std::move(*entry));
    }
  }

  std::size_t Size() const { return queue_.Size(); }

 private:
  std::shared_ptr<Pools> pools_;
  HandoffQueue<std::unique_ptr<Container>> queue_;
};

using OutboundInOrderQueue = InOrderQueue<QueueOutboundElementsContainer>;
using InboundInOrderQueue = InOrderQueue<QueueInboundElementsContainer>;

// A peer's batches waiting for a sending key, at most `capacity` packets in all (a batch counts
// as one packet at least). Never blocks its writer. Thread-safe.
class StagedQueue {
 public:
  explicit StagedQueue(std::shared_ptr<Pools> pools, std::size_t capacity = kQueueStagedSize);
  StagedQueue(const StagedQueue&) = delete;
  StagedQueue& operator=(const StagedQueue&) = delete;
  ~StagedQueue() { Flush(); }

  // Adds the batch; beyond the capacity the oldest packets go back to the pools to make room,
  // whole batches first and then the first packets of the oldest one left, so the newest packets
  // are the ones kept (of a batch larger than the capacity, its last `capacity` packets).
  void Stage(std::unique_ptr<QueueOutboundElementsContainer> batch);
  // Adds the batch only when it fits whole: false otherwise, `batch` left untouched.
  bool TryPush(std::unique_ptr<QueueOutboundElementsContainer>&& batch);
  // The oldest batch, or null.
  std::unique_ptr<QueueOutboundElementsContainer> TryPop();
  bool Empty() const { return packets_.load(std::memory_order_acquire) == 0; }
  // Packets staged.
  std::size_t Size() const { return packets_.load(std::memory_order_acquire); }
  // Gives every staged batch back to the pools (`FlushStagedPackets`).
  void Flush();

 private:
  static std::size_t Weight(const QueueOutboundElementsContainer& batch) {
    return std::max<std::size_t>(batch.elems.size(), 1);
  }

  const std::shared_ptr<Pools> pools_;
  const std::size_t capacity_;
  std::mutex mu_;
  std::deque<std::unique_ptr<QueueOutboundElementsContainer>> batches_;  // oldest first
  std::atomic<std::size_t> packets_{0};  // the batches' weights; written under mu_
};

// A peer's three queues.
struct PeerQueues {
  explicit PeerQueues(const std::shared_ptr<Pools>& pools)
      : staged(pools), outbound(pools, kQueueOutboundSize), inbound(pools, kQueueInboundSize) {}

  StagedQueue staged;
  OutboundInOrderQueue outbound;
  InboundInOrderQueue inbound;
};

// The producer's side of the in-order rule for a batch of a running peer, locked by the caller:
// onto the peer's in-order queue, then onto the shared worker queue, each time waiting while the
// queue is full. Should the worker queue be closed already (only a writer that did not count
// itself sees that), no worker will see the batch: its packets are dropped (`packet` none) and it
// is unlocked here, so that the peer's routine still gives it back. Returns whether a worker got
// it.
template <class Container>
bool QueueInOrder(InOrderQueue<Container>& inOrder, SharedQueue<Container*>& workers,
                  std::unique_ptr<Container> batch);

// The in-order rule without a worker: `process` runs on the caller's thread, with the batch already
// on the peer's in-order queue so that its place in the order is the one it was given; then the
// batch is unlocked, and nobody woken: the caller sends or delivers what is ready itself (Peer's
// SendReadyInPlace, DeliverReadyInPlace), which wakes the routine only for what it leaves.
template <class Container, class Process>
void ProcessInOrder(InOrderQueue<Container>& inOrder, std::unique_ptr<Container> batch,
                    Process&& process);

// A worker's last step on a batch it borrowed from a worker queue: wakes the peer's routine,
// then unlocks the batch. In this order because the batch's in-order queue stays alive only while
// the batch is locked; and the routine, still waking up, nearly always finds it unlocked.
template <class Container>
void FinishBatch(Container& batch) {
  batch.waiter->BatchReady();
  batch.lock.Unlock();
}

template <class Container>
bool QueueInOrder(InOrderQueue<Container>& inOrder, SharedQueue<Container*>& workers,
                  std::unique_ptr<Container> batch) {
  Container* borrowed = batch.get();
  inOrder.PushForWorker(std::move(batch));
  // The peer's queue owns the batch now; it stays alive while locked.
  if (workers.Push(std::move(borrowed)))
    return true;
  for (auto& elem : borrowed->elems)
    elem->packet.reset();
  FinishBatch(*borrowed);
  return false;
}

template <class Container, class Process>
void ProcessInOrder(InOrderQueue<Container>& inOrder, std::unique_ptr<Container> batch,
                    Process&& process) {
  Container* borrowed = batch.get();
  inOrder.PushForWorker(std::move(batch));
  // The peer's queue owns the batch now; it stays alive while locked.
  process(*borrowed);
  borrowed->lock.Unlock();
}

}  // namespace awg::device
