// Threads with a guarded top, and task groups that join them.
//
// No thread of the agent may end in std::terminate: every body runs under
// a catch-all. A task given a crash handler hands the exception to it; a
// task without one ends the process with status 2 and the message on
// standard error (after the fatal hook, which flushes the log outputs).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace runtime {

using CrashHandler = std::function<void(std::exception_ptr)>;

// Text of an exception for messages ("unknown error" for foreign types).
std::string DescribeException(std::exception_ptr e);

// Called before the process ends from a non-main thread (flush outputs).
void SetFatalHook(std::function<void()> hook);
// Runs the fatal hook, writes `message` to standard error and calls
// _exit(status). Never returns.
[[noreturn]] void ExitProcess(int status, const std::string& message);

// Runs fn under the catch-all; an exception goes to `on_crash`, or ends the
// process with status 2 when there is none (or when on_crash itself throws).
void RunGuarded(const std::function<void()>& fn, const CrashHandler& on_crash);

// Starts a detached-by-owner thread running fn under RunGuarded.
std::thread Spawn(std::function<void()> fn, CrashHandler on_crash = nullptr);

namespace detail {
// Keeps the handle of a thread that would have to join itself (an owner
// destroyed by one of its own tasks) until the process ends: nothing is
// detached, and the handle is never destroyed joinable.
void KeepUntilExit(std::thread t);
}  // namespace detail

// A set of threads that Wait() joins. The destructor waits too, so a group
// never outlives the tasks that reference its owner. Finished threads are
// joined while the group lives (by the next task that ends or the next Go):
// a group that runs one task per request holds at most one finished thread.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts a task. Throws std::system_error when the system cannot make
  // the thread (nothing was started; the group stays usable).
  void Go(std::function<void()> fn, CrashHandler on_crash = nullptr);
  // Joins every task started so far (and any started while waiting).
  void Wait();
  // Tasks started and not yet finished.
  size_t Running() const;
  // Thread handles held: running tasks and finished ones not yet joined.
  size_t HeldThreadsForTest() const;

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  using TaskList = std::list<Task>;

  // Takes the handles of finished tasks out of the list (never the calling
  // thread's own); the caller joins them after unlocking.
  std::vector<std::thread> takeDoneLocked();
  static void JoinAll(std::vector<std::thread>& threads);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  TaskList tasks_;      // guarded by mu_
  size_t running_ = 0;  // guarded by mu_
};

}  // namespace runtime
