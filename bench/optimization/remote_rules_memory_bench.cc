// Peak resident memory of the remote ignore-rule fetch, each side in a
// child process of its own (so one side's peak cannot hide the other's),
// against one local server in another process:
//   - an answer of ~2 MB of gzip that inflates to RULES_BENCH_MIB MiB
//     (default 2048) of JSON: read whole and decoded (before), or read with
//     the 1 MiB cap counted as it arrives (after, LoadFromRemote);
//   - an answer that never ends: read without a cap (before) for
//     RULES_BENCH_ENDLESS_S seconds (default 20; the request would go on for
//     180 s, or until the kernel ends the process), or by LoadFromRemote
//     (after).
// The "before" sides do what the fetch did before the cap, through the
// same HTTP client (a request cap of SIZE_MAX takes the place of the
// client's default one). Counters: peak_rss_MiB (VmHWM of the child, its
// start-up included: see BM_Baseline).
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>

#include <benchmark/benchmark.h>

#include "optimization/rules.h"
#include "platform/logging/log.h"
#include "platform/utils/http/http.h"
#include "support/peak_memory.h"
#include "support/test_server.h"

namespace {

size_t InflatedMiB() {
  const char* v = std::getenv("RULES_BENCH_MIB");
  return v != nullptr && std::atoi(v) > 0 ? static_cast<size_t>(std::atoi(v)) : 2048;
}

std::chrono::seconds EndlessFor() {
  const char* v = std::getenv("RULES_BENCH_ENDLESS_S");
  return std::chrono::seconds(v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 20);
}

struct Server {
  std::string url;
  size_t gzip_bytes = 0;
};

// Its answers: "<url>/inflating" and "<url>/endless" as the server URL of
// the fetch.
const Server& TheServer() {
  static Server s = [] {
    Server srv;
    srv.gzip_bytes = testsupport::GzipInflating(R"({"optimization_rules":[)", InflatedMiB(), ' ', "]}").size();
    srv.url = benchsupport::ServeInOwnProcess([] {
      auto inflating = testsupport::ServerReply::With(
          200, testsupport::GzipInflating(R"({"optimization_rules":[)", InflatedMiB(), ' ', "]}"),
          {{"Content-Encoding", "gzip"}});
      auto endless = testsupport::ServerReply::Endless(200, std::string(64 << 10, ' '));
      auto server = testsupport::TestServer::StartHTTP();
      server->SetHandler([inflating, endless](const testsupport::ServerRequest& r) {
        if (r.path.rfind("/inflating/", 0) == 0) return inflating;
        if (r.path.rfind("/endless/", 0) == 0) return endless;
        return testsupport::ServerReply::With(404);
      });
      return server;
    });
    return srv;
  }();
  return s;
}

// Runs `work` in a child with the log silenced; its peak resident memory in
// MiB, or -1 when it did not end as expected.
double PeakRssOfQuietChild(const std::function<bool()>& work) {
  return benchsupport::PeakRssOfChild([&work] {
    logging::SetMinLevelForTest(logging::Level::kDisabled);
    return work();
  });
}

optimization::RemoteRulesRequest Request(const std::string& answer) {
  optimization::RemoteRulesRequest r;
  r.ServerURL = TheServer().url + "/" + answer;
  r.IntakeKey = "bench-key";
  return r;
}

// The fetch as it was before the cap: the whole body, then the decoder.
bool FetchUncapped(const runtime::Context& ctx, const std::string& answer, bool expect_body) {
  utils::HTTPRequest req;
  req.url = Request(answer).ServerURL + std::string(optimization::kRemoteRulesPath);
  req.max_response_body = std::numeric_limits<size_t>::max();
  auto resp = utils::NewHTTPClient({})->Do(ctx, req);
  if (!expect_body) return !resp.ok();
  return resp.ok() && optimization::DecodeConfig(resp->body).ok();
}

void Report(benchmark::State& state, double mib) {
  if (mib < 0) state.SkipWithError("the child did not end as expected");
  state.counters["peak_rss_MiB"] = mib;
  state.counters["answer_gzip_MB"] = static_cast<double>(TheServer().gzip_bytes) / 1e6;
}

void BM_Baseline(benchmark::State& state) {
  TheServer();
  double mib = 0;
  for (auto _ : state) mib = PeakRssOfQuietChild([] { return true; });
  Report(state, mib);
}

void BM_InflatingBefore(benchmark::State& state) {
  TheServer();
  double mib = 0;
  for (auto _ : state) {
    mib = PeakRssOfQuietChild([] { return FetchUncapped(runtime::Context::Background(), "inflating", true); });
  }
  Report(state, mib);
}

void BM_InflatingAfter(benchmark::State& state) {
  TheServer();
  double mib = 0;
  for (auto _ : state) {
    mib = PeakRssOfQuietChild([] {
      auto rules = optimization::LoadFromRemote(runtime::Context::Background(), Request("inflating"));
      return !rules.ok() && rules.error().Is(utils::ErrResponseTooLarge());
    });
  }
  Report(state, mib);
}

void BM_EndlessBefore(benchmark::State& state) {
  TheServer();
  double mib = 0;
  for (auto _ : state) {
    mib = PeakRssOfQuietChild([] {
      // Ends only at the deadline: what it holds by then keeps growing.
      auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), EndlessFor());
      bool ended = FetchUncapped(ctx, "endless", false);
      cancel();
      return ended;
    });
  }
  Report(state, mib);
}

void BM_EndlessAfter(benchmark::State& state) {
  TheServer();
  double mib = 0;
  for (auto _ : state) {
    mib = PeakRssOfQuietChild([] {
      auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), EndlessFor());
      auto rules = optimization::LoadFromRemote(ctx, Request("endless"));
      cancel();
      return !rules.ok() && rules.error().Is(utils::ErrResponseTooLarge());
    });
  }
  Report(state, mib);
}

BENCHMARK(BM_Baseline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InflatingBefore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InflatingAfter)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EndlessBefore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EndlessAfter)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
