#include "libaudit/reassembler.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace libaudit {
namespace {
constexpr int64_t kWrapWindow = 0xFFFFFF;
constexpr uint64_t kOrigin = uint64_t{1} << 62;  // room on both sides of the first serial
}  // namespace

bool SequenceLess(uint32_t a, uint32_t b) {
  int64_t d = static_cast<int64_t>(b) - static_cast<int64_t>(a);
  if (d > kWrapWindow || d < -kWrapWindow) return a > b;
  return a < b;
}

const runtime::Error& ErrReassemblerClosed() {
  static const runtime::Error e = runtime::Error::New("reassembler closed");
  return e;
}

Reassembler::Reassembler(int maxInFlight, std::chrono::nanoseconds timeout, Stream& stream, NowFn now)
    : max_size_(static_cast<size_t>(std::max(maxInFlight, 1))),
      timeout_(timeout),
      stream_(stream),
      now_(now ? std::move(now) : NowFn([] { return Clock::now(); })) {}

uint64_t Reassembler::KeyOf(uint32_t seq) const {
  if (!have_ref_) return kOrigin + seq;
  // Signed distance from the reference under the wrap-aware order.
  int64_t d = static_cast<int64_t>(seq) - static_cast<int64_t>(ref_seq_);
  if (d > kWrapWindow) {
    d -= int64_t{1} << 32;  // seq is from before the counter wrapped
  } else if (d < -kWrapWindow) {
    d += int64_t{1} << 32;  // seq is after the counter wrapped
  }
  return static_cast<uint64_t>(static_cast<int64_t>(ref_key_) + d);
}

uint64_t Reassembler::Place(uint32_t seq) {
  uint64_t key = KeyOf(seq);
  have_ref_ = true;
  ref_seq_ = seq;
  ref_key_ = key;
  return key;
}

runtime::Error Reassembler::Push(uint16_t type, std::string_view raw) { return PushOwned(type, std::string(raw)); }

runtime::Error Reassembler::PushOwned(uint16_t type, std::string&& raw) {
  auto msg = auparse::ParseOwned(type, std::move(raw));
  if (!msg.ok()) return msg.error();
  PushMessage(std::move(msg).value());
  return {};
}

void Reassembler::PushMessage(std::unique_ptr<auparse::AuditMessage> msg) {
  if (!msg) return;
  Evicted out;
  {
    std::lock_guard lock(mu_);
    Clock::time_point now = now_();
    Add(std::move(msg), now);
    CleanUp(now, out);
  }
  Deliver(out);
}

runtime::Error Reassembler::Maintain() {
  if (closed_.load() != 0) return ErrReassemblerClosed();
  Evicted out;
  {
    std::lock_guard lock(mu_);
    CleanUp(now_(), out);
  }
  Deliver(out);
  return {};
}

runtime::Error Reassembler::Close() {
  int expected = 0;
  if (!closed_.compare_exchange_strong(expected, 1)) return ErrReassemblerClosed();
  Evicted out;
  {
    std::lock_guard lock(mu_);
    Clock::time_point now = now_();
    while (!events_.empty()) {
      auto it = events_.begin();
      out.lost += Account(it->second.seq, it->first, now);
      out.events.push_back(std::move(it->second.msgs));
      events_.erase(it);
    }
    out.lost += static_cast<int64_t>(missing_.size());
    completed_.clear();
    missing_.clear();
    missing_fifo_.clear();
  }
  Deliver(out);
  return {};
}

size_t Reassembler::InFlight() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

size_t Reassembler::MissingCount() const {
  std::lock_guard lock(mu_);
  return missing_.size();
}

void Reassembler::Add(std::unique_ptr<auparse::AuditMessage> msg, Clock::time_point now) {
  const uint32_t seq = msg->Sequence;
  const uint16_t type = msg->RecordType;
  auto it = events_.find(KeyOf(seq));
  if (type == auparse::kTypeEOE) {
    if (it != events_.end()) MarkComplete(it->first, it->second);
    return;
  }
  if (it == events_.end()) {
    uint64_t key = Place(seq);
    missing_.erase(key);  // a late serial fills its gap as it arrives
    it = events_.emplace(key, Event{}).first;
    it->second.seq = seq;
    it->second.expire = now + timeout_;
    it->second.msgs.reserve(4);
  }
  Event& e = it->second;
  e.msgs.push_back(std::move(msg));
  // Single-record types never get an EOE; PROCTITLE is the last record of a
  // syscall event.
  if (type == auparse::kTypeProctitle || type < 1300 || type >= 2100) MarkComplete(it->first, e);
}

void Reassembler::MarkComplete(uint64_t key, Event& e) {
  if (e.complete) return;
  e.complete = true;
  completed_.push_back(key);
}

