/*
 * Implements StagedQueue's out-of-line methods around a mutex-guarded deque of batches and an
 * atomic packet count that Size and Empty read without the lock. Stage trims from the oldest end
 * to stay within the capacity, TryPush refuses a batch that does not fit whole, TryPop takes the
 * oldest batch and Flush empties the queue. Each method that removes batches collects them under
 * the lock and hands them to the pools only after releasing it.
 */
#include "awg/device/queues.h"

namespace awg::device {

StagedQueue::StagedQueue(std::shared_ptr<Pools> pools, std::size_t capacity)
    : pools_(std::move(pools)), capacity_(std::max<std::size_t>(capacity, 1)) {}

void StagedQueue::Stage(std::unique_ptr<QueueOutboundElementsContainer> batch) {
  std::vector<std::unique_ptr<QueueOutboundElementsContainer>> dropped;
  {
    std::lock_guard lock(mu_);
    // A relaxed load is enough here, because every store happens under mu_.
    std::size_t packets = packets_.load(std::memory_order_relaxed) + Weight(*batch);
    batches_.push_back(std::move(batch));
    while (packets > capacity_) {
      auto& oldest = batches_.front();
      const std::size_t weight = Weight(*oldest);
      // Worked example with capacity 128 and two staged batches of 100: packets is 200 and the
      // excess is 72. The oldest batch weighs 100, which is more than 72, so only its first 72
      // packets are cut and 28 remain.
      if (weight <= packets - capacity_) {
        packets -= weight;
        dropped.push_back(std::move(oldest));
        batches_.pop_front();
        continue;
      }
      // Only part of the oldest batch has to go: its first packets, into a batch of their own.
      const std::size_t cut = packets - capacity_;
      auto& elems = oldest->elems;
      auto part = pools_->GetOutboundElementsContainer();
      for (std::size_t i = 0; i < cut; ++i)
        part->elems.push_back(std::move(elems[i]));
      // Erasing after the moves keeps the remaining packets in their order at the front of the
      // batch.
      elems.erase(elems.begin(), elems.begin() + static_cast<std::ptrdiff_t>(cut));
      dropped.push_back(std::move(part));
      // After a cut, packets equals capacity_, so the loop ends.
      packets -= cut;
    }
    // This release store pairs with the acquire loads in Size and Empty.
    packets_.store(packets, std::memory_order_release);
  }
  // Returning to the pools outside mu_ keeps the pool work out of the queue's critical section.
  for (auto& b : dropped)
    pools_->PutBatch(std::move(b));
}

bool StagedQueue::TryPush(std::unique_ptr<QueueOutboundElementsContainer>&& batch) {
  std::lock_guard lock(mu_);
  const std::size_t packets = packets_.load(std::memory_order_relaxed) + Weight(*batch);
  if (packets > capacity_)
    return false;
  batches_.push_back(std::move(batch));
  packets_.store(packets, std::memory_order_release);
  return true;
}

std::unique_ptr<QueueOutboundElementsContainer> StagedQueue::TryPop() {
  std::lock_guard lock(mu_);
  if (batches_.empty())
    return nullptr;
  auto batch = std::move(batches_.front());
  batches_.pop_front();
  packets_.store(packets_.load(std::memory_order_relaxed) - Weight(*batch),
                 std::memory_order_release);
  return batch;
}

void StagedQueue::Flush() {
  std::deque<std::unique_ptr<QueueOutboundElementsContainer>> all;
  {
    std::lock_guard lock(mu_);
    // The swap empties the queue under the lock, so the batches can be returned to the pools
    // without holding it.
    all.swap(batches_);
    packets_.store(0, std::memory_order_release);
  }
  for (auto& b : all)
    pools_->PutBatch(std::move(b));
}

}  // namespace awg::device
