// Costs of the agent's start-up pieces: parsing the command line, and one
// start and full stop of the agent service with a pipeline that drains.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/identity.h"
#include "platform/logging/log.h"
#include "program/args/args.h"
#include "program/program.h"

namespace {

class NullWriter : public logging::Writer {
 public:
  void Write(logging::Level, std::string_view) override {}
};

class NoService : public service::Service {
 public:
  runtime::Error Install() override { return {}; }
  runtime::Result<std::shared_ptr<service::Logger>> Logger(service::ErrorQueue) override {
    return runtime::Error::New("none");
  }
  std::string Platform() const override { return "bench"; }
  runtime::Error Restart() override { return {}; }
  runtime::Error Run() override { return {}; }
  runtime::Error Start() override { return {}; }
  runtime::Result<service::Status> Status() override { return service::StatusRunning; }
  runtime::Error Stop() override { return {}; }
  std::string String() const override { return "bench"; }
  runtime::Result<std::shared_ptr<service::Logger>> SystemLogger(service::ErrorQueue) override {
    return runtime::Error::New("none");
  }
  runtime::Error Uninstall() override { return {}; }
};

void BM_ParseInstall(benchmark::State& state) {
  const std::vector<std::string> argv = {"agent", "install", "--intake-key", "k",        "--token",
                                         "t",     "--name",  "host-1",       "--region", "ABC1"};
  for (auto _ : state) {
    auto o = args::ParseArgs(argv);
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_ParseInstall);

// One Start and Stop with the events queue and a pipeline that drains it.
void BM_StartStopEventCollector(benchmark::State& state) {
  logging::SetWritersForTest({std::make_shared<NullWriter>()});
  config::Store store;
  store.Set("IntakeKey", "k");
  store.Set("Roles", config::Value::array({"event-collector"}));
  NoService svc;
  for (auto _ : state) {
    program::Collaborators h;
    h.exit = [](int) {};
    h.interface_lister = [] { return std::vector<std::string>{}; };
    h.store = &store;
    h.run_pipeline = [](pipeline::Config c) {
      event::RawEvent ev;
      while (c.Events->Recv(ev) == runtime::ChanStatus::kOk) {
      }
      return runtime::Error();
    };
    auto p = std::make_shared<program::Program>(h);
    if (p->Start(svc) || p->Stop(svc)) {
      state.SkipWithError("the agent did not start and stop");
      break;
    }
  }
}
BENCHMARK(BM_StartStopEventCollector)->Unit(benchmark::kMicrosecond);

}  // namespace
