#include "sources/compliance/collector.h"

#include <time.h>

#include "config/config.h"
#include "config/identity.h"
#include "kit/runtime/task.h"
#include "kit/runtime/ticker.h"
#include "kit/text/time.h"
#include "platform/logging/log.h"
#include "platform/utils/http/http.h"
#include "platform/utils/recover.h"
#include "platform/utils/url.h"
#include "sources/compliance/accounts.h"
#include "sources/compliance/firewall.h"
#include "sources/compliance/partitions.h"

namespace compliance {

std::string LocalRfc3339Nano(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  int32_t offset = 0;
  if (::localtime_r(&secs, &local) != nullptr) offset = static_cast<int32_t>(local.tm_gmtoff);
  return text::FormatRfc3339NanoAt(t, offset);
}

Settings Settings::From(const config::Store& store) {
  Settings s;
  s.ServerURL = config::ServerURL(store);
  s.IntakeKey = store.GetString("IntakeKey");
  return s;
}

Collector::Collector(std::shared_ptr<utils::HTTPClient> client, Settings settings)
    : client_(std::move(client)), settings_(std::move(settings)) {}

void Collector::Run(const runtime::Context& ctx) {
  Collect();
  runtime::Ticker ticker(settings_.Period);
  while (ticker.Wait(ctx)) Collect();
}

ComplianceEvent Collector::Gather() {
  ComplianceEvent report;
  report.hostname = config::Hostname();
  report.last_seen = LocalRfc3339Nano(std::chrono::system_clock::now());
  // Fixed order; a failing collector is logged and what it filled stays.
  AccountCollector accounts(settings_.Root);
  FirewallCollector firewall(settings_.FirewallTimeout);
  PartitionCollector partitions(settings_.Root);
  const std::function<runtime::Error(ComplianceEvent&)> collectors[] = {
      [&](ComplianceEvent& r) { return accounts.Collect(r); },
      [&](ComplianceEvent& r) { return firewall.Collect(r); },
      [&](ComplianceEvent& r) { return partitions.Collect(r); },
  };
  for (const auto& collect : collectors) {
    if (auto err = collect(report)) logging::Error().Err(err).Msg("Error while collecting compliance data");
  }
  return report;
}

void Collector::Collect() {
  runtime::RunGuarded(
      [this] {
        ComplianceEvent report = Gather();
        if (auto err = PostComplianceEvent(report))
          logging::Error().Err(err).Msg("Error while posting compliance data");
      },
      utils::LoggedRecovery("Collect function recovered from panic"));
}

runtime::Error Collector::PostComplianceEvent(const ComplianceEvent& report) {
  std::string body;
  try {
    body = EncodeReport(report);
  } catch (const std::exception& e) {
    return runtime::Error::New(std::string("error while serializing complianceEvent to JSON: ") + e.what());
  }
  utils::HTTPRequest req;
  req.method = "POST";
  req.url = utils::JoinURL(settings_.ServerURL, "v1", "xdr-agent", "compliance");
  req.headers = {{"Quelta-Agent-Id", config::AgentID()},
                 {"Content-Type", "application/json"},
                 {"Authorization", "IntakeKey " + settings_.IntakeKey}};
  // What cannot be sent is refused before anything goes out: the request
  // carries the intake key, so its URL must be https unless the host is
  // loopback, and so is the proxy it goes through; a header value that
  // would split the request (an "agentid" file with a line break) is
  // refused too. Neither error holds a value.
  if (auto err = utils::ValidateKeyedRequest(req, *client_)) {
    return runtime::Error::Wrap(err, "error while creating request");
  }
  req.body = std::move(body);
  // The body is closed unread: only the status matters.
  req.max_response_body = 64 * 1024;
  req.truncate_body = true;
  // Not bound to the collector's context: a stop waits for the report.
  auto resp = client_->Do(runtime::Context::Background(), req);
  if (!resp.ok()) return runtime::Error::Wrap(resp.error(), "error while sending request");
  if (resp->status >= 300)
    return runtime::Error::New("response returned an error status code: " + std::to_string(resp->status));
  return runtime::Error();
}

}  // namespace compliance
