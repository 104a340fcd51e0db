#include "lifecycle/install/run_capped.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace install {

namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

}  // namespace

service::CommandResult RunCapped(const runtime::Context& ctx, const std::string& path,
                                 const std::vector<std::string>& args, const CappedRun& limits) {
  service::CommandResult r;
  Pipe out;
  if (::pipe2(out.fd, O_CLOEXEC) != 0) {
    r.err = runtime::ErrnoError("pipe", errno);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a time-out ends whatever it started too.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    r.err = runtime::ErrnoError("fork/exec " + path, rc);
    return r;
  }
  ::close(out.fd[1]);
  out.fd[1] = -1;

  const auto deadline = runtime::SteadyClock::now() + limits.timeout;
  bool killed = false;
  auto kill_it = [&] {
    if (!killed) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
    }
  };
  bool eof = false;
  char buf[16384];
  int status = 0;
  bool reaped = false;
  while (!reaped) {
    if (ctx.Done() || runtime::SteadyClock::now() >= deadline) kill_it();
    if (!eof && !killed) {
      pollfd p{out.fd[0], POLLIN, 0};
      int pr = ::poll(&p, 1, 50);
      if (pr > 0) {
        ssize_t n = ::read(out.fd[0], buf, sizeof buf);
        if (n > 0) {
          size_t room = limits.max_output > r.output.size() ? limits.max_output - r.output.size() : 0;
          r.output.append(buf, std::min(room, static_cast<size_t>(n)));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          eof = true;
        }
      }
      continue;
    }
    pid_t w = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (w == pid) {
      reaped = true;
    } else if (w < 0 && errno != EINTR) {
      r.err = runtime::ErrnoError("wait", errno);
      return r;
    } else if (w == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (killed) {
    r.status = -1;
    r.err =
        runtime::Error::New(ctx.Done() ? "killed: the update was cancelled" : "killed: no exit within the time limit");
    return r;
  }
  if (WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  } else {
    r.status = -1;
  }
  if (r.status != 0) r.err = runtime::Error::New("exit status " + std::to_string(r.status));
  return r;
}

}  // namespace install
