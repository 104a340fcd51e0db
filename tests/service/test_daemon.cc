// A tiny long-running program used as the service executable in sandbox
// tests: reports its start on standard output, then runs until SIGTERM or
// SIGINT and exits 0.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  std::printf("started pid=%d args=%d\n", static_cast<int>(getpid()), argc - 1);
  for (int i = 1; i < argc; ++i) std::printf("arg=%s\n", argv[i]);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  std::printf("stopping on signal %d\n", sig);
  return 0;
}
