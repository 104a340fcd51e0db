// The log-forwarding writer: one more output of the process logger that
// turns each info-and-above log line into an agent log event on the
// events queue, so the agent's own log reaches the intake.
#pragma once

#include <atomic>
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
  // Parses one JSON log line, builds its event and sends it.
  Written WriteLine(std::string_view line);

  // Nothing is sent once stopped (set before the events queue is closed).
  void Stop() { stopped_.store(true); }

 private:
  buffer::EventQueue* events_;
  std::atomic<bool> stopped_{false};
};

// Adds a forwarding writer on `events` to the logger's outputs.
std::shared_ptr<QueltaWriter> RegisterQUELTAWriter(buffer::EventQueue* events);

}  // namespace logging
