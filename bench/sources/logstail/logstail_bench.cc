// Watched log files: reading speed from file to a null sink (lines handed
// over one at a time, offsets recorded, white space trimmed, as the
// watcher's tailers do) beside `cat` over the same files in the same run
// (the I/O ceiling); the whole road to a local HTTPS intake; and the idle
// cost of 100 watched files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "delivery/shipper/http_transport.h"
#include "sources/logstail/logstail.h"
#include "sources/tail/tail.h"
#include "support/test_server.h"

#include "counting_intake.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kFiles = 10;
constexpr size_t kFileBytes = 8 << 20;

// Files of one shape, made once per process under a temporary directory.
struct FileSet {
  std::string dir;
  std::vector<std::string> paths;
  size_t bytes = 0;
  size_t lines = 0;
};

// Never destroyed: the clean-up at exit still needs it.
const std::string& BenchRoot() {
  static const std::string* root = [] {
    char tmpl[] = "/tmp/logstail-bench-XXXXXX";
    auto* r = new std::string(::mkdtemp(tmpl) ? tmpl : "");
    std::atexit([] {
      if (!BenchRoot().empty()) fs::remove_all(BenchRoot());
    });
    return r;
  }();
  return *root;
}

// Lines of `line_bytes` (line feed included); the UTF-8 set carries "é" as
// two bytes, the ISO-8859-1 set as one byte 0xE9.
const FileSet& Files(size_t line_bytes, bool latin1, int count = kFiles, size_t file_bytes = kFileBytes) {
  static std::map<std::string, FileSet> sets;
  std::string name = std::to_string(line_bytes) + (latin1 ? "-latin1" : "-utf8") + "-" + std::to_string(count) + "-" +
                     std::to_string(file_bytes);
  auto& set = sets[name];
  if (!set.paths.empty()) return set;
  set.dir = BenchRoot() + "/" + name;
  fs::create_directories(set.dir);
  const std::string accent = latin1 ? "\xE9" : "\xC3\xA9";
  for (int f = 0; f < count; ++f) {
    std::string path = set.dir + "/file-" + std::to_string(f) + ".log";
    std::string content;
    content.reserve(file_bytes + line_bytes);
    for (size_t n = 0; content.size() + line_bytes <= file_bytes; ++n) {
      std::string line = "2026-12-14T07:00:00Z host app[" + std::to_string(n) + "]: caf" + accent + " request ok ";
      while (line.size() < line_bytes - 1) line += static_cast<char>('a' + line.size() % 26);
      line.resize(line_bytes - 1);
      line += '\n';
      content += line;
      ++set.lines;
    }
    std::ofstream(path, std::ios::binary) << content;
    set.bytes += content.size();
    set.paths.push_back(path);
  }
  return set;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

void BM_TailToNullSink(benchmark::State& state) {
  const auto& set = Files(static_cast<size_t>(state.range(0)), state.range(1) != 0);
  size_t lines = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<tail::Tail>> tails;
    for (const auto& p : set.paths) {
      tail::Config c;
      c.Poll = true;
      c.Follow = false;  // ends at the end of the file; the reading path is the agent's
      c.Log = tail::DiscardLogger();
      if (state.range(1) != 0) c.Encoding = "ISO-8859-1";
      auto t = tail::TailFile(p, c);
      if (!t.ok()) {
        state.SkipWithError(t.error().what());
        return;
      }
      tails.push_back(std::move(t).value());
    }
    std::vector<std::thread> sinks;
    std::atomic<size_t> taken{0};
    for (auto& t : tails) {
      sinks.emplace_back([&t, &taken] {
        std::atomic<int64_t> offset{0};
        size_t n = 0;
        tail::Line l;
        while (t->Lines().Recv(l) == runtime::ChanStatus::kOk) {
          benchmark::DoNotOptimize(Trim(l.Text).size());
          offset.store(l.Seek.Offset);
          ++n;
        }
        taken += n;
      });
    }
    for (auto& s : sinks) s.join();
    lines += taken.load();
  }
  state.SetBytesProcessed(static_cast<int64_t>(set.bytes * state.iterations()));
  state.SetItemsProcessed(static_cast<int64_t>(lines));
}
BENCHMARK(BM_TailToNullSink)
    ->ArgNames({"line_bytes", "latin1"})
    ->Args({100, 0})
    ->Args({1024, 0})
    ->Args({100, 1})
    ->Args({1024, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// `cat` over the same files to /dev/null: reading and copying only.
void BM_CatSameFiles(benchmark::State& state) {
  const auto& set = Files(static_cast<size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    std::vector<std::string> args{"/bin/cat"};
    for (const auto& p : set.paths) args.push_back(p);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/cat", &fa, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot run cat");
      break;
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(set.bytes * state.iterations()));
  state.SetItemsProcessed(static_cast<int64_t>(set.lines * state.iterations()));
}
BENCHMARK(BM_CatSameFiles)
    ->ArgNames({"line_bytes", "latin1"})
    ->Args({100, 0})
    ->Args({1024, 0})
    ->Args({100, 1})
    ->Args({1024, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The intake, and the pipeline settings that deliver to it.
struct Intake : CountingIntake {
  Intake() : CountingIntake("logstail bench CA", BenchRoot() + "/ca.pem") {}
  pipeline::Config Template(const std::string& spool) const {
    pipeline::Config c;
    c.FilePath = spool;
    c.IntakeBatchURL = server->URL() + "/batch";
    c.NumConsumers = 2;
    c.FlushInterval = 200ms;
    c.Transport = shipper::NewServerTransport({.ca_bundle_path = ca_file});
    return c;
  }
};

Intake& SharedIntake() {
  static Intake* in = new Intake();
  return *in;
}

// The whole road: tails, the key's blocking pipeline, HTTPS to the intake.
void BM_WatcherToHttpsIntake(benchmark::State& state) {
  const auto& set = Files(static_cast<size_t>(state.range(0)), false, kFiles, 2 << 20);
  Intake& in = SharedIntake();
  int round = 0;
  for (auto _ : state) {
    std::string work = BenchRoot() + "/intake-run-" + std::to_string(round++);
    fs::create_directories(work);
    size_t start = in.events.load();
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    logstail::Options o;
    o.OffsetsPath = work + "/offsets.json";
    auto w = logstail::NewWatcher({{set.dir + "/*.log", "bench-key", ""}}, in.Template(work + "/events"), o);
    std::thread run([&] { (*w)->Run(ctx); });
    while (in.events.load() - start < set.lines) std::this_thread::sleep_for(1ms);
    state.PauseTiming();
    cancel();
    run.join();
    fs::remove_all(work);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(set.bytes * state.iterations()));
  state.SetItemsProcessed(static_cast<int64_t>(set.lines * state.iterations()));
}
BENCHMARK(BM_WatcherToHttpsIntake)
    ->ArgNames({"line_bytes"})
    ->Arg(100)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

long StatusKiB(const char* key) {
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

// 100 watched files with nothing written: CPU share and resident memory
// over 10 s once every file is followed.
void BM_IdleHundredFiles(benchmark::State& state) {
  const auto& set = Files(100, false, 100, 1000);
  Intake& in = SharedIntake();
  for (auto _ : state) {
    std::string work = BenchRoot() + "/idle-run";
    fs::create_directories(work);
    size_t start = in.events.load();
    long rss_before = StatusKiB("VmRSS:");
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    logstail::Options o;
    o.OffsetsPath = work + "/offsets.json";
    auto w = logstail::NewWatcher({{set.dir + "/*.log", "idle-key", ""}}, in.Template(work + "/events"), o);
    std::thread run([&] { (*w)->Run(ctx); });
    while (in.events.load() - start < set.lines) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1s);
    double cpu0 = CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    double cpu = CpuSeconds() - cpu0;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["cpu_percent"] = 100.0 * cpu / wall;
    state.counters["rss_MiB"] = static_cast<double>(StatusKiB("VmRSS:")) / 1024.0;
    state.counters["rss_added_MiB"] = static_cast<double>(StatusKiB("VmRSS:") - rss_before) / 1024.0;
    state.counters["files"] = static_cast<double>(set.paths.size());
    cancel();
    run.join();
    fs::remove_all(work);
  }
}
BENCHMARK(BM_IdleHundredFiles)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
