// Delivery pipeline throughput into the local HTTPS test server, spool
// save and load of a 250-event file, and request body encoding.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "delivery/buffer/spool.h"
#include "delivery/pipeline/pipeline.h"
#include "delivery/shipper/http_transport.h"
#include "delivery/shipper/shipper.h"
#include "platform/logging/log.h"
#include "support/test_server.h"

namespace {

event::RawEvent Event(int n, size_t size = 1024) {
  std::string s = "{\"n\":" + std::to_string(n) + ",\"message\":\"";
  while (s.size() + 2 < size) s.push_back(static_cast<char>('a' + (s.size() % 26)));
  s += "\"}";
  return event::RawEvent(std::move(s));
}

std::vector<event::RawEvent> Batch(size_t n) {
  std::vector<event::RawEvent> v;
  for (size_t i = 0; i < n; ++i) v.push_back(Event(static_cast<int>(i)));
  return v;
}

double CpuSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A figure of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1.
long StatusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// Starts a new peak: the kernel's high-water mark (VmHWM) falls back to the
// current RSS. ru_maxrss never goes down, so after a first case it would
// hide the peak of every later one.
bool ResetPeakRSS() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

struct Intake {
  testsupport::TestCA ca = testsupport::TestCA::Create("bench CA");
  // Requests are not kept: a long run would measure the server's memory
  // and slow it down with copies of every body.
  std::unique_ptr<testsupport::TestServer> server =
      testsupport::TestServer::StartHTTPS(ca, testsupport::TestServer::Options{.record_requests = false});
  testsupport::TempDir tmp;
  std::string ca_file = tmp.File("ca.pem");
  std::atomic<size_t> events{0};
  Intake() {
    ::signal(SIGPIPE, SIG_IGN);
    ca.WriteCertFile(ca_file);
    server->SetHandler([this](const testsupport::ServerRequest& r) {
      // One raw event per "{\"n\\\":" marker: cheap enough not to hold the server up.
      size_t n = 0;
      for (size_t p = r.body.find("{\\\"n\\\":"); p != std::string::npos; p = r.body.find("{\\\"n\\\":", p + 1)) ++n;
      events += n;
      return testsupport::ServerReply{};
    });
  }
  pipeline::Config Config(buffer::EventQueue* q, const std::string& root) {
    pipeline::Config c;
    c.Events = q;
    c.IntakeKey = "bench-key";
    c.FilePath = root;
    c.IntakeBatchURL = server->URL() + "/batch";
    c.NumConsumers = 2;
    c.MaxNumEvents = 250;
    c.ShutdownGrace = std::chrono::milliseconds(200);
    c.Transport = shipper::NewServerTransport({.ca_bundle_path = ca_file});
    return c;
  }
};

// Events pushed through the whole pipeline and acknowledged by the intake.
void BM_PipelineThroughput(benchmark::State& state) {
  logging::ResetForTest();
  logging::SetMinLevelForTest(logging::Level::kInfo);
  logging::SetWritersForTest({});
  Intake in;
  testsupport::TempDir root;
  const int n = static_cast<int>(state.range(0));
  std::vector<event::RawEvent> events;
  for (int i = 0; i < n; ++i) events.push_back(Event(i));
  double cpu = 0;
  for (auto _ : state) {
    in.events = 0;
    buffer::EventQueue q(100);
    runtime::Error result;
    std::thread t([&] { result = pipeline::RunEventsPipeline(in.Config(&q, root.path())); });
    double c0 = CpuSeconds();
    for (int i = 0; i < n; ++i) {
      event::RawEvent e = events[static_cast<size_t>(i)];
      q.Send(e);
    }
    while (in.events.load() < static_cast<size_t>(n)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    cpu += CpuSeconds() - c0;
    state.PauseTiming();
    q.Close();
    t.join();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  // Whole process (pipeline and the test server's TLS side): an upper bound.
  state.counters["cpu_ms_per_10k_events"] = cpu * 1000.0 / (static_cast<double>(state.iterations()) * n / 10000.0);
}
BENCHMARK(BM_PipelineThroughput)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A backlog on disk is streamed one file at a time: peak memory must not
// follow the backlog's size.
void BM_SpooledBacklogMemory(benchmark::State& state) {
  logging::ResetForTest();
  logging::SetWritersForTest({});
  logging::SetMinLevelForTest(logging::Level::kInfo);
  Intake in;
  const int files = static_cast<int>(state.range(0));
  auto batch = Batch(250);
  for (auto _ : state) {
    state.PauseTiming();
    testsupport::TempDir root;
    std::string dir = pipeline::SpoolDir(root.path(), "bench-key");
    runtime::Error setup = buffer::MakeSpoolDir(dir);
    for (int f = 0; f < files && !setup; ++f) {
      if (auto saved = buffer::SaveToFile(batch, dir); !saved.ok()) setup = saved.error();
    }
    if (setup) {
      state.SkipWithError(setup.message().c_str());
      break;
    }
    in.events = 0;
    if (!ResetPeakRSS()) {
      state.SkipWithError("cannot reset the peak RSS (/proc/self/clear_refs)");
      break;
    }
    const long rss_before = StatusKB("VmRSS");
    state.ResumeTiming();
    buffer::EventQueue q(100);
    runtime::Error run;
    std::atomic<bool> ended{false};
    std::thread t([&] {
      run = pipeline::RunEventsPipeline(in.Config(&q, root.path()));
      ended = true;
    });
    while (!ended && in.events.load() < static_cast<size_t>(files) * 250) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    q.Close();
    t.join();
    if (run) {
      state.SkipWithError(run.message().c_str());
      break;
    }
    state.counters["backlog_MB"] = files * 250 * 1024 / 1e6;
    state.counters["peak_rss_growth_MB"] = static_cast<double>(StatusKB("VmHWM") - rss_before) / 1024.0;
  }
  state.SetItemsProcessed(state.iterations() * files * 250);
}
BENCHMARK(BM_SpooledBacklogMemory)->Arg(40)->Arg(400)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_SpoolSave250(benchmark::State& state) {
  logging::SetWritersForTest({});
  testsupport::TempDir dir;
  auto batch = Batch(250);
  for (auto _ : state) {
    auto path = buffer::SaveToFile(batch, dir.path());
    state.PauseTiming();
    std::filesystem::remove(*path);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 250);
}
BENCHMARK(BM_SpoolSave250)->Unit(benchmark::kMicrosecond);

void BM_SpoolLoad250(benchmark::State& state) {
  testsupport::TempDir dir;
  auto path = *buffer::SaveToFile(Batch(250), dir.path());
  for (auto _ : state) {
    auto content = buffer::ReadWholeFile(path);
    auto events = buffer::DecodeSpoolFile(*content);
    benchmark::DoNotOptimize(events);
  }
  state.SetItemsProcessed(state.iterations() * 250);
}
BENCHMARK(BM_SpoolLoad250)->Unit(benchmark::kMicrosecond);

// One shipper posting batches to the local HTTPS intake from long-lived
// threads (as the forwarder's consumers do): the request path alone.
std::shared_ptr<shipper::Transport> Transport(const std::string& ca) {
  return shipper::NewServerTransport({.ca_bundle_path = ca});
}

struct ShipperBench {
  Intake in;
  shipper::Config cfg;
  std::unique_ptr<shipper::Shipper> ship;
  std::atomic<int> failures{0};
};
ShipperBench* g_shipper_bench = nullptr;

void BM_ShipperSend(benchmark::State& state) {
  if (state.thread_index() == 0) {
    logging::ResetForTest();
    logging::SetWritersForTest({});
    logging::SetMinLevelForTest(logging::Level::kInfo);
    g_shipper_bench = new ShipperBench();
    auto& b = *g_shipper_bench;
    b.cfg.Context = runtime::Context::Background();
    b.cfg.IntakeKey = "bench-key";
    b.cfg.URL = b.in.server->URL() + "/batch";
    b.ship = shipper::NewShipper(b.cfg, Transport(b.in.ca_file)).value();
  }
  auto batch = Batch(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto ack = g_shipper_bench->ship->Send(batch);
    if (ack.Error) ++g_shipper_bench->failures;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  if (state.thread_index() == 0) {
    if (g_shipper_bench->failures.load() > 0) state.SkipWithError("a send failed");
    state.counters["connections"] = static_cast<double>(g_shipper_bench->in.server->ConnectionCount());
    delete g_shipper_bench;
    g_shipper_bench = nullptr;
  }
}
BENCHMARK(BM_ShipperSend)->Arg(1)->Arg(250)->Threads(1)->Threads(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PayloadEncode250(benchmark::State& state) {
  auto batch = Batch(250);
  for (auto _ : state) {
    auto body = shipper::EncodePayload("bench-key", batch);
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations() * 250);
  state.SetBytesProcessed(state.iterations() * 250 * 1024);
}
BENCHMARK(BM_PayloadEncode250)->Unit(benchmark::kMicrosecond);

}  // namespace
