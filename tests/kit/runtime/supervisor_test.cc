#include "kit/runtime/supervisor.h"

#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/runtime/channel.h"
#include "kit/runtime/context.h"

namespace runtime {
namespace {

using std::chrono::milliseconds;

// Threads of this process as the kernel lists them.
size_t ProcessThreads() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// Waits (bounded) until the process has `want` threads.
bool ThreadsSettleAt(size_t want) {
  for (int i = 0; i < 500; ++i) {
    if (ProcessThreads() == want) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

std::string ThreadName(pthread_t t) {
  char buf[32] = {};
  pthread_getname_np(t, buf, sizeof buf);
  return buf;
}

TEST(Supervisor, TasksRunToTheirEndAndLeaveNoThread) {
  // A sanitizer starts a thread of its own with the first thread made.
  std::thread([] {}).join();
  struct Case {
    const char* what;
    int tasks;
    bool throws;
    bool handled;
  };
  const Case cases[] = {
      {"normal ends", 6, false, false},
      {"crashes with a handler", 6, true, true},
      {"one task", 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = ProcessThreads();
    std::atomic<int> ran{0};
    std::atomic<int> handled{0};
    Channel<int> release(0);
    {
      Supervisor s;
      for (int i = 0; i < c.tasks; ++i) {
        CrashHandler onCrash;
        if (c.handled)
          onCrash = [&](std::exception_ptr e) {
            EXPECT_EQ(DescribeException(e), "task failed");
            ++handled;
          };
        ASSERT_FALSE(s.Go(
            "task-" + std::to_string(i),
            [&, throws = c.throws] {
              int v = 0;
              (void)release.Recv(v);  // closed below: every task ends
              ++ran;
              if (throws) throw std::runtime_error("task failed");
            },
            onCrash));
      }
      EXPECT_EQ(s.Running(), static_cast<size_t>(c.tasks));
      EXPECT_EQ(s.RunningNames().size(), static_cast<size_t>(c.tasks));
      EXPECT_EQ(ProcessThreads(), before + c.tasks);
      release.Close();
      s.Wait();
      EXPECT_EQ(s.Running(), 0u);
      EXPECT_TRUE(s.RunningNames().empty());
    }
    EXPECT_EQ(ran.load(), c.tasks);
    EXPECT_EQ(handled.load(), c.handled ? c.tasks : 0);
    EXPECT_TRUE(ThreadsSettleAt(before)) << ProcessThreads() << " threads, " << before << " before";
  }
}

TEST(Supervisor, FinishedTasksAreReapedWhileItLives) {
  // One task per request, as the query runner does: the supervisor lives
  // on, and must not keep a thread (its stack) per finished task.
  Supervisor s;
  const size_t before = ProcessThreads();
  for (int i = 0; i < 200; ++i) {
    std::atomic<bool> done{false};
    ASSERT_FALSE(s.Go("request", [&] { done = true; }));
    while (!done) std::this_thread::yield();
  }
  // Without a Wait: every finished thread but the last is joined already.
  for (int i = 0; i < 500 && s.HeldThreadsForTest() > 1; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_LE(s.HeldThreadsForTest(), 1u);
  EXPECT_TRUE(ThreadsSettleAt(before));
  s.Wait();
  EXPECT_EQ(s.HeldThreadsForTest(), 0u);
  EXPECT_TRUE(ThreadsSettleAt(before));
}

TEST(Supervisor, CrashHandlerRunsAfterTheTaskIsCountedOut) {
  // The agent's handler stops everything and waits for every task: it
  // must not wait for the task that crashed.
  Supervisor s;
  std::atomic<bool> otherStopped{false};
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_FALSE(s.Go("steady", [&, ctx = ctx] {
    ctx.Wait();
    otherStopped = true;
  }));
  std::atomic<bool> handlerDone{false};
  ASSERT_FALSE(s.Go(
      "crashing", [] { throw std::runtime_error("boom"); },
      [&, cancel = cancel](std::exception_ptr) {
        cancel();
        s.Wait();  // from the crashing task's own thread
        EXPECT_TRUE(otherStopped.load());
        handlerDone = true;
      }));
  for (int i = 0; i < 500 && !handlerDone; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(handlerDone.load());
}

TEST(Supervisor, TasksStartedByTasksAreWaitedFor) {
  Supervisor s;
  std::atomic<bool> inner{false};
  ASSERT_FALSE(s.Go("outer", [&] {
    ASSERT_FALSE(s.Go("inner", [&] {
      std::this_thread::sleep_for(milliseconds(20));
      inner = true;
    }));
  }));
  s.Wait();
  EXPECT_TRUE(inner.load());
  EXPECT_EQ(s.HeldThreadsForTest(), 0u);
}

TEST(Supervisor, ThreadsCarryTheirTaskName) {
  Supervisor s;
  std::string seen;
  ASSERT_FALSE(s.Go("a-rather-long-task-name", [&] { seen = ThreadName(pthread_self()); }));
  s.Wait();
  EXPECT_EQ(seen, "a-rather-long-t");
}

TEST(SupervisorDeathTest, ATaskWithoutHandlerEndsTheProcessWithStatus2) {
  EXPECT_EXIT(
      {
        Supervisor s;
        (void)s.Go("lost", [] { throw std::runtime_error("lost worker"); });
        s.Wait();
        std::this_thread::sleep_for(std::chrono::seconds(5));
      },
      ::testing::ExitedWithCode(2), "lost worker");
}

// In a child: with no thread to be had, Go reports it and nothing is
// left behind. Exits 0 when so.
[[noreturn]] void StartUnderANoThreadsLimit() {
  if (getuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(3);  // root ignores the limit
  rlimit lim{};
  if (setrlimit(RLIMIT_NPROC, &lim) != 0) _exit(4);
  Supervisor s;
  Error err = s.Go("refused", [] {});
  if (!err) _exit(5);
  if (err.message().find("cannot start task refused") == std::string::npos) _exit(6);
  if (s.Running() != 0 || s.HeldThreadsForTest() != 0) _exit(7);
  _exit(0);
}

TEST(SupervisorDeathTest, NoThreadToBeHadIsAnErrorNotAnEnd) {
  EXPECT_EXIT(StartUnderANoThreadsLimit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace runtime
