#include "platform/utils/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "kit/runtime/fd.h"
#include "platform/utils/descriptors.h"
#include "support/file_limit.h"
#include "support/seccomp_child.h"
#include "support/wait.h"

extern char** environ;

namespace {

// An executable script at `path`.
void WriteProgram(const std::string& path) {
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// The look-up never reads an empty PATH element as the working directory:
// a program that lies only there is not found, one in a listed directory is.
TEST(LookPath, EmptyPathElementsAreSkipped) {
  char tmpl[] = "/tmp/lookpath-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string cwd = root + "/cwd";
  const std::string bin = root + "/bin";
  std::filesystem::create_directories(cwd);
  std::filesystem::create_directories(bin);
  WriteProgram(cwd + "/probe-in-cwd");
  WriteProgram(bin + "/probe-in-bin");
  std::ofstream(bin + "/not-executable") << "data\n";

  const std::string old_dir = std::filesystem::current_path();
  std::optional<std::string> old_path;
  if (const char* p = std::getenv("PATH")) old_path = p;
  ASSERT_EQ(::chdir(cwd.c_str()), 0);

  struct Case {
    std::string path, name, want;  // want "": not found
  };
  const std::vector<Case> cases = {
      {"", "probe-in-cwd", ""},
      {":", "probe-in-cwd", ""},
      {":" + bin, "probe-in-cwd", ""},
      {bin + ":", "probe-in-cwd", ""},
      {bin + "::/nonexistent", "probe-in-cwd", ""},
      {"::" + bin, "probe-in-bin", bin + "/probe-in-bin"},
      {"/nonexistent:" + bin, "probe-in-bin", bin + "/probe-in-bin"},
      {bin, "not-executable", ""},
      {"", "./probe-in-cwd", "./probe-in-cwd"},  // a name with "/" is taken as it is
  };
  for (const auto& c : cases) {
    ::setenv("PATH", c.path.c_str(), 1);
    auto got = utils::LookPath(c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << "PATH=" << c.path << " " << c.name << " -> " << *got;
      EXPECT_EQ(got.error().message(), "exec: \"" + c.name + "\": executable file not found in $PATH");
    } else {
      ASSERT_TRUE(got.ok()) << "PATH=" << c.path << " " << c.name;
      EXPECT_EQ(*got, c.want);
    }
  }

  if (old_path) {
    ::setenv("PATH", old_path->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  ASSERT_EQ(::chdir(old_dir.c_str()), 0);
  std::filesystem::remove_all(root);
}

using Failure = utils::RunResult::Failure;
using Overflow = utils::RunOptions::Overflow;

// Whether `pid` is gone (or a zombie waiting for a parent that is not us).
bool Gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The first line of `out` as a PID; 0 when there is none.
pid_t FirstPid(const std::string& out) {
  std::istringstream in(out);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

struct RunCase {
  const char* name;
  std::string script;  // run by /bin/sh -c
  utils::RunOptions opts;
  runtime::Duration cancel_after{0};  // 0: never cancelled
  // Wanted:
  bool exited;
  int code_or_signal;
  std::string out;  // "*N": N bytes of anything; "?": not looked at
  std::string err_out;
  bool too_large = false;
  bool killed = false;
  pid_t* grandchild = nullptr;  // first line of the output: a PID that must be gone afterwards
};

utils::RunOptions Capture(bool out, bool err) {
  utils::RunOptions o;
  o.capture_stdout = out;
  o.capture_stderr = err;
  return o;
}

utils::RunOptions With(utils::RunOptions o, const std::function<void(utils::RunOptions&)>& f) {
  f(o);
  return o;
}

void CheckRun(const RunCase& c) {
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  if (c.cancel_after.count() > 0) std::tie(ctx, cancel) = runtime::WithTimeout(runtime::Context(), c.cancel_after);
  auto r = utils::RunProcess(ctx, "/bin/sh", {"sh", "-c", c.script}, c.opts);
  cancel();
  EXPECT_EQ(r.failure, Failure::kNone) << c.name << ": " << r.err.message();
  EXPECT_FALSE(r.read_err) << c.name;
  EXPECT_EQ(r.exited, c.exited) << c.name;
  EXPECT_EQ(r.exited ? r.exit_code : r.term_signal, c.code_or_signal) << c.name;
  EXPECT_LE(r.out.size(), c.opts.max_output) << c.name;
  if (!c.out.empty() && c.out[0] == '*') {
    EXPECT_EQ(r.out.size(), std::stoul(c.out.substr(1))) << c.name;
  } else if (!c.grandchild && c.out != "?") {
    EXPECT_EQ(r.out, c.out) << c.name;
  }
  EXPECT_EQ(r.err_out, c.err_out) << c.name;
  EXPECT_EQ(r.too_large, c.too_large) << c.name;
  EXPECT_EQ(r.killed, c.killed) << c.name;
  if (c.grandchild) {
    *c.grandchild = FirstPid(r.out);
    EXPECT_GT(*c.grandchild, 0) << c.name << ": " << r.out;
  }
}

// The table every host runs, and runs again without pidfd.
std::vector<RunCase> RunCases(pid_t* left_behind, pid_t* group_member, pid_t* outside_group) {
  auto group = [](utils::RunOptions& o) { o.new_process_group = true; };
  return {
      {"exit status, outputs apart",
       "printf out; printf err >&2; exit 3",
       Capture(true, true),
       {},
       true,
       3,
       "out",
       "err"},
      {"only what is asked for is captured",
       "printf out; printf err >&2",
       Capture(false, true),
       {},
       true,
       0,
       "",
       "err"},
      {"nothing captured still waits", "exit 7", Capture(false, false), {}, true, 7, "", ""},
      {"ended by a signal", "printf partial; kill -TERM $$", Capture(true, false), {}, false, SIGTERM, "partial", ""},
      {"over the cap: killed",
       "head -c 200000 /dev/zero; sleep 300",
       With(Capture(true, true),
            [&](auto& o) {
              o.max_output = 1000;
              group(o);
            }),
       {},
       false,
       SIGKILL,
       "?",
       "",
       true},
      {"over the cap: the rest dropped",
       "head -c 200000 /dev/zero; printf done >&2",
       With(Capture(true, true),
            [](auto& o) {
              o.max_output = 1000;
              o.overflow = Overflow::kDrop;
            }),
       {},
       true,
       0,
       "*1000",
       "done",
       true},
      {"cap on each output alone",
       "head -c 900 /dev/zero; head -c 900 /dev/zero >&2",
       With(Capture(true, true), [](auto& o) { o.max_output = 1000; }),
       {},
       true,
       0,
       "*900",
       std::string(900, '\0')},
      // The exit is noticed while a child it left holds the outputs open.
      {"a child left holding the outputs",
       "sleep 300 & echo $!",
       With(Capture(true, true),
            [&](auto& o) {
              o.pipe_wait = std::chrono::milliseconds(200);
              group(o);
            }),
       {},
       true,
       0,
       "",
       "",
       false,
       false,
       left_behind},
      // A cancel kills the whole group, the grandchild too.
      {"cancel kills the group", "sleep 300 & echo $!; wait", With(Capture(true, false), group),
       std::chrono::milliseconds(300), false, SIGKILL, "", "", false, true, group_member},
      // A process outside the group holding the output cannot hold the
      // cancelled run past the exit.
      {"cancel with the output held outside the group", "setsid sleep 300 & echo $!; sleep 300",
       With(Capture(true, false), group), std::chrono::milliseconds(300), false, SIGKILL, "", "", false, true,
       outside_group},
  };
}

void RunTable() {
  pid_t left_behind = 0, group_member = 0, outside_group = 0;
  for (const auto& c : RunCases(&left_behind, &group_member, &outside_group)) CheckRun(c);
  EXPECT_TRUE(testsupport::WaitFor([&] { return Gone(group_member); }, std::chrono::seconds(10))) << group_member;
  for (pid_t p : {left_behind, outside_group}) {
    if (p > 0) ::kill(p, SIGKILL);
  }
}

TEST(RunProcess, Table) { RunTable(); }

TEST(RunProcess, FailuresToStart) {
  auto r = utils::RunProcess(runtime::Context(), "/nonexistent/program", {"program"}, Capture(true, true));
  EXPECT_EQ(r.failure, Failure::kStart);
  EXPECT_EQ(r.err.message().rfind("fork/exec /nonexistent/program: ", 0), 0u) << r.err.message();
  EXPECT_FALSE(r.exited);
}

// An agent started with its standard input and error closed: the pipe
// that brings a failed exec's errno back gets their numbers, which the
// child fills with its own; the failure still comes back, and a command
// still runs with its output captured.
TEST(RunProcess, StartsWithTheStandardDescriptorsClosed) {
  const int saved_in = ::dup(0), saved_err = ::dup(2);
  ASSERT_GE(saved_in, 3);
  ASSERT_GE(saved_err, 3);
  ::close(0);
  ::close(2);
  auto failed = utils::Spawn("/nonexistent/program", {"program"}, {});
  auto ran = utils::RunProcess(runtime::Context(), "/bin/sh", {"sh", "-c", "printf ok"}, Capture(true, false));
  ::dup2(saved_in, 0);
  ::dup2(saved_err, 2);
  ::close(saved_in);
  ::close(saved_err);
  ASSERT_FALSE(failed.ok()) << "pid " << *failed;
  EXPECT_EQ(failed.error().sys_errno(), ENOENT) << failed.error().message();
  EXPECT_EQ(ran.failure, Failure::kNone) << ran.err.message();
  EXPECT_EQ(ran.out, "ok");
}

// A signal set line of /proc/<pid>/status ("SigIgn:\t<hex>"); all ones
// when it is missing, so that a check fails.
uint64_t SignalSet(const std::string& status, const std::string& name) {
  size_t at = status.find(name + ":\t");
  if (at == std::string::npos) return ~uint64_t{0};
  return std::stoull(status.substr(at + name.size() + 2, 16), nullptr, 16);
}

// The child starts with default dispositions and an empty mask, whatever
// the agent ignores or blocks: a shell that inherits an ignored SIGTERM
// could never be made to take it.
TEST(RunProcess, ChildGetsDefaultSignalState) {
  struct sigaction ign {
  }, old_term{}, old_usr1{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &ign, &old_term), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &ign, &old_usr1), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  auto killed = utils::RunProcess(runtime::Context(), "/bin/sh", {"sh", "-c", "kill -TERM $$; exit 0"}, {});
  auto status = utils::RunProcess(runtime::Context(), "/bin/cat", {"cat", "/proc/self/status"}, Capture(true, false));

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);

  EXPECT_FALSE(killed.exited);
  EXPECT_EQ(killed.term_signal, SIGTERM);
  // The standard signals (1-31); glibc keeps its own two real-time signals
  // (32, 33) to itself.
  EXPECT_EQ(SignalSet(status.out, "SigIgn") & 0x7fffffff, 0u) << status.out;
  EXPECT_EQ(SignalSet(status.out, "SigBlk") & 0x7fffffff, 0u) << status.out;
}

// What `ulimit -n` prints for a limit.
std::string UlimitText(rlim_t v) { return v == RLIM_INFINITY ? "unlimited" : std::to_string(v); }

// Children start with the soft open-file limit the process had before it
// raised its own to the hard one (a service manager's 1,024 under a far
// higher hard limit, here 512), with the hard limit as it is, whichever way
// they are started; the process keeps the raised one. Before any raise, a
// child gets the process's own.
TEST(RunProcess, ChildGetsTheSoftFileLimitFromBeforeTheRaise) {
  testsupport::SoftFileLimit low(512);
  ASSERT_TRUE(low.ok());
  const rlim_t hard = low.saved().rlim_max;
  if (hard != RLIM_INFINITY && hard <= 1024) GTEST_SKIP() << "the hard open-file limit is 1,024 or lower";
  struct Forget {
    ~Forget() { utils::ForgetOriginalSoftFileLimitForTest(); }
  } forget;
  const std::vector<std::string> argv = {"sh", "-c", "ulimit -Sn; ulimit -Hn"};
  const std::string want = "512\n" + UlimitText(hard) + "\n";

  auto before = utils::RunProcess(runtime::Context(), "/bin/sh", argv, Capture(true, false));
  EXPECT_EQ(before.out, want);

  auto raised = utils::RaiseOpenFileLimit();
  ASSERT_TRUE(raised.ok()) << raised.error().message();
  ASSERT_GT(raised->soft, 512u);

  auto captured = utils::RunProcess(runtime::Context(), "/bin/sh", argv, Capture(true, false));
  EXPECT_EQ(captured.out, want);
  EXPECT_TRUE(captured.exited && captured.exit_code == 0) << captured.err.message();
  // Started alone, in a group of its own, its output to a file.
  char path[] = "/tmp/spawn-limit-XXXXXX";
  runtime::Fd file(::mkstemp(path));
  ASSERT_TRUE(file.Valid());
  ::unlink(path);
  utils::SpawnOptions so;
  so.stdout_fd = file.Get();
  so.new_process_group = true;
  auto pid = utils::Spawn("/bin/sh", argv, so);
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  std::string spawned(64, '\0');
  const ssize_t got = ::pread(file.Get(), spawned.data(), spawned.size(), 0);
  spawned.resize(got > 0 ? static_cast<size_t>(got) : 0);
  EXPECT_EQ(spawned, want);

  struct rlimit own {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  EXPECT_EQ(static_cast<uint64_t>(own.rlim_cur), raised->soft);
}

// Without pidfd: the test runs itself again under a seccomp filter that
// refuses pidfd_open, once with ENOSYS (a kernel before 5.3) and once with
// EPERM (a container runtime's filter), and runs the same table there.
constexpr const char* kPidfdErrnoVar = "SPAWN_TEST_PIDFD_ERRNO";

TEST(RunProcess, TableWithoutPidfd) {
  if (const char* inside = std::getenv(kPidfdErrnoVar)) {
    errno = 0;
    ASSERT_EQ(::syscall(SYS_pidfd_open, ::getpid(), 0), -1);
    ASSERT_EQ(errno, std::atoi(inside));
    RunTable();
    return;
  }
  for (int err : {ENOSYS, EPERM}) {
    ASSERT_TRUE(testsupport::ChildTestPassed(
        testsupport::RunTestWithSyscallsRefused("RunProcess.TableWithoutPidfd", {SYS_pidfd_open}, err,
                                                std::string(kPidfdErrnoVar) + "=" + std::to_string(err))))
        << "errno " << err;
  }
}

}  // namespace
