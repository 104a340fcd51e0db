#include "sources/watch/timer.h"

#include <system_error>
#include <vector>

#include "kit/runtime/task.h"

namespace watch {

runtime::Result<std::shared_ptr<Timer>> Timer::Start(std::chrono::nanoseconds slot) {
  std::shared_ptr<Timer> t(new Timer(slot > std::chrono::nanoseconds::zero() ? slot : kDefaultSlot));
  try {
    t->thread_ = runtime::Spawn([raw = t.get()] { raw->Loop(); });
  } catch (const std::system_error& e) {
    return runtime::ErrnoError("cannot start the timer thread", e.code().value());
  }
  return t;
}

Timer::Timer(std::chrono::nanoseconds slot) : slot_(slot) {}

Timer::~Timer() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

runtime::TimePoint Timer::Round(runtime::TimePoint when) const {
  auto since = when.time_since_epoch();
  auto n = (since.count() + slot_.count() - 1) / slot_.count();
  return runtime::TimePoint(std::chrono::nanoseconds(n * slot_.count()));
}

Timer::Id Timer::At(runtime::TimePoint when, std::function<void()> fn) {
  when = Round(when);
  bool earliest;
  Id id;
  {
    std::lock_guard<std::mutex> lk(mu_);
    id = next_id_++;
    auto it = queue_.emplace(when, id);
    entries_.emplace(id, std::make_pair(it, std::move(fn)));
    earliest = it == queue_.begin();
  }
  if (earliest) cv_.notify_all();
  return id;
}

void Timer::Cancel(Id id) {
  std::unique_lock<std::mutex> lk(mu_);
  auto found = entries_.find(id);
  if (found != entries_.end()) {
    queue_.erase(found->second.first);
    entries_.erase(found);
    return;
  }
  if (std::this_thread::get_id() == thread_.get_id()) return;
  done_cv_.wait(lk, [&] { return running_ != id; });
}

size_t Timer::PendingForTest() const {
  std::lock_guard<std::mutex> lk(mu_);
  return entries_.size();
}

uint64_t Timer::WakeupsForTest() const {
  std::lock_guard<std::mutex> lk(mu_);
  return wakeups_;
}

void Timer::Loop() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop_) {
    if (queue_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto due = queue_.begin()->first;
    if (runtime::SteadyClock::now() < due) {
      cv_.wait_until(lk, due);
      continue;
    }
    ++wakeups_;
    // Everything due now runs in this wake-up, one at a time; each leaves
    // the table before it runs, so a callback may schedule its next run.
    auto now = runtime::SteadyClock::now();
    while (!stop_ && !queue_.empty() && queue_.begin()->first <= now) {
      Id id = queue_.begin()->second;
      queue_.erase(queue_.begin());
      auto found = entries_.find(id);
      std::function<void()> fn = std::move(found->second.second);
      entries_.erase(found);
      running_ = id;
      lk.unlock();
      fn();
      fn = nullptr;
      lk.lock();
      running_ = 0;
      done_cv_.notify_all();
    }
  }
}

}  // namespace watch
