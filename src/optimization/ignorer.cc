#include "optimization/ignorer.h"

#include "config/config.h"
#include "kit/runtime/ticker.h"
#include "platform/logging/log.h"

namespace optimization {

bool EventIgnorer::ShouldIgnore(const event::ECSEvent& ev) {
  if (!hasRules_.load(std::memory_order_acquire)) return false;
  std::shared_ptr<const RuleList> list;
  {
    // Only the reference is taken under the lock: a refresh never waits
    // for matching, and matching works on one whole list.
    std::shared_lock<std::shared_mutex> lk(mu_);
    list = rules_;
  }
  if (!list) return false;
  for (const Entry& e : *list) {
    if (e.rule->Match(ev)) {
      e.counter->fetch_add(1, std::memory_order_relaxed);
      Log(e, ev);
      return true;
    }
  }
  return false;
}

void EventIgnorer::Log(const Entry& e, const event::ECSEvent& ev) const {
  auto entry = logging::Debug();
  if (!entry.enabled()) return;
  static const std::string kEmpty;
  entry.Str("rule_id", e.rule->UUID)
      .Uint("event_code", ev.Event ? ev.Event->Code : 0)
      .Str("event_action", ev.Event ? ev.Event->Action : kEmpty)
      .Str("process_executable", ev.Process ? ev.Process->Executable : kEmpty)
      .Msg("Event ignored by optimization rule");
}

std::map<std::string, uint64_t> EventIgnorer::GetIgnoredStats() const {
  std::map<std::string, uint64_t> out;
  std::shared_lock<std::shared_mutex> lk(mu_);
  for (const auto& [uuid, counter] : ignoredStats_) {
    uint64_t n = counter->load(std::memory_order_relaxed);
    if (n > 0) out.emplace(uuid, n);
  }
  return out;
}

size_t EventIgnorer::RuleCount() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return rules_ ? rules_->size() : 0;
}

std::pair<size_t, size_t> EventIgnorer::RefreshRules(const runtime::Context& ctx) {
  std::lock_guard<std::mutex> refresh(refreshMu_);
  const size_t before = RuleCount();

  std::vector<Rule> all;
  if (settings_.ConfigRules) {
    auto rules = settings_.ConfigRules(ctx);
    if (!rules.ok()) {
      logging::Error().Err(rules.error()).Msg("Error loading optimization rules from config, keeping existing rules");
      return {before, before};
    }
    all = std::move(*rules);
  }
  if (settings_.RemoteOptimizationRules && settings_.RemoteRules) {
    auto remote = settings_.RemoteRules(ctx);
    if (!remote.ok()) {
      logging::Error().Err(remote.error()).Msg("Error loading remote optimization rules, keeping existing rules");
      return {before, before};
    }
    for (auto& r : *remote) all.push_back(std::move(r));
  }

  auto compiled = CompileRules(all, registry_);
  auto list = std::make_shared<RuleList>();
  list->reserve(compiled.size());
  std::shared_ptr<const RuleList> old;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    for (auto& rule : compiled) {
      auto& counter = ignoredStats_[rule->UUID];
      if (!counter) counter = std::make_unique<std::atomic<uint64_t>>(0);
      list->push_back(Entry{std::move(rule), counter.get()});
    }
    old = std::move(rules_);
    rules_ = list;
    hasRules_.store(!list->empty(), std::memory_order_release);
  }
  // The previous list goes here, outside the lock (or with the last
  // ShouldIgnore call still using it).
  return {before, list->size()};
}

void EventIgnorer::StartRefreshLoop(const runtime::Context& ctx) {
  if (!settings_.RemoteOptimizationRules) {
    logging::Debug().Msg("Remote optimization rules disabled, skipping refresh loop");
    return;
  }
  runtime::Ticker ticker(settings_.RefreshInterval);
  while (ticker.Wait(ctx)) {
    logging::Debug().Msg("Refreshing EventIgnorer rules");
    auto [before, after] = RefreshRules(ctx);
    logging::Info().Uint("old_rules_count", before).Uint("new_rules_count", after).Msg("EventIgnorer rules refreshed");
  }
  logging::Debug().Msg("EventIgnorer refresh loop stopped");
}

IgnorerSettings IgnorerSettings::From(const config::Store& store) {
  IgnorerSettings s;
  s.RemoteOptimizationRules = store.GetBool("RemoteOptimizationRules");
  // Read here, once: the configuration does not change while the agent
  // runs, and the store is not read from the refresh thread.
  s.ConfigRules = [rules = LoadFromConfig(store)](const runtime::Context&) { return rules; };
  s.RemoteRules = [request = RemoteRulesRequest::From(store)](const runtime::Context& ctx) {
    return LoadFromRemote(ctx, request);
  };
  return s;
}

std::shared_ptr<EventIgnorer> NewEventIgnorer(IgnorerSettings settings, const runtime::Context& ctx) {
  std::shared_ptr<EventIgnorer> ig(new EventIgnorer(std::move(settings)));
  RegisterCommonAccessors(ig->registry_);
  ig->RefreshRules(ctx);
  return ig;
}

}  // namespace optimization
