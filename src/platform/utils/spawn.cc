#include "platform/utils/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "kit/runtime/fd.h"
#include "platform/utils/descriptors.h"
#include "platform/utils/quote.h"

extern char** environ;

namespace utils {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

runtime::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty element would mean the working directory: a root agent
    // must not run whatever lies there under a command's name.
    if (!dir.empty()) {
      std::string full = dir + "/" + name;
      if (IsExecutableFile(full)) return full;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return runtime::Error::New("exec: " + GoQuote(name) + ": executable file not found in $PATH");
}

namespace {

// All the child does between its start and its exec, made ready before the
// start: until the exec the child runs on this thread's stack, in this
// process's memory, while the agent's other threads go on, so it makes
// system calls only (no allocation, no lock another thread may hold).
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdout_fd = -1;  // -1: /dev/null
  int stderr_fd = -1;
  bool new_process_group = false;
  // The open-file limits the child starts with, when not the agent's own.
  bool set_file_limit = false;
  struct rlimit file_limit {};
  const sigset_t* exec_mask = nullptr;
  // Takes the errno of a failed step; the exec closes it.
  int report_fd = -1;
};

// Puts `from`, or /dev/null opened with `null_flags` when it is -1, on
// descriptor `to`, kept across the exec. Returns 0 or the errno.
int PlaceDescriptor(int from, int to, int null_flags) {
  if (from == to) {
    const int flags = ::fcntl(to, F_GETFD);
    if (flags < 0 || ::fcntl(to, F_SETFD, flags & ~FD_CLOEXEC) != 0) return errno;
    return 0;
  }
  if (from >= 0) return ::dup2(from, to) == to ? 0 : errno;
  const int fd = ::open("/dev/null", null_flags);
  if (fd < 0) return errno;
  if (fd == to) return 0;
  const int err = ::dup2(fd, to) == to ? 0 : errno;
  ::close(fd);
  return err;
}

// The child's side, up to the exec; never returns. Every call here is a
// thin wrapper of one system call (async-signal-safe).
[[noreturn]] void RunChild(const ChildPlan& p) {
  // Every signal is blocked (the parent blocked them before the start):
  // the agent's handlers go before any is let through, so none runs here
  // in the agent's memory, and what the agent ignores is not passed on.
  // (glibc refuses its own two real-time signals; the exec resets them.)
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }
  int err = 0;
  if (p.new_process_group && ::setpgid(0, 0) != 0) err = errno;
  if (err == 0) err = PlaceDescriptor(-1, 0, O_RDONLY);
  if (err == 0) err = PlaceDescriptor(p.stdout_fd, 1, O_WRONLY);
  if (err == 0) err = PlaceDescriptor(p.stderr_fd, 2, O_WRONLY);
  // A soft limit lowered under the hard one is never refused.
  if (err == 0 && p.set_file_limit) (void)::setrlimit(RLIMIT_NOFILE, &p.file_limit);
  if (err == 0 && ::sigprocmask(SIG_SETMASK, p.exec_mask, nullptr) != 0) err = errno;
  if (err == 0) {
    ::execve(p.path, p.argv, p.envp);
    err = errno;
  }
  (void)!::write(p.report_fd, &err, sizeof err);
  ::_exit(127);
}

// vfork: the child borrows the parent's memory until its exec, so a start
// copies none of the agent's page tables (nor charges their memory), as
// posix_spawn does; this thread waits meanwhile.
pid_t StartChild(const ChildPlan& plan) {
  const pid_t pid = ::vfork();
  if (pid == 0) RunChild(plan);
  return pid;
}

}  // namespace

runtime::Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& argv, const SpawnOptions& opts) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (opts.env) {
    envp.reserve(opts.env->size() + 1);
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }
  const std::string what = "fork/exec " + path;

  sigset_t none;
  sigemptyset(&none);
  ChildPlan plan;
  plan.path = path.c_str();
  plan.argv = args.data();
  plan.envp = env;
  plan.stdout_fd = opts.stdout_fd;
  plan.stderr_fd = opts.stderr_fd;
  plan.new_process_group = opts.new_process_group;
  plan.exec_mask = &none;
  // Children get the soft open-file limit the agent was started with, not
  // the one it raised for itself.
  if (auto original = OriginalSoftFileLimit()) {
    struct rlimit now {};
    if (::getrlimit(RLIMIT_NOFILE, &now) == 0 && (now.rlim_cur == RLIM_INFINITY || now.rlim_cur > *original)) {
      plan.set_file_limit = true;
      plan.file_limit.rlim_cur = std::min(static_cast<rlim_t>(*original), now.rlim_max);
      plan.file_limit.rlim_max = now.rlim_max;
    }
  }

  // A failed step's errno comes back through a pipe the exec closes. Above
  // the standard descriptors, which the child replaces.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return runtime::ErrnoError(what, errno);
  runtime::Fd report_r(report[0]), report_w(report[1]);
  if (report_w.Get() < 3) {
    report_w.Reset(::fcntl(report_w.Get(), F_DUPFD_CLOEXEC, 3));
    if (!report_w.Valid()) return runtime::ErrnoError(what, errno);
  }
  plan.report_fd = report_w.Get();

  // No handler of the agent's may run in the child before it has reset
  // them all.
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = StartChild(plan);
  const int start_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return runtime::ErrnoError(what, start_errno);
  report_w.Close();

  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report_r.Get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    // The exec did not happen: the child has exited; reap it.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return runtime::ErrnoError(what, child_errno != 0 ? child_errno : EIO);
  }
  return pid;
}

