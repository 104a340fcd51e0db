// The event ignorer: the agent's ignore-rule engine. It loads the rules
// from the configuration ("OptimizationRules") and, with
// "RemoteOptimizationRules", from the server, and tells the collectors
// which events to drop, counting the dropped events per rule.
//
//   auto ignorer = optimization::NewEventIgnorer(IgnorerSettings::From(store), ctx);
//   ... collectors: if (ignorer->ShouldIgnore(*ev)) { ev->Reset(); continue; }
//   ... refresh thread: ignorer->StartRefreshLoop(ctx);
//   ... statistics: ignorer->GetIgnoredStats();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "event/event.h"
#include "kit/runtime/context.h"
#include "optimization/accessor.h"
#include "optimization/rules.h"

namespace optimization {

using RuleSource = std::function<runtime::Result<std::vector<Rule>>(const runtime::Context& ctx)>;

// Where the engine takes its rules from, and how often it reloads them.
struct IgnorerSettings {
  // Also load the server's rules, at start and at every refresh
  // ("RemoteOptimizationRules").
  bool RemoteOptimizationRules = false;
  // The configured rules, asked for at every load; null: none.
  RuleSource ConfigRules;
  // The server's rules; null: none.
  RuleSource RemoteRules;
  std::chrono::nanoseconds RefreshInterval = std::chrono::minutes(60);

  // The configured rules ("OptimizationRules") and the server request's
  // keys as `store` holds them now (the store is not kept).
  static IgnorerSettings From(const config::Store& store);
};

class EventIgnorer {
 public:
  EventIgnorer(const EventIgnorer&) = delete;
  EventIgnorer& operator=(const EventIgnorer&) = delete;

  // True when the first rule (in order) that matches the event says to
  // ignore it; that rule's counter goes up by one. Safe from any number
  // of threads, never waits for a rule refresh, allocates nothing (the
  // debug line it logs for an ignored event aside).
  bool ShouldIgnore(const event::ECSEvent& ev);

  // A copy of the counters: rule UUID -> events ignored since the engine
  // was created (only rules that ignored at least one event). Counters
  // survive rule refreshes; rules sharing a UUID share a counter.
  std::map<std::string, uint64_t> GetIgnoredStats() const;

  // With server rules enabled, reloads every refresh interval (60 min; the
  // first one interval after the call) until `ctx` ends; else returns at
  // once. Blocks: run it on a thread of its own.
  void StartRefreshLoop(const runtime::Context& ctx);

  // Loads the configured rules and, when enabled, the server's, compiles
  // them and replaces the rule list. A load failure keeps the current
  // rules. Returns the number of rules before and after.
  std::pair<size_t, size_t> RefreshRules(const runtime::Context& ctx);

  size_t RuleCount() const;
  bool RemoteOptimizationRules() const { return settings_.RemoteOptimizationRules; }
  std::chrono::nanoseconds RefreshInterval() const { return settings_.RefreshInterval; }

 private:
  friend std::shared_ptr<EventIgnorer> NewEventIgnorer(IgnorerSettings settings, const runtime::Context& ctx);
  explicit EventIgnorer(IgnorerSettings settings) : settings_(std::move(settings)) {}

  struct Entry {
    std::shared_ptr<const CompiledRule> rule;
    std::atomic<uint64_t>* counter;  // owned by ignoredStats_, never removed
  };
  using RuleList = std::vector<Entry>;

  void Log(const Entry& e, const event::ECSEvent& ev) const;

  // Guards the rule list reference and the counter map (not the counts,
  // which are atomic, so counting an ignored event takes no lock).
  mutable std::shared_mutex mu_;
  std::shared_ptr<const RuleList> rules_;
  // Set with the list: an empty list is answered without touching the lock.
  std::atomic<bool> hasRules_{false};
  std::map<std::string, std::unique_ptr<std::atomic<uint64_t>>> ignoredStats_;

  // Compilation (and so the registry) runs on one thread at a time.
  std::mutex refreshMu_;
  AccessorRegistry registry_;
  const IgnorerSettings settings_;
};

// Makes the engine and loads the rules once before returning; with server
// rules enabled that waits for the server's answer, or for `ctx` to end.
// Load failures leave it without rules; it never fails.
std::shared_ptr<EventIgnorer> NewEventIgnorer(IgnorerSettings settings,
                                              const runtime::Context& ctx = runtime::Context::Background());

}  // namespace optimization
