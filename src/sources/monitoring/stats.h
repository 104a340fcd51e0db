// The statistics collector: every StatsFrequency one "stats" event with
// the agent's resource use, host CPU, memory and uptime, the operating
// system's identity, the agent's version and roles, and how many events
// each ignore rule dropped. The events go straight to the events queue,
// so they never count as activity for the inactivity watcher.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "event/event.h"
#include "event/source.h"
#include "kit/runtime/context.h"
#include "kit/runtime/error.h"
#include "sources/monitoring/sysinfo.h"

namespace config {
class Store;
}

namespace monitoring {

using EventQueue = event::EventQueue;

inline constexpr std::chrono::nanoseconds kDefaultStatsFrequency = std::chrono::seconds(60);

// What the collector needs of the event ignorer: its cumulative count of
// dropped events per rule identifier. Must be safe to call while the
// collectors update the counts.
class EventIgnorer {
 public:
  virtual ~EventIgnorer() = default;
  virtual std::map<std::string, uint64_t> GetIgnoredStats() const = 0;
};

// Adapts any object with a GetIgnoredStats() returning a map of rule
// identifiers to counts (the optimisation rule engine) to EventIgnorer.
template <typename T>
class IgnorerAdapter : public EventIgnorer {
 public:
  explicit IgnorerAdapter(std::shared_ptr<T> target) : target_(std::move(target)) {}
  std::map<std::string, uint64_t> GetIgnoredStats() const override {
    std::map<std::string, uint64_t> out;
    for (const auto& [rule, count] : target_->GetIgnoredStats()) out.emplace(rule, static_cast<uint64_t>(count));
    return out;
  }

 private:
  std::shared_ptr<T> target_;
};

// What the configuration decides about the statistics.
struct StatsSettings {
  // "StatsFrequency": time between two events; zero means 60 s.
  std::chrono::nanoseconds Frequency{0};
  // Reported as they are: "Roles", the "AutoUpdate" value (see
  // config::ReportedAutoUpdate) and the agent's version.
  std::vector<std::string> Roles;
  bool AutoUpdate = true;
  std::string AgentVersion;

  static runtime::Result<StatsSettings> From(const config::Store& store);
};

// What the collector is handed: optional, the defaults are the agent's own.
struct StatsCollaborators {
  // Without it the events carry no "IgnoredEventsStats".
  std::shared_ptr<const monitoring::EventIgnorer> EventIgnorer;
  // Where the process and host figures are read.
  SystemPaths Paths;
};

class StatsCollector : public event::Source {
 public:
  std::string_view Name() const override { return "stats"; }
  // Runs on the caller's thread until the context ends. The first event
  // comes one full Frequency after the start.
  runtime::Error Run(const runtime::Context& ctx, EventQueue& out) override;
  // "events": statistics events handed on.
  event::SourceStatistics Statistics() const override;

  const StatsSettings& SettingsForTest() const { return settings_; }

  // One stats event (pooled; the caller releases it), for a loop that
  // started at `loop_start`.
  event::ECSEvent* StatsEventForTest(std::chrono::steady_clock::time_point loop_start, const event::OSFields& os) {
    return statsEvent(loop_start, os);
  }

 private:
  friend runtime::Result<std::unique_ptr<StatsCollector>> NewStatsCollector(StatsSettings, StatsCollaborators);
  StatsCollector(StatsSettings settings, std::unique_ptr<ProcessHandle> process, StatsCollaborators with)
      : settings_(std::move(settings)),
        ignorer_(std::move(with.EventIgnorer)),
        process_(std::move(process)),
        paths_(std::move(with.Paths)) {}
  void run(const runtime::Context& ctx, EventQueue& out);
  event::ECSEvent* statsEvent(std::chrono::steady_clock::time_point loop_start, const event::OSFields& os);

  const StatsSettings settings_;
  std::shared_ptr<const monitoring::EventIgnorer> ignorer_;
  std::unique_ptr<ProcessHandle> process_;
  SystemPaths paths_;
  std::optional<HostCPUTimes> prev_host_cpu_;
  std::atomic<uint64_t> sent_{0};
};

// Fails with "could not init stats proc" (the handle on the agent's own
// process). A zero Frequency becomes 60 s.
runtime::Result<std::unique_ptr<StatsCollector>> NewStatsCollector(StatsSettings settings,
                                                                   StatsCollaborators with = {});

}  // namespace monitoring
