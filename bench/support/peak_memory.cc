#include "support/peak_memory.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace benchsupport {

namespace {

long PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The server processes started, ended at exit.
std::vector<pid_t>& Servers() {
  static std::vector<pid_t> pids;
  return pids;
}

}  // namespace

double PeakRssOfChild(const std::function<bool()>& work) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    long kib = work() ? PeakRssKiB() : -1;
    (void)!::write(p[1], &kib, sizeof kib);
    ::_exit(0);
  }
  ::close(p[1]);
  long kib = -1;
  if (::read(p[0], &kib, sizeof kib) != sizeof kib) kib = -1;
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return kib < 0 ? -1 : static_cast<double>(kib) / 1024.0;
}

std::string ServeInOwnProcess(const std::function<std::unique_ptr<testsupport::TestServer>()>& start) {
  int p[2];
  if (::pipe(p) != 0) std::abort();
  // Made before the fork, so the handler registered below ends it at exit
  // before the list itself is destroyed.
  auto& servers = Servers();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    auto server = start();
    std::string url = server->URL();
    (void)!::write(p[1], url.data(), url.size());
    ::close(p[1]);
    ::pause();
    ::_exit(0);
  }
  ::close(p[1]);
  char buf[256];
  ssize_t n = ::read(p[0], buf, sizeof buf);
  ::close(p[0]);
  if (n <= 0) std::abort();
  if (servers.empty()) {
    std::atexit([] {
      for (pid_t server : Servers()) ::kill(server, SIGKILL);
    });
  }
  servers.push_back(pid);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace benchsupport
