#include <benchmark/benchmark.h>

#include <thread>

#include "base/sync/queue.h"

namespace zivo::base {
namespace {

// The uncontended cost of one item in and out.
void BM_TryPushTryPop(benchmark::State& state) {
  BoundedQueue<int> q(1024);
  for (auto _ : state) {
    benchmark::DoNotOptimize(q.TryPush(1));
    benchmark::DoNotOptimize(q.TryPop());
  }
}
BENCHMARK(BM_TryPushTryPop);

// One producer and one consumer thread through a queue of the given capacity, both blocking.
void BM_ProducerConsumer(benchmark::State& state) {
  BoundedQueue<int> q(static_cast<std::size_t>(state.range(0)));
  Context bg = Context::Background();
  std::thread consumer([&] {
    while (q.Pop(bg)) {
    }
  });
  for (auto _ : state)
    benchmark::DoNotOptimize(q.Push(bg, 1));
  q.Close();
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProducerConsumer)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

}  // namespace
}  // namespace zivo::base