namespace {

// The child's kill, shared with the context's cancel callback until the
// child is reaped. The child is reaped only after `live` is cleared, so
// while live its PID and group ID cannot belong to anyone else.
struct Killer {
  std::mutex mu;  // guards live, cancelled
  pid_t pid = 0;
  bool group = false;
  bool live = true;
  bool cancelled = false;
  // Written by Kill, so the run loop stops waiting for outputs that a
  // process outside the group may hold open.
  runtime::Fd wake;

  // `cancel`: the context ended (not a cap or a failure of the loop).
  void Kill(bool cancel) {
    std::lock_guard<std::mutex> lk(mu);
    if (!live) return;
    if (group) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // also when it left the group
    cancelled = cancelled || cancel;
    const uint64_t one = 1;
    (void)!::write(wake.Get(), &one, sizeof one);  // a full counter already wakes the loop
  }
  // Returns whether a cancel killed the child while it lived.
  bool End() {
    std::lock_guard<std::mutex> lk(mu);
    live = false;
    return cancelled;
  }
};

// How often the child's exit is looked at while its outputs stay open, on
// a host where no pidfd can be had (a kernel before 5.3, or a seccomp
// filter that refuses the call): nothing else wakes the loop at the exit,
// and the exit starts the bound on reading the outputs.
constexpr int kExitCheckMs = 100;

// Whether the child has exited, without reaping it (its PID and group must
// stay reserved until the outputs are done). `block`: wait for the exit.
bool ChildExited(pid_t pid, bool block) {
  siginfo_t info{};
  const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0) return info.si_pid == pid;
    // ECHILD cannot happen for an unreaped child; the reap that follows
    // reports whatever went wrong.
    if (errno != EINTR) return true;
  }
}

