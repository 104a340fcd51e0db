// Threads and address space of long-lived task owners under a steady load:
// 2,000 queries in a row through the query runner, and 100 watched log
// files added and removed one after the other. Each load prints the
// process's thread count and VmSize (from /proc/self/status) once warmed
// up and at its end; a finished task whose thread is never joined shows as
// an address space that grows by a stack per task.
//
//   thread_load [queries=2000] [files=100]
//
// Exits 1 when a load ends above where it started (threads, or VmSize
// beyond one malloc arena of slack), 2 when a load could not run.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "query/tolv/tolv.h"
#include "query/vql/stand_in_plugins.h"
#include "sources/logstail/logstail.h"

namespace {

using namespace std::chrono_literals;

struct Usage {
  long threads = -1;
  long vm_kib = -1;
};

Usage Now() {
  Usage u;
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) u.threads = std::stol(line.substr(8));
    if (line.rfind("VmSize:", 0) == 0) u.vm_kib = std::stol(line.substr(7));
  }
  return u;
}

// One malloc arena's reservation: threads that allocate may make one more
// arena (kept by the allocator, not a leak), so VmSize may move by that.
constexpr long kArenaSlackKiB = 64 * 1024;

bool Report(const char* load, int n, Usage start, Usage peak, Usage end) {
  bool back = end.threads <= start.threads && end.vm_kib <= start.vm_kib + kArenaSlackKiB;
  std::printf("%-8s n=%-5d threads %ld -> %ld (peak %ld)  VmSize %ld KiB -> %ld KiB (%+ld KiB, peak %ld KiB)  %s\n",
              load, n, start.threads, end.threads, peak.threads, start.vm_kib, end.vm_kib, end.vm_kib - start.vm_kib,
              peak.vm_kib, back ? "back" : "GREW");
  return back;
}

void Peak(Usage& peak) {
  Usage u = Now();
  if (u.threads > peak.threads) peak.threads = u.threads;
  if (u.vm_kib > peak.vm_kib) peak.vm_kib = u.vm_kib;
}

// The runner takes its context as Run's argument; older trees took it in
// the settings and had WatchForQueries (the comparison builds both).
template <typename C>
void SetContext(C& c, const runtime::Context& ctx) {
  if constexpr (requires { c.Context = ctx; }) c.Context = ctx;
}
template <typename R>
void RunLoop(R& runner, const runtime::Context& ctx) {
  if constexpr (requires { runner.Run(ctx); }) {
    runner.Run(ctx);
  } else if constexpr (requires { runner.WatchForQueries(); }) {
    runner.WatchForQueries();
  } else {
    runner.Run();
  }
}
// The same for the log-file watcher, which took it in NewWatcher.
template <typename F>
auto MakeWatcher(F files, pipeline::Config tmpl, logstail::Options o, const runtime::Context& ctx) {
  if constexpr (requires { logstail::NewWatcher(files, tmpl, o); }) {
    return logstail::NewWatcher(std::move(files), std::move(tmpl), std::move(o));
  } else {
    return logstail::NewWatcher(ctx, std::move(files), std::move(tmpl), std::move(o));
  }
}

// Sends one query and waits for its final result.
bool OneQuery(tolv::Config& c, int i) {
  auto q = std::make_unique<cnc::Query>();
  q->query.set_id("q-" + std::to_string(i));
  q->query.set_query("SELECT * FROM stand_in(rows=10)");
  if (c.Queries->Send(q) != runtime::ChanStatus::kOk) return false;
  std::unique_ptr<cnc::QueryResult> r;
  while (c.Results->Recv(r) == runtime::ChanStatus::kOk) {
    if (r->result.status() != cnc::v1::QueryResult::QUERY_STATUS_RUNNING) return true;
  }
  return false;
}

