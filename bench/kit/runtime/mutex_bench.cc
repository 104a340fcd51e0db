// Uncontended lock and unlock: the annotated runtime::Mutex beside the
// std::mutex it wraps, each guarding one counter.
#include <benchmark/benchmark.h>

#include <mutex>

#include "kit/runtime/mutex.h"

namespace {

void BM_StdMutexLockUnlock(benchmark::State& state) {
  std::mutex mu;
  int64_t n = 0;
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(mu);
    ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_StdMutexLockUnlock);

void BM_RuntimeMutexLockUnlock(benchmark::State& state) {
  runtime::Mutex mu;
  int64_t n = 0;
  for (auto _ : state) {
    runtime::MutexLock lock(mu);
    ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_RuntimeMutexLockUnlock);

}  // namespace
