// The human-readable console output: one line per entry, e.g.
//   2024-05-06T09:08:09+02:00 INF Agent started path=/tmp/x status_code=200
// time in RFC 3339 (local time, whole seconds), the level in three
// upper-case letters, the message, then the other fields as name=value in
// the entry's order, with terminal colour codes.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "kit/runtime/error.h"
#include "platform/logging/log.h"

namespace logging {

class ConsoleWriter : public Writer {
 public:
  explicit ConsoleWriter(int fd);  // standard output in the agent
  void Write(Level level, std::string_view line) override { (void)WriteLevel(level, line); }
  runtime::Error WriteLevel(Level level, std::string_view line) override;

 private:
  int fd_;
  std::mutex mu_;
};

// The console form of one JSON log line (ending with a line break).
runtime::Result<std::string> FormatConsoleLine(std::string_view json_line);

}  // namespace logging
