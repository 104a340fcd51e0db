// Throughput of the audit collector from received records to event JSON on
// the collectors' queue: a scripted kernel feeds execve events (five
// records each) as fast as the collector takes them.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "delivery/buffer/buffer.h"
#include "delivery/monitoring/watcher.h"
#include "sources/audit/collector.h"
#include "sources/audit/fake_client.h"

namespace {

using namespace std::chrono_literals;

// CPU seconds of the whole process (every thread: the collector's and the
// bench's own), user plus system.
double ProcessCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

void PushExec(audittest::FakeKernel& k, uint32_t serial, int pid) {
  std::string hdr = "audit(1700001100.000:" + std::to_string(serial) + "): ";
  std::string p = std::to_string(pid);
  k.Push(1300,
         hdr + "arch=c000003e syscall=59 success=yes exit=0 a0=5600 a1=5610 a2=5620 a3=0 items=2 ppid=3100 pid=" + p +
             " auid=1000 uid=1000 gid=1000 euid=1000 suid=1000 fsuid=1000 egid=1000 sgid=1000 fsgid=1000 "
             "tty=pts1 ses=7 comm=\"true\" exe=\"/usr/bin/true\" key=\"proces_exec\"");
  k.Push(1309, hdr + "argc=2 a0=\"/bin/true\" a1=\"run-" + p + "\"");
  k.Push(1307, hdr + "cwd=\"/tmp\"");
  k.Push(1302,
         hdr + "item=0 name=\"/bin/true\" inode=1 dev=08:01 mode=0100755 ouid=0 ogid=0 rdev=00:00 nametype=NORMAL");
  k.Push(1302, hdr +
                   "item=1 name=\"/lib64/ld-linux-x86-64.so.2\" inode=2 dev=08:01 mode=0100755 ouid=0 ogid=0 "
                   "rdev=00:00 nametype=NORMAL");
  k.Push(1320, hdr);
}

// Pushes `batch` executions per iteration and waits until the reader has
// counted them all; sets the items and the CPU spent per event.
void DriveExecs(benchmark::State& state, audittest::FakeKernel& kernel, const std::atomic<uint64_t>& received,
                int batch) {
  uint32_t serial = 1;
  int pid = 100000;
  const double cpu_start = ProcessCPUSeconds();
  for (auto _ : state) {
    const uint64_t want = received.load() + batch;
    for (int i = 0; i < batch; ++i) PushExec(kernel, serial++, pid++);
    // Exec events pass the real filters too, so every one comes through.
    while (received.load() < want) std::this_thread::sleep_for(50us);
  }
  const double cpu_used = ProcessCPUSeconds() - cpu_start;
  state.SetItemsProcessed(state.iterations() * batch);
  // The wall rate hides threads that spin; this is what an event costs.
  state.counters["cpu_us_per_item"] = cpu_used * 1e6 / static_cast<double>(state.iterations() * batch);
}

struct KeepAll : filter::EventFilter {
  bool Filter(const event::ECSEvent&) override { return false; }
};
struct AddNothing : enricher::Enricher {
  void Enrich(event::ECSEvent&) override {}
};

// `real_chain`: the agent's filters and enrichers (process tracker, /proc,
// digests) instead of pass-through hooks.
void BM_CollectorExecEvents(benchmark::State& state) {
  const bool real_chain = state.range(0) != 0;
  const int batch = 5000;
  audittest::FakeOpener opener;
  audit::EventQueue out(0);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  audit::Settings cfg;
  cfg.Rules = "-w /etc/passwd -p wa -k identity\n";
  audit::Collaborators with;
  with.OpenClient = opener.Fn();
  if (!real_chain) {
    with.Filter = std::make_unique<KeepAll>();
    with.Enricher = std::make_unique<AddNothing>();
  }
  auto c = audit::NewAuditCollector(cfg, std::move(with));
  if (!c.ok()) {
    state.SkipWithError(c.error().message().c_str());
    return;
  }
  std::thread runner([&, ctx = ctx] { (void)(*c)->Run(ctx, out); });
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    event::RawEvent raw;
    while (out.Recv(raw) == runtime::ChanStatus::kOk) received.fetch_add(1, std::memory_order_relaxed);
  });
  DriveExecs(state, *opener.kernel, received, batch);
  cancel();
  runner.join();
  out.Close();
  reader.join();
  state.counters["dropped"] = static_cast<double>((*c)->StatsForTest().Dropped.load());
}
BENCHMARK(BM_CollectorExecEvents)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The agent's road past the collector: the events queue (the agent's
// capacity), the inactivity watcher and the batching buffer, to the batches
// a sender would take. Same events and counters as above.
void BM_CollectorExecEventsToBatches(benchmark::State& state) {
  const bool real_chain = state.range(0) != 0;
  const int batch = 5000;
  audittest::FakeOpener opener;
  buffer::EventQueue events(100);
  buffer::BatchQueue batches(0);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  auto [watcherCtx, stopWatcher] = runtime::WithCancel(runtime::Context::Background());
  auto activity = std::make_shared<event::Activity>();
  monitoring::EventsWatcherSettings ws;
  ws.NoEventsThreshold = std::chrono::hours(1);
  char dir[] = "/tmp/collector-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  ws.StateDir = dir;
  auto watcher = monitoring::NewEventsWatcher(ws, activity, nullptr);
  audit::Settings cfg;
  cfg.Rules = "-w /etc/passwd -p wa -k identity\n";
  audit::Collaborators with;
  with.OpenClient = opener.Fn();
  with.Aggregator.activity = activity;
  if (!real_chain) {
    with.Filter = std::make_unique<KeepAll>();
    with.Enricher = std::make_unique<AddNothing>();
  }
  auto c = audit::NewAuditCollector(cfg, std::move(with));
  if (!c.ok()) {
    state.SkipWithError(c.error().message().c_str());
    return;
  }
  buffer::Config bcfg{&events, &batches, 250, std::chrono::seconds(1)};
  auto buf = buffer::NewBuffer(bcfg);
  std::thread watching([&, wctx = watcherCtx] { (void)watcher->Run(wctx, events); });
  std::thread runner([&, ctx = ctx] { (void)(*c)->Run(ctx, events); });
  std::thread buffering([&] { (*buf)->Consume(); });
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    buffer::BatchPtr b;
    while (batches.Recv(b) == runtime::ChanStatus::kOk) received.fetch_add(b->Events.size(), std::memory_order_relaxed);
  });
  DriveExecs(state, *opener.kernel, received, batch);
  cancel();
  runner.join();
  stopWatcher();
  watching.join();
  events.Close();
  buffering.join();
  reader.join();
  (void)::unlink((std::string(dir) + "/time_without_events.txt").c_str());
  (void)::rmdir(dir);
}
BENCHMARK(BM_CollectorExecEventsToBatches)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
