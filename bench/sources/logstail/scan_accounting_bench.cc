// What the descriptor accounting adds to a scan of the log-file watcher.
// A steady scan (no new file) expands the patterns; the accounting then
// reads the soft open-file limit and counts the process's descriptors
// (/proc/self/fd). Both sides run here on the same N files, each held
// open as a running tail holds its file: BM_Scan is the glob alone (the
// scan before), BM_ScanAndAccount the glob and the accounting (after).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/utils/descriptors.h"
#include "platform/utils/glob.h"

namespace {

namespace fs = std::filesystem;

// N files in a folder of their own, each open.
class Files {
 public:
  explicit Files(int n) {
    char tmpl[] = "/tmp/logstail-scan-XXXXXX";
    dir_ = ::mkdtemp(tmpl) ? tmpl : "";
    for (int i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/app-%05d.log", i);
      std::string path = dir_ + name;
      std::ofstream(path) << "line\n";
      fds_.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }
  }
  ~Files() {
    for (int fd : fds_) ::close(fd);
    fs::remove_all(dir_);
  }
  std::string Pattern() const { return dir_ + "/*.log"; }
  bool Ok() const {
    for (int fd : fds_) {
      if (fd < 0) return false;
    }
    return !dir_.empty();
  }

 private:
  std::string dir_;
  std::vector<int> fds_;
};

void RaiseLimit() {
  // Room for the largest case.
  auto raised = utils::RaiseOpenFileLimit();
  (void)raised;
}

void BM_Scan(benchmark::State& state) {
  RaiseLimit();
  Files files(static_cast<int>(state.range(0)));
  if (!files.Ok()) return state.SkipWithError("cannot open the files");
  for (auto _ : state) {
    auto matches = utils::Glob(files.Pattern());
    benchmark::DoNotOptimize(matches);
  }
}

void BM_ScanAndAccount(benchmark::State& state) {
  RaiseLimit();
  Files files(static_cast<int>(state.range(0)));
  if (!files.Ok()) return state.SkipWithError("cannot open the files");
  size_t open = 0;
  for (auto _ : state) {
    auto matches = utils::Glob(files.Pattern());
    benchmark::DoNotOptimize(matches);
    auto limit = utils::GetOpenFileLimit();
    auto count = utils::CountOpenDescriptors();
    benchmark::DoNotOptimize(limit);
    if (count.ok()) open = *count;
  }
  state.counters["descriptors"] = static_cast<double>(open);
}

// The accounting alone.
void BM_Account(benchmark::State& state) {
  RaiseLimit();
  Files files(static_cast<int>(state.range(0)));
  if (!files.Ok()) return state.SkipWithError("cannot open the files");
  for (auto _ : state) {
    auto limit = utils::GetOpenFileLimit();
    auto count = utils::CountOpenDescriptors();
    benchmark::DoNotOptimize(limit);
    benchmark::DoNotOptimize(count);
  }
}

BENCHMARK(BM_Scan)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanAndAccount)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Account)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
