// spawn_rate: starts a program at a fixed rate for a fixed time and reports
// how many it started and over how long.
//
//   spawn_rate RATE SECONDS [PROGRAM]     (PROGRAM defaults to /bin/true)
//
// Each of a few threads owns an even share of the rate and starts its
// children on an absolute schedule (clock_nanosleep to the next deadline),
// so a late start is caught up rather than lowering the rate. The storm
// ends at its time even when the machine could not keep up: the printed
// rate then says by how much it fell short. Children are reaped by the
// kernel (SIGCHLD ignored). Prints one line:
//   started=N seconds=S rate=R late_max_ms=L failed=F
#include <signal.h>
#include <spawn.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

int64_t Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void SleepUntil(int64_t t) {
  timespec ts{static_cast<time_t>(t / 1000000000), static_cast<long>(t % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s RATE SECONDS [PROGRAM]\n", argv[0]);
    return 2;
  }
  const double rate = std::atof(argv[1]);
  const double seconds = std::atof(argv[2]);
  const char* program = argc == 4 ? argv[3] : "/bin/true";
  if (rate <= 0 || seconds <= 0) {
    std::fprintf(stderr, "spawn_rate: RATE and SECONDS must be positive\n");
    return 2;
  }
  // The kernel reaps the children: no zombie piles up, no wait loop.
  signal(SIGCHLD, SIG_IGN);

  const int64_t total = static_cast<int64_t>(rate * seconds + 0.5);
  // One thread keeps up with about 1,000 starts per second with room.
  const int threads = static_cast<int>(std::clamp(rate / 1000.0 + 1, 1.0, 8.0));
  const int64_t start = Now() + 20000000;  // 20 ms for the threads to start
  const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
  std::atomic<int64_t> started{0}, failed{0}, late_max{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      char* args[] = {const_cast<char*>(program), nullptr};
      // Start k of the whole schedule is due at start + k / rate; this
      // thread takes every threads-th one.
      for (int64_t k = t; k < total; k += threads) {
        const int64_t due = start + static_cast<int64_t>(double(k) * 1e9 / rate);
        SleepUntil(due);
        const int64_t now = Now();
        if (now >= end) break;
        const int64_t late = now - due;
        int64_t prev = late_max.load();
        while (late > prev && !late_max.compare_exchange_weak(prev, late)) {
        }
        pid_t pid;
        if (posix_spawn(&pid, program, nullptr, nullptr, args, environ) == 0) {
          started.fetch_add(1);
        } else {
          failed.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  const double took = double(std::max(Now(), end) - start) / 1e9;
  std::printf("started=%lld seconds=%.3f rate=%.1f late_max_ms=%.1f failed=%lld\n",
              static_cast<long long>(started.load()), took, double(started.load()) / took,
              double(late_max.load()) / 1e6, static_cast<long long>(failed.load()));
  return failed.load() == 0 ? 0 : 1;
}
