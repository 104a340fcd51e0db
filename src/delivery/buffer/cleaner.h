// Keeps a spool directory under its size quota by deleting the oldest
// ready files at each run, and at once when a write takes the directory
// over the quota (writers report what they add).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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
  explicit Cleaner(CleanerConfig cfg) : cfg_(std::move(cfg)) {}
  // Runs a clean every Interval (never at start) until the context ends.
  void Monitor();
  // One run: drop failed files, measure, free what is over the quota.
  void CleanIfNeeded();
  // Deletes ready files, oldest first, until `amount` bytes are freed, and
  // logs how many files and bytes went.
  runtime::Error Clean(int64_t amount);
  // A writer added the spool file `path`. The cleaner keeps a running size
  // (measured again whenever it passes the quota, so removals by senders
  // need no report) and cleans at once when the directory is over. Safe
  // from several threads.
  void AddedFile(const std::string& path);
  const CleanerConfig& config() const { return cfg_; }

 private:
  // The size of the file removed; -1 when it was not (a sender has it).
  int64_t removeFile(const std::string& name);
  CleanerConfig cfg_;
  std::mutex mu_;
  int64_t running_ = -1;  // bytes; -1: not measured yet
};

// Checks the settings and gives zero ones their defaults.
runtime::Result<std::unique_ptr<Cleaner>> NewCleaner(CleanerConfig cfg);

}  // namespace buffer
