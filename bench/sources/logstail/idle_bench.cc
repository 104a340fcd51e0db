// The standing cost of watched files: 1 (the fixed cost), 100, 1,000 and
// 5,000 files with one
// line each, watched by the log-file watcher with its real pipeline to a
// local HTTPS intake. Once every line has arrived, the process's CPU share,
// the threads and the resident memory the watcher added are measured over
// 10 s of quiet.
//
// It uses only the watcher's public interface, so the same source builds
// against an older revision: bench/sources/logstail/compare_idle.sh runs
// both sides in one run on the same files.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "delivery/shipper/http_transport.h"
#include "sources/logstail/logstail.h"
#include "support/test_server.h"
#include "watcher_compat.h"

#include "counting_intake.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Root() {
  static const std::string* root = [] {
    char tmpl[] = "/tmp/logstail-idle-XXXXXX";
    auto* r = new std::string(::mkdtemp(tmpl) ? tmpl : "");
    std::atexit([] { fs::remove_all(Root()); });
    return r;
  }();
  return *root;
}

struct Intake : CountingIntake {
  Intake() : CountingIntake("logstail idle bench CA", Root() + "/ca.pem") {}
};

long Status(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

double CpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_IdleFiles(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  // Every file is held open.
  struct rlimit nofile {};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  const std::string dir = Root() + "/files-" + std::to_string(files);
  fs::create_directories(dir);
  for (int i = 0; i < files; ++i) {
    std::ofstream(dir + "/file-" + std::to_string(i) + ".log")
        << "2026-12-14T07:00:00Z host app: line of file " << i << "\n";
  }
  static Intake* intake = new Intake();
  for (auto _ : state) {
    const std::string work = Root() + "/run-" + std::to_string(files);
    fs::create_directories(work);
    const size_t start = intake->events.load();
    const long threads_before = Status("Threads:");
    const long rss_before = Status("VmRSS:");
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    pipeline::Config tmpl;
    tmpl.FilePath = work + "/events";
    tmpl.IntakeBatchURL = intake->server->URL() + "/batch";
    tmpl.NumConsumers = 2;  // the agent's batch size and interval (250, 5 s)
    tmpl.Transport = shipper::NewServerTransport({.ca_bundle_path = intake->ca_file});
    logstail::Options o;
    o.OffsetsPath = work + "/offsets.json";
    auto w = benchcompat::MakeWatcher(logstail::Files{{dir + "/*.log", "idle-key", ""}}, tmpl, o, ctx);
    if (!w.ok()) {
      state.SkipWithError(w.error().what());
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::thread run([&] { benchcompat::RunWatcher(**w, ctx); });
    while (intake->events.load() - start < static_cast<size_t>(files) && std::chrono::steady_clock::now() - t0 < 300s) {
      std::this_thread::sleep_for(10ms);
    }
    const double to_deliver = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(1s);
    const double cpu0 = CpuSeconds();
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    const double cpu = CpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    state.counters["delivered"] = static_cast<double>(intake->events.load() - start);
    state.counters["s_to_deliver"] = to_deliver;
    state.counters["idle_cpu_pct"] = 100.0 * cpu / wall;
    state.counters["threads_added"] = static_cast<double>(Status("Threads:") - threads_before);
    state.counters["rss_added_MiB"] = static_cast<double>(Status("VmRSS:") - rss_before) / 1024.0;
    cancel();
    run.join();
    fs::remove_all(work);
  }
}
BENCHMARK(BM_IdleFiles)
    ->ArgName("files")
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
