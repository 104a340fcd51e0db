// Against the running kernel: status round trip, a rule this test owns,
// and the records of a marked execve received unicast and multicast. Each
// test holds the machine-wide audit lock, restores what it changed and
// deletes only its own rule.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "auditlock/audit_lock.h"
#include "kit/runtime/context.h"
#include "libaudit/client.h"

namespace libaudit {
namespace {

using namespace std::chrono_literals;

std::string UniqueToken() {
  std::random_device rd;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d-%08x", ::getpid(), rd());
  return buf;
}

// A watch rule by hand (what `-w path -p x -k key` becomes): exit filter,
// always, every syscall, fields watch=path, perm=x, key=key.
std::string WatchExecRule(const std::string& path, const std::string& key) {
  const size_t buflen = path.size() + key.size();
  std::string bytes(sizeof(audit_rule_data) + buflen, '\0');
  audit_rule_data r{};
  r.flags = AUDIT_FILTER_EXIT;
  r.action = AUDIT_ALWAYS;
  for (auto& m : r.mask) m = 0xffffffffu;
  r.field_count = 3;
  r.fields[0] = AUDIT_WATCH;
  r.fieldflags[0] = AUDIT_EQUAL;
  r.values[0] = static_cast<uint32_t>(path.size());
  r.fields[1] = AUDIT_PERM;
  r.fieldflags[1] = AUDIT_EQUAL;
  r.values[1] = AUDIT_PERM_EXEC;
  r.fields[2] = AUDIT_FILTERKEY;
  r.fieldflags[2] = AUDIT_EQUAL;
  r.values[2] = static_cast<uint32_t>(key.size());
  r.buflen = static_cast<uint32_t>(buflen);
  std::memcpy(bytes.data(), &r, sizeof r);
  std::memcpy(bytes.data() + sizeof r, path.data(), path.size());
  std::memcpy(bytes.data() + sizeof r + path.size(), key.data(), key.size());
  return bytes;
}

bool RuleHasKey(const std::string& rule, const std::string& key) {
  if (rule.size() < sizeof(audit_rule_data)) return false;
  return rule.find(key, sizeof(audit_rule_data)) != std::string::npos;
}

// A private copy of /bin/true in a fresh directory, so the watch and the
// execution are ours alone.
class MarkedProgram {
 public:
  MarkedProgram() {
    char tmpl[] = "/tmp/audit-netlink-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    path_ = dir_ + "/marked-" + UniqueToken();
    std::ifstream in("/bin/true", std::ios::binary);
    std::ofstream out(path_, std::ios::binary);
    out << in.rdbuf();
    out.close();
    ::chmod(path_.c_str(), 0755);
  }
  ~MarkedProgram() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  bool ok() const { return !dir_.empty(); }

