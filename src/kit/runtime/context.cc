#include "kit/runtime/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace runtime {

const Error& Canceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<TimePoint> deadline;
  uint64_t next_id = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  // Link to the parent's callback list, removed when this context ends.
  std::shared_ptr<State> parent;
  uint64_t parent_cb = 0;

  void Cancel(const Error& why) {
    std::vector<std::pair<uint64_t, std::function<void()>>> cbs;
    std::shared_ptr<State> p;
    uint64_t pid = 0;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (done) return;
      done = true;
      err = why;
      cbs.swap(callbacks);
      p.swap(parent);
      pid = parent_cb;
    }
    cv.notify_all();
    for (auto& [id, cb] : cbs) cb();
    if (p && pid != 0) {
      std::lock_guard<std::mutex> lk(p->mu);
      auto it = std::find_if(p->callbacks.begin(), p->callbacks.end(), [pid](const auto& e) { return e.first == pid; });
      if (it != p->callbacks.end()) p->callbacks.erase(it);
    }
  }
};

namespace {

// One process-wide thread fires deadlines, so that cancellation callbacks
// run on time even when nobody is waiting on the context.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Leaked on purpose: the thread must outlive static destructors.
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }

  void Add(TimePoint when, const std::shared_ptr<Context::State>& s) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      q_.push(Item{when, s});
      if (!started_) {
        started_ = true;
        // Held by the timer, which is never destroyed: nothing detached.
        thread_ = std::thread([this] { Loop(); });
      }
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    TimePoint when;
    std::weak_ptr<Context::State> s;
    bool operator>(const Item& o) const { return when > o.when; }
  };

  void Loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      TimePoint next = q_.top().when;
      if (SteadyClock::now() < next) {
        cv_.wait_until(lk, next);
        continue;
      }
      Item it = q_.top();
      q_.pop();
      lk.unlock();
      if (auto s = it.s.lock()) s->Cancel(DeadlineExceeded());
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> q_;
  std::thread thread_;
  bool started_ = false;
};

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>();
  if (!parent) return child;
  std::weak_ptr<Context::State> weak = child;
  bool parent_done = false;
  Error parent_err;
  {
    std::lock_guard<std::mutex> lk(parent->mu);
    child->deadline = parent->deadline;
    if (parent->done) {
      parent_done = true;
      parent_err = parent->err;
    } else {
      uint64_t id = parent->next_id++;
      Context::State* p = parent.get();  // alive while it runs its callbacks
      parent->callbacks.emplace_back(id, [weak, p] {
        if (auto c = weak.lock()) {
          Error why;
          {
            std::lock_guard<std::mutex> plk(p->mu);
            why = p->err;
          }
          c->Cancel(why ? why : Canceled());
        }
      });
      child->parent = parent;
      child->parent_cb = id;
    }
  }
  if (parent_done) child->Cancel(parent_err ? parent_err : Canceled());
  return child;
}

}  // namespace

Context::Context() = default;

bool Context::Done() const {
  if (!s_) return false;
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->done;
}

Error Context::Err() const {
  if (!s_) return Error();
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->err;
}

std::optional<TimePoint> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->deadline;
}

void Context::Wait() const {
  if (!s_) {
    // The background context never ends: block for good.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [] { return false; });
    return;
  }
  std::unique_lock<std::mutex> lk(s_->mu);
  s_->cv.wait(lk, [this] { return s_->done; });
}

bool Context::WaitUntil(TimePoint until) const {
  if (!s_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  std::unique_lock<std::mutex> lk(s_->mu);
  return s_->cv.wait_until(lk, until, [this] { return s_->done; });
}

uint64_t Context::OnCancel(std::function<void()> cb) const {
  if (!s_) return 0;  // never cancelled: the callback never runs
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (!s_->done) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace_back(id, std::move(cb));
      return id;
    }
  }
  cb();
  return 0;
}

bool Context::RemoveCallback(uint64_t id) const {
  if (!s_ || id == 0) return false;
  std::lock_guard<std::mutex> lk(s_->mu);
  auto it = std::find_if(s_->callbacks.begin(), s_->callbacks.end(), [id](const auto& e) { return e.first == id; });
  if (it == s_->callbacks.end()) return false;
  s_->callbacks.erase(it);
  return true;
}

void CancelFunc::operator()() const {
  if (s_) s_->Cancel(Canceled());
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent.s_);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  auto s = NewChild(parent.s_);
  bool already = false;
  {
    std::lock_guard<std::mutex> lk(s->mu);
    if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
    already = s->done;
  }
  if (!already) {
    if (SteadyClock::now() >= deadline) {
      s->Cancel(DeadlineExceeded());
    } else {
      DeadlineTimer::Get().Add(deadline, s);
    }
  }
  return {Context(s), CancelFunc(s)};
}

bool SleepFor(const Context& ctx, Duration d) { return !ctx.WaitFor(d); }

}  // namespace runtime
