#include "query/plugins/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "platform/logging/log.h"
#include "platform/utils/spawn.h"
#include "query/plugins/plugins.h"

extern char** environ;

namespace plugins {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The child's process group, killed from a cancel callback until the
// child is reaped. The child is reaped only after its pipes are done, so
// while `live` the group ID cannot have been handed to anyone else.
struct Group {
  std::mutex mu;  // guards live
  pid_t pgid = 0;
  bool live = true;

  void Kill() {
    std::lock_guard<std::mutex> lk(mu);
    if (live) ::kill(-pgid, SIGKILL);
  }
  void End() {
    std::lock_guard<std::mutex> lk(mu);
    live = false;
  }
};

struct RunOutcome {
  runtime::Error err;      // start or wait failure, a signal, output too large
  bool by_signal = false;  // err says how a signal ended the command
  std::string out;
  std::string err_text;
  int64_t code = 0;
};

// How often the child's exit is looked at while its pipes stay open, on a
// host where no pidfd can be had (a kernel before 5.3, or a seccomp filter
// that refuses the call): the exit starts the bound on reading the pipes.
constexpr int kExitCheckMs = 100;

// Whether the child has exited, without reaping it (its process group must
// stay reserved until the pipes are done). `block`: wait for it.
bool ChildExited(pid_t pid, bool block) {
  siginfo_t info{};
  const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0) return info.si_pid == pid;
    // ECHILD cannot happen for our unreaped child; the reap that follows
    // reports whatever went wrong.
    if (errno != EINTR) return true;
  }
}

// Runs argv to its end (or its kill) with its outputs captured.
RunOutcome RunCommand(const runtime::Context& ctx, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env, const ExecPlugin::Options& opts) {
  RunOutcome res;
  res.code = -1;
  if (ctx.Done()) {
    res.err = ctx.Err();
    return res;
  }
  auto path = utils::LookPath(argv[0]);
  if (!path.ok()) {
    res.err = path.error();
    return res;
  }
  int p_out[2], p_err[2];
  if (::pipe2(p_out, O_CLOEXEC) != 0) {
    res.err = runtime::ErrnoError("pipe", errno);
    return res;
  }
  Fd out_r(p_out[0]), out_w(p_out[1]);
  if (::pipe2(p_err, O_CLOEXEC) != 0) {
    res.err = runtime::ErrnoError("pipe", errno);
    return res;
  }
  Fd err_r(p_err[0]), err_w(p_err[1]);

  utils::SpawnOptions so;
  so.stdout_fd = out_w.fd;
  so.stderr_fd = err_w.fd;
  so.new_process_group = true;
  so.env = &env;
  auto spawned = utils::Spawn(*path, argv, so);
  out_w.Close();
  err_w.Close();
  if (!spawned.ok()) {
    res.err = spawned.error();
    return res;
  }
  const pid_t pid = *spawned;
  auto group = std::make_shared<Group>();
  group->pgid = pid;
  // The exit wakes the poll through a pidfd where the kernel gives one;
  // elsewhere it is looked at with waitid at each wake-up.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const uint64_t cb = ctx.OnCancel([group] { group->Kill(); });

  bool too_large = false;
  bool exited = false;
  runtime::TimePoint pipe_deadline{};
  std::string* sinks[2] = {&res.out, &res.err_text};
  Fd* pipes[2] = {&out_r, &err_r};
  std::string buf(64 * 1024, '\0');
  for (;;) {
    const bool pipes_open = out_r.fd >= 0 || err_r.fd >= 0;
    if (exited && (!pipes_open || runtime::SteadyClock::now() >= pipe_deadline)) break;
    if (!pipes_open) {
      // Only the exit is left to wait for; a cancel still kills the group.
      exited = ChildExited(pid, true);
      continue;
    }
    pollfd fds[3];
    nfds_t n = 0;
    int which[3];
    for (int i = 0; i < 2; ++i) {
      if (pipes[i]->fd >= 0) {
        fds[n] = {pipes[i]->fd, POLLIN, 0};
        which[n++] = i;
      }
    }
    if (!exited && pidfd.fd >= 0) {
      fds[n] = {pidfd.fd, POLLIN, 0};
      which[n++] = 2;
    }
    int timeout = -1;
    if (exited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pipe_deadline - runtime::SteadyClock::now());
      timeout = static_cast<int>(std::max<int64_t>(1, left.count() + 1));
    } else if (pidfd.fd < 0) {
      timeout = kExitCheckMs;
    }
    int rc = ::poll(fds, n, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      // Polling cannot fail with valid descriptors; end the child rather
      // than spin.
      res.err = runtime::ErrnoError("poll", errno);
      group->Kill();
      exited = true;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (which[i] == 2) {
        exited = true;
        pipe_deadline = runtime::SteadyClock::now() + opts.pipe_wait;
        continue;
      }
      Fd& p = *pipes[which[i]];
      ssize_t got = ::read(p.fd, buf.data(), buf.size());
      if (got > 0) {
        std::string& sink = *sinks[which[i]];
        if (sink.size() + static_cast<size_t>(got) > opts.max_output) {
          too_large = true;
          group->Kill();
          p.Close();
          continue;
        }
        sink.append(buf.data(), static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        p.Close();
      }
    }
    if (!exited && pidfd.fd < 0 && ChildExited(pid, false)) {
      exited = true;
      pipe_deadline = runtime::SteadyClock::now() + opts.pipe_wait;
    }
  }
  out_r.Close();
  err_r.Close();
  // A cancel from here on has nothing to kill: the child is reaped next.
  (void)ctx.RemoveCallback(cb);  // false only when it already ran or runs (then under the group's lock)
  group->End();
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (res.err) return res;
  if (too_large) {
    res.err = runtime::Error::New("output too large");
    return res;
  }
  if (w < 0) {
    res.err = runtime::ErrnoError("wait", errno);
    return res;
  }
  if (WIFEXITED(status)) {
    res.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.err = runtime::Error::New("signal: " + utils::SignalText(WTERMSIG(status)));
    res.by_signal = true;
  }
  return res;
}

