// Pools of reusable packet records, so that the hot paths allocate only when a pool has no idle
// object. There is no limit on the objects in use; a pool keeps at most `maxIdle` idle ones and
// frees the rest, so one burst does not keep its memory for ever.
//
// Thread-safe: any routine may Get and Put at the same time. An object belongs to whoever took it
// until it is put back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "awg/device/queue_elements.h"

namespace awg::device {

// Enough idle objects for a full shared queue of batches; beyond that they are freed.
inline constexpr std::size_t kPoolMaxIdle = 1024;

template <class T>
class WaitPool {
 public:
  using Constructor = std::function<std::unique_ptr<T>()>;

  explicit WaitPool(Constructor make, std::size_t maxIdle = kPoolMaxIdle)
      : make_(std::move(make)), maxIdle_(maxIdle) {}
  WaitPool(const WaitPool&) = delete;
  WaitPool& operator=(const WaitPool&) = delete;

  // An idle object as it was put back, or a new one from the constructor.
  std::unique_ptr<T> Get() {
    inUse_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<T> obj = std::move(idle_.back());
        idle_.pop_back();
        return obj;
      }
    }
    return make_();
  }

  // Hands `obj` back for reuse; freed when `maxIdle` objects are idle already. Null is ignored.
  void Put(std::unique_ptr<T> obj) {
    if (!obj)
      return;
    inUse_.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    if (idle_.size() < maxIdle_)
      idle_.push_back(std::move(obj));
    // else freed on return, once the lock is released
  }

  // Get and Put for many objects under one lock, for the routines that move a batch at a time.
  // `slot(x)` gives, for each x of `range`, a pointer to the unique_ptr to fill or to empty, or
  // null to skip x. GetEach fills only empty slots; PutEach empties every full one.
  template <class Range, class Slot>
  void GetEach(Range& range, Slot slot) {
    std::int64_t taken = 0;
    bool short_of_idle = false;
    {
      std::lock_guard lock(mu_);
      for (auto& x : range) {
        std::unique_ptr<T>* s = slot(x);
        if (!s || *s)
          continue;
        ++taken;
        if (idle_.empty()) {
          short_of_idle = true;
          continue;
        }
        *s = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    inUse_.fetch_add(taken, std::memory_order_relaxed);
    if (!short_of_idle)
      return;
    for (auto& x : range) {
      std::unique_ptr<T>* s = slot(x);
      if (s && !*s)
        *s = make_();
    }
  }
  template <class Range, class Slot>
  void PutEach(Range& range, Slot slot) {
    std::int64_t put = 0;
    std::lock_guard lock(mu_);
    for (auto& x : range) {
      std::unique_ptr<T>* s = slot(x);
      if (!s || !*s)
        continue;
      ++put;
      if (idle_.size() < maxIdle_)
        idle_.push_back(std::move(*s));
      else
        s->reset();
    }
    inUse_.fetch_sub(put, std::memory_order_relaxed);
  }

  // Objects taken and not yet put back: 0 once every taker has returned what it took.
  std::int64_t InUse() const { return inUse_.load(std::memory_order_relaxed); }
  std::size_t Idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  Constructor make_;
  std::size_t maxIdle_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;
  std::atomic<std::int64_t> inUse_{0};
};

// The device's five pools (`PopulatePools`), with the clearing and resetting that each record
// needs on its way back and out.
class Pools {
 public:
  // `batchSize`: the device's batch size, the room of every container's list.
  explicit Pools(int batchSize, std::size_t maxIdle = kPoolMaxIdle);
  Pools(const Pools&) = delete;
  Pools& operator=(const Pools&) = delete;

  // kMaxMessageSize bytes, zero when new.
  std::unique_ptr<MessageBuffer> GetMessageBuffer() { return messageBuffers_.Get(); }
  void PutMessageBuffer(std::unique_ptr<MessageBuffer> buffer) {
    messageBuffers_.Put(std::move(buffer));
  }

  // Fills each empty slot with a buffer, under one lock.
  void GetMessageBuffers(std::span<std::unique_ptr<MessageBuffer>> slots) {
    messageBuffers_.GetEach(slots, [](auto& b) { return &b; });
  }
  // An element's other fields keep the values of its last use: every taker sets what it reads.
  std::unique_ptr<QueueInboundElement> GetInboundElement() { return inboundElements_.Get(); }
  // Fills each empty slot with an element, under one lock.
  void GetInboundElements(std::span<std::unique_ptr<QueueInboundElement>> slots) {
    inboundElements_.GetEach(slots, [](auto& e) { return &e; });
  }
  // Clears `buffer`, `packet`, `keypair` and `endpoint` first, so that a pooled element keeps
  // nothing alive; a buffer still held is freed, not pooled: give it back first.
  void PutInboundElement(std::unique_ptr<QueueInboundElement> elem);
  std::unique_ptr<QueueOutboundElement> GetOutboundElement() { return outboundElements_.Get(); }
  // Fills each empty slot with an element that holds a buffer, each pool locked once.
  void GetOutboundElements(std::span<std::unique_ptr<QueueOutboundElement>> slots) {
    outboundElements_.GetEach(slots, [](auto& e) { return &e; });
    messageBuffers_.GetEach(slots, [](auto& e) { return e->buffer ? nullptr : &e->buffer; });
  }
  // Clears `buffer`, `packet`, `keypair` and `peer` first.
  void PutOutboundElement(std::unique_ptr<QueueOutboundElement> elem);

  // Empty and unlocked, with room for the batch size.
  std::unique_ptr<QueueInboundElementsContainer> GetInboundElementsContainer();
  std::unique_ptr<QueueOutboundElementsContainer> GetOutboundElementsContainer();
  // The container may still be locked. Its list is emptied, room kept; an element still in it is
  // freed, not pooled.
  void PutInboundElementsContainer(std::unique_ptr<QueueInboundElementsContainer> c);
  void PutOutboundElementsContainer(std::unique_ptr<QueueOutboundElementsContainer> c);

  // A whole batch: every element's buffer, every element, then the container.
  void PutBatch(std::unique_ptr<QueueInboundElementsContainer> c);
  void PutBatch(std::unique_ptr<QueueOutboundElementsContainer> c);

  const WaitPool<QueueInboundElementsContainer>& inboundElementsContainer() const {
    return inboundElementsContainer_;
  }
  const WaitPool<QueueOutboundElementsContainer>& outboundElementsContainer() const {
    return outboundElementsContainer_;
  }
  const WaitPool<MessageBuffer>& messageBuffers() const { return messageBuffers_; }
  const WaitPool<QueueInboundElement>& inboundElements() const { return inboundElements_; }
  const WaitPool<QueueOutboundElement>& outboundElements() const { return outboundElements_; }

 private:
  WaitPool<QueueInboundElementsContainer> inboundElementsContainer_;
  WaitPool<QueueOutboundElementsContainer> outboundElementsContainer_;
  WaitPool<MessageBuffer> messageBuffers_;
  WaitPool<QueueInboundElement> inboundElements_;
  WaitPool<QueueOutboundElement> outboundElements_;
};

}  // namespace awg::device
