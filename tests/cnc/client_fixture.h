// Shared pieces of the C&C client's tests: a management test server over
// HTTPS, a configuration directory of the test's own, a clock the test
// drives, and a medium decorator that records when each request was sent.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cnc/clock.h"
#include "cnc/crypto.h"
#include "cnc/http_medium.h"
#include "cnc/poller.h"
#include "cnc/sender.h"
#include "config/identity.h"
#include "support/cnc_server.h"
#include "support/scoped_env.h"
#include "support/test_server.h"

namespace cnctest {

using namespace std::chrono_literals;

// Time moves only when a waiter waits (it jumps to the waiter's deadline)
// or the test advances it. Every wait is recorded.
class FakeClock : public cnc::Clock {
 public:
  runtime::TimePoint Now() override {
    std::lock_guard<std::mutex> lk(mu_);
    return now_;
  }
  bool WaitUntil(const runtime::Context& ctx, runtime::TimePoint t) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (ctx.Done()) return true;
      waits_.push_back(t - now_);
      now_ = std::max(now_, t);
      hook = on_wait_;
    }
    if (hook) hook();
    return ctx.Done();
  }
  void Advance(runtime::Duration d) {
    std::lock_guard<std::mutex> lk(mu_);
    now_ += d;
  }
  std::vector<runtime::Duration> Waits() const {
    std::lock_guard<std::mutex> lk(mu_);
    return waits_;
  }
  runtime::Duration Elapsed() {
    std::lock_guard<std::mutex> lk(mu_);
    return now_ - start_;
  }
  runtime::TimePoint Start() const { return start_; }
  // Runs after each wait (to cancel a context in the middle of one).
  void OnWait(std::function<void()> f) {
    std::lock_guard<std::mutex> lk(mu_);
    on_wait_ = std::move(f);
  }

 private:
  mutable std::mutex mu_;
  const runtime::TimePoint start_ = runtime::TimePoint() + std::chrono::hours(1000);
  runtime::TimePoint now_ = start_;
  std::vector<runtime::Duration> waits_;
  std::function<void()> on_wait_;
};

// Passes every request on, noting the path and the clock's time; a hook
// may run before a request (to move the clock or cancel a context).
class RecordingMedium : public cnc::Medium {
 public:
  RecordingMedium(std::shared_ptr<cnc::Medium> inner, std::shared_ptr<cnc::Clock> clock)
      : inner_(std::move(inner)), clock_(std::move(clock)) {}
  runtime::Result<std::string> SendBytes(std::string_view path, std::string_view method,
                                         std::string_view body) override {
    std::function<void(const std::string&, size_t)> hook;
    size_t n;
    {
      std::lock_guard<std::mutex> lk(mu_);
      sent_.push_back({std::string(path), clock_->Now()});
      n = std::count_if(sent_.begin(), sent_.end(), [&](const auto& s) { return s.path == path; });
      hook = hook_;
    }
    if (hook) hook(std::string(path), n);
    return inner_->SendBytes(path, method, body);
  }
  struct Sent {
    std::string path;
    runtime::TimePoint at;
  };
  std::vector<Sent> Sends(std::string_view path) const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<Sent> out;
    for (const auto& s : sent_) {
      if (s.path == path) out.push_back(s);
    }
    return out;
  }
  // Called with the path and how many requests went to it so far.
  void BeforeSend(std::function<void(const std::string&, size_t)> hook) {
    std::lock_guard<std::mutex> lk(mu_);
    hook_ = std::move(hook);
  }

 private:
  std::shared_ptr<cnc::Medium> inner_;
  std::shared_ptr<cnc::Clock> clock_;
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
  std::function<void(const std::string&, size_t)> hook_;
};

inline const testsupport::TestCA& CA() {
  static const testsupport::TestCA ca = testsupport::TestCA::Create("cnc client test CA");
  return ca;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      env_.emplace_back(std::make_unique<testsupport::ScopedEnv>(v, nullptr));
    }
    config::SetDirsForTest(
        {dir_.path() + "/opt", ConfigDir(), dir_.path() + "/backup", dir_.path() + "/var", dir_.path() + "/log", ""});
    ASSERT_EQ(::mkdir(ConfigDir().c_str(), 0700), 0);
    bundle_ = dir_.File("ca.pem");
    CA().WriteCertFile(bundle_);
    server_ = testsupport::ManagementServer::Start(CA());
    ASSERT_TRUE(server_);
  }
  void TearDown() override {
    cancel_();
    server_->Stop();
  }

  std::string ConfigDir() const { return dir_.path() + "/etc"; }

  cnc::HTTPMediumConfig MediumConfig(const std::string& url = "") {
    cnc::HTTPMediumConfig c;
    c.IntakeKey = "test-intake-key";
    c.ServerURL = url.empty() ? server_->URL() : url;
    c.Context = ctx_;
    c.HTTP.ca_bundle_path = bundle_;
    return c;
  }

  // The medium, crypto manager and poller against the test server, with
  // the fake clock; the medium records every request.
  void Assemble(const std::string& url = "") {
    auto http = cnc::NewHTTPMedium(MediumConfig(url));
    ASSERT_TRUE(http.ok()) << http.error().message();
    medium_ = std::make_shared<RecordingMedium>(*http, clock_);
    auto crypto = cnc::CreateCryptoManager(medium_, ConfigDir());
    ASSERT_TRUE(crypto.ok()) << crypto.error().message();
    crypto_ = *crypto;
    cnc::IncomingReaderConfig rc;
    rc.Medium = medium_;
    rc.IntakeKey = "test-intake-key";
    rc.Context = ctx_;
    rc.Queries = queries_;
    rc.Results = results_;
    rc.Clock = clock_;
    rc.Describe = [this] {
      std::lock_guard<std::mutex> lk(describe_mu_);
      return description_;
    };
    auto reader = cnc::NewIncomingReader(rc, crypto_);
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    reader_ = *reader;
  }

  std::shared_ptr<cnc::ResultSender> Sender(
      std::function<double()> random = [] { return 0.5; }, bool with_reader = true) {
    cnc::ResultSenderConfig sc;
    sc.Medium = medium_;
    sc.Results = results_;
    sc.Context = ctx_;
    sc.Clock = clock_;
    sc.BackoffRandom = std::move(random);
    auto sender = cnc::NewResultSender(sc, crypto_, with_reader ? reader_ : nullptr);
    EXPECT_TRUE(sender.ok()) << sender.error().message();
    return sender.ok() ? *sender : nullptr;
  }

  // Registers the agent with the server as an enrolment would.
  void Enrol() { ASSERT_TRUE(reader_->Enroll().ok()); }

  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
  testsupport::TempDir dir_;
  std::string bundle_;
  std::unique_ptr<testsupport::ManagementServer> server_;
  std::pair<runtime::Context, runtime::CancelFunc> ctx_pair_ = runtime::WithCancel(runtime::Context::Background());
  runtime::Context ctx_ = ctx_pair_.first;
  runtime::CancelFunc cancel_ = ctx_pair_.second;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<cnc::QueryQueue> queries_ = std::make_shared<cnc::QueryQueue>(0);
  std::shared_ptr<cnc::ResultQueue> results_ = std::make_shared<cnc::ResultQueue>(0);
  std::shared_ptr<RecordingMedium> medium_;
  std::shared_ptr<cnc::CryptoManager> crypto_;
  std::shared_ptr<cnc::IncomingReader> reader_;
  std::mutex describe_mu_;
  cnc::AgentDescription description_{"", {"playbook-runner"}};
};

}  // namespace cnctest
