// Channel<T>: a closeable FIFO queue between threads.
//
// Capacity N > 0 buffers up to N items; capacity 0 is a hand-off: a send
// completes only when a receiver takes the item. Sends and receives can
// give up on a context or a deadline and say which. A send on a closed
// channel fails (the caller keeps its item and logs); it is never undefined.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "kit/runtime/context.h"

namespace runtime {

enum class ChanStatus {
  kOk,         // the item was sent / received
  kClosed,     // the channel is closed (and, for a receive, drained)
  kCanceled,   // the context ended first
  kTimeout,    // the deadline passed first
  kWouldBlock  // TrySend/TryRecv: nothing could be done right now
};

const char* ChanStatusName(ChanStatus s);

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : st_(std::make_shared<State>()) { st_->cap = capacity; }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  size_t capacity() const { return st_->cap; }

  // Receivers blocked in Recv or RecvBatch right now: lets a test wait
  // until the one it started is really waiting, instead of sleeping and
  // hoping.
  size_t WaitingReceiversForTest() const {
    std::lock_guard<std::mutex> lk(st_->mu);
    return st_->waiting_receivers;
  }

  // Items buffered (for capacity 0: items handed to a committed receiver).
  size_t size() const {
    std::lock_guard<std::mutex> lk(st_->mu);
    return st_->buf.size();
  }

  bool closed() const {
    std::lock_guard<std::mutex> lk(st_->mu);
    return st_->closed;
  }

