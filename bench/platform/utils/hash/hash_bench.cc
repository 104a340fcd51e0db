// Digests of a page-cached file against the same three digests over the
// same bytes already in memory: the difference is the cost of reading.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "platform/utils/hash/hash.h"

namespace {

constexpr size_t kSize = 64u << 20;

struct Fixture {
  std::string path;
  std::string data;
  Fixture() {
    const char* base = std::getenv("TMPDIR");
    path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/agent-hash-bench-XXXXXX";
    int fd = ::mkstemp(path.data());
    if (fd < 0) std::abort();
    data.resize(kSize);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= kSize; i += 8) {
      uint64_t v = rng();
      std::memcpy(&data[i], &v, 8);
    }
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
    ::close(fd);
    // Warm the page cache.
    if (!utils::CalculateFileHashes(path, {}, kSize).ok()) std::abort();
  }
  ~Fixture() { ::unlink(path.c_str()); }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_FileDigests64MiB(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto h = utils::CalculateFileHashes(f.path, {}, kSize);
    if (!h.ok()) state.SkipWithError("digest failed");
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_FileDigests64MiB)->Unit(benchmark::kMillisecond);

void BM_MemoryDigests64MiB(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto h = utils::HashBytes(f.data);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_MemoryDigests64MiB)->Unit(benchmark::kMillisecond);

}  // namespace
