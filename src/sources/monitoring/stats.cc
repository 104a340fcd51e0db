#include "sources/monitoring/stats.h"

#include <chrono>

#include "config/config.h"
#include "config/identity.h"
#include "kit/runtime/ticker.h"
#include "kit/text/time.h"
#include "platform/logging/log.h"

namespace monitoring {

runtime::Result<StatsSettings> StatsSettings::From(const config::Store& store) {
  StatsSettings s;
  s.Frequency = store.GetDuration("StatsFrequency");
  s.Roles = store.GetStringSlice("Roles");
  s.AutoUpdate = config::ReportedAutoUpdate(store);
  s.AgentVersion = config::AgentVersion();
  return s;
}

runtime::Result<std::unique_ptr<StatsCollector>> NewStatsCollector(StatsSettings settings, StatsCollaborators with) {
  auto process = ProcessHandle::Open(with.Paths.Proc);
  if (!process) return runtime::Error::New("could not init stats proc");
  if (settings.Frequency == std::chrono::nanoseconds::zero()) settings.Frequency = kDefaultStatsFrequency;
  return std::unique_ptr<StatsCollector>(new StatsCollector(std::move(settings), std::move(*process), std::move(with)));
}

runtime::Error StatsCollector::Run(const runtime::Context& ctx, EventQueue& out) {
  logging::Info().Msg("Starting Stats Collector");
  if (auto err = process_->PrimeCPU()) {
    logging::Error().Err(err).Msg("An error occurred during the init of the CPU tracking");
  }
  if (auto host = ReadHostCPUTimes(paths_.Proc)) prev_host_cpu_ = *host;
  run(ctx, out);
  logging::Info().Msg("Stopped Stats Collector");
  return {};
}

event::SourceStatistics StatsCollector::Statistics() const { return {{"events", sent_.load()}}; }

void StatsCollector::run(const runtime::Context& ctx, EventQueue& out) {
  const event::OSFields os = GetOSInfo(paths_);
  const auto loop_start = std::chrono::steady_clock::now();
  runtime::Ticker ticker(settings_.Frequency, loop_start);
  while (ticker.Wait(ctx)) {
    auto raw = statsEvent(loop_start, os)->ToRawEvent();
    if (!raw) continue;
    // Giving up on a stop loses one statistics sample, never a wait
    // that outlives the agent.
    auto st = out.Send(*raw, ctx);
    if (st == runtime::ChanStatus::kOk) sent_.fetch_add(1, std::memory_order_relaxed);
    if (st == runtime::ChanStatus::kClosed) logging::Error().Msg("Events queue closed, dropping the stats event");
  }
}

event::ECSEvent* StatsCollector::statsEvent(std::chrono::steady_clock::time_point loop_start,
                                            const event::OSFields& os) {
  event::ECSEvent* ev = event::NewEvent();
  ev->Timestamp = text::FormatRfc3339Nano(std::chrono::system_clock::now());
  ev->Event->Kind = "metric";
  ev->Event->Category = {"host"};
  ev->Event->Type = {"info"};
  ev->Event->Action = "stats";
  auto& agent = *ev->QueltaIO->Agent;
  auto& host = *ev->QueltaIO->Host;
  agent.Uptime = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - loop_start).count());
  *ev->Host->Os = os;
  ev->Host->Architecture = BuildArchitecture();

  if (auto cpu = process_->CPUPercent()) {
    agent.CPUUsage = *cpu;
  } else {
    logging::Warn().Err(cpu.error()).Msg("Could not get CPU usage");
  }
  if (auto rss = process_->RSS()) {
    agent.MemoryUsage = static_cast<float>(*rss);
  } else {
    logging::Warn().Err(rss.error()).Msg("Could not get Memory usage");
  }
  agent.HeapSize = HeapBytes();
  agent.StackSize = process_->StackBytes();

  if (auto cpu = ReadHostCPUTimes(paths_.Proc)) {
    if (prev_host_cpu_) {
      if (auto pct = HostCPUPercent(*prev_host_cpu_, *cpu)) host.CPUUsage = *pct;
    }
    prev_host_cpu_ = *cpu;
  } else {
    logging::Warn().Err(cpu.error()).Msg("Could not collect host CPU usage");
  }
  if (auto mem = ReadHostMemory(paths_.Proc)) {
    host.MemoryTotal = mem->total;
    host.MemoryAvailable = mem->available;
    host.MemoryUsage = mem->used_percent;
  } else {
    logging::Warn().Err(mem.error()).Msg("Could not collect host memory usage");
  }
  if (auto up = ReadHostUptime(paths_.Proc)) {
    ev->Host->Uptime = *up;
  } else {
    logging::Warn().Err(up.error()).Msg("Could not collect host uptime");
  }

  json::Object props;
  props["AutoUpdate"] = json::Value(settings_.AutoUpdate);
  props["AgentVersion"] = json::Value(settings_.AgentVersion);
  json::Array roles;
  for (const auto& r : settings_.Roles) roles.emplace_back(r);
  props["Roles"] = json::Value(std::move(roles));
  if (ignorer_) {
    json::Object ignored;
    for (const auto& [rule, count] : ignorer_->GetIgnoredStats()) ignored[rule] = json::Value(count);
    props["IgnoredEventsStats"] = json::Value(std::move(ignored));
  }
  ev->Action->Properties = std::move(props);
  return ev;
}

}  // namespace monitoring
