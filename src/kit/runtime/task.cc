#include "kit/runtime/task.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace runtime {

namespace {
std::mutex g_hook_mu;
std::function<void()> g_fatal_hook;
}  // namespace

std::string DescribeException(std::exception_ptr e) {
  if (!e) return "no error";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "unknown error";
  } catch (...) {
    return "unknown error";
  }
}

void SetFatalHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lk(g_hook_mu);
  g_fatal_hook = std::move(hook);
}

void ExitProcess(int status, const std::string& message) {
  static std::atomic<bool> exiting{false};
  if (!exiting.exchange(true)) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lk(g_hook_mu);
      hook = g_fatal_hook;
    }
    if (hook) {
      try {
        hook();
      } catch (...) {
      }
    }
    if (!message.empty()) {
      std::string line = message + "\n";
      // Standard error is the last resort: nothing is left to report a failure to.
      (void)!::write(STDERR_FILENO, line.data(), line.size());
    }
  }
  ::_exit(status);
}

void RunGuarded(const std::function<void()>& fn, const CrashHandler& on_crash) {
  try {
    fn();
    return;
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    if (on_crash) {
      try {
        on_crash(e);
        return;
      } catch (...) {
        ExitProcess(2, "unexpected error: " + DescribeException(std::current_exception()));
      }
    }
    ExitProcess(2, "unexpected error: " + DescribeException(e));
  }
}

std::thread Spawn(std::function<void()> fn, CrashHandler on_crash) {
  return std::thread([fn = std::move(fn), on_crash = std::move(on_crash)] { RunGuarded(fn, on_crash); });
}

void TaskGroup::Go(std::function<void()> fn, CrashHandler on_crash) {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lk(mu_);
    done = takeDoneLocked();
    auto it = tasks_.emplace(tasks_.end());
    // Counted before the thread starts, so the count never goes below zero.
    ++running_;
    try {
      // The task's end takes mu_, so it cannot mark itself before its
      // handle is stored here.
      it->thread = std::thread([this, it, fn = std::move(fn), on_crash = std::move(on_crash)] {
        RunGuarded(fn, on_crash);
        std::vector<std::thread> others;
        {
          std::lock_guard<std::mutex> g(mu_);
          others = takeDoneLocked();
          --running_;
          it->done = true;
          // Notified under the lock: once it is released, Wait may join
          // this thread and the group may end.
          cv_.notify_all();
        }
        JoinAll(others);
      });
    } catch (...) {
      // Nothing was started: the exception goes on to the caller, and the
      // group stays usable.
      --running_;
      tasks_.erase(it);
      JoinAll(done);
      throw;
    }
  }
  JoinAll(done);
}

std::vector<std::thread> TaskGroup::takeDoneLocked() {
  std::vector<std::thread> out;
  const auto self = std::this_thread::get_id();
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done && it->thread.get_id() != self) {
      out.push_back(std::move(it->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void TaskGroup::JoinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
}

void TaskGroup::Wait() {
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::vector<std::thread> done;
    {
      std::unique_lock<std::mutex> lk(mu_);
      // Waiting from one of the group's own tasks: that task is not
      // waited for, and its handle stays for a later Wait.
      cv_.wait(lk, [&] {
        for (const auto& t : tasks_) {
          if (!t.done && t.thread.get_id() != self) return false;
        }
        return true;
      });
      done = takeDoneLocked();
    }
    if (done.empty()) return;
    // Joining takes time: tasks may start meanwhile, so look again.
    JoinAll(done);
  }
}

TaskGroup::~TaskGroup() {
  Wait();
  // Only the calling thread's own handle can be left: the group is being
  // destroyed by one of its tasks.
  for (auto& t : tasks_) {
    if (t.thread.joinable()) detail::KeepUntilExit(std::move(t.thread));
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard<std::mutex> lk(mu_);
  return running_;
}

size_t TaskGroup::HeldThreadsForTest() const {
  std::lock_guard<std::mutex> lk(mu_);
  return tasks_.size();
}

namespace detail {

void KeepUntilExit(std::thread t) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::thread>();  // never destroyed
  std::lock_guard<std::mutex> lk(mu);
  kept->push_back(std::move(t));
}

}  // namespace detail

}  // namespace runtime
