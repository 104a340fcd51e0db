// Captures the agent's log lines for a test: installs itself as the only
// output at the given level and restores the default outputs when done.
//
//   testsupport::LogCapture logs;
//   ... code under test ...
//   EXPECT_EQ(logs.Count("unable to read CA bundle file"), 1u);
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/logging/log.h"

namespace testsupport {

class LogCapture {
 public:
  explicit LogCapture(logging::Level level = logging::Level::kDebug) : sink_(std::make_shared<Sink>()) {
    logging::testing::SetMinLevel(level);
    logging::testing::SetWriters({sink_});
  }
  ~LogCapture() { logging::testing::Reset(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lk(sink_->mu);
    return sink_->lines;
  }
  // Lines whose "message" is exactly `message`.
  std::vector<std::string> WithMessage(std::string_view message) const {
    std::string needle = "\"message\":\"" + std::string(message) + "\"";
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  size_t Count(std::string_view message) const { return WithMessage(message).size(); }
  // True when any line holds `text` anywhere.
  bool Contains(std::string_view text) const {
    for (auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  struct Sink : logging::Writer {
    void Write(logging::Level, std::string_view line) override {
      std::lock_guard<std::mutex> lk(mu);
      lines.emplace_back(line);
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace testsupport
