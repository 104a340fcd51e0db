#include "sources/watch/timer.h"

#include <algorithm>
#include <vector>

namespace watch {

namespace {
// The timer whose thread this is, if any: a callback that cancels an entry
// must not wait for its own batch.
thread_local const Timer* t_running_timer = nullptr;
}  // namespace

runtime::Result<std::shared_ptr<Timer>> Timer::Start(std::chrono::nanoseconds slot) {
  std::shared_ptr<Timer> t(new Timer(slot > std::chrono::nanoseconds::zero() ? slot : kDefaultSlot));
  if (auto err = t->tasks_.Go("tail timer", [raw = t.get()] { raw->Loop(); })) {
    return runtime::ErrnoError("cannot start the timer thread", err.sys_errno());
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
  tasks_.Wait();
}

runtime::TimePoint Timer::Round(runtime::TimePoint when) const {
  auto since = when.time_since_epoch();
  auto n = (since.count() + slot_.count() - 1) / slot_.count();
  return runtime::TimePoint(std::chrono::nanoseconds(n * slot_.count()));
}

Timer::Id Timer::Add(runtime::TimePoint when, std::chrono::nanoseconds period, std::function<bool()> fn) {
  when = Round(when);
  bool earliest;
  Id id;
  {
    std::lock_guard<std::mutex> lk(mu_);
    id = next_id_++;
    entries_.emplace(id, Entry{std::move(fn), period, when, false, false});
    earliest = slots_.empty() || when < slots_.begin()->first;
    slots_[when].push_back(id);
  }
  if (earliest) cv_.notify_all();
  return id;
}

Timer::Id Timer::At(runtime::TimePoint when, std::function<void()> fn) {
  return Add(when, std::chrono::nanoseconds::zero(), [fn = std::move(fn)] {
    fn();
    return false;
  });
}

Timer::Id Timer::Every(runtime::TimePoint first, std::chrono::nanoseconds period, std::function<bool()> fn) {
  return Add(first, std::max(period, slot_), std::move(fn));
}

void Timer::Cancel(Id id) {
  std::unique_lock<std::mutex> lk(mu_);
  auto found = entries_.find(id);
  if (found == entries_.end()) return;
  if (!found->second.in_batch) {
    // Its id stays in its slot, passed over when the slot comes.
    entries_.erase(found);
    return;
  }
  found->second.cancelled = true;
  if (t_running_timer == this) return;
  const uint64_t batch = batches_;
  done_cv_.wait(lk, [&] { return batches_ != batch; });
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
  t_running_timer = this;
  std::unique_lock<std::mutex> lk(mu_);
  std::vector<std::pair<Id, Entry*>> batch;
  while (!stop_) {
    if (slots_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto due = slots_.begin()->first;
    if (runtime::SteadyClock::now() < due) {
      cv_.wait_until(lk, due);
      continue;
    }
    ++wakeups_;
    // Everything due in the slot runs in this wake-up, under one taking of
    // the lock; a periodic one goes back in, a period after the time it
    // was due.
    std::vector<Id> ids = std::move(slots_.begin()->second);
    slots_.erase(slots_.begin());
    batch.clear();
    for (Id id : ids) {
      auto found = entries_.find(id);
      if (found == entries_.end()) continue;  // cancelled
      found->second.in_batch = true;
      batch.emplace_back(id, &found->second);
    }
    lk.unlock();
    std::vector<bool> again(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) again[i] = batch[i].second->fn();
    lk.lock();
    for (size_t i = 0; i < batch.size(); ++i) {
      Entry& e = *batch[i].second;
      e.in_batch = false;
      if (again[i] && e.period > std::chrono::nanoseconds::zero() && !e.cancelled) {
        e.due = Round(e.due + e.period);
        slots_[e.due].push_back(batch[i].first);
      } else {
        entries_.erase(batch[i].first);
      }
    }
    ++batches_;
    done_cv_.notify_all();
  }
}

}  // namespace watch
