#include "kit/runtime/mutex.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace runtime {
namespace {

using namespace std::chrono_literals;

class Counter {
 public:
  void Add() {
    MutexLock lock(mu_);
    // A read, a yield and a write: without the lock, increments get lost.
    int v = n_;
    std::this_thread::yield();
    n_ = v + 1;
  }
  int Get() {
    MutexLock lock(mu_);
    return n_;
  }

 private:
  Mutex mu_;
  int n_ GUARDED_BY(mu_) = 0;
};

TEST(MutexTest, LockExcludesOtherThreads) {
  Counter c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) c.Add();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Get(), 2000);
}

TEST(MutexTest, TryLockFailsWhileHeldElsewhere) {
  Mutex mu;
  {
    MutexLock lock(mu);
    bool got = true;
    std::thread([&] {
      got = false;
      if (mu.TryLock()) {
        got = true;
        mu.Unlock();
      }
    }).join();
    EXPECT_FALSE(got);
  }
  bool retaken = false;
  if (mu.TryLock()) {
    retaken = true;
    mu.Unlock();
  }
  EXPECT_TRUE(retaken);
}

class Flag {
 public:
  void Raise() {
    MutexLock lock(mu_);
    up_ = true;
    cv_.notify_all();
  }
  // True when raised before the bound; the lock is free while waiting, or
  // Raise could never get in.
  bool WaitFor(std::chrono::milliseconds bound) {
    MutexLock lock(mu_);
    return lock.WaitFor(cv_, bound, [&]() REQUIRES(mu_) { return up_; });
  }
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    MutexLock lock(mu_);
    return lock.WaitUntil(cv_, deadline, [&]() REQUIRES(mu_) { return up_; });
  }
  void Wait() {
    MutexLock lock(mu_);
    lock.Wait(cv_, [&]() REQUIRES(mu_) { return up_; });
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  bool up_ GUARDED_BY(mu_) = false;
};

TEST(MutexTest, WaitsReleaseTheLockAndWakeOnTheCondition) {
  struct Case {
    const char* name;
    bool raise;
    bool (*wait)(Flag&);
    bool want;
  };
  const Case cases[] = {
      {"Wait, raised", true, [](Flag& f) { return f.Wait(), true; }, true},
      {"WaitFor, raised", true, [](Flag& f) { return f.WaitFor(30s); }, true},
      {"WaitUntil, raised", true, [](Flag& f) { return f.WaitUntil(std::chrono::steady_clock::now() + 30s); }, true},
      {"WaitFor, never raised", false, [](Flag& f) { return f.WaitFor(20ms); }, false},
      {"WaitUntil, never raised", false, [](Flag& f) { return f.WaitUntil(std::chrono::steady_clock::now() + 20ms); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flag flag;
    std::thread raiser([&] {
      if (c.raise) flag.Raise();
    });
    EXPECT_EQ(c.wait(flag), c.want);
    raiser.join();
  }
}

TEST(SharedMutexTest, ReadersShareWritersExclude) {
  SharedMutex mu;
  std::atomic<bool> second_in{false};
  std::atomic<bool> writer_in{false};
  std::thread writer;
  {
    ReaderLock first(mu);
    // A second reader gets in while the first holds the lock.
    std::thread([&] {
      ReaderLock second(mu);
      second_in = true;
    }).join();
    EXPECT_TRUE(second_in.load());
    // A writer waits until the reader leaves (a short look: it must not be in).
    writer = std::thread([&] {
      WriterLock w(mu);
      writer_in = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(writer_in.load());
  }
  writer.join();
  EXPECT_TRUE(writer_in.load());
}

}  // namespace
}  // namespace runtime
