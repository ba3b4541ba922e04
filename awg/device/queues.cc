#include "awg/device/queues.h"

namespace awg::device {

StagedQueue::StagedQueue(std::shared_ptr<Pools> pools, std::size_t capacity)
    : pools_(std::move(pools)), queue_(capacity) {}

void StagedQueue::Stage(std::unique_ptr<QueueOutboundElementsContainer> batch) {
  while (!queue_.TryPush(std::move(batch))) {
    if (auto oldest = queue_.TryPop())
      pools_->PutBatch(std::move(*oldest));
  }
}

bool StagedQueue::TryPush(std::unique_ptr<QueueOutboundElementsContainer>&& batch) {
  return queue_.TryPush(std::move(batch));
}

std::unique_ptr<QueueOutboundElementsContainer> StagedQueue::TryPop() {
  auto batch = queue_.TryPop();
  return batch ? std::move(*batch) : nullptr;
}

void StagedQueue::Flush() {
  while (auto batch = queue_.TryPop())
    pools_->PutBatch(std::move(*batch));
}

}  // namespace awg::device
