// Cost of rendering the built-in definitions (parse + execute).
#include <benchmark/benchmark.h>

#include "service/backend.h"
#include "service/templates.h"

namespace {

service::tmpl::Value UnitData() {
  service::Config c;
  c.Name = "endpoint-agent";
  c.Description = "Endpoint security agent";
  c.Arguments = {"watchdog"};
  c.EnvVars = {{"A", "1"}, {"B", "2"}};
  auto f = service::ConfigFields(c);
  f["Path"] = "/opt/endpoint-agent/agent";
  f["HasOutputFileSupport"] = true;
  f["ReloadSignal"] = "";
  f["PIDFile"] = "";
  f["LimitNOFILE"] = -1;
  f["Restart"] = "always";
  f["SuccessExitStatus"] = "";
  f["LogOutput"] = false;
  f["LogDirectory"] = "/var/log";
  f["RestartSec"] = "50ms";
  f["StartLimitInterval"] = "5";
  f["StartLimitBurst"] = 10;
  return service::tmpl::Value::Record(std::move(f));
}

void BM_ParseSystemdUnit(benchmark::State& state) {
  for (auto _ : state) {
    auto t = service::tmpl::Template::Parse("", service::kSystemdUnitTemplate, service::TemplateFuncs());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ParseSystemdUnit);

void BM_ExecuteSystemdUnit(benchmark::State& state) {
  auto t = service::tmpl::Template::Parse("", service::kSystemdUnitTemplate, service::TemplateFuncs());
  auto data = UnitData();
  for (auto _ : state) {
    auto out = t->Execute(data);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ExecuteSystemdUnit);

void BM_RenderSysvScript(benchmark::State& state) {
  auto data = UnitData();
  for (auto _ : state) {
    auto t = service::tmpl::Template::Parse("", service::kSysvScriptTemplate, service::TemplateFuncs());
    auto out = t->Execute(data);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RenderSysvScript);

void BM_RenderOpenRCScript(benchmark::State& state) {
  auto data = UnitData();
  for (auto _ : state) {
    auto t = service::tmpl::Template::Parse("", service::kOpenRCScriptTemplate, service::TemplateFuncs());
    auto out = t->Execute(data);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RenderOpenRCScript);

// The fields of an Upstart job: the config and the version-dependent flags.
service::tmpl::Value JobData() {
  service::Config c;
  c.Name = "endpoint-agent";
  c.DisplayName = "Endpoint agent";
  c.Description = "Endpoint security agent";
  c.Arguments = {"watchdog"};
  auto f = service::ConfigFields(c);
  f["Path"] = "/opt/endpoint-agent/agent";
  f["HasKillStanza"] = true;
  f["HasSetUIDStanza"] = true;
  f["LogOutput"] = false;
  f["LogDirectory"] = "/var/log";
  return service::tmpl::Value::Record(std::move(f));
}

void BM_RenderUpstartJob(benchmark::State& state) {
  auto data = JobData();
  for (auto _ : state) {
    auto t = service::tmpl::Template::Parse("", service::kUpstartJobTemplate, service::TemplateFuncs());
    auto out = t->Execute(data);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RenderUpstartJob);

}  // namespace
