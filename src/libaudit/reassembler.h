// Groups the records of kernel audit events by serial number and hands each
// event on once it is complete, too old or pushed out by newer events: in
// serial order, except that a complete event never waits behind an older
// incomplete one. Serial numbers that never arrive are counted as lost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/runtime/error.h"
#include "libaudit/auparse/message.h"

namespace libaudit {

// Receives what the reassembler hands on. Called without the reassembler's
// lock held, possibly from several threads at once: implementations guard
// their own state.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual void EventsLost(int count) = 0;
  virtual void ReassemblyComplete(std::vector<std::unique_ptr<auparse::AuditMessage>> msgs) = 0;
};

// Wrap-aware serial order: a before b when a < b, unless they are more than
// 0xFFFFFF apart, in which case the counter wrapped and the larger is older.
bool SequenceLess(uint32_t a, uint32_t b);

const runtime::Error& ErrReassemblerClosed();  // "reassembler closed"

class Reassembler {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  // maxInFlight bounds both the events in flight and the missing serial
  // numbers tracked; timeout is the life of each. The stream must outlive
  // the reassembler. `now` replaces the clock in tests.
  Reassembler(int maxInFlight, std::chrono::nanoseconds timeout, Stream& stream, NowFn now = nullptr);
  Reassembler(const Reassembler&) = delete;
  Reassembler& operator=(const Reassembler&) = delete;

  // Parses one record's text and adds it; an unparsable header is returned
  // and the record dropped.
  runtime::Error Push(uint16_t type, std::string_view raw);
  // The same, keeping the text's buffer instead of copying it.
  runtime::Error PushOwned(uint16_t type, std::string&& raw);
  // Adds a parsed record (null is ignored), evicts what is ready and calls
  // the stream.
  void PushMessage(std::unique_ptr<auparse::AuditMessage> msg);
  // Evicts what is ready (expired events and missing serials); after Close
  // it does nothing and returns "reassembler closed".
  runtime::Error Maintain();
  // Hands on every event in flight and counts every missing serial as lost;
  // later calls return "reassembler closed".
  runtime::Error Close();

  // Events in flight and missing serials tracked (for tests and metrics).
  size_t InFlight() const;
  size_t MissingCount() const;

 private:
  struct Event {
    uint32_t seq = 0;
    Clock::time_point expire;
    std::vector<std::unique_ptr<auparse::AuditMessage>> msgs;
    bool complete = false;
  };
  struct Missing {
    uint32_t seq;
    Clock::time_point deadline;
    uint64_t gen;
  };
  struct Evicted {
    std::vector<std::vector<std::unique_ptr<auparse::AuditMessage>>> events;
    int64_t lost = 0;
  };

  // Position of a serial on a 64-bit line consistent with SequenceLess
  // relative to the most recently placed serial.
  uint64_t KeyOf(uint32_t seq) const;
  uint64_t Place(uint32_t seq);
  void Add(std::unique_ptr<auparse::AuditMessage> msg, Clock::time_point now);
  void CleanUp(Clock::time_point now, Evicted& out);
  // Marks an event complete, to be handed on at the next clean-up even
  // when older events are still in flight.
  void MarkComplete(uint64_t key, Event& e);
  int64_t Account(uint32_t seq, uint64_t key, Clock::time_point now);
  int64_t TrackGap(uint32_t prev, uint32_t seq, uint64_t key, Clock::time_point now);
  int64_t ExpireMissing(Clock::time_point now);
  void Deliver(Evicted& out);

  const size_t max_size_;
  const std::chrono::nanoseconds timeout_;
  Stream& stream_;
  NowFn now_;
  std::atomic<int> closed_{0};

  mutable std::mutex mu_;
  std::map<uint64_t, Event> events_;     // ordered by serial
  std::map<uint64_t, Missing> missing_;  // ordered by serial
  std::vector<uint64_t> completed_;      // events completed since the last clean-up
  struct MissingDeadline {
    Clock::time_point deadline;
    uint64_t key;
    uint64_t gen;
  };
  std::deque<MissingDeadline> missing_fifo_;  // deadlines never decrease along it
  uint64_t next_gen_ = 0;
  uint32_t last_seq_ = 0;  // serial of the last event handed on
  bool have_last_ = false;
  bool have_ref_ = false;
  uint32_t ref_seq_ = 0;
  uint64_t ref_key_ = 0;
};

}  // namespace libaudit