bool HoldsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

void PushRow(const runtime::Context& ctx, const vql::RowStream& out, const ExecResult& r) {
  PushResult(ctx, out, r.ToRow());
}

ExecResult FailedRow(std::string error) {
  ExecResult r;
  r.Failed = true;
  r.Error = std::move(error);
  r.ReturnCode = -1;
  return r;
}

// Sends one row per non-empty piece of `text` split at `sep`.
void PushPieces(const runtime::Context& ctx, const vql::RowStream& out, const std::string& text, const std::string& sep,
                int64_t code, bool is_stdout) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      ExecResult r;
      (is_stdout ? r.Stdout : r.Stderr) = text.substr(start, end - start);
      r.ReturnCode = code;
      PushRow(ctx, out, r);
    }
    start = end + sep.size();
  }
}

}  // namespace

vql::Row ExecResult::ToRow() const {
  vql::Row row = vql::Row::object();
  row["Failed"] = Failed;
  row["Error"] = Error;
  row["Stdout"] = Stdout;
  row["Stderr"] = Stderr;
  row["ReturnCode"] = ReturnCode;
  return row;
}

std::vector<std::string> ExecEnvironment(const std::vector<std::string>& base, const vql::Value& env) {
  std::vector<std::string> out;
  std::unordered_map<std::string, size_t> at;  // name -> index in out
  auto put = [&](std::string_view name, std::string_view value) {
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append("=").append(value);
    auto [it, fresh] = at.try_emplace(std::string(name), out.size());
    if (fresh) {
      out.push_back(std::move(entry));
    } else {
      out[it->second] = std::move(entry);
    }
  };
  for (const auto& e : base) {
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    put(std::string_view(e).substr(0, eq), std::string_view(e).substr(eq + 1));
  }
  if (env.is_object()) {
    for (const auto& [name, value] : env.items()) {
      const char* why = nullptr;
      if (name.empty() || name.find('=') != std::string::npos || HoldsNul(name)) {
        why = "invalid name";
      } else if (!value.is_string()) {
        why = "value is not a text";
      } else if (HoldsNul(value.get_ref<const std::string&>())) {
        why = "value holds NUL";
      }
      if (why) {
        logging::Warn().Str("name", name).Str("reason", why).Msg("Exec: Environment variable skipped");
        continue;
      }
      put(name, value.get_ref<const std::string&>());
    }
  }
  return out;
}

vql::PluginInfo ExecPlugin::Info() const {
  return {"exec",
          "Execute the command given by arguments.",
          {
              {"env", vql::ArgKind::kDict, false, "Environment variables to launch with."},
              {"separator", vql::ArgKind::kString, false, "Separator used to split stdout into rows."},
              {"arguments", vql::ArgKind::kStringList, true, "Arguments to run the command with."},
          }};
}

vql::RowStream ExecPlugin::Call(runtime::Context ctx, std::shared_ptr<vql::Scope> scope, vql::CallArgs args) {
  auto info = Info();
  const Options opts = opts_;
  return calls_.Run(ctx, [scope, info = std::move(info), args = std::move(args), opts](const runtime::Context& ctx,
                                                                                       const vql::RowStream& out) {
    auto parsed = vql::ExtractArgs(info, args);
    if (!parsed.ok()) {
      logging::Error().Err(parsed.error()).Msg("Exec: Error extracting args");
      PushRow(ctx, out, FailedRow("Error parsing args"));
      return;
    }
    const std::vector<std::string> argv = parsed->StringList("arguments");
    if (argv.empty()) {
      logging::Error().Msg("Exec: No command to run");
      PushRow(ctx, out, FailedRow("Error parsing args"));
      return;
    }
    logging::Info().Strs("args", argv).Msg("Exec: Running external command");

    // The command: its own context, ended with the calling scope.
    auto [cmd_ctx, cancel] = runtime::WithCancel(ctx);
    if (scope) {
      scope->AddDestructor([cancel = cancel] { cancel(); });
    }
    for (const auto& a : argv) {
      if (HoldsNul(a)) {
        cancel();
        logging::Error().Err("an argument holds a NUL character").Strs("Args", argv).Msg("Error creating command");
        PushRow(ctx, out, FailedRow("Error creating command to execute"));
        return;
      }
    }
    std::vector<std::string> base;
    for (char** e = environ; e && *e; ++e) base.emplace_back(*e);
    const std::vector<std::string> env = ExecEnvironment(base, parsed->Dict("env"));

    RunOutcome run = RunCommand(cmd_ctx, argv, env, opts);
    cancel();
    if (run.err) {
      // A command that a signal ended ran; only a failure to start or to
      // wait for it is the agent's error.
      if (!run.by_signal) logging::Error().Err(run.err).Msg("Exec: Error while running command");
      PushRow(ctx, out, FailedRow(run.err.message()));
      return;
    }
    const std::string sep = parsed->String("separator");
    if (sep.empty()) {
      ExecResult r;
      r.Stdout = std::move(run.out);
      r.Stderr = std::move(run.err_text);
      r.ReturnCode = run.code;
      PushRow(ctx, out, r);
      return;
    }
    PushPieces(ctx, out, run.out, sep, run.code, true);
    PushPieces(ctx, out, run.err_text, sep, run.code, false);
  });
}

}  // namespace plugins