  // A context that ends when the channel is closed (at once when it already
  // is): a wait elsewhere can give up once this channel's producer is done.
  Context ClosedContext() {
    CancelFunc cancel_now;
    Context ctx;
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      if (!st_->closed_ctx.CanCancel()) {
        auto [c, cancel] = WithCancel(Context::Background());
        st_->closed_ctx = c;
        st_->cancel_closed = cancel;
        if (st_->closed) cancel_now = cancel;
      }
      ctx = st_->closed_ctx;
    }
    // Cancelled outside the lock: the context's callbacks may take other
    // channels' locks.
    cancel_now();
    return ctx;
  }

  // Closes the channel: pending and later sends fail with kClosed;
  // receivers get what is buffered, then kClosed. Idempotent.
  void Close() {
    CancelFunc cancel_closed;
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      if (st_->closed) return;
      st_->closed = true;
      // Each blocked sender sleeps on its own condition variable; it is
      // woken under the lock, while its waiter is certainly alive.
      for (Waiter* w : st_->senders) {
        w->failed.store(true, std::memory_order_release);
        w->cv.notify_one();
      }
      st_->senders.clear();
      cancel_closed = st_->cancel_closed;
      ready.swap(st_->ready_waiters);
    }
    for (auto& f : ready) f();
    st_->recv_cv.notify_all();
    st_->batch_cv.notify_all();
    cancel_closed();
  }

  // Blocks until the item is taken (hand-off) or buffered, the channel
  // closes, the context ends or the deadline passes. On any failure the
  // item is left in `item` for the caller.
  ChanStatus Send(T& item, const Context& ctx = Context(), std::optional<TimePoint> deadline = {}) {
    State& s = *st_;
    std::unique_lock<std::mutex> lk(s.mu);
    if (s.closed) return ChanStatus::kClosed;
    if (s.senders.empty() && s.buf.size() < s.cap + s.waiting_receivers) {
      s.buf.push_back(std::move(item));
      const bool batch_ready = BatchReadyLocked(s);
      lk.unlock();
      // Without a receiver waiting this is no system call: a batch
      // receiver is woken only once its batch is complete.
      s.recv_cv.notify_one();
      if (batch_ready) s.batch_cv.notify_all();
      return ChanStatus::kOk;
    }
    Waiter w{&item};
    s.senders.push_back(&w);
    s.recv_cv.notify_one();
    // A full buffer completes any batch.
    s.batch_cv.notify_all();
    CancelHook hook(ctx, st_);
    for (;;) {
      if (w.done.load(std::memory_order_acquire)) return ChanStatus::kOk;
      if (w.failed.load(std::memory_order_acquire)) return ChanStatus::kClosed;
      ChanStatus give_up = ChanStatus::kOk;
      if (ctx.Done())
        give_up = ChanStatus::kCanceled;
      else if (deadline && SteadyClock::now() >= *deadline)
        give_up = ChanStatus::kTimeout;
      if (give_up != ChanStatus::kOk) {
        RemoveSender(s, &w);
        return give_up;
      }
      if (hook.Arm(lk)) continue;  // the lock was released: look again
      if (deadline)
        w.cv.wait_until(lk, *deadline);
      else
        w.cv.wait(lk);
    }
  }
  ChanStatus Send(T&& item, const Context& ctx = Context(), std::optional<TimePoint> deadline = {}) {
    T local(std::move(item));
    return Send(local, ctx, deadline);
  }

  // Sends only when that needs no waiting: buffer room, or (capacity 0)
  // a receiver waiting right now. The item stays with the caller otherwise.
  ChanStatus TrySend(T& item) {
    State& s = *st_;
    std::unique_lock<std::mutex> lk(s.mu);
    if (s.closed) return ChanStatus::kClosed;
    if (s.senders.empty() && s.buf.size() < s.cap + s.waiting_receivers) {
      s.buf.push_back(std::move(item));
      const bool batch_ready = BatchReadyLocked(s);
      lk.unlock();
      // Without a receiver waiting this is no system call: a batch
      // receiver is woken only once its batch is complete.
      s.recv_cv.notify_one();
      if (batch_ready) s.batch_cv.notify_all();
      return ChanStatus::kOk;
    }
    return ChanStatus::kWouldBlock;
  }

  // Sends only when that needs no waiting, like TrySend. Otherwise the
  // item stays with the caller (kWouldBlock) and `ready` is called once,
  // later and outside the channel's lock, when a send may succeed: a
  // receiver starts waiting, room frees up, or the channel is closed. For
  // producers on shared threads, which must never block: they park and
  // come back when called. `ready` must be short and must not block.
  ChanStatus TrySendOrNotify(T& item, std::function<void()> ready) {
    ChanStatus st = TrySend(item);
    if (st != ChanStatus::kWouldBlock) return st;
    State& s = *st_;
    std::unique_lock<std::mutex> lk(s.mu);
    // Looked at again under the lock: a receiver that arrived since the
    // first try is not waited for.
    if (s.closed) return ChanStatus::kClosed;
    if (s.senders.empty() && s.buf.size() < s.cap + s.waiting_receivers) {
      lk.unlock();
      return TrySendOrNotify(item, std::move(ready));
    }
    s.ready_waiters.push_back(std::move(ready));
    return ChanStatus::kWouldBlock;
  }

  // Blocks until an item arrives, the channel is closed and drained, the
  // context ends or the deadline passes.
  ChanStatus Recv(T& out, const Context& ctx = Context(), std::optional<TimePoint> deadline = {}) {
    State& s = *st_;
    std::unique_lock<std::mutex> lk(s.mu);
    if (TakeLocked(s, out)) {
      FireReady(s, lk);
      return ChanStatus::kOk;
    }
    if (s.closed) return ChanStatus::kClosed;
    CancelHook hook(ctx, st_);
    ++s.waiting_receivers;
    ChanStatus result;
    for (;;) {
      if (TakeLocked(s, out)) {
        result = ChanStatus::kOk;
        break;
      }
      // A parked producer may hand its item to this receiver now.
      if (FireReady(s, lk)) continue;
      if (s.closed) {
        result = ChanStatus::kClosed;
        break;
      }
      // An item handed to us while we were counted as waiting is taken above,
      // so giving up here never strands an item.
      if (ctx.Done()) {
        result = ChanStatus::kCanceled;
        break;
      }
      if (deadline && SteadyClock::now() >= *deadline) {
        result = ChanStatus::kTimeout;
        break;
      }
      if (hook.Arm(lk)) continue;
      if (deadline)
        s.recv_cv.wait_until(lk, *deadline);
      else
        s.recv_cv.wait(lk);
    }
    --s.waiting_receivers;
    if (result == ChanStatus::kOk) FireReady(s, lk);
    return result;
  }

  // Convenience: the next item, or nothing once closed and drained.
  std::optional<T> Recv() {
    T out;
    if (Recv(out) == ChanStatus::kOk) return std::optional<T>(std::move(out));
    return std::nullopt;
  }

  // Takes an item only when one is ready now.
  ChanStatus TryRecv(T& out) {
    State& s = *st_;
    std::unique_lock<std::mutex> lk(s.mu);
    if (TakeLocked(s, out)) {
      FireReady(s, lk);
      return ChanStatus::kOk;
    }
    return s.closed ? ChanStatus::kClosed : ChanStatus::kWouldBlock;
  }

  // Takes items in bulk, appending up to `max` of them to `out`. Waits until
  // `want` items are ready (no more than the capacity, at least one), the
  // channel is closed, the context ends or the deadline passes; every item
  // ready by then is taken as well, so giving up strands nothing. Senders
  // do not wake the receiver for each item, only for a complete batch: a
  // consumer that works in batches pays one wake-up per batch.
  // Returns kOk once `want` items were taken; otherwise kClosed (closed and
  // drained), kCanceled or kTimeout, with whatever was ready in `out`.
  ChanStatus RecvBatch(std::vector<T>& out, size_t want, size_t max, const Context& ctx = Context(),
                       std::optional<TimePoint> deadline = {}) {
    State& s = *st_;
    if (max == 0) return ChanStatus::kOk;
    want = std::min(want, max);
    size_t taken = 0;
    std::unique_lock<std::mutex> lk(s.mu);
    // Each item is moved straight into `out`: should that throw, the item
    // stays in the channel.
    auto take_ready = [&] {
      while (taken < max && TakeLockedInto(s, [&](T& item) { out.push_back(std::move(item)); })) ++taken;
    };
    take_ready();
    if (taken > 0) FireReady(s, lk);
    if (taken >= want) return ChanStatus::kOk;
    if (s.closed) return ChanStatus::kClosed;
    CancelHook hook(ctx, st_);
    // Counted as a waiting receiver, so a hand-off channel takes an item
    // from a sender while this waits.
    ++s.waiting_receivers;
    auto wanted = s.batch_wants.insert(std::clamp<size_t>(want - taken, 1, std::max<size_t>(s.cap, 1)));
    struct Leave {
      State& s;
      std::multiset<size_t>::iterator it;
      ~Leave() {
        s.batch_wants.erase(it);
        --s.waiting_receivers;
      }
    } leave{s, wanted};
    for (;;) {
      take_ready();
      // Parked producers may hand items to this receiver now.
      if (FireReady(s, lk)) continue;
      if (taken >= want) return ChanStatus::kOk;
      if (s.closed) return ChanStatus::kClosed;
      if (ctx.Done()) return ChanStatus::kCanceled;
      if (deadline && SteadyClock::now() >= *deadline) return ChanStatus::kTimeout;
      if (hook.Arm(lk)) continue;
      // What is still missing decides when a sender wakes this.
      s.batch_wants.erase(leave.it);
      leave.it = s.batch_wants.insert(std::clamp<size_t>(want - taken, 1, std::max<size_t>(s.cap, 1)));
      if (deadline)
        s.batch_cv.wait_until(lk, *deadline);
      else
        s.batch_cv.wait(lk);
    }
  }

 private:
  // A blocked sender. Only the receiver that takes its item (or a close or
  // cancellation) wakes it: with many blocked senders, one shared
  // condition variable would wake them all for every item taken.
  struct Waiter {
    T* item;
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    std::condition_variable cv;
  };

  struct State {
    std::mutex mu;
    std::condition_variable recv_cv;
    // Batch receivers wait here, each for as many items as it still wants.
    std::condition_variable batch_cv;
    std::multiset<size_t> batch_wants;
    std::deque<T> buf;
    std::list<Waiter*> senders;
    size_t cap = 0;
    size_t waiting_receivers = 0;
    bool closed = false;
    // Made on the first ClosedContext call; cancelled by Close.
    Context closed_ctx;
    CancelFunc cancel_closed;
    // Producers parked by TrySendOrNotify.
    std::vector<std::function<void()>> ready_waiters;
  };

  // Calls the parked producers' callbacks outside the lock; true when there
  // were any (the lock was released meanwhile: look again).
  static bool FireReady(State& s, std::unique_lock<std::mutex>& lk) {
    if (s.ready_waiters.empty()) return false;
    std::vector<std::function<void()>> ready;
    ready.swap(s.ready_waiters);
    lk.unlock();
    for (auto& f : ready) f();
    lk.lock();
    return true;
  }

  // Wakes this channel's waiters when the context is cancelled; registered
  // lazily on the first wait and removed when the operation ends.
  class CancelHook {
   public:
    CancelHook(const Context& ctx, const std::shared_ptr<State>& st) : ctx_(ctx), st_(st) {}
    ~CancelHook() {
      if (id_ != 0) ctx_.RemoveCallback(id_);
    }
    // Returns true when it registered now (and so released the lock).
    bool Arm(std::unique_lock<std::mutex>& lk) {
      if (armed_) return false;
      armed_ = true;
      if (!ctx_.CanCancel()) return false;
      std::weak_ptr<State> weak = st_;
      lk.unlock();
      id_ = ctx_.OnCancel([weak] {
        if (auto s = weak.lock()) {
          {
            std::lock_guard<std::mutex> g(s->mu);
            for (Waiter* w : s->senders) w->cv.notify_one();
          }
          s->recv_cv.notify_all();
          s->batch_cv.notify_all();
        }
      });
      lk.lock();
      return true;
    }

   private:
    const Context& ctx_;
    std::shared_ptr<State> st_;
    uint64_t id_ = 0;
    bool armed_ = false;
  };

  static bool BatchReadyLocked(const State& s) {
    return !s.batch_wants.empty() && s.buf.size() >= *s.batch_wants.begin();
  }

  // Refills the buffer from the oldest blocked sender.
  static void RefillLocked(State& s) {
    if (!s.senders.empty() && s.buf.size() < s.cap) {
      Waiter* w = s.senders.front();
      s.senders.pop_front();
      s.buf.push_back(std::move(*w->item));
      w->done.store(true, std::memory_order_release);
      w->cv.notify_one();
    }
  }

  static bool TakeLocked(State& s, T& out) {
    return TakeLockedInto(s, [&](T& item) { out = std::move(item); });
  }

  // Hands the oldest item to `put`, which moves it out; the item leaves the
  // buffer (or its sender is released) only after `put` returned, so a
  // throwing `put` strands nothing.
  template <typename Put>
  static bool TakeLockedInto(State& s, Put&& put) {
    if (!s.buf.empty()) {
      put(s.buf.front());
      s.buf.pop_front();
      RefillLocked(s);
      return true;
    }
    if (!s.senders.empty()) {
      Waiter* w = s.senders.front();
      put(*w->item);
      s.senders.pop_front();
      w->done.store(true, std::memory_order_release);
      w->cv.notify_one();
      return true;
    }
    return false;
  }

  static void RemoveSender(State& s, Waiter* w) {
    for (auto it = s.senders.begin(); it != s.senders.end(); ++it) {
      if (*it == w) {
        s.senders.erase(it);
        return;
      }
    }
  }

  std::shared_ptr<State> st_;
};

}  // namespace runtime
