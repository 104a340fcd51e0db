// The partition collector: every partition under the kernel's block-device
// directory, where it is mounted and whether its first sector carries a
// LUKS header; partitions mounted on /boot or under it are left out.
#pragma once

#include <map>
#include <string>

#include "kit/runtime/error.h"
#include "sources/compliance/report.h"

namespace compliance {

class PartitionCollector {
 public:
  // root: prefix of "/proc", "/sys" and "/dev" (empty for the host itself).
  explicit PartitionCollector(std::string root = "") : root_(std::move(root)) {}

  // Fills report.partitions; fails when the mount table or the block-device
  // directory cannot be read (per-device failures are logged and skipped).
  runtime::Error Collect(ComplianceEvent& report);

  // The first read of `device` starts with the LUKS magic.
  static runtime::Result<bool> IsEncrypted(const std::string& device);

 private:
  runtime::Error InitMountPoints();
  runtime::Error ProcessDevice(const std::string& device, ComplianceEvent& report);
  runtime::Error ProcessPartition(const std::string& device, const std::string& entry, ComplianceEvent& report);

  std::string root_;
  std::string canon_root_;                     // root_ with its links resolved, as resolved device paths start
  std::map<std::string, std::string> mounts_;  // device path → mount point
};

}  // namespace compliance
