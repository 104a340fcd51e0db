// The owner of long-lived threads: named tasks, each with its crash
// policy, reaped as they finish and joined at the end.
//
// A task's body runs under the kit's catch-all. When it throws, the task is
// first counted out (Wait and Running no longer see it), then its crash
// handler runs on the task's own thread: a handler that stops the agent and
// waits for every task therefore never waits for itself. A task without a
// handler ends the process with status 2, as every thread of the kit does.
//
// Finished threads are joined while the supervisor lives, by the next task
// that finishes, the next Go or Wait: a supervisor that runs one task per
// request holds at most one finished thread, however many requests came.
// Nothing is ever detached.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/runtime/error.h"
#include "kit/runtime/task.h"

namespace runtime {

class Supervisor {
 public:
  Supervisor() = default;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  // Waits for every task, crash handlers included, and joins them.
  ~Supervisor();

  // Starts `body` on a thread of its own, named `name` (the kernel shows
  // its first 15 bytes). When the system gives no thread, nothing starts
  // and the error says so.
  [[nodiscard]] Error Go(std::string name, std::function<void()> body, CrashHandler on_crash = nullptr);

  // Blocks until every task's body has ended, those started while waiting
  // included, and joins the threads that are done. A task whose crash
  // handler is still running is left to the destructor (its handler may be
  // the caller). Safe to call from a task's crash handler.
  void Wait();

  // Bodies started and not yet ended.
  size_t Running() const;
  // Names of the tasks whose body has not ended, in start order.
  std::vector<std::string> RunningNames() const;
  // Thread handles held: running tasks, handlers still running, and at most
  // one finished thread not yet joined.
  size_t HeldThreadsForTest() const;

 private:
  // kEnding: the body crashed and its handler runs (counted out already).
  enum class State { kRunning, kEnding, kFinished };
  struct Task {
    std::string name;
    std::thread thread;
    State state = State::kRunning;
  };
  using TaskList = std::list<Task>;

  void runTask(TaskList::iterator self, const std::function<void()>& body, const CrashHandler& on_crash);
  // Takes the handles of finished tasks out of the list (never the calling
  // thread's own); the caller joins them after unlocking.
  std::vector<std::thread> takeFinishedLocked();
  static void JoinAll(std::vector<std::thread>& threads);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  TaskList tasks_;      // guarded by mu_
  size_t running_ = 0;  // guarded by mu_
};

}  // namespace runtime
