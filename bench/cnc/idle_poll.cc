// Idle polling of the C&C client over real loopback HTTPS: CPU of the
// agent's process, its RSS over time, and the connections the server saw.
// The management test server runs in a child process so that the agent's
// figures are its own.
//
//   cnc_idle_poll [seconds=60] [sample_every=30]
//
// Prints the agent's CPU as a share of one core over the measured window
// (after a 5 s warm-up that includes the first contact and enrolment), the
// RSS at each sample, and the server's connection and request counts.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "cnc/client.h"
#include "config/identity.h"
#include "platform/logging/log.h"
#include "support/cnc_server.h"
#include "support/test_server.h"

namespace {

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int sample_every = argc > 2 ? std::atoi(argv[2]) : 30;
  auto ca = testsupport::TestCA::Create("idle poll CA");
  testsupport::TempDir dir;
  const std::string bundle = dir.File("ca.pem");
  ca.WriteCertFile(bundle);

  int to_parent[2];
  int to_child[2];
  if (pipe(to_parent) != 0 || pipe(to_child) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(to_parent[0]);
    close(to_child[1]);
    auto server = testsupport::ManagementServer::Start(ca);
    uint16_t port = server->Transport().Port();
    if (write(to_parent[1], &port, sizeof(port)) != sizeof(port)) _exit(1);
    char c;
    while (read(to_child[0], &c, 1) > 0) {
    }
    std::printf("server: connections=%zu requests=%zu polls=%zu enrolments=%zu cert=%zu\n",
                server->Transport().ConnectionCount(), server->Transport().RequestCount(),
                server->Count(testsupport::kCncJobsPath), server->Count(testsupport::kCncEnrollPath),
                server->Count(testsupport::kCncCertPath));
    std::fflush(stdout);
    server->Stop();
    _exit(0);
  }
  close(to_parent[1]);
  close(to_child[0]);
  uint16_t port = 0;
  if (read(to_parent[0], &port, sizeof(port)) != sizeof(port)) return 1;

  logging::SetMinLevelForTest(logging::Level::kInfo);
  const std::string etc = dir.path() + "/etc";
  ::mkdir(etc.c_str(), 0700);
  config::SetDirsForTest({dir.path(), etc, dir.path(), dir.path(), dir.path(), ""});

  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  cnc::Config c;
  c.ServerURL = "https://127.0.0.1:" + std::to_string(port);
  c.IntakeKey = "idle";
  c.HTTP.ca_bundle_path = bundle;
  c.Queries = std::make_shared<cnc::QueryQueue>(0);
  c.Results = std::make_shared<cnc::ResultQueue>(0);
  runtime::Error result;
  std::thread run([&, ctx = ctx] { result = cnc::RunCnC(ctx, c); });

  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::printf("rss_kib t=0s %ld\n", RssKiB());
  for (int s = 0; s < seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (sample_every > 0 && (s + 1) % sample_every == 0) std::printf("rss_kib t=%ds %ld\n", s + 1, RssKiB());
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  std::printf("agent: cpu=%.3fs over %.1fs = %.3f%% of one core\n", cpu, wall, 100.0 * cpu / wall);
  std::fflush(stdout);

  cancel();
  c.Results->Close();
  run.join();
  close(to_child[1]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!result.ok()) {
    std::fprintf(stderr, "RunCnC: %s\n", result.message().c_str());
    return 1;
  }
  return 0;
}
