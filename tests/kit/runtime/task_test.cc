#include "kit/runtime/task.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

namespace runtime {
namespace {

TEST(TaskGroupTest, WaitJoinsAllAndCountsRunning) {
  std::atomic<int> done{0};
  std::atomic<bool> release{false};
  TaskGroup g;
  for (int i = 0; i < 5; ++i) {
    g.Go([&] {
      while (!release) std::this_thread::yield();
      ++done;
    });
  }
  EXPECT_EQ(g.Running(), 5u);
  release = true;
  g.Wait();
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(g.Running(), 0u);
}

TEST(TaskGroupTest, FinishedTasksAreJoinedWhileTheGroupLives) {
  // One task per request, as the query runner does: the group lives on
  // and must not hold a thread (its stack) per finished task.
  struct Case {
    const char* what;
    bool throws;
  };
  for (const Case& c : {Case{"normal ends", false}, Case{"handled crashes", true}}) {
    SCOPED_TRACE(c.what);
    TaskGroup g;
    std::atomic<int> handled{0};
    for (int i = 0; i < 100; ++i) {
      std::atomic<bool> done{false};
      g.Go(
          [&, throws = c.throws] {
            done = true;
            if (throws) throw std::runtime_error("boom");
          },
          [&](std::exception_ptr) { ++handled; });
      while (!done) std::this_thread::yield();
    }
    for (int i = 0; i < 500 && g.HeldThreadsForTest() > 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(g.HeldThreadsForTest(), 1u);
    g.Wait();
    EXPECT_EQ(g.HeldThreadsForTest(), 0u);
    EXPECT_EQ(handled.load(), c.throws ? 100 : 0);
  }
}

TEST(TaskGroupTest, TaskStartedByTaskIsJoined) {
  std::atomic<bool> inner{false};
  TaskGroup g;
  g.Go([&] {
    g.Go([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      inner = true;
    });
  });
  g.Wait();
  EXPECT_TRUE(inner.load());
}

TEST(TaskGroupTest, CrashHandlerGetsException) {
  std::string seen;
  TaskGroup g;
  g.Go([] { throw std::runtime_error("boom"); }, [&](std::exception_ptr e) { seen = DescribeException(e); });
  g.Wait();
  EXPECT_EQ(seen, "boom");
}

TEST(TaskDeathTest, UnhandledExceptionExitsWithStatus2) {
  EXPECT_EXIT(
      {
        std::thread t = Spawn([] { throw std::runtime_error("lost worker"); });
        t.join();
      },
      ::testing::ExitedWithCode(2), "lost worker");
}

TEST(TaskDeathTest, FatalHookRunsBeforeExit) {
  EXPECT_EXIT(
      {
        SetFatalHook([] { fprintf(stderr, "flushed\n"); });
        ExitProcess(1, "bye");
      },
      ::testing::ExitedWithCode(1), "flushed\nbye");
}

TEST(DescribeExceptionTest, Kinds) {
  EXPECT_EQ(DescribeException(std::make_exception_ptr(std::logic_error("x"))), "x");
  EXPECT_EQ(DescribeException(std::make_exception_ptr(std::string("s"))), "s");
  EXPECT_EQ(DescribeException(std::make_exception_ptr(42)), "unknown error");
}

}  // namespace
}  // namespace runtime
