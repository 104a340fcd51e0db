// exec and kill_process on a host without pidfd: the test runs itself again
// in a child process under a seccomp filter that refuses pidfd_open and
// pidfd_send_signal, once with ENOSYS (a kernel before 5.3) and once with
// EPERM (a container runtime's filter), and checks the plugins there.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "query/plugins/collect.h"
#include "query/plugins/exec.h"
#include "query/plugins/process.h"
#include "support/log_capture.h"
#include "support/seccomp_child.h"
#include "support/test_server.h"

extern char** environ;

namespace {

using plugintest::Drain;
using vql::Value;

constexpr const char* kErrnoVar = "PLUGINS_TEST_PIDFD_ERRNO";
constexpr const char* kSelf = "PidfdBlocked.ExecAndKillProcessUseTheClassicCalls";

pid_t SpawnSleep() {
  char sleep[] = "sleep";
  char secs[] = "600";
  char* argv[] = {sleep, secs, nullptr};
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  return pid;
}

vql::CallArgs ExecArgs(std::vector<std::string> argv) { return {{"arguments", Value(std::move(argv))}}; }

vql::Row ExecRow(bool failed, std::string error, std::string out, int64_t code) {
  plugins::ExecResult r;
  r.Failed = failed;
  r.Error = std::move(error);
  r.Stdout = std::move(out);
  r.ReturnCode = code;
  return r.ToRow();
}

// What the plugins must do without pidfd, checked inside the filtered child.
void CheckPluginsWithoutPidfd(int refused_with) {
  // The filter is in force: the pidfd calls fail as a host without them would.
  errno = 0;
  ASSERT_EQ(::syscall(SYS_pidfd_open, ::getpid(), 0), -1);
  ASSERT_EQ(errno, refused_with);

  testsupport::TempDir dir;
  const std::string pidfile = dir.File("grandchild.pid");
  plugins::ExecPlugin::Options opts;
  opts.pipe_wait = std::chrono::milliseconds(300);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    vql::Row want;
  };
  const std::vector<Case> cases = {
      {"exit status", {"sh", "-c", "printf hi; exit 3"}, ExecRow(false, "", "hi", 3)},
      {"ended by a signal", {"sh", "-c", "kill -9 $$"}, ExecRow(true, "signal: killed", "", -1)},
      // The exit is noticed while a grandchild holds the pipes open.
      {"grandchild holding the pipes",
       {"sh", "-c", "sleep 600 & echo $! > " + pidfile + "; echo hi"},
       ExecRow(false, "", "hi\n", 0)},
  };
  for (const auto& c : cases) {
    auto d = Drain(plugins::ExecPlugin(opts).Call(runtime::Context::Background(), nullptr, ExecArgs(c.argv)),
                   std::chrono::seconds(60));
    ASSERT_TRUE(d.closed) << c.name;
    ASSERT_EQ(d.rows.size(), 1u) << c.name;
    EXPECT_EQ(d.rows[0], c.want) << c.name;
  }
  pid_t grandchild = 0;
  ASSERT_TRUE(std::ifstream(pidfile) >> grandchild);
  ::kill(grandchild, SIGKILL);

  // A cancel still kills the command.
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  plugins::ExecPlugin plugin(opts);
  auto stream = plugin.Call(ctx, nullptr, ExecArgs({"sleep", "600"}));
  ASSERT_TRUE(plugintest::WaitUntil([] { return !plugintest::LiveChildren().empty(); }));
  cancel();
  EXPECT_TRUE(Drain(stream, std::chrono::seconds(60)).closed);
  EXPECT_TRUE(plugintest::WaitUntil([] { return plugintest::LiveChildren().empty(); }));

  // kill_process: a live process is killed, a gone one is reported.
  pid_t sleeper = SpawnSleep();
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(plugins::KillProcess("/proc", sleeper, SIGKILL).ok());
  int status = 0;
  ASSERT_EQ(::waitpid(sleeper, &status, 0), sleeper);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(plugins::KillProcess("/proc", sleeper, SIGKILL).message(), "process does not exist");

  vql::CallArgs kill_args{{"pid", static_cast<int64_t>(SpawnSleep())}};
  const pid_t target = static_cast<pid_t>(kill_args[0].second.get<int64_t>());
  auto d = Drain(plugins::KillProcessPlugin().Call(runtime::Context::Background(), nullptr, kill_args));
  ASSERT_EQ(d.rows.size(), 1u);
  EXPECT_EQ(d.rows[0]["Success"], true) << d.rows[0].dump();
  ASSERT_EQ(::waitpid(target, &status, 0), target);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(PidfdBlocked, ExecAndKillProcessUseTheClassicCalls) {
  if (const char* inside = std::getenv(kErrnoVar)) {
    CheckPluginsWithoutPidfd(std::atoi(inside));
    return;
  }
  for (int err : {ENOSYS, EPERM}) {
    // The child ran the checks (it did not merely find no test to run).
    ASSERT_TRUE(testsupport::ChildTestPassed(testsupport::RunTestWithSyscallsRefused(
        kSelf, {SYS_pidfd_open, SYS_pidfd_send_signal}, err, std::string(kErrnoVar) + "=" + std::to_string(err))))
        << "errno " << err;
  }
}

// A /proc directory of the test's own, standing for a real child: the
// look-up keeps its start time; a start time that changes before the
// signal (the PID taken by another process) or a directory that no longer
// reads leaves the PID unsignalled.
TEST(LookedUpProcess, SignalsOnlyTheProcessItFound) {
  auto stat_line = [](pid_t pid, uint64_t start) {
    std::string s = std::to_string(pid) + " (sleep) S";
    for (int field = 4; field < 22; ++field) s += " 0";
    return s + " " + std::to_string(start) + " 0 0\n";
  };
  struct Case {
    const char* name;
    std::string change;  // "": none; "start": another start time; "gone": stat removed
    bool killed;
  };
  const std::vector<Case> cases = {
      {"the same process", "", true},
      {"the PID taken by another process", "start", false},
      {"the process gone", "gone", false},
  };
  testsupport::TempDir root;
  for (const auto& c : cases) {
    pid_t child = SpawnSleep();
    ASSERT_GT(child, 0);
    const std::string dir = root.File(std::to_string(child));
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/stat") << stat_line(child, 4242);
    auto p = plugins::LookedUpProcess::Find(root.path(), child);
    ASSERT_TRUE(p.ok()) << c.name << ": " << p.error().message();
    EXPECT_EQ((*p)->StartTicks(), 4242u);
    if (c.change == "start") std::ofstream(dir + "/stat") << stat_line(child, 4343);
    if (c.change == "gone") std::filesystem::remove(dir + "/stat");
    runtime::Error err = (*p)->Signal(SIGKILL);
    if (c.killed) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), "process does not exist") << c.name;
    }
    // A SIGTERM now ends a child that was left alone; one already sent
    // SIGKILL dies of that.
    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << c.name;
    EXPECT_EQ(WTERMSIG(status), c.killed ? SIGKILL : SIGTERM) << c.name;
    std::filesystem::remove_all(dir);
  }
  EXPECT_EQ(plugins::LookedUpProcess::Find(root.path(), 1).error().message(), "process does not exist");
}

}  // namespace
