#include "service/command.h"

#include "platform/utils/quote.h"
#include "platform/utils/spawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace service {

std::string Quote(const std::string& s) { return utils::GoQuote(s); }

namespace {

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

  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(name);
  argv.insert(argv.end(), args.begin(), args.end());
  utils::SpawnOptions opts;
  opts.stdout_fd = read_output ? out_w.fd : -1;
  auto spawned = utils::Spawn(*path, argv, opts);
  out_w.Close();
  if (!spawned.ok()) {
    res.err = runtime::Error::Wrap(spawned.error(), q + " failed");
    return res;
  }
  const pid_t pid = *spawned;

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
    res.err = runtime::Error::New("signal: " + utils::SignalText(WTERMSIG(wstatus)));
  }
  return res;
}

std::shared_ptr<CommandRunner> DefaultRunner() {
  static const std::shared_ptr<CommandRunner> runner = std::make_shared<ExecRunner>();
  return runner;
}

}  // namespace service
