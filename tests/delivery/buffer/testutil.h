// Helpers for the delivery pipeline tests: captured log lines, temporary
// directories, numbered events and a scripted fake HTTP transport.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "delivery/shipper/shipper.h"
#include "event/raw_batch.h"
#include "platform/logging/log.h"
#include "support/log_capture.h"

namespace testutil {

// The local test server writes to sockets a client may have closed.
inline const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/pipeline_test_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Event number n as a small JSON document, padded to `size` bytes.
inline event::RawEvent Numbered(int n, size_t size = 0) {
  std::string s = "{\"n\":" + std::to_string(n) + ",\"pad\":\"";
  while (s.size() + 2 < size) s.push_back('x');
  s += "\"}";
  return event::MakeRaw(s);
}
inline int NumberOf(const event::RawEvent& e) {
  return nlohmann::json::parse(std::string(event::RawBytes(e)))["n"].get<int>();
}

inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Spool files that are complete: a ".tmp" name is still being written.
inline std::vector<std::string> ReadyNames(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& n : Names(dir)) {
    if (n.size() < 4 || n.compare(n.size() - 4, 4, ".tmp") != 0) out.push_back(n);
  }
  return out;
}

inline std::string ReadFile(const std::string& path) {
  std::string s;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return s;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

inline void WriteFile(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Event numbers inside an intake body.
inline std::vector<int> NumbersInBody(const std::string& body) {
  std::vector<int> out;
  auto j = nlohmann::json::parse(body);
  for (auto& s : j["jsons"]) out.push_back(nlohmann::json::parse(s.get<std::string>())["n"].get<int>());
  return out;
}

// A Transport that records requests and answers from a script.
class FakeTransport : public shipper::Transport {
 public:
  struct Request {
    std::string url;
    shipper::Headers headers;
    std::string body;
    size_t max_body;
  };
  // Answers in order; when the script runs out, `fallback` answers.
  std::deque<shipper::PostResult> script;
  std::function<shipper::PostResult(const Request&)> fallback = [](const Request&) {
    shipper::PostResult r;
    r.status = 200;
    return r;
  };
  // Optional delay per request (cancelled by the context).
  std::chrono::milliseconds delay{0};

  shipper::PostResult Post(const runtime::Context& ctx, const std::string& url, const shipper::Headers& headers,
                           std::string_view body, size_t max_body) override {
    Request req{url, headers, std::string(body), max_body};
    if (delay.count() > 0 && ctx.WaitFor(delay)) {
      shipper::PostResult r;
      r.err = ctx.Err();
      std::lock_guard<std::mutex> lk(mu_);
      attempts_.push_back(req);
      return r;
    }
    shipper::PostResult r;
    {
      std::lock_guard<std::mutex> lk(mu_);
      attempts_.push_back(req);
      if (!script.empty()) {
        r = script.front();
        script.pop_front();
      } else {
        r = fallback(req);
      }
      if (!r.err && r.status >= 200 && r.status <= 299) delivered_.push_back(req);
    }
    cv_.notify_all();
    return r;
  }
  std::vector<Request> Attempts() const {
    std::lock_guard<std::mutex> lk(mu_);
    return attempts_;
  }
  std::vector<Request> Delivered() const {
    std::lock_guard<std::mutex> lk(mu_);
    return delivered_;
  }
  // Every event number delivered, in delivery order.
  std::vector<int> DeliveredNumbers() const {
    std::vector<int> out;
    for (auto& r : Delivered())
      for (int n : NumbersInBody(r.body)) out.push_back(n);
    return out;
  }
  bool WaitDelivered(size_t events, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      size_t n = 0;
      for (auto& r : delivered_) n += NumbersInBody(r.body).size();
      if (n >= events) return true;
      if (cv_.wait_until(lk, until) == std::cv_status::timeout) return false;
    }
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> attempts_;
  std::vector<Request> delivered_;
};

inline shipper::PostResult Status(int code, std::string body = "") {
  shipper::PostResult r;
  r.status = code;
  r.body = std::move(body);
  return r;
}
inline shipper::PostResult TransportError(const std::string& text) {
  shipper::PostResult r;
  r.err = runtime::Error::New(text);
  return r;
}

// Checks that `got` holds each of 0..n-1 exactly once.
inline ::testing::AssertionResult ExactlyOnce(const std::vector<int>& got, int n) {
  std::map<int, int> seen;
  for (int x : got) ++seen[x];
  for (int i = 0; i < n; ++i) {
    if (seen[i] != 1) return ::testing::AssertionFailure() << "event " << i << " seen " << seen[i] << " times";
  }
  if (static_cast<int>(got.size()) != n)
    return ::testing::AssertionFailure() << got.size() << " events delivered, want " << n;
  return ::testing::AssertionSuccess();
}

}  // namespace testutil
