#include <benchmark/benchmark.h>

#include <thread>

#include "kit/runtime/channel.h"

namespace {

// One item handed from a producer thread to the benchmark thread.
void BM_ChannelHandOff(benchmark::State& state) {
  runtime::Channel<int> ch(static_cast<size_t>(state.range(0)));
  std::thread producer([&] {
    int v = 0;
    while (ch.Send(v) == runtime::ChanStatus::kOk) ++v;
  });
  int got = 0;
  for (auto _ : state) {
    ch.Recv(got);
    benchmark::DoNotOptimize(got);
  }
  ch.Close();
  int drain;
  while (ch.TryRecv(drain) == runtime::ChanStatus::kOk) {
  }
  producer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelHandOff)->Arg(0)->Arg(100)->UseRealTime();

void BM_ChannelSendRecvSameThread(benchmark::State& state) {
  runtime::Channel<int> ch(1);
  int v = 1, got = 0;
  for (auto _ : state) {
    ch.TrySend(v);
    ch.TryRecv(got);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_ChannelSendRecvSameThread);

}  // namespace
