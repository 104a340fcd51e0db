// Cost of a log call: below the level, to the rotating file, and with
// fields to an output that discards.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "platform/logging/internal.h"
#include "platform/logging/log.h"
#include "platform/logging/rotating.h"

namespace {

class NullWriter : public logging::Writer {
 public:
  void Write(logging::Level, std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

void SetUp(logging::Level level, std::shared_ptr<logging::Writer> out) {
  logging::ResetForTest();
  logging::internal::Setup s;
  s.level = level;
  s.file = std::move(out);
  logging::internal::ApplySetup(s);
  // The burst limit would drop nearly every entry; measure the full path.
  logging::internal::Burst().Configure(false, 0, std::chrono::seconds(0));
}

void BM_DisabledCall(benchmark::State& state) {
  SetUp(logging::Level::kWarn, std::make_shared<NullWriter>());
  int64_t i = 0;
  for (auto _ : state) {
    logging::Debug().Str("path", "/var/lib/x").Int("n", ++i).Msg("not written");
  }
  logging::ResetForTest();
}
BENCHMARK(BM_DisabledCall);

void BM_InfoToFile(benchmark::State& state) {
  char tmpl[] = "/tmp/logbench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  {
    logging::RotatingFileWriter::Options o;
    o.path = std::string(tmpl) + "/agent.log";
    o.max_size = 100;
    o.max_backups = 2;
    o.compress = false;
    SetUp(logging::Level::kInfo, std::make_shared<logging::RotatingFileWriter>(std::move(o)));
    for (auto _ : state) logging::Info().Msg("Events pipeline started");
    logging::ResetForTest();
  }
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_InfoToFile);

void BM_InfoThreeFieldsToNull(benchmark::State& state) {
  SetUp(logging::Level::kInfo, std::make_shared<NullWriter>());
  for (auto _ : state) {
    logging::Info()
        .Str("file_path", "/var/log/syslog")
        .Int("status_code", 503)
        .Err("connection refused")
        .Msg("Could not send batch");
  }
  logging::ResetForTest();
}
BENCHMARK(BM_InfoThreeFieldsToNull);

}  // namespace
