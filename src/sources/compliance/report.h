// The compliance report: the host's accounts, firewall state and encrypted
// partitions, posted to the server as one JSON document (not an event).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace compliance {

struct PartitionFields {
  std::string mountpoint;  // as written in the mount table; "" when not mounted
  std::optional<bool> encrypted;
};

struct AccountFields {
  std::string username;
  bool is_enabled = false;
  bool is_admin = false;
  // Kept so the report has one layout on every platform; never filled here.
  std::optional<std::string> last_logon;
  std::optional<uint32_t> bad_password_count;
  std::optional<uint32_t> number_of_logons;
  std::string account_type;  // "Root", "Service", "SudoUser", "NormalUser" or "Unknown"
};

struct ComplianceEvent {
  std::string hostname;
  std::optional<bool> firewall_enabled;
  std::vector<PartitionFields> partitions;
  std::vector<AccountFields> accounts;
  std::string last_seen;
};

// The report's body: keys in order, "partitions" and "accounts" left out
// when empty, nullable fields as null, "<", ">" and "&" escaped as \u003c,
// \u003e and \u0026 (and U+2028/U+2029 escaped), invalid UTF-8 as U+FFFD.
std::string EncodeReport(const ComplianceEvent& report);

}  // namespace compliance
