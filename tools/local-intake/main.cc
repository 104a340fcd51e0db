// local-intake: see intake.h.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "intake.h"
#include "platform/utils/file.h"

int main(int argc, char** argv) {
  localintake::ParsedArgs p = localintake::ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (p.help) {
    std::fputs(localintake::Usage(), stdout);
    return 0;
  }
  if (!p.error.empty()) {
    std::fprintf(stderr, "local-intake: %s\n%s", p.error.c_str(), localintake::Usage());
    return 2;
  }
  const localintake::Options& o = p.options;

  // Blocked before any thread starts, so only the wait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::FILE* copy = nullptr;
  if (!o.events_file.empty()) {
    int fd = ::open(o.events_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || (copy = ::fdopen(fd, "w")) == nullptr) {
      const int e = errno;
      if (fd >= 0) ::close(fd);
      errno = e;
      std::fprintf(stderr, "local-intake: cannot write %s: %s\n", o.events_file.c_str(), std::strerror(errno));
      return 1;
    }
  }
  localintake::Printer printer(stdout, o.quiet ? nullptr : stderr, copy);
  std::unique_ptr<testsupport::TestServer> server;
  try {
    auto ca = testsupport::TestCA::Create("local-intake CA");
    if (!o.ca_out.empty()) {
      if (auto err = utils::WriteFileAtomic(o.ca_out, ca.CertPEM(), 0644)) {
        std::fprintf(stderr, "local-intake: %s\n", err.message().c_str());
        return 1;
      }
    }
    testsupport::TestServer::Options so;
    so.port = o.port;
    so.record_requests = false;  // runs for hours; the printer keeps what matters
    server = testsupport::TestServer::StartHTTPS(ca, so);
    server->SetHandler([&printer](const testsupport::ServerRequest& r) { return printer.Handle(r); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "local-intake: cannot start: %s\n", e.what());
    return 1;
  }
  const std::string url = server->URL() + localintake::kBatchPath;
  if (!o.ready_file.empty()) {
    if (auto err = utils::WriteFileAtomic(o.ready_file, url + "\n", 0644)) {
      std::fprintf(stderr, "local-intake: %s\n", err.message().c_str());
      return 1;
    }
  }
  if (!o.quiet) std::fprintf(stderr, "local-intake: listening on %s\n", url.c_str());

  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  server->Stop();
  if (!o.quiet) {
    std::fprintf(stderr, "local-intake: stopped by signal %d after %llu batches, %llu events, %llu rejected\n", sig,
                 static_cast<unsigned long long>(printer.batches()), static_cast<unsigned long long>(printer.events()),
                 static_cast<unsigned long long>(printer.rejected()));
  }
  std::fflush(stdout);
  if (copy != nullptr) std::fclose(copy);
  return 0;
}
