// The size-rotating log file ("agent.log").
//
// The file is opened on the first write and kept open. A write that would
// make it exceed the size limit first moves it to
// "<stem>-<UTC 2006-01-02T15-04-05.000><ext>" in the same directory and
// starts a new file (mode 0600). Rotated copies are gzip-compressed
// (name + ".gz") and pruned to the newest `max_backups` by one background
// thread, which also runs once when the file is first opened.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/runtime/error.h"
#include "kit/runtime/supervisor.h"
#include "platform/logging/log.h"

namespace logging {

class RotatingFileWriter : public Writer {
 public:
  struct Options {
    std::string path;      // e.g. /var/log/endpoint-agent/agent.log
    int64_t max_size = 0;  // in units of size_unit; 0 means 100
    int64_t size_unit = int64_t{1} << 20;
    int max_backups = 0;                                           // rotated copies kept; 0 keeps all
    bool compress = false;                                         // gzip rotated copies
    std::function<std::chrono::system_clock::time_point()> clock;  // rotation time; null: now
  };

  explicit RotatingFileWriter(Options opts);
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // A writer has no one to report to; the logger's own path reports failures.
  void Write(Level level, std::string_view line) override { (void)WriteLevel(level, line); }
  runtime::Error WriteLevel(Level level, std::string_view line) override;
  runtime::Error Append(std::string_view data);

  // Closes the current file and starts a new one (the old one is rotated).
  runtime::Error Rotate();
  // Waits until the background pruning and compression has nothing left.
  void WaitIdle();

  int64_t max_bytes() const;
  // The name a file rotated at `t` gets.
  std::string BackupName(std::chrono::system_clock::time_point t) const;

 private:
  runtime::Error OpenExistingOrNew(size_t write_len);
  runtime::Error OpenNew();
  runtime::Error RotateLocked();
  void RequestMill();
  void MillLoop();
  void MillOnce();

  Options opts_;
  std::string dir_, stem_, ext_;

  std::mutex mu_;  // file state
  int fd_ = -1;
  int64_t size_ = 0;

  std::mutex mill_mu_;
  std::condition_variable mill_cv_;
  bool mill_pending_ = false;
  bool mill_running_ = false;
  bool stopping_ = false;
  bool mill_started_ = false;
  // Last: the mill uses the members above until it is joined.
  runtime::Supervisor mill_task_;
};

// Compresses `src` into `dst` (gzip, with the mode of `src`), flushes it to disk and
// removes `src`. On failure `dst` is removed and `src` left in place.
runtime::Error GzipFile(const std::string& src, const std::string& dst);

}  // namespace logging
