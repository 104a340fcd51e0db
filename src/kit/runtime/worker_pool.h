// A pool of worker threads that grows on demand up to a bound: a stage that
// hands each item to an idle worker, starts a new worker only when none is
// idle and the bound allows it, and otherwise waits for one to become free.
// Idle workers cost nothing while items flow, and a burst never starts more
// threads than the bound.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

#include "kit/runtime/channel.h"
#include "kit/runtime/context.h"
#include "kit/runtime/task.h"

namespace runtime {

template <typename T>
class WorkerPool {
 public:
  // `handle` runs on a worker for every item; it must not throw (a worker
  // without a handler of its own ends the process, as every task does).
  WorkerPool(size_t max_workers, std::function<void(T&)> handle)
      : max_workers_(max_workers), handle_(std::move(handle)) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { Close(); }

  // Hands `item` to a worker. Waits while every worker is busy and the
  // bound is reached; gives up when `ctx` ends (kCanceled) or after
  // Close (kClosed), leaving `item` with the caller. Called from one
  // dispatching thread.
  ChanStatus Submit(T& item, const Context& ctx = Context()) {
    if (jobs_.TrySend(item) == ChanStatus::kOk) return ChanStatus::kOk;
    if (started_ < max_workers_) {
      ++started_;
      workers_.Go([this] {
        T job;
        while (jobs_.Recv(job) == ChanStatus::kOk) {
          handle_(job);
          job = T();
        }
      });
    }
    return jobs_.Send(item, ctx);
  }

  // Lets the workers finish the items they hold and waits for them.
  void Close() {
    jobs_.Close();
    workers_.Wait();
  }

  // Workers started so far (never more than the bound).
  size_t Started() const { return started_; }

 private:
  const size_t max_workers_;
  std::function<void(T&)> handle_;
  Channel<T> jobs_{0};  // hand-off: an item goes only to a waiting worker
  TaskGroup workers_;
  size_t started_ = 0;
};

}  // namespace runtime
