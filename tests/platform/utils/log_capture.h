// Captures log lines for assertions (test helper).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/logging/log.h"

namespace testutil {

class LogCapture : public logging::Writer {
 public:
  void Write(logging::Level, std::string_view line) override {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.emplace_back(line);
  }
  std::vector<nlohmann::ordered_json> Entries() const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& l : lines_) out.push_back(nlohmann::ordered_json::parse(l));
    return out;
  }
  // Entries whose "message" equals `msg`.
  std::vector<nlohmann::ordered_json> With(const std::string& msg) const {
    std::vector<nlohmann::ordered_json> out;
    for (auto& e : Entries()) {
      if (e.value("message", "") == msg) out.push_back(e);
    }
    return out;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Installs a capture as the only output for the scope of a test.
inline std::shared_ptr<LogCapture> CaptureLogs() {
  logging::testing::Reset();
  auto c = std::make_shared<LogCapture>();
  logging::testing::SetWriters({c});
  logging::testing::SetMinLevel(logging::Level::kTrace);
  return c;
}

}  // namespace testutil
