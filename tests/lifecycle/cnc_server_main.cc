// The management test server as a process, for the sandbox tests of the
// installer's enrolment: writes its CA certificate and URL to files, then
// serves until SIGTERM, appending each newly enrolled agent ID to a file.
//
// Usage: lifecycle_cnc_server CA_FILE URL_FILE ENROLLED_FILE [ENROLL_STATUS]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "support/cnc_server.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s CA_FILE URL_FILE ENROLLED_FILE [ENROLL_STATUS]\n", argv[0]);
    return 2;
  }
  signal(SIGTERM, OnStop);
  signal(SIGINT, OnStop);
  auto ca = testsupport::TestCA::Create("management test CA");
  auto server = testsupport::ManagementServer::Start(ca);
  if (argc > 4) server->ScriptStatus(testsupport::kCncEnrollPath, std::atoi(argv[4]), 1000);
  ca.WriteCertFile(argv[1]);
  {
    std::string tmp = std::string(argv[2]) + ".tmp";
    std::ofstream(tmp) << server->URL() << "\n";
    std::rename(tmp.c_str(), argv[2]);
  }
  std::set<std::string> seen;
  while (!g_stop) {
    for (const auto& id : server->Agents()) {
      if (seen.insert(id).second) std::ofstream(argv[3], std::ios::app) << id << "\n";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}
