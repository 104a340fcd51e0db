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
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

#include <benchmark/benchmark.h>

#include "lifecycle/fakes.h"
#include "lifecycle/install/updater.h"
#include "support/test_server.h"

namespace {

size_t SizeMiB() {
  const char* v = std::getenv("UPDATE_BENCH_MIB");
  return v != nullptr && std::atoi(v) > 0 ? static_cast<size_t>(std::atoi(v)) : 1024;
}

const char kDescriptor[] = R"({"name":"big-agent","version":"v9.0.0","signature":"c2ln"})";

// '{', then `mib` MiB of blanks, then the rest of a descriptor, gzip-compressed
// piece by piece (never whole in memory).
std::string InflatingDescriptor(size_t mib) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  char buf[1 << 16];
  auto feed = [&](const std::string& in, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  };
  feed("{", Z_NO_FLUSH);
  const std::string blanks(size_t(1) << 20, ' ');
  for (size_t i = 0; i < mib; ++i) feed(blanks, Z_NO_FLUSH);
  feed(std::string(kDescriptor + 1), Z_FINISH);
  deflateEnd(&zs);
  return out;
}

struct Server {
  pid_t pid = -1;
  std::string url;
};

// The server runs in a process of its own: its bodies never count in a
// measured child.
const Server& TheServer() {
  static Server s = [] {
    Server srv;
    int p[2];
    if (::pipe(p) != 0) std::abort();
    srv.pid = ::fork();
    if (srv.pid == 0) {
      ::close(p[0]);
      const size_t mib = SizeMiB();
      auto inflating = testsupport::ServerReply::With(200, InflatingDescriptor(mib), {{"Content-Encoding", "gzip"}});
      auto small = testsupport::ServerReply::With(200, kDescriptor);
      auto big = testsupport::ServerReply::With(200, std::string(mib << 20, 'x'));
      auto server = testsupport::TestServer::StartHTTP();
      server->SetHandler([&](const testsupport::ServerRequest& r) {
        if (r.path == "/v1/xdr-agent/download/inflating.json") return inflating;
        if (r.path == "/v1/xdr-agent/download/small.json") return small;
        if (r.path == "/v1/xdr-agent/download/big-agent") return big;
        return testsupport::ServerReply::With(404);
      });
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
    srv.url.assign(buf, static_cast<size_t>(n));
    std::atexit([] { ::kill(TheServer().pid, SIGKILL); });
    return srv;
  }();
  return s;
}

std::string DataDir() {
  static const std::string dir = [] {
    char tmpl[] = "/var/tmp/update-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    std::string d = tmpl;
    (void)!std::system(("mkdir -p " + d + "/downloads").c_str());
    std::atexit([] { (void)!std::system(("rm -rf " + DataDir()).c_str()); });
    return d;
  }();
  return dir;
}

long PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Runs `work` in a child; its peak resident memory in MiB, or -1 when it
// failed.
template <typename F>
double PeakRssOfChild(F work) {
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

install::Updater MakeUpdater() {
  install::UpdaterSettings s;
  s.server_url = TheServer().url;
  s.data_dir = DataDir();
  s.executable_path = DataDir() + "/agent";
  s.agent_version = "v1.0.0";
  install::UpdaterCollaborators with;
  with.watchdog = std::make_shared<lifecycletest::FakeService>();
  return install::Updater(std::make_shared<lifecycletest::FakeService>(), s, with);
}

utils::HTTPRequest Get(const std::string& name) {
  utils::HTTPRequest req;
  req.url = TheServer().url + "/v1/xdr-agent/download/" + name;
  return req;
}

void Report(benchmark::State& state, double mib) {
  if (mib < 0) state.SkipWithError("the child failed");
  state.counters["peak_rss_MiB"] = mib;
}

void BM_Baseline(benchmark::State& state) {
  TheServer();
  double mib = 0;
  for (auto _ : state) mib = PeakRssOfChild([] { return true; });
  Report(state, mib);
}

void BM_DescriptorBefore(benchmark::State& state) {
  TheServer();
  double mib = 0;
  for (auto _ : state) {
    mib = PeakRssOfChild([] {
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
  TheServer();
  double mib = 0;
  for (auto _ : state) {
    mib = PeakRssOfChild([] {
      // Refused at the cap: a refusal is the expected outcome.
      return !MakeUpdater().GetVersion("inflating.json").has_value();
    });
  }
  Report(state, mib);
}

void BM_DownloadBefore(benchmark::State& state) {
  TheServer();
  double mib = 0;
  for (auto _ : state) {
    mib = PeakRssOfChild([] {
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
  TheServer();
  double mib = 0;
  for (auto _ : state) {
    mib = PeakRssOfChild([] {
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
