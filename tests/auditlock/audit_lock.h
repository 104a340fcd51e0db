// Machine-wide exclusion for tests that touch the kernel's audit state.
//
// The kernel's audit settings, its registered audit daemon and its rules
// are global to the machine and shared with every other test run on it.
// An AuditLock, for the whole life of one test:
//   - holds an exclusive flock on /run/lock/endpoint-agent-audit.lock, so
//     such tests run one at a time across every process on the machine; it
//     writes its PID and command line into the file, and a test that cannot
//     get the lock within a bounded wait fails naming that holder;
//   - waits while another live process is registered as the audit daemon;
//   - saves the audit status and, at the end, sets back every setting the
//     test changed (enabled, failure, rate limit, backlog limit, backlog
//     wait time, and this process's own registration);
//   - deletes the rules added through it, and only those.
// It never sets enabled = 2 (locked) nor failure = 2 (panic).
//
//   TEST(X, Y) {
//     auditlock::AuditLock lock;
//     AUDIT_LOCK_OR_SKIP(lock);
//     ASSERT_TRUE(lock.client().SetBacklogLimit(9000, libaudit::WaitModeBlocking).ok());
//     ASSERT_TRUE(lock.AddRule(rule_bytes).ok());
//   }  // status restored, rule deleted, lock released
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libaudit/client.h"
#include "libaudit/netlink.h"

namespace auditlock {

inline constexpr const char* kLockPath = "/run/lock/endpoint-agent-audit.lock";

class AuditLock {
 public:
  struct Options {
    // How long to wait for another registered audit daemon to go away.
    std::chrono::seconds daemon_wait{120};
    // How long to wait for the lock itself (below ctest's 300 s time-out).
    std::chrono::seconds lock_wait{150};
    // The lock file; tests of the lock itself use one of their own.
    std::string lock_path = kLockPath;
  };

  AuditLock() : AuditLock(Options{}) {}