  // Runs it once; true when it exited 0.
  bool Run() const {
    pid_t pid = ::fork();
    if (pid == 0) {
      char* const argv[] = {const_cast<char*>(path_.c_str()), nullptr};
      char* const envp[] = {nullptr};
      ::execve(path_.c_str(), argv, envp);
      ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  std::string dir_;
  std::string path_;
};

// Reads records until a SYSCALL record carrying key="<key>" arrives or the
// time is up (the client is interrupted then, which ends the blocked read).
bool ReceiveMarkedSyscall(AuditClient& client, const std::string& key, std::string* record) {
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), 20s);
  ctx.OnCancel([&client] { client.Interrupt(); });
  const std::string marker = "key=\"" + key + "\"";
  bool found = false;
  for (;;) {
    auto r = client.Receive(false);
    if (!r.ok()) {
      if (r.error().Is(ErrInterrupted())) break;
      ADD_FAILURE() << "receive failed: " << r.error().message();
      break;
    }
    if (r->Type == AUDIT_SYSCALL && r->Data.find(marker) != std::string::npos) {
      *record = r->Data;
      found = true;
      break;
    }
  }
  cancel();
  return found;
}

TEST(KernelAuditTest, StatusRoundTrip) {
  auditlock::AuditLock lock;
  AUDIT_LOCK_OR_SKIP(lock);
  AuditClient& c = lock.client();
  const AuditStatus before = lock.saved();

  const uint32_t backlog = before.BacklogLimit == 4321 ? 4322 : 4321;
  const uint32_t rate = before.RateLimit == 0 ? 5000 : 0;
  const uint32_t wait = before.BacklogWaitTime == 12345 ? 12346 : 12345;
  ASSERT_TRUE(c.SetBacklogLimit(backlog, WaitModeBlocking).ok());
  ASSERT_TRUE(c.SetRateLimit(rate, WaitModeBlocking).ok());
  ASSERT_TRUE(c.SetBacklogWaitTime(wait, WaitModeDeferred).ok());
  ASSERT_TRUE(c.WaitForPendingACKs().ok());

  auto now = c.GetStatus();
  ASSERT_TRUE(now.ok()) << now.error().message();
  EXPECT_EQ(now->BacklogLimit, backlog);
  EXPECT_EQ(now->RateLimit, rate);
  EXPECT_EQ(now->BacklogWaitTime, wait);
  EXPECT_EQ(now->Enabled, before.Enabled);

  // The kernel refuses an out-of-range value, and the refusal is an error.
  runtime::Error refused = c.SetFailure(99, WaitModeBlocking);
  EXPECT_EQ(refused.sys_errno(), EINVAL) << refused.message();

  ASSERT_TRUE(lock.Restore().ok());
  auto after = c.GetStatus();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->BacklogLimit, before.BacklogLimit);
  EXPECT_EQ(after->RateLimit, before.RateLimit);
  EXPECT_EQ(after->BacklogWaitTime, before.BacklogWaitTime);
  EXPECT_EQ(after->Failure, before.Failure);
}

TEST(KernelAuditTest, RuleAddListDelete) {
  auditlock::AuditLock lock;
  AUDIT_LOCK_OR_SKIP(lock);
  MarkedProgram prog;
  ASSERT_TRUE(prog.ok());
  const std::string key = "netlink-test-" + UniqueToken();
  const std::string rule = WatchExecRule(prog.path(), key);
  AuditClient& c = lock.client();

  ASSERT_TRUE(lock.AddRule(rule).ok());
  runtime::Error again = c.AddRule(rule);
  EXPECT_TRUE(again.Is(ErrRuleExists())) << again.message();

  auto rules = c.GetRules();
  ASSERT_TRUE(rules.ok()) << rules.error().message();
  const std::string* listed = nullptr;
  for (const auto& r : *rules) {
    if (RuleHasKey(r, key)) listed = &r;
  }
  ASSERT_NE(listed, nullptr) << "our rule is listed";

  // Delete exactly what the kernel listed.
  ASSERT_TRUE(c.DeleteRule(*listed).ok());
  auto rules2 = c.GetRules();
  ASSERT_TRUE(rules2.ok());
  for (const auto& r : *rules2) EXPECT_FALSE(RuleHasKey(r, key));

  // A second deletion is refused, and reported as such.
  runtime::Error gone = c.DeleteRule(rule);
  EXPECT_EQ(gone.sys_errno(), ENOENT) << gone.message();
}

TEST(KernelAuditTest, MarkedExecveArrivesUnicast) {
  auditlock::AuditLock lock;
  AUDIT_LOCK_OR_SKIP(lock);
  MarkedProgram prog;
  ASSERT_TRUE(prog.ok());
  const std::string key = "netlink-uni-" + UniqueToken();
  ASSERT_TRUE(lock.client().SetEnabled(true, WaitModeBlocking).ok());
  ASSERT_TRUE(lock.AddRule(WatchExecRule(prog.path(), key)).ok());

  auto opened = NewAuditClient();
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto& client = *opened;
  ASSERT_TRUE(client->SetPID(WaitModeBlocking).ok());
  auto st = lock.client().GetStatus();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->PID, static_cast<uint32_t>(::getpid()));

  ASSERT_TRUE(prog.Run());
  std::string record;
  EXPECT_TRUE(ReceiveMarkedSyscall(*client, key, &record));
#if defined(__x86_64__)
  EXPECT_NE(record.find("syscall=59"), std::string::npos) << record;  // execve
#endif
  EXPECT_NE(record.find("success=yes"), std::string::npos) << record;

  ASSERT_TRUE(client->Close().ok());
  // Close cleared the registration it made (its acknowledgement is not
  // read, so give the kernel a moment to apply it).
  uint32_t pid = 1;
  for (int i = 0; i < 100 && pid != 0; ++i) {
    auto s = lock.client().GetStatus();
    ASSERT_TRUE(s.ok());
    pid = s->PID;
    if (pid != 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pid, lock.saved().PID);
}

TEST(KernelAuditTest, MarkedExecveArrivesMulticast) {
  auditlock::AuditLock lock;
  AUDIT_LOCK_OR_SKIP(lock);
  MarkedProgram prog;
  ASSERT_TRUE(prog.ok());
  const std::string key = "netlink-multi-" + UniqueToken();
  ASSERT_TRUE(lock.client().SetEnabled(true, WaitModeBlocking).ok());
  ASSERT_TRUE(lock.AddRule(WatchExecRule(prog.path(), key)).ok());

  auto opened = NewMulticastAuditClient();
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto& client = *opened;

  ASSERT_TRUE(prog.Run());
  std::string record;
  EXPECT_TRUE(ReceiveMarkedSyscall(*client, key, &record));
  EXPECT_NE(record.find("exe=\"" + prog.path() + "\""), std::string::npos) << record;

  auto st = lock.client().GetStatus();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->PID, lock.saved().PID) << "a multicast reader does not register";
  EXPECT_TRUE(client->Close().ok());
}

}  // namespace
}  // namespace libaudit
