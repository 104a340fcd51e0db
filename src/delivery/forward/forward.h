// The log-forwarding writer: one more output of the process logger that
// turns each info-and-above log line into an agent log event on the
// events queue, so the agent's own log reaches the intake.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "delivery/buffer/buffer.h"
#include "kit/runtime/error.h"
#include "platform/logging/log.h"

namespace logging {

class QueltaWriter : public Writer {
 public:
  explicit QueltaWriter(buffer::EventQueue* events) : events_(events) {}

  // Logger output: debug and trace lines are ignored; a failure is
  // reported on standard error.
  void Write(Level level, std::string_view line) override;

  struct Written {
    size_t n = 0;
    runtime::Error err;
  };
  // Ignores debug and trace lines (fully taken), forwards the rest.
  Written Forward(Level level, std::string_view line);
  runtime::Error WriteLevel(Level level, std::string_view line) override { return Forward(level, line).err; }
  // Parses one JSON log line, builds its event and sends it when the queue
  // has room at once; otherwise the line is dropped and counted (a log line
  // never holds up the thread that writes it).
  Written WriteLine(std::string_view line);

  // Nothing is sent once stopped (set before the events queue is closed);
  // the number of dropped lines, if any, goes to standard error.
  void Stop();
  // Lines dropped because the queue was full.
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  buffer::EventQueue* events_;
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> dropping_{false};  // the last line was dropped
};

// Adds a forwarding writer on `events` to the logger's outputs.
std::shared_ptr<QueltaWriter> RegisterQUELTAWriter(buffer::EventQueue* events);

}  // namespace logging
