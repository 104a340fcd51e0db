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
  std::lock_guard<std::mutex> lk(mu_);
  threads_.reserve(threads_.size() + 1);
  // Counted before the thread starts, so the count never goes below zero;
  // taken back when the thread cannot be made (the exception goes on to
  // the caller, and the group stays usable).
  ++running_;
  struct Undo {
    size_t* running;
    ~Undo() {
      if (running) --*running;
    }
  } undo{&running_};
  threads_.emplace_back([this, fn = std::move(fn), on_crash = std::move(on_crash)] {
    RunGuarded(fn, on_crash);
    {
      std::lock_guard<std::mutex> g(mu_);
      --running_;
    }
    cv_.notify_all();
  });
  undo.running = nullptr;
}

void TaskGroup::Wait() {
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (threads_.empty()) return;
      batch.swap(threads_);
    }
    for (auto& t : batch) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id())
        t.join();
      else if (t.joinable())
        t.detach();
    }
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard<std::mutex> lk(mu_);
  return running_;
}

}  // namespace runtime
