#include "config/keys.h"

#include "config/config.h"

namespace config {

namespace {

using T = KeyType;

std::vector<Key> MakeKeys() {
  const Value none;
  return {
      {"AgentName", T::kString, none, "", "empty: the host name is reported"},
      {"AutoUpdate", T::kBool, none, "", "not set: the negation of \"DisableAutoUpdate\" is reported"},
      {"CABundlePath", T::kString, none, "", "empty: no extra roots"},
      {"CnCEnabled", T::kBool, none, "CNCENABLED", "false"},
      {"CustomConfigPath", T::kString, none, "", "empty; an entry in the file itself does not move the search"},
      {"DisableAutoUpdate", T::kBool, none, "", "false"},
      {"DockerEnricher", T::kBool, none, "", "false"},
      {"DockerHost", T::kString, "unix:///var/run/docker.sock", "", ""},
      {"EnableDNSResolutions", T::kBool, false, "", ""},
      {"EventBufferCacheSize", T::kInt, 100, "", "MB of spool; 0 also gives 100"},
      {"FlushInterval", T::kDuration, "5s", "", "0 also gives 5s"},
      {"HashesExcludedPaths", T::kStringList, none, "", "empty; exact paths or glob patterns"},
      {"HTTPProxyURL", T::kString, none, "", "empty: the proxy from the environment"},
      {"IntakeBatchUrl", T::kString, none, "INTAKEBATCHURL", "empty: chosen by region"},
      {"IntakeKey", T::kString, none, "", "empty"},
      {"LogCompress", T::kBool, true, "", ""},
      {"LogFiles", T::kRecords, none, "", "none"},
      {"LogLevel", T::kString, "info", "", "an unknown level also gives info"},
      {"LogMaxBackups", T::kInt, 5, "", "0 keeps every rotated copy"},
      {"LogMaxSize", T::kInt, 100, "", "MiB; 0 also gives 100"},
      {"MaxNumEvents", T::kInt, 250, "", "0 also gives 250"},
      {"NoEventsThreshold", T::kDuration, "30m", "", "0 also gives 30m"},
      {"NoProxyDomains", T::kStringList, none, "", "empty"},
      {"OptimizationRules", T::kRecords, none, "", "none"},
      {"ProcessHashEnabled", T::kBool, true, "", ""},
      {"Region", T::kString, none, "", "empty: the default region"},
      {"ReleaseChannel", T::kString, none, "", "empty"},
      {"RemoteOptimizationRules", T::kBool, none, "", "false"},
      {"Roles", T::kStringList, none, "", "written as [\"event-collector\"] at start when absent"},
      {"ServerUrl", T::kString, none, "SERVERURL", "empty: chosen by region"},
      {"StatsFrequency", T::kDuration, "60s", "", "0 also gives 60s"},
      {"Token", T::kString, none, "", "empty"},
      {"audit.event_buffer_size", T::kInt, 16384, "AUDIT_EVENT_BUFFER_SIZE", "0 also gives 16384"},
      {"audit.num_consumers", T::kInt, 200, "AUDIT_NUM_CONSUMERS", "0 also gives 200"},
      {"audit.rules", T::kString, none, "", "empty: the built-in rules"},
      {"audit.use_system_rules", T::kBool, none, "", "false"},
  };
}

}  // namespace

const std::vector<Key>& Keys() {
  static const auto* keys = new std::vector<Key>(MakeKeys());
  return *keys;
}

const Key* FindKey(std::string_view name) {
  for (const auto& k : Keys()) {
    if (KeyEquals(k.name, name)) return &k;
  }
  return nullptr;
}

std::string_view KeyTypeName(KeyType t) {
  switch (t) {
    case KeyType::kString:
      return "string";
    case KeyType::kBool:
      return "bool";
    case KeyType::kInt:
      return "int";
    case KeyType::kDuration:
      return "duration";
    case KeyType::kStringList:
      return "string list";
    case KeyType::kRecords:
      return "list of records";
  }
  return "";
}

std::string KeysMarkdown() {
  std::string out =
      "| key | type | default | environment | notes |\n"
      "|---|---|---|---|---|\n";
  for (const auto& k : Keys()) {
    std::string def;
    if (k.default_value.is_string()) {
      def = "`" + k.default_value.get<std::string>() + "`";
    } else if (!k.default_value.is_null()) {
      def = "`" + k.default_value.dump() + "`";
    }
    out += "| `" + k.name + "` | " + std::string(KeyTypeName(k.type)) + " | " + def + " | " +
           (k.env.empty() ? "" : "`" + k.env + "`") + " | " + k.note + " |\n";
  }
  return out;
}

}  // namespace config
