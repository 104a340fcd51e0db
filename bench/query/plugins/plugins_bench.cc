// The process and container plugins: exec of /bin/true with its outputs
// captured beside a bare posix_spawn + waitpid of the same program,
// list_processes over this host's /proc, and the docker plugin's whole
// call sequence against a stand-in engine on a Unix socket.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "query/plugins/docker.h"
#include "query/plugins/exec.h"
#include "query/plugins/process.h"
#include "support/test_server.h"

extern char** environ;

namespace {

size_t DrainRows(const vql::RowStream& s) {
  size_t n = 0;
  vql::Row row;
  while (s->Recv(row) == runtime::ChanStatus::kOk) ++n;
  return n;
}

void BM_ExecTrueCaptured(benchmark::State& state) {
  plugins::ExecPlugin plugin;
  const vql::CallArgs args = {{"arguments", vql::Value::array({"/bin/true"})}};
  for (auto _ : state) {
    auto scope = std::make_shared<vql::Scope>();
    size_t rows = DrainRows(plugin.Call(runtime::Context::Background(), scope, args));
    scope->RunDestructors();
    if (rows != 1) state.SkipWithError("exec gave no row");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExecTrueCaptured)->UseRealTime();

void BM_BarePosixSpawnWaitpid(benchmark::State& state) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BarePosixSpawnWaitpid)->UseRealTime();

void BM_ListProcesses(benchmark::State& state) {
  plugins::ListProcessesPlugin plugin;
  size_t rows = 0;
  for (auto _ : state) rows += DrainRows(plugin.Call(runtime::Context::Background(), nullptr, {}));
  state.SetItemsProcessed(static_cast<int64_t>(rows));  // rows per second
  state.counters["rows_per_call"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ListProcesses)->UseRealTime();

std::string Frame(int stream, const std::string& data) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(stream);
  h[7] = static_cast<char>(data.size());
  return h + data;
}

void BM_DockerCallSequence(benchmark::State& state) {
  testsupport::TempDir dir;
  auto engine = testsupport::TestServer::StartUnix(dir.File("engine.sock"));
  const std::string id(64, 'a');
  engine->SetHandler([&](const testsupport::ServerRequest& r) {
    const std::string& p = r.path;
    if (p == "/_ping") return testsupport::ServerReply::With(200, "OK", {{"Api-Version", "1.41"}});
    if (p.ends_with("/images/create")) return testsupport::ServerReply::With(200, R"({"status":"done"})");
    if (p.ends_with("/containers/create")) return testsupport::ServerReply::With(201, R"({"Id":")" + id + R"("})");
    if (p.ends_with("/wait")) return testsupport::ServerReply::With(200, R"({"StatusCode":0})");
    if (p.ends_with("/logs")) return testsupport::ServerReply::With(200, Frame(1, "out") + Frame(2, "err"));
    return testsupport::ServerReply::With(204);
  });
  plugins::DockerPlugin::Options o;
  const std::string host = "unix://" + engine->SocketPath();
  o.factory = [host] { return docker::Client::New({host, "", std::chrono::seconds(30)}); };
  o.getenv = [](const char*) -> const char* { return nullptr; };
  plugins::DockerPlugin plugin({}, o);
  const vql::CallArgs args = {{"image", "alpine"}, {"cmd", vql::Value::array({"true"})}};
  for (auto _ : state) {
    if (DrainRows(plugin.Call(runtime::Context::Background(), nullptr, args)) != 1) state.SkipWithError("no row");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DockerCallSequence)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
