// Rules added by the loader against the same rule text added by auditctl,
// compared in the kernel's own listing (auditctl -l), not in the bytes
// sent: the kernel normalises what it stores. Each test holds the
// machine-wide audit lock, and deletes exactly the rules it added.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "auditlock/audit_lock.h"
#include "libaudit/rule/loader.h"

namespace audit {
namespace {

struct ExecResult {
  int status = -1;
  std::string out;  // standard output and error
};

// Runs a program with the given arguments (no shell) and collects its output.
ExecResult Exec(const std::vector<std::string>& argv) {
  ExecResult r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  if (pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

bool HaveAuditctl() { return Exec({"auditctl", "-v"}).status == 0; }

// The kernel's rules as auditctl lists them, one line each.
std::vector<std::string> Listing() {
  ExecResult r = Exec({"auditctl", "-l"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line == "No rules") continue;
    lines.push_back(line);
  }
  return lines;
}

// The lines of `after` that `before` does not hold (counted, order kept).
std::vector<std::string> NewLines(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::map<std::string, int> seen;
  for (const auto& l : before) seen[l]++;
  std::vector<std::string> out;
  for (const auto& l : after) {
    if (seen[l] > 0) {
      seen[l]--;
      continue;
    }
    out.push_back(l);
  }
  return out;
}

// Deletes, at scope end, every kernel rule that was not there at its
// start: the rules auditctl added for this test. Rules are matched by
// their kernel bytes, so nothing else is touched.
class AuditctlRules {
 public:
  explicit AuditctlRules(libaudit::AuditClient& c) : client_(c) { Snapshot(); }
  ~AuditctlRules() { Remove(); }
  void Snapshot() {
    auto r = client_.GetRules();
    ASSERT_TRUE(r.ok()) << r.error().message();
    before_ = *r;
  }
  void Remove() {
    auto r = client_.GetRules();
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::multiset<std::string> keep(before_.begin(), before_.end());
    for (const auto& rule : *r) {
      auto it = keep.find(rule);
      if (it != keep.end()) {
        keep.erase(it);
        continue;
      }
      EXPECT_FALSE(client_.DeleteRule(rule)) << "could not delete a rule auditctl added";
    }
  }

 private:
  libaudit::AuditClient& client_;
  std::vector<std::string> before_;
};

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

#define AUDITCTL_OR_SKIP()                                                 \
  do {                                                                     \
    if (!HaveAuditctl()) GTEST_SKIP() << "auditctl is not installed here"; \
  } while (0)

// One rule per field kind, operator and rule shape the builder knows.
TEST(RuleKernelTest, ListingMatchesAuditctlForEveryFieldKind) {
  auditlock::AuditLock lock;
  AUDIT_LOCK_OR_SKIP(lock);
  AUDITCTL_OR_SKIP();
  char tmpl[] = "/tmp/rule-kernel-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string file = dir + "/watched";
  ASSERT_EQ(::close(::creat(file.c_str(), 0600)), 0);
  const std::string tag = "rulekt" + std::to_string(::getpid());

  const std::vector<std::string> texts = {
      "-a always,exit -F arch=b64 -S openat -F pid=1234 -k " + tag,
      "-a always,exit -F arch=b64 -S open,openat -S creat -F auid>=1000 -F auid!=-1 -k " + tag,
      "-a always,exit -F arch=b64 -S execve -F uid=root -F euid=0 -F suid!=1 -F fsuid<5 -k " + tag,
      "-a always,exit -F arch=b64 -S execve -F gid=root -F egid=0 -F sgid>1 -F fsgid<=7 -k " + tag,
      "-a always,exit -F arch=b64 -S chmod -F obj_uid=0 -F obj_gid!=0 -k " + tag,
      "-a always,exit -F arch=b32 -S open -S socketcall -k " + tag,
      "-a never,exit -F arch=b64 -S adjtimex -F auid=unset -k " + tag,
      "-a always,exit -F arch=b64 -S ptrace -F a0=0x4 -F a1=-1 -F a2=010 -F a3!=7 -k " + tag,
      "-a always,exit -F arch=b64 -S personality -F pers&=8 -F pers&4 -k " + tag,
      "-a always,exit -F arch=b64 -S read -F ppid=1 -F devmajor=8 -F devminor=1 -k " + tag,
      "-a always,exit -F arch=b64 -S unlink -F inode=123456 -F success=0 -k " + tag,
      "-a always,exit -F arch=b64 -S connect -F a2=16 -F exit=-EINPROGRESS -k " + tag,
      "-a always,exit -F arch=b64 -S open -F exit=-EACCES -F exit!=13 -k " + tag,
      "-a always,exit -F arch=b64 -S open -F path=" + file + " -F perm=wa -k " + tag,
      "-a always,exit -F dir=" + dir + " -F perm=r -k " + tag,
      "-a always,exit -F arch=b64 -S openat -F filetype=file -F filetype!=fifo -k " + tag,
      "-a always,exit -F arch=b64 -F exe=/usr/bin/true -S connect -F success=1 -k " + tag,
      "-a always,exit -F arch=b64 -S bind -F saddr_fam=10 -k " + tag,
      "-a always,exit -F arch=b64 -S execve -F subj_type=unconfined_t -F subj_user=u -F subj_role=r -k " + tag,
      "-a always,exit -F arch=b64 -S open -F obj_user=u -F obj_role=r -F obj_type=t -k " + tag,
      "-a always,exit -F arch=b64 -S open -F subj_sen=s0 -F subj_clr=s0 -F obj_lev_low=s0 -F obj_lev_high=s0 -k " + tag,
      // The kernel holds one key field; several keys travel joined in it.
      "-a always,exit -F arch=b64 -S open -F key=" + tag + "-f",
      "-a always,exit -F arch=b64 -S open -k " + tag + "-a -k " + tag + "-b",
      "-a always,exit -F dir=" + dir + " -F uid=0 -F auid>=1000 -C auid!=obj_uid -k " + tag,
      "-a always,exit -F arch=b64 -S setuid -C uid=euid -C gid!=egid -C fsgid=obj_gid -k " + tag,
      "-a always,exit -F arch=b64 -S all -F pid=4321 -k " + tag,
      // No -S is every syscall (auditctl takes no key on such a rule).
      "-a always,exit -F pid=4321",
      "-a always,task -F uid=4321",
      "-a always,exclude -F msgtype=CWD",
      "-a never,exclude -F msgtype>=1400 -F msgtype<=1499 -F auid=4321",
      "-a always,user -F msgtype=USER_CMD -F uid=4321",
      "-w " + file + " -p wa -k " + tag,
      "-w " + dir + " -k " + tag,
      "-w " + file + " -p r -k \"" + tag + "\"",
      "-w " + dir + "/missing -p x -k " + tag,
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const std::vector<std::string> baseline = Listing();

    auto rec = BuildRule(text);
    ASSERT_TRUE(rec.ok()) << rec.error().message();
    ASSERT_NE(rec->get(), nullptr);
    auto bytes = rule::Build(**rec);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    runtime::Error added = lock.AddRule(*bytes);
    ASSERT_FALSE(added) << added.message();
    const std::vector<std::string> ours = NewLines(baseline, Listing());
    ASSERT_FALSE(lock.RemoveRules());
    ASSERT_EQ(Listing(), baseline);

    std::vector<std::string> theirs;
    {
      AuditctlRules guard(lock.client());
      std::vector<std::string> argv = {"auditctl"};
      for (auto& w : Words(text)) argv.push_back(w);
      ExecResult r = Exec(argv);
      ASSERT_EQ(r.status, 0) << r.out;
      theirs = NewLines(baseline, Listing());
    }
    ASSERT_EQ(Listing(), baseline);

    EXPECT_EQ(ours.size(), 1u);
    EXPECT_EQ(ours, theirs);
  }
  std::remove(file.c_str());
  ::rmdir(dir.c_str());
}

// The keys named in listing lines ("-k k" or "-F key=k").
std::set<std::string> ListedKeys(const std::vector<std::string>& lines) {
  static const std::regex re("(?:-k |-F key=)(\\S+)");
  std::set<std::string> keys;
  for (const auto& l : lines)
    for (std::sregex_iterator it(l.begin(), l.end(), re), end; it != end; ++it) keys.insert((*it)[1]);
  return keys;
}

// Adds through the lock so the rules are deleted afterwards; the delete-all
// line removes only what this test added, never other rules on the host.
class LockClient : public RuleClienter {
 public:
  explicit LockClient(auditlock::AuditLock& lock) : lock_(lock) {}
  runtime::Error AddRule(std::string_view rule) override { return lock_.AddRule(rule); }
  runtime::Result<int> DeleteRules() override {
    ++deletes;
    runtime::Error err = lock_.RemoveRules();
    if (err) return err;
    return 0;
  }
  runtime::Result<std::vector<std::string>> GetRules() override { return lock_.client().GetRules(); }
  int deletes = 0;

 private:
  auditlock::AuditLock& lock_;
};

TEST(RuleKernelTest, BuiltinRulesLoadLikeAuditctl) {
  auditlock::AuditLock lock;
  AUDIT_LOCK_OR_SKIP(lock);
  AUDITCTL_OR_SKIP();
  const std::vector<std::string> baseline = Listing();

  LockClient client(lock);
  ASSERT_FALSE(LoadRules(BuiltinRules(), client));
  EXPECT_EQ(client.deletes, 1);
  const std::vector<std::string> ours = NewLines(baseline, Listing());
  ASSERT_FALSE(lock.RemoveRules());
  ASSERT_EQ(Listing(), baseline);

  // auditctl reads the same text, less the lines that act on the whole
  // machine: "-D" would delete other people's rules, "-b" and "-f" would
  // change global settings. "-i" stays so a failing line does not stop it.
  char path[] = "/tmp/rule-kernel-builtin-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    std::ofstream out(path);
    std::istringstream in{std::string(BuiltinRules())};
    std::string line;
    while (std::getline(in, line)) {
      std::string c = CleanLine(line);
      if (c == "-D" || c.rfind("-b ", 0) == 0 || c.rfind("-f ", 0) == 0) continue;
      out << line << "\n";
    }
  }
  std::vector<std::string> theirs;
  {
    AuditctlRules guard(lock.client());
    ExecResult r = Exec({"auditctl", "-R", path});
    theirs = NewLines(baseline, Listing());
  }
  std::remove(path);
  ASSERT_EQ(Listing(), baseline);

  // Rule for rule, in order.
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(ours.size(), theirs.size());
  const std::set<std::string> keys = ListedKeys(ours);
  EXPECT_EQ(keys, ListedKeys(theirs));
  // Most of the set must reach the kernel: 360 rules less the few naming
  // accounts, paths or syscalls this host lacks.
  EXPECT_GE(ours.size(), 300u);
  EXPECT_GE(keys.size(), 80u);
  std::printf("built-in rules in the kernel: %zu, distinct keys: %zu\n", ours.size(), keys.size());
}

}  // namespace
}  // namespace audit
