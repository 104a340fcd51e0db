// The one log-line capture of the tests. A LogCapture is a logger output
// that keeps every line written to it, with its level; Install makes a new
// one the only output and puts the default outputs back when its handle
// goes away:
//
//   auto logs = testsupport::LogCapture::Install();
//   ... code under test ...
//   EXPECT_EQ(logs->Count("unable to read CA bundle file"), 1u);
//
// Tests of the logger itself hand a LogCapture to the set-up as an output.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/logging/log.h"

namespace testsupport {

class LogCapture : public logging::Writer {
 public:
  class Installed;
  // Makes a new capture the only output, at `level`, until the returned
  // handle is dropped.
  static Installed Install(logging::Level level = logging::Level::kDebug);

  void Write(logging::Level level, std::string_view line) override {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.emplace_back(line);
    levels_.push_back(level);
  }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  std::vector<logging::Level> Levels() const {
    std::lock_guard<std::mutex> lk(mu_);
    return levels_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_.size();
  }
  // Every line as JSON, members in written order.
  std::vector<nlohmann::ordered_json> Entries() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& l : Lines()) out.push_back(nlohmann::ordered_json::parse(l));
    return out;
  }
  // The entries whose "message" is exactly `message`.
  std::vector<nlohmann::ordered_json> With(std::string_view message) const {
    std::vector<nlohmann::ordered_json> out;
    for (auto& e : Entries()) {
      if (e.value("message", "") == message) out.push_back(std::move(e));
    }
    return out;
  }
  size_t Count(std::string_view message) const { return With(message).size(); }
  // The lines, as written, whose "message" is exactly `message`.
  std::vector<std::string> WithMessage(std::string_view message) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (nlohmann::ordered_json::parse(l).value("message", "") == message) out.push_back(std::move(l));
    }
    return out;
  }
  // True when any line holds `text` anywhere.
  bool Contains(std::string_view text) const {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<logging::Level> levels_;
};

// The handle of an installed capture: reads go through ->, and dropping it
// puts the logger's default outputs and level back.
class LogCapture::Installed {
 public:
  Installed() = default;
  explicit Installed(std::shared_ptr<LogCapture> c) : c_(std::move(c)) {}
  Installed(Installed&& o) noexcept : c_(std::move(o.c_)) {}
  // Taking over a newer capture: the old one is simply let go (the newer
  // one is installed already, so nothing is reset).
  Installed& operator=(Installed&& o) noexcept {
    c_ = std::move(o.c_);
    return *this;
  }
  ~Installed() {
    if (c_) logging::testing::Reset();
  }
  LogCapture* operator->() const { return c_.get(); }
  LogCapture& operator*() const { return *c_; }
  std::shared_ptr<LogCapture> get() const { return c_; }

 private:
  std::shared_ptr<LogCapture> c_;
};

inline LogCapture::Installed LogCapture::Install(logging::Level level) {
  auto c = std::make_shared<LogCapture>();
  logging::testing::Reset();
  logging::testing::SetMinLevel(level);
  logging::testing::SetWriters({c});
  return Installed(std::move(c));
}

}  // namespace testsupport
