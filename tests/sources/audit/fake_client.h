// A scripted audit client: a fake kernel (status, rules, pending records)
// that tests inspect after the collector took the client.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libaudit/netlink.h"
#include "sources/audit/collector.h"

namespace audittest {

struct FakeKernel {
  std::mutex mu;
  std::condition_variable cv;
  libaudit::AuditStatus status;
  std::vector<std::string> rules;
  std::vector<std::string> calls;  // every change request, in order
  std::deque<libaudit::RawAuditMessage> records;
  // GetStatus reports this PID for its first `busyReads` calls.
  uint32_t busyPID = 0;
  int busyReads = 0;
  int statusReads = 0;
  runtime::Error setPIDError;
  runtime::Error getRulesError;
  bool interrupted = false;
  bool closed = false;
  uint32_t ownPID = 4242;

  void Push(uint16_t type, std::string text) {
    {
      std::lock_guard<std::mutex> lk(mu);
      records.push_back(libaudit::RawAuditMessage{type, std::move(text)});
    }
    cv.notify_all();
  }
  bool Called(const std::string& what) {
    std::lock_guard<std::mutex> lk(mu);
    for (auto& c : calls) {
      if (c.rfind(what, 0) == 0) return true;
    }
    return false;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lk(mu);
    return calls;
  }
  int StatusReads() {
    std::lock_guard<std::mutex> lk(mu);
    return statusReads;
  }
  size_t Pending() {
    std::lock_guard<std::mutex> lk(mu);
    return records.size();
  }
};

class FakeClient : public audit::Clienter {
 public:
  FakeClient(std::shared_ptr<FakeKernel> k, bool multicast) : k_(std::move(k)), multicast_(multicast) {}

  runtime::Error AddRule(std::string_view rule) override {
    std::lock_guard<std::mutex> lk(k_->mu);
    k_->calls.push_back("AddRule");
    k_->rules.emplace_back(rule);
    return {};
  }
  runtime::Result<int> DeleteRules() override {
    std::lock_guard<std::mutex> lk(k_->mu);
    k_->calls.push_back("DeleteRules");
    int n = static_cast<int>(k_->rules.size());
    k_->rules.clear();
    return n;
  }
  runtime::Result<std::vector<std::string>> GetRules() override {
    std::lock_guard<std::mutex> lk(k_->mu);
    if (k_->getRulesError) return k_->getRulesError;
    return k_->rules;
  }
  runtime::Error Close() override {
    {
      std::lock_guard<std::mutex> lk(k_->mu);
      if (k_->closed) return {};
      k_->closed = true;
      k_->calls.push_back("Close");
      if (k_->status.PID == k_->ownPID) k_->status.PID = 0;
    }
    k_->cv.notify_all();
    return {};
  }
  runtime::Result<libaudit::AuditStatus> GetStatus() override {
    std::lock_guard<std::mutex> lk(k_->mu);
    libaudit::AuditStatus s = k_->status;
    if (k_->statusReads++ < k_->busyReads) s.PID = k_->busyPID;
    return s;
  }
  runtime::Result<libaudit::RawAuditMessage> Receive(bool nonBlocking) override {
    std::unique_lock<std::mutex> lk(k_->mu);
    for (;;) {
      if (k_->closed) return libaudit::ErrClosed();
      if (!k_->records.empty()) {
        auto m = std::move(k_->records.front());
        k_->records.pop_front();
        return m;
      }
      if (k_->interrupted) return libaudit::ErrInterrupted();
      if (nonBlocking) return runtime::ErrnoError("recvfrom", EAGAIN);
      k_->cv.wait(lk);
    }
  }
  runtime::Error SetBacklogLimit(uint32_t limit, libaudit::WaitMode wm) override {
    return Set("SetBacklogLimit " + std::to_string(limit) + Mode(wm), [&] { k_->status.BacklogLimit = limit; });
  }
  runtime::Error SetEnabled(bool enabled, libaudit::WaitMode wm) override {
    return Set(std::string("SetEnabled ") + (enabled ? "1" : "0") + Mode(wm),
               [&] { k_->status.Enabled = enabled ? 1 : 0; });
  }
  runtime::Error SetFailure(libaudit::FailureMode fm, libaudit::WaitMode wm) override {
    return Set("SetFailure " + std::to_string(fm) + Mode(wm), [&] { k_->status.Failure = fm; });
  }
  runtime::Error SetPID(libaudit::WaitMode wm) override {
    std::lock_guard<std::mutex> lk(k_->mu);
    k_->calls.push_back("SetPID" + Mode(wm));
    if (k_->setPIDError) return k_->setPIDError;
    k_->status.PID = k_->ownPID;
    return {};
  }
  void Interrupt() override {
    {
      std::lock_guard<std::mutex> lk(k_->mu);
      k_->interrupted = true;
    }
    k_->cv.notify_all();
  }
  bool Multicast() const override { return multicast_; }

 private:
  static std::string Mode(libaudit::WaitMode wm) { return wm == libaudit::WaitModeBlocking ? " wait" : " nowait"; }
  template <typename F>
  runtime::Error Set(std::string call, F apply) {
    std::lock_guard<std::mutex> lk(k_->mu);
    k_->calls.push_back(std::move(call));
    apply();
    return {};
  }
  std::shared_ptr<FakeKernel> k_;
  bool multicast_;
};

// A client opener handing out clients of `k`; records what it was given.
struct FakeOpener {
  std::shared_ptr<FakeKernel> kernel = std::make_shared<FakeKernel>();
  bool multicast = false;
  std::string rulesGiven;
  bool useSystemRulesGiven = false;
  runtime::Error openError;

  audit::ClientOpener Fn() {
    return [this](const std::string& rules, bool useSystemRules) -> runtime::Result<std::unique_ptr<audit::Clienter>> {
      rulesGiven = rules;
      useSystemRulesGiven = useSystemRules;
      if (openError) return openError;
      return std::unique_ptr<audit::Clienter>(std::make_unique<FakeClient>(kernel, multicast));
    };
  }
};

}  // namespace audittest
