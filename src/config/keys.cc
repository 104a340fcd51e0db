#include "config/keys.h"

#include "config/config.h"

namespace config {

namespace {

using T = KeyType;

std::vector<Key> MakeKeys() {
  const Value none;
  const std::string zero = " (0 also gives it)";
  return {
      {"AgentName", T::kString, none, "", "the host name",
       "Name the agent reports to the management server (`install --name`)."},
      {"AutoUpdate", T::kBool, none, "", "the negation of `DisableAutoUpdate`",
       "Auto-update state reported in the installation event and the statistics; changes nothing."},
      {"CABundlePath", T::kString, none, "", "none: the host's roots and the four compiled-in ISRG roots",
       "PEM file of further root certificates trusted for every HTTPS request."},
      {"CnCEnabled", T::kBool, none, "CNCENABLED", "`false`",
       "Runs the remote-query (C&C) client even without the `playbook-runner` role."},
      {"CustomConfigPath", T::kString, none, "", "none",
       "Directory searched first for config.yaml ($VAR references expanded); an entry in the file itself does "
       "not move the search."},
      {"DisableAutoUpdate", T::kBool, none, "", "`false`",
       "No hourly check for a newer release (`install --disable-auto-update` writes `true`)."},
      {"DockerEnricher", T::kBool, none, "", "`false`",
       "Adds container details from the container engine to audit events of processes in containers."},
      {"DockerHost", T::kString, "unix:///var/run/docker.sock", "", "",
       "Container engine API address (a unix:// socket or a tcp:// address)."},
      {"EnableDNSResolutions", T::kBool, false, "", "",
       "Captures DNS traffic (port 53) on the network interfaces and sends DNS events."},
      {"EventBufferCacheSize", T::kInt, 100, "", "`100`" + zero,
       "Disk quota, in MB of 1,000,000 bytes, of the spool of batches not yet delivered."},
      {"FlushInterval", T::kDuration, "5s", "", "`5s`" + zero, "Longest time events wait before their batch is sent."},
      {"HashesExcludedPaths", T::kStringList, none, "", "none",
       "Executables (exact paths or glob patterns) whose MD5, SHA-1 and SHA-256 are not computed."},
      {"HTTPProxyURL", T::kString, none, "", "none: HTTPS_PROXY, HTTP_PROXY and NO_PROXY from the environment",
       "Proxy for every request to the intake and the management server."},
      {"IntakeBatchUrl", T::kString, none, "INTAKEBATCHURL",
       "by `Region`: `https://intake.quelta.example/batch`, a placeholder",
       "URL the event batches are posted to; https unless the host is loopback."},
      {"IntakeKey", T::kString, none, "", "none",
       "Key the events are sent under; with it, the `event-collector` role runs (`install --intake-key`)."},
      {"LogCompress", T::kBool, true, "", "", "Compresses the rotated copies of agent.log with gzip."},
      {"LogFiles", T::kRecords, none, "", "none",
       "Text files whose lines are sent as events, each pattern under its own intake key (example below)."},
      {"LogLevel", T::kString, "info", "", "`info` (an unknown level also gives it)",
       "trace, debug, info, warn, error, fatal, panic or disabled."},
      {"LogMaxBackups", T::kInt, 5, "", "`5` (0 keeps every copy)", "Rotated copies of agent.log kept."},
      {"LogMaxSize", T::kInt, 100, "", "`100`" + zero, "Size in MiB at which agent.log is rotated."},
      {"MaxNumEvents", T::kInt, 250, "", "`250`" + zero, "Events per batch."},
      {"NoEventsThreshold", T::kDuration, "30m", "", "`30m`" + zero,
       "After this long without audit or DNS events, an inactivity event is sent and the agent restarts."},
      {"NoProxyDomains", T::kStringList, none, "", "none",
       "Hosts given as no_proxy to the containers the `docker` query plugin runs."},
      {"OptimizationRules", T::kRecords, none, "", "none",
       "Ignore rules: an event that matches every filter of a rule is dropped (example below)."},
      {"ProcessHashEnabled", T::kBool, true, "", "",
       "Computes MD5, SHA-1 and SHA-256 of the executables of audited processes."},
      {"Region", T::kString, none, "", "none: the default region",
       "Picks the regional intake and server URLs (`install --region`)."},
      {"ReleaseChannel", T::kString, none, "", "none", "Release channel whose releases the updater also looks for."},
      {"RemoteOptimizationRules", T::kBool, none, "", "`false`",
       "Also fetches ignore rules from the management server, at start and every hour."},
      {"Roles", T::kStringList, none, "", "`[\"event-collector\"]`, written at the first start when absent",
       "`event-collector`, `playbook-runner`, `compliance-collector` (written by `install`)."},
      {"ServerUrl", T::kString, none, "SERVERURL", "by `Region`: `https://api.quelta.example`, a placeholder",
       "Management server: remote queries, remote ignore rules, compliance reports, updates."},
      {"StatsFrequency", T::kDuration, "60s", "", "`60s`" + zero, "Period of the agent's statistics events."},
      {"Token", T::kString, none, "", "none", "Enrolment token of the playbook runner (`install --token`)."},
      {"audit.event_buffer_size", T::kInt, 16384, "AUDIT_EVENT_BUFFER_SIZE", "`16384`" + zero,
       "Audit events waiting for a consumer (beyond it they are dropped and counted); also the kernel's "
       "backlog limit."},
      {"audit.num_consumers", T::kInt, 200, "AUDIT_NUM_CONSUMERS", "`200`" + zero, "Audit events handled at once."},
      {"audit.rules", T::kString, none, "", "none: the built-in rules",
       "Audit rules, one per line in auditctl syntax, loaded at start in place of the built-in ones (example "
       "below)."},
      {"audit.use_system_rules", T::kBool, none, "", "`false`",
       "Leaves the kernel's rules and settings alone and only reads its events."},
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

std::string DefaultCell(const Key& k) {
  if (!k.default_text.empty()) return k.default_text;
  if (k.default_value.is_null()) return "";
  return "`" + (k.default_value.is_string() ? k.default_value.get<std::string>() : k.default_value.dump()) + "`";
}

std::string KeysMarkdown() {
  std::string out =
      "| key | type | default | environment | what it does |\n"
      "|---|---|---|---|---|\n";
  for (const auto& k : Keys()) {
    out += "| `" + k.name + "` | " + std::string(KeyTypeName(k.type)) + " | " + DefaultCell(k) + " | " +
           (k.env.empty() ? "" : "`" + k.env + "`") + " | " + k.purpose + " |\n";
  }
  return out;
}

}  // namespace config