int QueryLoad(int n) {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  tolv::Config c;
  SetContext(c, ctx);
  c.PublishInterval = std::chrono::hours(1);
  auto runner = tolv::New(
      c, [] { return std::vector<std::shared_ptr<vql::Plugin>>{std::make_shared<testvql::StandIn>("stand_in")}; });
  if (!runner.ok()) return 2;
  std::thread loop([&, ctx = ctx] { RunLoop(**runner, ctx); });
  // Warm-up: lazy statics, the deadline timer and the allocator's arenas.
  for (int i = 0; i < 20; ++i) {
    if (!OneQuery(c, i)) return 2;
  }
  std::this_thread::sleep_for(50ms);
  Usage start = Now(), peak = start;
  for (int i = 0; i < n; ++i) {
    if (!OneQuery(c, i)) return 2;
    if (i % 100 == 0) Peak(peak);
  }
  std::this_thread::sleep_for(50ms);  // the last query's thread ends
  Usage end = Now();
  Peak(peak);
  bool back = Report("queries", n, start, peak, end);
  cancel();
  std::unique_ptr<cnc::QueryResult> r;
  while (c.Results->Recv(r) == runtime::ChanStatus::kOk) {
  }
  loop.join();
  return back ? 0 : 1;
}

std::function<runtime::Error(pipeline::Config)> CountingPipeline(std::atomic<int>* lines) {
  return [lines](pipeline::Config c) {
    uint64_t n = 0;
    event::RawEvent e;
    while (c.Events->Recv(e) == runtime::ChanStatus::kOk) {
      ++*lines;
      if (c.Delivered) c.Delivered(n++, 1);
    }
    return runtime::Error();
  };
}

template <typename Pred>
bool WaitFor(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

int FileLoad(int n) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("thread-load-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "logs");
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  std::atomic<int> lines{0};
  logstail::Options o;
  o.OffsetsPath = (dir / "offsets.json").string();
  o.ScanInterval = 20ms;
  o.RunPipeline = CountingPipeline(&lines);
  pipeline::Config tmpl;
  tmpl.FilePath = (dir / "spool").string();
  auto w = MakeWatcher(logstail::Files{{(dir / "logs" / "f-*.log").string(), "load-key", ""}}, tmpl, o, ctx);
  if (!w.ok()) return 2;
  std::thread run([&, ctx = ctx] { RunLoop(**w, ctx); });
  int code = 0;
  auto oneFile = [&](int i) {
    std::string name = (dir / "logs" / ("f-" + std::to_string(i) + ".log")).string();
    int want = lines.load() + 1;
    std::ofstream(name) << "line\n";
    if (!WaitFor([&] { return lines.load() >= want; })) return false;
    fs::remove(name);
    return WaitFor([&] { return (*w)->OffsetsForTest().count(name) == 0; });
  };
  for (int i = 0; i < 3 && code == 0; ++i) {
    if (!oneFile(-1 - i)) code = 2;
  }
  Usage start = Now(), peak = start;
  for (int i = 0; i < n && code == 0; ++i) {
    if (!oneFile(i)) code = 2;
    Peak(peak);
  }
  std::this_thread::sleep_for(50ms);
  Usage end = Now();
  if (code == 0 && !Report("files", n, start, peak, end)) code = 1;
  cancel();
  run.join();
  fs::remove_all(dir);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // The agent's own malloc set-up (two arenas): without it each thread that
  // finds the arenas busy adds one of 64 MiB, kept, which hides the figure.
  mallopt(M_ARENA_MAX, 2);
  int queries = argc > 1 ? std::atoi(argv[1]) : 2000;
  int files = argc > 2 ? std::atoi(argv[2]) : 100;
  int a = queries > 0 ? QueryLoad(queries) : 0;
  if (a == 2) std::fprintf(stderr, "the query load could not run\n");
  int b = files > 0 ? FileLoad(files) : 0;
  if (b == 2) std::fprintf(stderr, "the file load could not run\n");
  return std::max(a, b);
}
