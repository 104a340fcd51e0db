// The account collector: one record per valid line of the passwd file, with
// whether the account can log in, whether it is an administrator and its
// kind, taking the regular-account boundary from login.defs and the
// administrators from the "sudo" or "wheel" group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/runtime/error.h"
#include "sources/compliance/report.h"

namespace compliance {

inline constexpr int64_t kDefaultUIDMin = 1000;

class AccountCollector {
 public:
  // root: prefix of "/etc" (empty for the host itself).
  explicit AccountCollector(std::string root = "") : root_(std::move(root)) {}

  // Fills report.accounts; fails when the passwd file cannot be opened or
  // read (the records made before a read error stay).
  runtime::Error Collect(ComplianceEvent& report) const;

  // The pieces, for tests.
  int64_t UIDMin() const;
  runtime::Result<std::vector<std::string>> ListUsersInSudoGroup() const;
  // One passwd line, or nothing when the line is skipped (logged).
  static std::optional<AccountFields> ProcessPasswdLine(std::string_view line, int64_t uid_min,
                                                        const std::optional<std::vector<std::string>>& admins);

 private:
  std::string root_;
};

}  // namespace compliance
