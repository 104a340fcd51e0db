// The firewall collector: asks the firewall service over the system bus for
// its default zone; an answer means active, an unowned name means inactive.
#pragma once

#include <chrono>

#include "kit/runtime/error.h"
#include "sources/compliance/report.h"

namespace compliance {

class FirewallCollector {
 public:
  // timeout: of the one call; zero means the bus library's default (25 s),
  // so a service that never answers cannot hold the report for ever.
  explicit FirewallCollector(std::chrono::microseconds timeout = std::chrono::microseconds(0)) : timeout_(timeout) {}

  // Sets report.firewall_enabled, or leaves it null and fails with
  // "failed to check firewall status: ...".
  runtime::Error Collect(ComplianceEvent& report) const;
  runtime::Result<bool> CheckFirewall() const;

 private:
  std::chrono::microseconds timeout_;
};

}  // namespace compliance
