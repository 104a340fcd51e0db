// One poll of the C&C client over loopback HTTPS against the management
// test server (seal, POST, the server's checks and reply, unseal), beside
// a bare HTTPS round trip of the same medium in the same run (a GET of the
// certificate), so the protocol's share shows as the difference.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "cnc/crypto.h"
#include "cnc/http_medium.h"
#include "cnc/poller.h"
#include "config/identity.h"
#include "platform/logging/log.h"
#include "support/cnc_server.h"
#include "support/test_server.h"

namespace {

struct Rig {
  testsupport::TestCA ca = testsupport::TestCA::Create("bench CA");
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::ManagementServer> server = testsupport::ManagementServer::Start(ca);
  std::shared_ptr<cnc::HTTPMedium> medium;
  std::shared_ptr<cnc::CryptoManager> crypto;
  std::shared_ptr<cnc::IncomingReader> reader;

  Rig() {
    logging::SetMinLevelForTest(logging::Level::kWarn);
    std::string etc = dir.path() + "/etc";
    ::mkdir(etc.c_str(), 0700);
    config::SetDirsForTest({dir.path(), etc, dir.path(), dir.path(), dir.path(), ""});
    std::string bundle = dir.File("ca.pem");
    ca.WriteCertFile(bundle);
    cnc::HTTPMediumConfig mc;
    mc.ServerURL = server->URL();
    mc.IntakeKey = "bench";
    mc.Context = runtime::Context::Background();
    mc.HTTP.ca_bundle_path = bundle;
    medium = *cnc::NewHTTPMedium(mc);
    crypto = *cnc::CreateCryptoManager(medium, etc);
    cnc::IncomingReaderConfig rc;
    rc.Medium = medium;
    rc.IntakeKey = "bench";
    reader = *cnc::NewIncomingReader(rc, crypto);
    (void)reader->Enroll();  // checked below through the server's records
    reader->PollServer();    // warm: certificate fetched, connection open
  }
};

Rig& R() {
  static Rig rig;
  return rig;
}

void BM_PollRoundTrip(benchmark::State& state) {
  auto& rig = R();
  const size_t before = rig.server->Count(testsupport::kCncJobsPath);
  for (auto _ : state) rig.reader->PollServer();
  auto jobs = rig.server->Exchanges(testsupport::kCncJobsPath);
  if (jobs.empty() || jobs.back().status != 200) state.SkipWithError("polls were not served");
  state.counters["polls"] = static_cast<double>(jobs.size() - before);
}
BENCHMARK(BM_PollRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareHTTPSRoundTrip(benchmark::State& state) {
  auto& rig = R();
  for (auto _ : state) {
    auto got = rig.medium->SendBytes(cnc::kCertPath, "GET", "");
    if (!got.ok()) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_BareHTTPSRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
