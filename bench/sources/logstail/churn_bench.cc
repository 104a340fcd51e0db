// Files that come and go: rounds of 100 watched files, each written, read
// to its end, deleted and dropped by the log-file watcher. The threads and
// the address space (VmSize) the watcher holds are measured while it still
// runs after the last round, and again once it has stopped, against the
// process before it started: both go back where they were, however many
// files came and went.
//
// It uses only the watcher's public interface, so the same source builds
// against an older revision: bench/sources/logstail/compare_churn.sh runs
// both sides in one run.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "sources/logstail/logstail.h"
#include "watcher_compat.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

long Status(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::seconds bound = 120s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void BM_FilesAddedAndRemoved(benchmark::State& state) {
  const int files = 100;
  const int rounds = static_cast<int>(state.range(0));
  char tmpl[] = "/tmp/logstail-churn-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string root = tmpl;
  for (auto _ : state) {
    fs::create_directories(root + "/logs");
    std::atomic<int> lines{0};
    const long threads_before = Status("Threads:");
    const long vm_before = Status("VmSize:");
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    logstail::Options o;
    o.OffsetsPath = root + "/offsets.json";
    o.ScanInterval = 100ms;
    // A pipeline that takes every line and acknowledges it: the cost
    // measured is the watcher's, not the delivery's.
    o.RunPipeline = [&lines](pipeline::Config c) {
      uint64_t n = 0;
      event::RawEvent e;
      while (c.Events->Recv(e) == runtime::ChanStatus::kOk) {
        ++lines;
        if (c.Delivered) c.Delivered(n++, 1);
      }
      return runtime::Error();
    };
    pipeline::Config tmpl_cfg;
    tmpl_cfg.FilePath = root + "/events";
    auto w = benchcompat::MakeWatcher(logstail::Files{{root + "/logs/*.log", "churn-key", ""}}, tmpl_cfg, o, ctx);
    if (!w.ok()) {
      state.SkipWithError(w.error().what());
      return;
    }
    std::thread run([&] { benchcompat::RunWatcher(**w, ctx); });
    bool ok = true;
    for (int r = 0; r < rounds && ok; ++r) {
      for (int i = 0; i < files; ++i) {
        std::ofstream(root + "/logs/r" + std::to_string(r) + "-" + std::to_string(i) + ".log") << "line\n";
      }
      ok = WaitFor([&] { return lines.load() == files * (r + 1); });
      for (int i = 0; i < files; ++i)
        fs::remove(root + "/logs/r" + std::to_string(r) + "-" + std::to_string(i) + ".log");
      // Gone for a whole scan interval: dropped.
      ok = ok && WaitFor([&] { return (*w)->OffsetsForTest().empty(); });
    }
    std::this_thread::sleep_for(300ms);
    const long threads_live = Status("Threads:");
    const long vm_live = Status("VmSize:");
    cancel();
    run.join();
    w->reset();
    std::this_thread::sleep_for(100ms);
    if (!ok) state.SkipWithError("the lines did not all arrive or the files were not dropped");
    state.counters["lines"] = lines.load();
    state.counters["threads_added_running"] = static_cast<double>(threads_live - threads_before);
    state.counters["vm_added_running_MiB"] = static_cast<double>(vm_live - vm_before) / 1024.0;
    state.counters["threads_added_after_stop"] = static_cast<double>(Status("Threads:") - threads_before);
    state.counters["vm_added_after_stop_MiB"] = static_cast<double>(Status("VmSize:") - vm_before) / 1024.0;
    fs::remove_all(root);
  }
}
BENCHMARK(BM_FilesAddedAndRemoved)
    ->ArgName("rounds_of_100")
    ->Arg(1)
    ->Arg(5)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
