// The human-readable console output: one line per entry, e.g.
//   2024-05-06T09:08:09+02:00 INF Agent started path=/tmp/x status_code=200
// time in RFC 3339 (local time, whole seconds), the level in three
// upper-case letters, the message, then the other fields as name=value in
// the entry's order. Colour codes only when the console is a terminal and
// NO_COLOR is not set (https://no-color.org): a console piped to a file or
// kept by an init system gets plain text.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "kit/runtime/error.h"
#include "platform/logging/log.h"

namespace logging {

// True when lines written to `fd` should carry colour codes: `fd` is a
// terminal and NO_COLOR is absent or empty.
bool ConsoleColours(int fd);

class ConsoleWriter : public Writer {
 public:
  // Standard output in the agent; colours as ConsoleColours(fd) says now.
  explicit ConsoleWriter(int fd);
  ConsoleWriter(int fd, bool colour);
  // A writer has no one to report to; the logger's own path reports failures.
  void Write(Level level, std::string_view line) override { (void)WriteLevel(level, line); }
  runtime::Error WriteLevel(Level level, std::string_view line) override;

 private:
  int fd_;
  bool colour_;
  std::mutex mu_;
};

// The console form of one JSON log line (ending with a line break), with
// or without colour codes.
runtime::Result<std::string> FormatConsoleLine(std::string_view json_line, bool colour);

}  // namespace logging
