#include "service/command.h"

#include "platform/utils/quote.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace service {

std::string Quote(const std::string& s) { return utils::GoQuote(s); }

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Closes a descriptor once, on every path out.
struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

runtime::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    if (IsExecutableFile(full)) return full;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return runtime::Error::New("exec: " + Quote(name) + ": executable file not found in $PATH");
}

CommandResult ExecRunner::Run(const std::string& name, bool read_output, const std::vector<std::string>& args) {
  CommandResult res;
  const std::string q = Quote(name);
  auto path = LookPath(name);
  if (!path) {
    res.err = runtime::Error::Wrap(path.error(), q + " failed");
    return res;
  }

  Fd out_r, out_w;
  if (read_output) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      res.err = runtime::Error::Wrap(runtime::ErrnoError("pipe", errno), q + " failed to connect stdout pipe");
      return res;
    }
    out_r.fd = fds[0];
    out_w.fd = fds[1];
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (read_output) {
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

  // The child starts with default signal dispositions and an empty mask, so
  // the stop signals the service runner blocks do not leak into it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  out_w.Close();
  if (rc != 0) {
    res.err = runtime::Error::Wrap(runtime::ErrnoError("fork/exec " + *path, rc), q + " failed");
    return res;
  }

  runtime::Error read_err;
  if (read_output) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(out_r.fd, buf, sizeof buf);
      if (n > 0) {
        res.output.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      read_err = runtime::ErrnoError("read", errno);
      break;
    }
    out_r.Close();
  }

  int wstatus = 0;
  pid_t w;
  do {
    w = waitpid(pid, &wstatus, 0);
  } while (w < 0 && errno == EINTR);

  if (read_err) {
    res.output.clear();
    res.err = runtime::Error::Wrap(read_err, q + " failed while attempting to read stdout");
    return res;
  }
  if (w < 0) {
    res.err = runtime::Error::Wrap(runtime::ErrnoError("wait", errno), q + " failed");
    return res;
  }
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 0) {
    res.status = WEXITSTATUS(wstatus);
    res.err = runtime::Error::New("exit status " + std::to_string(res.status));
  } else if (WIFSIGNALED(wstatus)) {
    res.status = -1;
    const char* sig = sigdescr_np(WTERMSIG(wstatus));
    std::string text = sig ? sig : "unknown signal";
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    res.err = runtime::Error::New("signal: " + text);
  }
  return res;
}

std::shared_ptr<CommandRunner> DefaultRunner() {
  static const std::shared_ptr<CommandRunner> runner = std::make_shared<ExecRunner>();
  return runner;
}

}  // namespace service
