// The process and container plugins: exec of /bin/true with its outputs
// captured beside a bare posix_spawn + waitpid of the same program (and,
// last, the same exec with the pidfd calls refused by a seccomp filter, as
// on a kernel before 5.3), list_processes over this host's /proc, a kill
// through a pidfd beside the classic start-time-checked kill(2), and the
// docker plugin's whole call sequence against a stand-in engine on a Unix
// socket and on TCP with TLS and a client certificate.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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

pid_t SpawnSleep() {
  char arg0[] = "/bin/sleep";
  char arg1[] = "600";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  return ::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

// SIGKILL to a sleeping child; the spawn and the reap are not timed.
void BM_KillProcessPidfd(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    pid_t pid = SpawnSleep();
    state.ResumeTiming();
    if (pid < 0 || !plugins::KillProcess("/proc", pid, SIGKILL).ok()) state.SkipWithError("kill failed");
    state.PauseTiming();
    ::waitpid(pid, nullptr, 0);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KillProcessPidfd);

void BM_KillProcessClassic(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    pid_t pid = SpawnSleep();
    state.ResumeTiming();
    auto p = plugins::LookedUpProcess::Find("/proc", pid);
    if (pid < 0 || !p.ok() || !(*p)->Signal(SIGKILL).ok()) state.SkipWithError("kill failed");
    state.PauseTiming();
    ::waitpid(pid, nullptr, 0);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KillProcessClassic);

// The engine's answers, on whichever transport serves them.
testsupport::ServerReply EngineAnswer(const testsupport::ServerRequest& r) {
  static const std::string id(64, 'a');
  const std::string& p = r.path;
  if (p == "/_ping") return testsupport::ServerReply::With(200, "OK", {{"Api-Version", "1.41"}});
  if (p.ends_with("/images/create")) return testsupport::ServerReply::With(200, R"({"status":"done"})");
  if (p.ends_with("/containers/create")) return testsupport::ServerReply::With(201, R"({"Id":")" + id + R"("})");
  if (p.ends_with("/wait")) return testsupport::ServerReply::With(200, R"({"StatusCode":0})");
  if (p.ends_with("/logs")) return testsupport::ServerReply::With(200, Frame(1, "out") + Frame(2, "err"));
  return testsupport::ServerReply::With(204);
}

void RunDockerCalls(benchmark::State& state, const plugins::DockerPlugin::ClientFactory& factory) {
  plugins::DockerPlugin::Options o;
  o.factory = factory;
  o.getenv = [](const char*) -> const char* { return nullptr; };
  plugins::DockerPlugin plugin({}, o);
  const vql::CallArgs args = {{"image", "alpine"}, {"cmd", vql::Value::array({"true"})}};
  for (auto _ : state) {
    if (DrainRows(plugin.Call(runtime::Context::Background(), nullptr, args)) != 1) state.SkipWithError("no row");
  }
  state.SetItemsProcessed(state.iterations());
}

// Every call makes its client, so each TLS call pays its handshakes (a new
// connection per client) and reads the three files.
void BM_DockerCallSequenceTLS(benchmark::State& state) {
  const auto engine_ca = testsupport::TestCA::Create("engine CA");
  const auto clients_ca = testsupport::TestCA::Create("clients CA");
  auto engine = testsupport::TestServer::StartHTTPS(engine_ca, {.client_ca = &clients_ca, .no_delay = true});
  engine->SetHandler(EngineAnswer);
  testsupport::TempDir certs;
  engine_ca.WriteCertFile(certs.File("ca.pem"));
  const auto leaf = clients_ca.IssueClient("agent");
  certs.Write("cert.pem", leaf.cert_pem);
  certs.Write("key.pem", leaf.key_pem);
  const std::string host = "tcp://127.0.0.1:" + std::to_string(engine->Port());
  RunDockerCalls(state, [host, dir = certs.path()] {
    return docker::Client::New({host, "", std::chrono::seconds(30), dir});
  });
}
BENCHMARK(BM_DockerCallSequenceTLS)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DockerCallSequence(benchmark::State& state) {
  testsupport::TempDir dir;
  auto engine = testsupport::TestServer::StartUnix(dir.File("engine.sock"));
  engine->SetHandler(EngineAnswer);
  const std::string host = "unix://" + engine->SocketPath();
  RunDockerCalls(state, [host] { return docker::Client::New({host, "", std::chrono::seconds(30)}); });
}
BENCHMARK(BM_DockerCallSequence)->UseRealTime()->Unit(benchmark::kMillisecond);

// Last, as a seccomp filter cannot be lifted: the pidfd calls refused with
// ENOSYS for this thread and the threads it starts from now on, so exec
// takes its waitid path. The same work as BM_ExecTrueCaptured.
void BM_ExecTrueCapturedPidfdRefused(benchmark::State& state) {
  static const bool filtered = [] {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_send_signal, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0 &&
           ::syscall(SYS_pidfd_open, ::getpid(), 0) < 0 && errno == ENOSYS;
  }();
  if (!filtered) {
    state.SkipWithError("the seccomp filter could not be installed");
    return;
  }
  BM_ExecTrueCaptured(state);
}
BENCHMARK(BM_ExecTrueCapturedPidfdRefused)->UseRealTime();

}  // namespace
