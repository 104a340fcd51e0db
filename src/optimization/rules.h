// Ignore rules: their record form (the same in the configuration and in
// the server's answer), loading from both places, and compilation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "event/event.h"
#include "kit/json/value.h"
#include "kit/runtime/context.h"
#include "kit/runtime/error.h"
#include "optimization/accessor.h"
#include "optimization/filter.h"
#include "platform/utils/http/http.h"

namespace config {
class Store;
}

namespace optimization {

// What a matching rule does. Only kIgnoreEvent exists.
using Action = int64_t;
inline constexpr Action kIgnoreEvent = 1;

// {"field": ..., "operator": ..., "value": ...}
struct Filter {
  std::string Field;
  optimization::Operator Operator;
  // Any JSON value. From the server every number is a 64-bit float; from
  // the configuration an integer stays an integer.
  json::Value Value;
};

// {"uuid": ..., "filters": [...], "action": ...}
struct Rule {
  std::string UUID;
  std::vector<Filter> Filters;
  optimization::Action Action = 0;
};

// The server's answer: {"optimization_rules": [...]}.
struct Config {
  std::vector<Rule> OptimizationRules;
};

// A rule ready to match: all filters must match (a rule without filters
// matches every event).
struct CompiledRule {
  std::string UUID;
  std::vector<CompiledFilter> filters;

  bool Match(const event::ECSEvent& ev) const {
    for (const auto& f : filters) {
      if (!f.Match(ev)) return false;
    }
    return true;
  }
};

// The URL path of the server's agent configuration.
inline constexpr std::string_view kRemoteRulesPath = "/v1/xdr-agent/agents/config";

// The rules under "OptimizationRules" (none when the key is unset).
runtime::Result<std::vector<Rule>> LoadFromConfig(const config::Store& store);

// Largest answer accepted, counted after decompression as it arrives: the
// rules are a small JSON document (a rule takes a few hundred bytes), and a
// longer answer fails the load before it is held or parsed.
inline constexpr size_t kMaxRemoteRulesBody = size_t{1} << 20;

// What the server's rules are asked with. The agent ID is not among them:
// it is read at each request, as enrolment replaces it while the agent runs.
struct RemoteRulesRequest {
  std::string ServerURL;  // the API endpoint ("ServerUrl", else by "Region")
  std::string UserAgent;
  std::string IntakeKey;     // "IntakeKey"
  utils::HTTPSettings HTTP;  // "HTTPProxyURL", "CABundlePath"

  static RemoteRulesRequest From(const config::Store& store);
};

// The server's rules: GET <server URL>/v1/xdr-agent/agents/config with the
// agent's User-Agent, its ID as it is now (config::AgentID, as
// "Quelta-Agent-Id") and "IntakeKey <key>" as authorisation, on a new
// client; an answer over kMaxRemoteRulesBody fails, and a server URL that
// is not https (unless its host is loopback, and so is the proxy the
// client sends it through) fails before anything is sent. The request
// ends when `ctx` ends, so a stop never waits for a slow server.
runtime::Result<std::vector<Rule>> LoadFromRemote(const runtime::Context& ctx, const RemoteRulesRequest& request);

// Decodes the server's answer body (keys matched ignoring letter case,
// unknown keys ignored, every number as a 64-bit float).
runtime::Result<Config> DecodeConfig(std::string_view body);

// The rule as JSON (keys "uuid", "filters", "action"), as logged.
std::string RuleJSON(const Rule& rule);

// Compiles one rule: its action must be kIgnoreEvent, and each filter's
// field and operator/value must compile; the first failure fails it.
runtime::Result<CompiledRule> NewCompiledRule(const Rule& rule, AccessorRegistry& registry);

// Compiles the rules in order; a rule that fails is logged ("Error
// compiling rule, it will be ignored") and left out.
std::vector<std::shared_ptr<const CompiledRule>> CompileRules(const std::vector<Rule>& rules,
                                                              AccessorRegistry& registry);

}  // namespace optimization
