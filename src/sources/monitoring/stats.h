// The statistics collector: every StatsFrequency one "stats" event with
// the agent's resource use, host CPU, memory and uptime, the operating
// system's identity, the agent's version and roles, and how many events
// each ignore rule dropped. The events go straight to the events queue,
// so they never count as activity for the inactivity watcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sources/monitoring/sysinfo.h"
#include "delivery/monitoring/watcher.h"
#include "event/event.h"
#include "kit/runtime/context.h"
#include "kit/runtime/error.h"

namespace monitoring {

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

struct StatsConfig {
  // The agent's events queue. Required; must stay open until Start returns.
  EventQueue* Events = nullptr;
  // Its end stops the collector. Required.
  std::optional<runtime::Context> Context;
  // Time between two events; zero becomes 60 s at construction.
  std::chrono::nanoseconds StatsFrequency{0};
  // Optional; without it the events carry no "IgnoredEventsStats".
  std::shared_ptr<const monitoring::EventIgnorer> EventIgnorer;
};

class StatsCollector {
 public:
  // Runs on the caller's thread until the context ends. The first event
  // comes one full StatsFrequency after the start.
  void Start();

  // One stats event (pooled; the caller releases it), for a loop that
  // started at `loop_start`.
  event::ECSEvent* getStatsEvent(std::chrono::steady_clock::time_point loop_start, const event::OSFields& os);

 private:
  friend runtime::Result<std::unique_ptr<StatsCollector>> NewStatsCollector(StatsConfig*, SystemPaths);
  StatsCollector(StatsConfig* cfg, std::unique_ptr<ProcessHandle> process, SystemPaths paths)
      : cfg_(cfg), process_(std::move(process)), paths_(std::move(paths)) {}
  void run();

  StatsConfig* cfg_;
  std::unique_ptr<ProcessHandle> process_;
  SystemPaths paths_;
  std::optional<HostCPUTimes> prev_host_cpu_;
};

// Checks, in order: "events channel is required", "context is required",
// "could not init stats proc" (the handle on the agent's own process).
// Then a zero StatsFrequency is replaced in `cfg` by 60 s.
runtime::Result<std::unique_ptr<StatsCollector>> NewStatsCollector(StatsConfig* cfg, SystemPaths paths = {});

}  // namespace monitoring