// Reads the child's outputs until it has exited and they are done.
class OutputPump {
 public:
  OutputPump(const RunOptions& opts, RunResult& res, Killer& killer, runtime::Fd out, runtime::Fd err)
      : opts_(opts), res_(res), killer_(killer), buf_(64 * 1024, '\0') {
    pipes_[0] = std::move(out);
    pipes_[1] = std::move(err);
    sinks_[0] = &res.out;
    sinks_[1] = &res.err_out;
    // The exit wakes the poll through a pidfd where the kernel gives one.
    pidfd_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, killer.pid, 0)));
  }

  void Run() {
    for (;;) {
      const bool open = pipes_[0].Valid() || pipes_[1].Valid();
      if (exited_ && (!open || stop_at_exit_ || (deadline_ && runtime::SteadyClock::now() >= *deadline_))) return;
      if (!open) {
        // Only the exit is left to wait for; a kill still ends it.
        if (ChildExited(killer_.pid, true)) Exited();
        continue;
      }
      if (!PollOnce()) return;
    }
  }

 private:
  // One wait for output, the exit or a kill; false when polling failed.
  bool PollOnce() {
    enum { kOut, kErr, kExit, kWake };
    pollfd fds[4];
    int which[4];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (pipes_[i].Valid()) {
        fds[n] = {pipes_[i].Get(), POLLIN, 0};
        which[n++] = i;
      }
    }
    if (!exited_ && pidfd_.Valid()) {
      fds[n] = {pidfd_.Get(), POLLIN, 0};
      which[n++] = kExit;
    }
    if (!stop_at_exit_) {
      fds[n] = {killer_.wake.Get(), POLLIN, 0};
      which[n++] = kWake;
    }
    int timeout = -1;
    if (exited_ && deadline_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - runtime::SteadyClock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 1, INT32_MAX));
    } else if (!exited_ && !pidfd_.Valid()) {
      timeout = kExitCheckMs;
    }
    if (::poll(fds, n, timeout) < 0) {
      if (errno == EINTR) return true;
      // Polling cannot fail with valid descriptors; end the child rather
      // than spin.
      res_.failure = RunResult::Failure::kPoll;
      res_.err = runtime::ErrnoError("poll", errno);
      killer_.Kill(false);
      return false;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (which[i] == kExit) {
        Exited();
      } else if (which[i] == kWake) {
        stop_at_exit_ = true;
      } else {
        ReadFrom(which[i]);
      }
    }
    if (!exited_ && !pidfd_.Valid() && ChildExited(killer_.pid, false)) Exited();
    return true;
  }

  void Exited() {
    exited_ = true;
    if (opts_.pipe_wait) deadline_ = runtime::SteadyClock::now() + *opts_.pipe_wait;
  }

  void ReadFrom(int i) {
    runtime::Fd& pipe = pipes_[i];
    const ssize_t got = ::read(pipe.Get(), buf_.data(), buf_.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) return;
      if (!res_.read_err) res_.read_err = runtime::ErrnoError("read", errno);
      pipe.Close();
      return;
    }
    if (got == 0) {
      pipe.Close();
      return;
    }
    std::string& sink = *sinks_[i];
    size_t keep = static_cast<size_t>(got);
    if (keep > opts_.max_output - std::min(sink.size(), opts_.max_output)) {
      res_.too_large = true;
      if (opts_.overflow == RunOptions::Overflow::kKill) {
        // What the command printed is useless now: end it.
        killer_.Kill(false);
        stop_at_exit_ = true;
        pipe.Close();
        return;
      }
      keep = opts_.max_output - std::min(sink.size(), opts_.max_output);
    }
    sink.append(buf_.data(), keep);
  }

  const RunOptions& opts_;
  RunResult& res_;
  Killer& killer_;
  runtime::Fd pipes_[2];
  std::string* sinks_[2];
  runtime::Fd pidfd_;
  std::string buf_;
  bool exited_ = false;
  bool stop_at_exit_ = false;  // killed: the outputs no longer matter past the exit
  std::optional<runtime::TimePoint> deadline_;
};

// A pipe whose write end the child gets; both ends -1 when not wanted.
runtime::Error OpenPipe(bool wanted, runtime::Fd& read_end, runtime::Fd& write_end) {
  if (!wanted) return {};
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return runtime::ErrnoError("pipe", errno);
  read_end.Reset(p[0]);
  write_end.Reset(p[1]);
  return {};
}

}  // namespace

RunResult RunProcess(const runtime::Context& ctx, const std::string& path, const std::vector<std::string>& argv,
                     const RunOptions& opts) {
  RunResult res;
  runtime::Fd out_r, out_w, err_r, err_w;
  auto killer = std::make_shared<Killer>();
  runtime::Error err = OpenPipe(opts.capture_stdout, out_r, out_w);
  if (!err) err = OpenPipe(opts.capture_stderr, err_r, err_w);
  if (!err) {
    killer->wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!killer->wake.Valid()) err = runtime::ErrnoError("eventfd", errno);
  }
  if (err) {
    res.failure = RunResult::Failure::kPipe;
    res.err = std::move(err);
    return res;
  }

  SpawnOptions so;
  so.stdout_fd = out_w.Get();
  so.stderr_fd = err_w.Get();
  so.new_process_group = opts.new_process_group;
  so.env = opts.env;
  auto spawned = Spawn(path, argv, so);
  out_w.Close();
  err_w.Close();
  if (!spawned.ok()) {
    res.failure = RunResult::Failure::kStart;
    res.err = spawned.error();
    return res;
  }
  killer->pid = *spawned;
  killer->group = opts.new_process_group;
  const uint64_t cb = ctx.OnCancel([killer] { killer->Kill(true); });

  OutputPump(opts, res, *killer, std::move(out_r), std::move(err_r)).Run();

  // A cancel from here on has nothing to kill: the child is reaped next.
  (void)ctx.RemoveCallback(cb);  // false only when it already ran or runs (then under the killer's lock)
  res.killed = killer->End();
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(killer->pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    if (res.failure == RunResult::Failure::kNone) {
      res.failure = RunResult::Failure::kWait;
      res.err = runtime::ErrnoError("wait", errno);
    }
    return res;
  }
  if (WIFEXITED(status)) {
    res.exited = true;
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.term_signal = WTERMSIG(status);
  }
  return res;
}

std::string SignalText(int sig) {
  const char* d = sigdescr_np(sig);
  std::string text = d ? d : "unknown signal";
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace utils
