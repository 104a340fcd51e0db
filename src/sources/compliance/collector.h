// The compliance collector: one report at start and one a period after each
// report ends, posted straight to the server (not an event: no batch, no
// spool, no retry).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "kit/runtime/context.h"
#include "kit/runtime/error.h"
#include "sources/compliance/report.h"

namespace config {
class Store;
}
namespace utils {
class HTTPClient;
}

namespace compliance {

inline constexpr std::chrono::hours kReportPeriod{24};

struct Settings {
  std::string ServerURL;  // the report goes to <ServerURL>/v1/xdr-agent/compliance
  std::string IntakeKey;  // "Authorization: IntakeKey <key>"
  std::chrono::nanoseconds Period{kReportPeriod};
  // Prefix of /etc, /proc, /sys and /dev; empty for the host itself.
  std::string Root;
  // Time limit of the firewall call; zero is the bus library's 25 s.
  std::chrono::microseconds FirewallTimeout{0};

  static Settings From(const config::Store& store);
};

class Collector {
 public:
  // client posts the report.
  Collector(std::shared_ptr<utils::HTTPClient> client, Settings settings);

  // One report at once, then one a period after each report ended, until
  // ctx ends (which does not cancel a report being sent).
  void Run(const runtime::Context& ctx);
  // Gathers and posts one report; every failure is logged.
  void Collect();
  // Posts one report; the context does not cancel it, the client's time-out
  // bounds it. A URL that is not https (unless its host is loopback, and
  // so is the proxy the client sends it through) or a header that cannot
  // be sent fails it before any request is made ("error while creating
  // request: ...").
  runtime::Error PostComplianceEvent(const ComplianceEvent& report);

  // The report as gathered now, without posting it.
  ComplianceEvent Gather();

 private:
  std::shared_ptr<utils::HTTPClient> client_;
  Settings settings_;
};

// Local time as "2006-01-02T15:04:05.999999999-07:00" ("Z" at zero offset).
std::string LocalRfc3339Nano(std::chrono::system_clock::time_point t);

}  // namespace compliance
