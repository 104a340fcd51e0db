// A child run to its end through utils::RunProcess beside the loops the
// callers had before it (kept here as the baseline): exec's poll loop with
// both outputs captured, and the capped test run's 50 ms poll with 10 ms
// sleeps. The same program (/bin/true, or a script printing a line) in
// one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kit/runtime/fd.h"
#include "platform/utils/spawn.h"

namespace {

const std::vector<std::string> kTrue = {"/bin/true"};
const std::vector<std::string> kPrint = {"/bin/sh", "-c", "echo Version: 1.2.3"};

// exec's loop before the helper: pidfd in the poll, reap after the pipes.
std::string ExecLoopBefore(const std::vector<std::string>& argv) {
  int p_out[2], p_err[2];
  if (::pipe2(p_out, O_CLOEXEC) != 0 || ::pipe2(p_err, O_CLOEXEC) != 0) return "";
  runtime::Fd out_r(p_out[0]), out_w(p_out[1]), err_r(p_err[0]), err_w(p_err[1]);
  utils::SpawnOptions so;
  so.stdout_fd = out_w.Get();
  so.stderr_fd = err_w.Get();
  so.new_process_group = true;
  auto spawned = utils::Spawn(argv[0], argv, so);
  out_w.Close();
  err_w.Close();
  if (!spawned.ok()) return "";
  const pid_t pid = *spawned;
  runtime::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::string out, err;
  std::string* sinks[2] = {&out, &err};
  runtime::Fd* pipes[2] = {&out_r, &err_r};
  std::string buf(64 * 1024, '\0');
  bool exited = false;
  while (!(exited && !out_r.Valid() && !err_r.Valid())) {
    pollfd fds[3];
    int which[3];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (pipes[i]->Valid()) {
        fds[n] = {pipes[i]->Get(), POLLIN, 0};
        which[n++] = i;
      }
    }
    if (!exited) {
      fds[n] = {pidfd.Get(), POLLIN, 0};
      which[n++] = 2;
    }
    if (::poll(fds, n, -1) < 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (which[i] == 2) {
        exited = true;
        continue;
      }
      ssize_t got = ::read(pipes[which[i]]->Get(), buf.data(), buf.size());
      if (got > 0) {
        sinks[which[i]]->append(buf.data(), static_cast<size_t>(got));
      } else {
        pipes[which[i]]->Close();
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// The capped run's loop before the helper.
std::string CappedLoopBefore(const std::vector<std::string>& argv) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "";
  runtime::Fd out_r(p[0]), out_w(p[1]);
  utils::SpawnOptions so;
  so.stdout_fd = out_w.Get();
  so.new_process_group = true;
  auto spawned = utils::Spawn(argv[0], argv, so);
  out_w.Close();
  if (!spawned.ok()) return "";
  const pid_t pid = *spawned;
  std::string out;
  char buf[16384];
  bool eof = false;
  int status = 0;
  for (;;) {
    if (!eof) {
      pollfd pfd{out_r.Get(), POLLIN, 0};
      if (::poll(&pfd, 1, 50) > 0) {
        ssize_t n = ::read(out_r.Get(), buf, sizeof buf);
        if (n > 0) {
          out.append(buf, static_cast<size_t>(n));
        } else {
          eof = true;
        }
      }
      continue;
    }
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

std::string WithHelper(const std::vector<std::string>& argv, bool capture_stderr) {
  utils::RunOptions o;
  o.new_process_group = true;
  o.capture_stdout = true;
  o.capture_stderr = capture_stderr;
  return utils::RunProcess(runtime::Context(), argv[0], argv, o).out;
}

void BM_ExecLoopBefore(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ExecLoopBefore(kTrue));
}
void BM_ExecLikeRunProcess(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(WithHelper(kTrue, true));
}
void BM_CappedLoopBefore(benchmark::State& state) {
  for (auto _ : state) {
    if (CappedLoopBefore(kPrint) != "Version: 1.2.3\n") state.SkipWithError("wrong output");
  }
}
void BM_CappedLikeRunProcess(benchmark::State& state) {
  for (auto _ : state) {
    if (WithHelper(kPrint, false) != "Version: 1.2.3\n") state.SkipWithError("wrong output");
  }
}
BENCHMARK(BM_ExecLoopBefore)->UseRealTime();
BENCHMARK(BM_ExecLikeRunProcess)->UseRealTime();
BENCHMARK(BM_CappedLoopBefore)->UseRealTime();
BENCHMARK(BM_CappedLikeRunProcess)->UseRealTime();

}  // namespace