void Reassembler::CleanUp(Clock::time_point now, Evicted& out) {
  auto evict = [&](std::map<uint64_t, Event>::iterator it) {
    out.lost += Account(it->second.seq, it->first, now);
    out.events.push_back(std::move(it->second.msgs));
    events_.erase(it);
  };
  while (!events_.empty()) {
    auto it = events_.begin();
    Event& e = it->second;
    bool ready = e.complete || events_.size() > max_size_ || now > e.expire;
    if (!ready) break;
    evict(it);
  }
  // A complete event does not wait behind an older one that is not: a
  // record the kernel sends outside any system call (a configuration
  // change by a process forked before auditing was first enabled, a crash
  // report) never gets an EOE, and everything behind it would wait for
  // its whole timeout. A late older event still fills its gap.
  if (!completed_.empty()) {
    std::sort(completed_.begin(), completed_.end());
    for (uint64_t key : completed_) {
      auto it = events_.find(key);
      if (it != events_.end() && it->second.complete) evict(it);
    }
    completed_.clear();
  }
  out.lost += ExpireMissing(now);
}

int64_t Reassembler::Account(uint32_t seq, uint64_t key, Clock::time_point now) {
  // The first serial handed on is taken as is, however large: compared with
  // an initial 0 a serial above 0xFFFFFF would look older and gap tracking
  // would never start.
  if (have_last_ && !SequenceLess(last_seq_, seq)) return 0;
  int64_t lost = have_last_ ? TrackGap(last_seq_, seq, key, now) : 0;
  last_seq_ = seq;
  have_last_ = true;
  return lost;
}

int64_t Reassembler::TrackGap(uint32_t prev, uint32_t seq, uint64_t key, Clock::time_point now) {
  uint32_t gap = seq - prev;
  if (gap <= 1) return 0;
  uint64_t m = gap - 1;
  // Events still in flight are handed on as they complete, not in serial
  // order: serials of the gap held in flight arrived, and are neither lost
  // nor missing.
  auto in_flight = [this](uint64_t from, uint64_t to) {
    return static_cast<uint64_t>(std::distance(events_.lower_bound(from), events_.lower_bound(to)));
  };
  int64_t lost = 0;
  if (m > max_size_) {
    lost += static_cast<int64_t>(m - max_size_ - in_flight(key - m, key - max_size_));
    m = max_size_;
  }
  const uint64_t added = m - in_flight(key - m, key);
  if (missing_.size() + added > max_size_) {
    size_t excess = std::min(missing_.size() + added - max_size_, missing_.size());
    for (size_t i = 0; i < excess; ++i) missing_.erase(missing_.begin());
    lost += static_cast<int64_t>(excess);
  }
  const Clock::time_point deadline = now + timeout_;
  const uint64_t gen = next_gen_++;
  auto held = events_.lower_bound(key - m);
  for (uint64_t j = m; j >= 1; --j) {
    uint64_t k = key - j;
    if (held != events_.end() && held->first == k) {
      ++held;
      continue;
    }
    if (missing_.emplace(k, Missing{static_cast<uint32_t>(seq - j), deadline, gen}).second) {
      missing_fifo_.push_back({deadline, k, gen});
    }
  }
  // Entries removed early leave stale deadlines behind; keep the queue
  // bounded by rebuilding it from the tracked set when it grows too long.
  if (missing_fifo_.size() > 4 * max_size_ + 64) {
    missing_fifo_.clear();
    std::vector<MissingDeadline> live;
    live.reserve(missing_.size());
    for (const auto& [k, mv] : missing_) live.push_back({mv.deadline, k, mv.gen});
    std::stable_sort(live.begin(), live.end(),
                     [](const MissingDeadline& a, const MissingDeadline& b) { return a.deadline < b.deadline; });
    missing_fifo_.assign(live.begin(), live.end());
  }
  return lost;
}

int64_t Reassembler::ExpireMissing(Clock::time_point now) {
  int64_t lost = 0;
  while (!missing_fifo_.empty()) {
    const MissingDeadline& front = missing_fifo_.front();
    auto it = missing_.find(front.key);
    bool live = it != missing_.end() && it->second.gen == front.gen;
    if (live && !(now > front.deadline)) break;
    if (live) {
      missing_.erase(it);
      ++lost;
    }
    missing_fifo_.pop_front();
  }
  return lost;
}

void Reassembler::Deliver(Evicted& out) {
  for (auto& msgs : out.events) stream_.ReassemblyComplete(std::move(msgs));
  // Several large gaps in one pass can add up past what an int holds: the
  // count is handed on in int-sized parts rather than wrapped.
  for (int64_t left = out.lost; left > 0;) {
    const int part = static_cast<int>(std::min<int64_t>(left, std::numeric_limits<int>::max()));
    stream_.EventsLost(part);
    left -= part;
  }
}

}  // namespace libaudit
