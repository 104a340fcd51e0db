// Keeps a spool directory under its size quota by deleting the oldest
// ready files at each run.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kit/runtime/context.h"
#include "kit/runtime/error.h"

namespace buffer {

inline constexpr std::chrono::minutes kDefaultCleanerInterval{10};
inline constexpr int64_t kDefaultMaxDirSizeMB = 100;
inline constexpr int64_t kBytesPerMB = 1000000;

struct CleanerConfig {
  std::optional<runtime::Context> Context;  // required
  std::string FilePath;
  std::chrono::nanoseconds Interval{0};  // 0: 10 minutes
  int64_t MaxDirSize = 0;                // megabytes of 10^6 bytes; <= 0: 100
};

class Cleaner {
 public:
  explicit Cleaner(CleanerConfig* cfg) : cfg_(cfg) {}
  // Runs a clean every Interval (never at start) until the context ends.
  void Monitor();
  // One run: drop failed files, measure, free what is over the quota.
  void CleanIfNeeded();
  // Deletes ready files, oldest first, until `amount` bytes are freed.
  runtime::Error Clean(int64_t amount);
  const CleanerConfig& config() const { return *cfg_; }

 private:
  int64_t removeFile(const std::string& name);
  CleanerConfig* cfg_;
};

// Checks the settings and writes the defaults of zero ones into `cfg`.
runtime::Result<std::unique_ptr<Cleaner>> NewCleaner(CleanerConfig* cfg);

}  // namespace buffer
