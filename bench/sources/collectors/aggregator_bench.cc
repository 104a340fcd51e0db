// The aggregator's two paths: a repeat (key, map update, cache read, no
// serialisation) and a first event (serialise, send, edit, store).
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include "sources/aggregator/aggregator.h"

namespace {

struct ByAction : aggregator::EventAggregation {
  std::string AggregationKey(const event::ECSEvent& ev) override {
    return ev.Event->Action + "|" + ev.Process->Executable + "|" + ev.File->Path;
  }
  bool CanBeAggregated(const event::ECSEvent&) override { return true; }
};

event::ECSEvent* Make(const std::string& path) {
  event::ECSEvent* ev = event::NewEvent();
  ev->Timestamp = "2024-05-02T10:00:00.123Z";
  ev->Event->Action = "opened-file";
  ev->Event->Category = {"file"};
  ev->Event->Type = {"change"};
  ev->Process->Pid = 4242;
  ev->Process->Executable = "/usr/bin/python3";
  ev->Process->CommandLine = "python3 /srv/app/worker.py --queue default";
  ev->File->Path = path;
  ev->User->Name = "www-data";
  return ev;
}

// A reader that keeps taking from the output queue.
struct Sink {
  aggregator::Output out{1024};
  std::atomic<bool> stop{false};
  std::thread t{[this] {
    event::RawEvent raw;
    while (!stop.load()) {
      if (out.Recv(raw, runtime::Context::Background(), runtime::SteadyClock::now() + std::chrono::milliseconds(10)) ==
          runtime::ChanStatus::kClosed) {
        return;
      }
    }
  }};
  ~Sink() {
    stop = true;
    out.Close();
    t.join();
  }
};

void BM_AggregatorRepeat(benchmark::State& state) {
  Sink sink;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  auto agg = aggregator::New(ctx, std::make_shared<ByAction>(), sink.out, 25);
  (void)agg->Aggregate(Make("/srv/app/data.db"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(agg->Aggregate(Make("/srv/app/data.db")));
  }
  cancel();
}
BENCHMARK(BM_AggregatorRepeat);

void BM_AggregatorFirstEvent(benchmark::State& state) {
  Sink sink;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  auto agg = aggregator::New(ctx, std::make_shared<ByAction>(), sink.out, 25);
  uint64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(agg->Aggregate(Make("/srv/app/file-" + std::to_string(n++))));
  }
  cancel();
}
BENCHMARK(BM_AggregatorFirstEvent);

// What the two above spend building and releasing their events (subtract it).
void BM_MakeEventBaseline(benchmark::State& state) {
  uint64_t n = 0;
  for (auto _ : state) {
    event::ECSEvent* ev = Make("/srv/app/file-" + std::to_string(n++));
    ev->Reset();
  }
}
BENCHMARK(BM_MakeEventBaseline);

}  // namespace
