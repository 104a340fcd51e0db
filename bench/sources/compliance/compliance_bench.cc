// One compliance collection: on this host as it is, and on a fixture host
// with 10,000 accounts (the account rules dominate there).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "platform/logging/log.h"
#include "sources/compliance/accounts.h"
#include "sources/compliance/collector.h"
#include "support/test_server.h"

namespace {

// Collections log their failing parts (no bus here): keep them off the console.
class Quiet : public logging::Writer {
 public:
  void Write(logging::Level, std::string_view) override {}
};

void Silence() {
  static bool done = false;
  if (!done) {
    logging::SetWritersForTest({std::make_shared<Quiet>()});
    done = true;
  }
}

void BM_GatherOnThisHost(benchmark::State& state) {
  Silence();
  compliance::Collector c(nullptr, compliance::Settings{});
  for (auto _ : state) benchmark::DoNotOptimize(c.Gather());
}
BENCHMARK(BM_GatherOnThisHost)->Unit(benchmark::kMillisecond);

void BM_AccountsOf10000Lines(benchmark::State& state) {
  Silence();
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/etc");
  std::string passwd = "root:x:0:0:root:/root:/bin/bash\n";
  for (int i = 0; i < 10000; ++i)
    passwd += "user" + std::to_string(i) + ":x:" + std::to_string(1000 + i) + ":100::/home/u:/bin/bash\n";
  dir.Write("etc/passwd", passwd);
  dir.Write("etc/group", "sudo:x:27:user1,user2,user3\n");
  dir.Write("etc/login.defs", "UID_MIN 1000\n");
  compliance::AccountCollector accounts(dir.path());
  for (auto _ : state) {
    compliance::ComplianceEvent report;
    benchmark::DoNotOptimize(accounts.Collect(report));
    benchmark::DoNotOptimize(compliance::EncodeReport(report));
  }
}
BENCHMARK(BM_AccountsOf10000Lines)->Unit(benchmark::kMillisecond);

}  // namespace
