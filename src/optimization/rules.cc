#include "optimization/rules.h"

#include <limits>
#include <utility>

#include "config/config.h"
#include "config/identity.h"
#include "kit/json/encode.h"
#include "kit/json/writer.h"
#include "platform/logging/log.h"
#include "platform/utils/http/http.h"

namespace optimization {

namespace {

using JSON = nlohmann::ordered_json;

// A filter value is a scalar or a short list. Deeper nesting is refused:
// the conversion below, and the rule's encoding for the log, walk a value
// recursively, and an answer of the capped size could otherwise nest deep
// enough to end a thread's stack.
constexpr size_t kMaxValueDepth = 64;

// A configuration or answer value as a dynamic value; `floats` makes every
// number a 64-bit float (how the server's JSON numbers are read). `out` is
// set only on success.
runtime::Error ToDynamic(const JSON& v, bool floats, json::Value& out, size_t depth = 1) {
  if (depth > kMaxValueDepth) {
    return runtime::Error::New("value nested deeper than " + std::to_string(kMaxValueDepth) + " levels");
  }
  switch (v.type()) {
    case JSON::value_t::boolean:
      out = json::Value(v.get<bool>());
      break;
    case JSON::value_t::number_integer:
      out = floats ? json::Value(static_cast<double>(v.get<int64_t>())) : json::Value(v.get<int64_t>());
      break;
    case JSON::value_t::number_unsigned:
      if (floats) {
        out = json::Value(static_cast<double>(v.get<uint64_t>()));
      } else if (v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = json::Value(static_cast<int64_t>(v.get<uint64_t>()));
      } else {
        out = json::Value(v.get<uint64_t>());
      }
      break;
    case JSON::value_t::number_float:
      out = json::Value(v.get<double>());
      break;
    case JSON::value_t::string:
      out = json::Value(v.get<std::string>());
      break;
    case JSON::value_t::array: {
      json::Array a;
      a.reserve(v.size());
      for (const auto& item : v) {
        json::Value element;
        if (auto err = ToDynamic(item, floats, element, depth + 1)) return err;
        a.push_back(std::move(element));
      }
      out = json::Value(std::move(a));
      break;
    }
    case JSON::value_t::object: {
      json::Object o;
      for (const auto& [k, item] : v.items()) {
        json::Value member;
        if (auto err = ToDynamic(item, floats, member, depth + 1)) return err;
        o[k] = std::move(member);
      }
      out = json::Value(std::move(o));
      break;
    }
    default:
      out = json::Value();
      break;
  }
  return runtime::Error();
}

const config::RecordFields<Filter>& FilterFields() {
  static const auto* fields = [] {
    auto* f = new config::RecordFields<Filter>();
    f->Str("field", &Filter::Field)
        .Str("operator", &Filter::Operator)
        .Add("value", [](Filter& out, const config::Value& v) { return ToDynamic(v, false, out.Value); });
    return f;
  }();
  return *fields;
}

const config::RecordFields<Rule>& RuleFields() {
  static const auto* fields = [] {
    auto* f = new config::RecordFields<Rule>();
    f->Str("uuid", &Rule::UUID)
        .Add("filters",
             [](Rule& out, const config::Value& v) {
               out.Filters.clear();
               if (v.is_null()) return runtime::Error();
               if (!v.is_array()) return runtime::Error::New("expected a list, got " + std::string(v.type_name()));
               for (const auto& item : v) {
                 Filter filter;
                 if (auto err = FilterFields().Decode(item, filter)) return err;
                 out.Filters.push_back(std::move(filter));
               }
               return runtime::Error();
             })
        .Int("action", &Rule::Action);
    return f;
  }();
  return *fields;
}

// The server's answer, read strictly by type like a standard JSON decoder.
std::string KindName(const JSON& v) {
  switch (v.type()) {
    case JSON::value_t::boolean:
      return "bool";
    case JSON::value_t::number_integer:
    case JSON::value_t::number_unsigned:
    case JSON::value_t::number_float:
      return "number";
    case JSON::value_t::string:
      return "string";
    case JSON::value_t::array:
      return "array";
    case JSON::value_t::object:
      return "object";
    default:
      return "null";
  }
}

runtime::Error TypeError(const JSON& v, std::string_view field, std::string_view type) {
  return runtime::Error::New("cannot decode " + KindName(v) + " into field " + std::string(field) + " of type " +
                             std::string(type));
}

runtime::Error DecodeText(const JSON& v, std::string_view field, std::string& out) {
  if (v.is_null()) return runtime::Error();
  if (!v.is_string()) return TypeError(v, field, "string");
  out = v.get<std::string>();
  return runtime::Error();
}

runtime::Error DecodeFilter(const JSON& v, Filter& out) {
  for (const auto& [k, item] : v.items()) {
    runtime::Error err;
    if (FoldEquals(k, "field")) {
      err = DecodeText(item, "filters.field", out.Field);
    } else if (FoldEquals(k, "operator")) {
      err = DecodeText(item, "filters.operator", out.Operator);
    } else if (FoldEquals(k, "value")) {
      err = ToDynamic(item, true, out.Value);
    }
    if (err) return err;
  }
  return runtime::Error();
}

runtime::Error DecodeRule(const JSON& v, Rule& out) {
  for (const auto& [k, item] : v.items()) {
    if (FoldEquals(k, "uuid")) {
      if (auto err = DecodeText(item, "uuid", out.UUID)) return err;
    } else if (FoldEquals(k, "filters")) {
      if (item.is_null()) {
        out.Filters.clear();
        continue;
      }
      if (!item.is_array()) return TypeError(item, "filters", "[]optimization.Filter");
      std::vector<Filter> filters;
      for (const auto& f : item) {
        Filter filter;
        if (!f.is_null()) {
          if (!f.is_object()) return TypeError(f, "filters", "optimization.Filter");
          if (auto err = DecodeFilter(f, filter)) return err;
        }
        filters.push_back(std::move(filter));
      }
      out.Filters = std::move(filters);
    } else if (FoldEquals(k, "action")) {
      if (item.is_null()) continue;
      if (item.is_number_integer() && !item.is_number_unsigned()) {
        out.Action = item.get<int64_t>();
      } else if (item.is_number_unsigned() &&
                 item.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out.Action = static_cast<int64_t>(item.get<uint64_t>());
      } else {
        return TypeError(item, "action", "optimization.Action");
      }
    }
  }
  return runtime::Error();
}

}  // namespace

runtime::Result<Config> DecodeConfig(std::string_view body) {
  JSON doc;
  try {
    doc = JSON::parse(body.begin(), body.end());
  } catch (const JSON::exception& e) {
    return runtime::Error::New(e.what());
  }
  Config cfg;
  if (doc.is_null()) return cfg;
  if (!doc.is_object()) return TypeError(doc, "(root)", "optimization.Config");
  for (const auto& [k, item] : doc.items()) {
    if (!FoldEquals(k, "optimization_rules")) continue;
    if (item.is_null()) {
      cfg.OptimizationRules.clear();
      continue;
    }
    if (!item.is_array()) return TypeError(item, "optimization_rules", "[]optimization.Rule");
    std::vector<Rule> rules;
    for (const auto& r : item) {
      Rule rule;
      if (!r.is_null()) {
        if (!r.is_object()) return TypeError(r, "optimization_rules", "optimization.Rule");
        if (auto err = DecodeRule(r, rule)) return err;
      }
      rules.push_back(std::move(rule));
    }
    cfg.OptimizationRules = std::move(rules);
  }
  return cfg;
}

runtime::Result<std::vector<Rule>> LoadFromConfig(const config::Store& store) {
  std::vector<Rule> rules;
  if (!store.IsSet("OptimizationRules")) return rules;
  if (auto err = store.UnmarshalKey("OptimizationRules", rules, RuleFields())) {
    return runtime::Error::Wrap(err, "error unmarshaling optimization rules from config");
  }
  return rules;
}

RemoteRulesRequest RemoteRulesRequest::From(const config::Store& store) {
  RemoteRulesRequest r;
  r.ServerURL = config::ServerURL(store);
  r.UserAgent = config::UserAgent();
  r.IntakeKey = store.GetString("IntakeKey");
  r.HTTP = config::ServerHTTPSettings(store);
  return r;
}

runtime::Result<std::vector<Rule>> LoadFromRemote(const runtime::Context& ctx, const RemoteRulesRequest& request) {
  utils::HTTPRequest req;
  req.method = "GET";
  req.url = request.ServerURL + std::string(kRemoteRulesPath);
  req.headers = {
      {"User-Agent", request.UserAgent},
      {"Quelta-Agent-ID", config::AgentID()},
      {"Authorization", "IntakeKey " + request.IntakeKey},
  };
  auto client = utils::NewHTTPClient(request.HTTP);
  // The request carries the intake key: its URL must be https unless the
  // host is loopback, and so is the proxy it goes through. A header that
  // cannot be sent (an agent ID with a line break) fails the request here
  // too; no error text holds a value.
  if (auto err = utils::ValidateKeyedRequest(req, *client)) {
    return runtime::Error::Wrap(err, "error while creating the optimization rules request");
  }
  req.max_response_body = kMaxRemoteRulesBody;
  auto resp = client->Do(ctx, req);
  if (!resp.ok()) return runtime::Error::Wrap(resp.error(), "error while sending the optimization rules request");
  if (resp->status != 200) {
    return runtime::Error::New("optimization rules request returned status code: " + std::to_string(resp->status));
  }
  auto cfg = DecodeConfig(resp->body);
  if (!cfg.ok()) return runtime::Error::Wrap(cfg.error(), "error while decoding the optimization rules response");
  return std::move(cfg->OptimizationRules);
}

std::string RuleJSON(const Rule& rule) {
  json::Writer w;
  w.SetEscapeHTML(true);
  w.Lit("{\"uuid\":");
  w.String(rule.UUID);
  w.Lit(",\"filters\":[");
  for (size_t i = 0; i < rule.Filters.size(); ++i) {
    const Filter& f = rule.Filters[i];
    if (i > 0) w.Put(',');
    w.Lit("{\"field\":");
    w.String(f.Field);
    w.Lit(",\"operator\":");
    w.String(f.Operator);
    w.Lit(",\"value\":");
    json::EncodeValue(w, f.Value);
    w.Put('}');
  }
  w.Lit("],\"action\":");
  w.Int(rule.Action);
  w.Put('}');
  return std::string(w.view());
}

runtime::Result<CompiledRule> NewCompiledRule(const Rule& rule, AccessorRegistry& registry) {
  if (rule.Action != kIgnoreEvent) return runtime::Error::New("only IgnoreEvent action is supported");
  CompiledRule out;
  out.UUID = rule.UUID;
  for (const auto& f : rule.Filters) {
    auto field = registry.Get(f.Field);
    if (!field.ok()) return runtime::Error::Wrap(field.error(), "error getting field accessor for " + f.Field);
    auto compiled = NewCompiledFilter(*field, f.Operator, f.Value);
    if (!compiled.ok()) return runtime::Error::Wrap(compiled.error(), "error compiling filter for field " + f.Field);
    out.filters.push_back(std::move(*compiled));
  }
  return out;
}

std::vector<std::shared_ptr<const CompiledRule>> CompileRules(const std::vector<Rule>& rules,
                                                              AccessorRegistry& registry) {
  std::vector<std::shared_ptr<const CompiledRule>> out;
  for (const auto& rule : rules) {
    auto compiled = NewCompiledRule(rule, registry);
    if (!compiled.ok()) {
      logging::Error().Err(compiled.error()).Str("rule_id", rule.UUID).Msg("Error compiling rule, it will be ignored");
      continue;
    }
    if (auto entry = logging::Info(); entry.enabled()) {
      entry.RawJSON("rule", RuleJSON(rule)).Msg("Optimization rule loaded");
    }
    out.push_back(std::make_shared<const CompiledRule>(std::move(*compiled)));
  }
  return out;
}

}  // namespace optimization
