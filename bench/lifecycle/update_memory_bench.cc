// Peak resident memory of the updater's two fetches, each side in a child
// process of its own (so one side's peak cannot hide the other's), against
// one local server in another process:
//   - a release descriptor sent gzip-compressed that inflates to
//     UPDATE_BENCH_MIB MiB (default 1024): read whole and parsed (before),
//     or read with the 1 MiB cap counted as it arrives (after);
//   - a download of UPDATE_BENCH_MIB MiB: held in memory, then written
//     (before), or written to its file as it arrives (after).
// The "before" sides do what the updater did before the cap and the
// streaming, through the same HTTP client. Counters: peak_rss_MiB (VmHWM
// of the child, its start-up included: see BM_Baseline).
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

#include <benchmark/benchmark.h>

#include "lifecycle/fakes.h"
#include "lifecycle/install/updater.h"
#include "support/peak_memory.h"
#include "support/test_server.h"

namespace {

size_t SizeMiB() {
  const char* v = std::getenv("UPDATE_BENCH_MIB");
  return v != nullptr && std::atoi(v) > 0 ? static_cast<size_t>(std::atoi(v)) : 1024;
}

const char kDescriptor[] = R"({"name":"big-agent","version":"v9.0.0","signature":"c2ln"})";

const std::string& ServerURL() {
  static const std::string url = benchsupport::ServeInOwnProcess([] {
    const size_t mib = SizeMiB();
    // The descriptor with `mib` MiB of blanks after its '{'.
    auto inflating = testsupport::ServerReply::With(200, testsupport::GzipInflating("{", mib, ' ', kDescriptor + 1),
                                                    {{"Content-Encoding", "gzip"}});
    auto small = testsupport::ServerReply::With(200, kDescriptor);
    auto big = testsupport::ServerReply::With(200, std::string(mib << 20, 'x'));
    auto server = testsupport::TestServer::StartHTTP();
    server->SetHandler([inflating = std::move(inflating), small = std::move(small),
                        big = std::move(big)](const testsupport::ServerRequest& r) {
      if (r.path == "/v1/xdr-agent/download/inflating.json") return inflating;
      if (r.path == "/v1/xdr-agent/download/small.json") return small;
      if (r.path == "/v1/xdr-agent/download/big-agent") return big;
      return testsupport::ServerReply::With(404);
    });
    return server;
  });
  return url;
}

std::string DataDir() {
  // A plain array: it outlives every handler run at exit (a static string
  // would be destroyed before the handler registered while making it).
  static char dir[] = "/var/tmp/update-bench-XXXXXX";
  static const bool made = [] {
    if (::mkdtemp(dir) == nullptr) std::abort();
    (void)!std::system((std::string("mkdir -p ") + dir + "/downloads").c_str());
    std::atexit([] { (void)!std::system((std::string("rm -rf ") + dir).c_str()); });
    return true;
  }();
  (void)made;
  return dir;
}

// The server and the data directory, made in this process before any
// measured child: a child would leave its directory behind.
void Prepare() {
  ServerURL();
  DataDir();
}

install::Updater MakeUpdater() {
  install::UpdaterSettings s;
  s.server_url = ServerURL();
  s.data_dir = DataDir();
  s.executable_path = DataDir() + "/agent";
  s.agent_version = "v1.0.0";
  install::UpdaterCollaborators with;
  with.watchdog = std::make_shared<lifecycletest::FakeService>();
  return install::Updater(std::make_shared<lifecycletest::FakeService>(), s, with);
}

utils::HTTPRequest Get(const std::string& name) {
  utils::HTTPRequest req;
  req.url = ServerURL() + "/v1/xdr-agent/download/" + name;
  return req;
}

void Report(benchmark::State& state, double mib) {
  if (mib < 0) state.SkipWithError("the child failed");
  state.counters["peak_rss_MiB"] = mib;
}

void BM_Baseline(benchmark::State& state) {
  Prepare();
  double mib = 0;
  for (auto _ : state) mib = benchsupport::PeakRssOfChild([] { return true; });
  Report(state, mib);
}

void BM_DescriptorBefore(benchmark::State& state) {
  Prepare();
  double mib = 0;
  for (auto _ : state) {
    mib = benchsupport::PeakRssOfChild([] {
      // No cap (SIZE_MAX in place of the client's default one): the whole
      // inflated body, then the JSON reader over it.
      auto client = utils::NewHTTPClientNoKeepAlive({});
      utils::HTTPRequest req = Get("inflating.json");
      req.max_response_body = std::numeric_limits<size_t>::max();
      auto resp = client->Do(runtime::Context::Background(), req);
      return resp.ok() && install::ParseDescriptor(resp->body).ok();
    });
  }
  Report(state, mib);
}

void BM_DescriptorAfter(benchmark::State& state) {
  Prepare();
  double mib = 0;
  for (auto _ : state) {
    mib = benchsupport::PeakRssOfChild([] {
      // Refused at the cap: a refusal is the expected outcome.
      return !MakeUpdater().GetVersion("inflating.json").has_value();
    });
  }
  Report(state, mib);
}

void BM_DownloadBefore(benchmark::State& state) {
  Prepare();
  double mib = 0;
  for (auto _ : state) {
    mib = benchsupport::PeakRssOfChild([] {
      auto client = utils::NewHTTPClientNoKeepAlive({});
      utils::HTTPRequest req = Get("big-agent");
      req.max_response_body = size_t(1) << 30;
      auto resp = client->Do(runtime::Context::Background(), req);
      if (!resp.ok() || resp->status != 200) return false;
      std::ofstream(DataDir() + "/downloads/big-agent", std::ios::binary) << resp->body;
      return true;
    });
  }
  Report(state, mib);
}

void BM_DownloadAfter(benchmark::State& state) {
  Prepare();
  double mib = 0;
  for (auto _ : state) {
    mib = benchsupport::PeakRssOfChild([] {
      auto u = MakeUpdater();
      auto v = u.GetVersion("small.json");
      return v.has_value() && v->Download();
    });
  }
  Report(state, mib);
}

BENCHMARK(BM_Baseline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DescriptorBefore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DescriptorAfter)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadBefore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadAfter)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
