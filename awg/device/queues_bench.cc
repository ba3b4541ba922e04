#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "awg/device/queues.h"

namespace awg::device {
namespace {

// One packet's records out of the pools and back, uncontended.
void BM_PoolsRoundTrip(benchmark::State& state) {
  Pools pools(1);
  for (auto _ : state) {
    auto c = pools.GetOutboundElementsContainer();
    auto e = pools.GetOutboundElement();
    e->buffer = pools.GetMessageBuffer();
    c->elems.push_back(std::move(e));
    pools.PutBatch(std::move(c));
  }
}
BENCHMARK(BM_PoolsRoundTrip);

// Batches of one packet through the in-order hand-over: a producer, state.range(0) workers and
// the peer's sequential routine, each on its own thread.
void BM_InOrderHandover(benchmark::State& state) {
  auto pools = std::make_shared<Pools>(1);
  OutboundQueue encryption(kQueueOutboundSize);
  OutboundInOrderQueue inOrder(pools, kQueueOutboundSize);
  std::vector<std::thread> workers;
  for (int w = 0; w < state.range(0); ++w)
    workers.emplace_back([&] {
      while (auto batch = encryption.Pop())
        FinishBatch(**batch);
    });
  std::thread sequential([&] {
    while (auto batch = inOrder.Pop()) {
      batch->lock.Lock();
      pools->PutBatch(std::move(batch));
    }
  });
  for (auto _ : state) {
    auto c = pools->GetOutboundElementsContainer();
    auto e = pools->GetOutboundElement();
    e->buffer = pools->GetMessageBuffer();
    c->elems.push_back(std::move(e));
    c->lock.Lock();
    QueueInOrder(inOrder, encryption, std::move(c));
  }
  inOrder.Push(nullptr);
  sequential.join();
  encryption.WriterDone();
  for (auto& t : workers)
    t.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InOrderHandover)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace
}  // namespace awg::device