  explicit AuditLock(Options opt) {
    ::mkdir("/run/lock", 01777);
    fd_ = ::open(opt.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      error_ = "cannot open " + opt.lock_path + ": " + std::strerror(errno);
      return;
    }
    // A bounded wait: a test stuck behind a holder fails with the holder's
    // name instead of sitting out ctest's time-out.
    const auto lock_deadline = std::chrono::steady_clock::now() + opt.lock_wait;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        error_ = "cannot lock " + opt.lock_path + ": " + std::strerror(errno);
        return;
      }
      if (std::chrono::steady_clock::now() >= lock_deadline) {
        error_ = "the kernel audit lock " + opt.lock_path + " is still held after " +
                 std::to_string(opt.lock_wait.count()) + " s by " + Holder();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    WriteHolder();

    auto c = libaudit::NewAuditClient();
    if (!c.ok()) {
      skip_ = "kernel audit is not reachable: " + c.error().message();
      return;
    }
    client_ = std::move(*c);

    const auto deadline = std::chrono::steady_clock::now() + opt.daemon_wait;
    for (;;) {
      auto st = client_->GetStatus();
      if (!st.ok()) {
        int e = st.error().sys_errno();
        if (e == EPERM || e == EACCES) {
          skip_ =
              "kernel audit control refused (not root, or not in the initial PID namespace): " + st.error().message();
        } else {
          error_ = "cannot read the audit status: " + st.error().message();
        }
        return;
      }
      if (!OtherDaemon(st->PID)) {
        saved_ = *st;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        skip_ = "another audit daemon (pid " + std::to_string(st->PID) + ") stayed registered";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (saved_.Enabled == 2) {
      skip_ = "the kernel audit configuration is locked (enabled = 2)";
      return;
    }
    ok_ = true;
  }

  ~AuditLock() {
    if (ok_) {
      (void)RemoveRules();
      (void)Restore();
    }
    client_.reset();
    if (fd_ >= 0) ::close(fd_);  // releases the flock
  }

  AuditLock(const AuditLock&) = delete;
  AuditLock& operator=(const AuditLock&) = delete;

  // True when the test may go on; else skip_reason() or error() says why.
  bool ok() const { return ok_; }
  const std::string& skip_reason() const { return skip_; }
  const std::string& error() const { return error_; }

  // A unicast client for the test's own requests.
  libaudit::AuditClient& client() { return *client_; }
  // The status as it was when the lock was taken.
  const libaudit::AuditStatus& saved() const { return saved_; }

  // Adds a rule and remembers it for deletion.
  runtime::Error AddRule(std::string_view rule) {
    runtime::Error err = client_->AddRule(rule);
    if (!err) rules_.emplace_back(rule);
    return err;
  }

  // Deletes the rules added through this lock (one already gone is fine).
  runtime::Error RemoveRules() {
    runtime::Error first;
    for (const auto& r : rules_) {
      runtime::Error err = client_->DeleteRule(r);
      if (err && err.sys_errno() != ENOENT && !first) first = err;
    }
    rules_.clear();
    return first;
  }

  // Sets back every saved setting that differs now.
  runtime::Error Restore() {
    auto st = client_->GetStatus();
    if (!st.ok()) return st.error();
    runtime::Error first;
    auto keep = [&first](runtime::Error e) {
      if (e && !first) first = e;
    };
    using libaudit::WaitModeBlocking;
    const libaudit::AuditStatus& s = saved_;
    if (st->Enabled != s.Enabled && st->Enabled != 2 && s.Enabled < 2)
      keep(client_->SetEnabled(s.Enabled == 1, WaitModeBlocking));
    if (st->Failure != s.Failure && s.Failure != 2) keep(client_->SetFailure(s.Failure, WaitModeBlocking));
    if (st->RateLimit != s.RateLimit) keep(client_->SetRateLimit(s.RateLimit, WaitModeBlocking));
    if (st->BacklogLimit != s.BacklogLimit) keep(client_->SetBacklogLimit(s.BacklogLimit, WaitModeBlocking));
    if (st->BacklogWaitTime != s.BacklogWaitTime)
      keep(client_->SetBacklogWaitTime(s.BacklogWaitTime, WaitModeBlocking));
    if (st->PID != 0 && st->PID == static_cast<uint32_t>(::getpid())) keep(ClearOwnRegistration());
    return first;
  }

  // Unregisters this process as the audit daemon (any of its sockets may).
  runtime::Error ClearOwnRegistration() {
    auto nl = libaudit::NetlinkClient::New(NETLINK_AUDIT, 0, 0);
    if (!nl.ok()) return nl.error();
    libaudit::AuditStatus s;
    s.Mask = libaudit::AuditStatusPID;
    s.PID = 0;
    libaudit::NetlinkMessage m;
    m.Header.nlmsg_type = AUDIT_SET;
    m.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    m.Data = s.Marshal();
    auto seq = (*nl)->Send(m);
    if (!seq.ok()) return seq.error();
    for (int i = 0; i < 100; ++i) {
      auto r = (*nl)->Receive(true, libaudit::ParseNetlinkAuditMessage);
      if (r.ok() && (*r)[0].Header.nlmsg_seq == *seq && (*r)[0].Header.nlmsg_type == NLMSG_ERROR) {
        int32_t v = 0;
        if ((*r)[0].Data.size() >= 4) std::memcpy(&v, (*r)[0].Data.data(), 4);
        return v == 0 ? runtime::Error() : libaudit::SyscallError(-v);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return libaudit::ErrNoReply();
  }

 private:
  // Records who holds the lock: "pid <n>: <command line>".
  void WriteHolder() {
    std::string who = "pid " + std::to_string(::getpid()) + ": " + ReadCmdline("/proc/self/cmdline");
    if (::ftruncate(fd_, 0) == 0) (void)!::pwrite(fd_, who.data(), who.size(), 0);
  }

  std::string Holder() const {
    char buf[4096];
    ssize_t n = ::pread(fd_, buf, sizeof buf, 0);
    if (n <= 0) return "an unknown process (the lock file names none)";
    return std::string(buf, static_cast<size_t>(n));
  }

  static std::string ReadCmdline(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "?";
    char buf[2048];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return "?";
    std::string s(buf, static_cast<size_t>(n));
    while (!s.empty() && s.back() == '\0') s.pop_back();
    for (char& c : s)
      if (c == '\0') c = ' ';
    return s;
  }

  // A live process other than this one is registered as the audit daemon.
  // A registration left by a process that died is stale: the kernel drops
  // it as soon as it next tries to reach it.
  static bool OtherDaemon(uint32_t pid) {
    if (pid == 0 || pid == static_cast<uint32_t>(::getpid())) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
  }

  int fd_ = -1;
  bool ok_ = false;
  std::string skip_;
  std::string error_;
  std::unique_ptr<libaudit::AuditClient> client_;
  libaudit::AuditStatus saved_;
  std::vector<std::string> rules_;
};

}  // namespace auditlock

// Skips the test when kernel audit cannot be used here, fails it on an
// unexpected error.
#define AUDIT_LOCK_OR_SKIP(lock)                            \
  do {                                                      \
    if (!(lock).error().empty()) FAIL() << (lock).error();  \
    if (!(lock).ok()) GTEST_SKIP() << (lock).skip_reason(); \
  } while (0)
