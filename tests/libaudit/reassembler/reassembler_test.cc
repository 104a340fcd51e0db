#include "libaudit/reassembler.h"
#include "libaudit/reassembler/recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace libaudit {
namespace {

using namespace std::chrono_literals;
using Clock = Reassembler::Clock;

struct FakeClock {
  Clock::time_point t = Clock::time_point(1000s);
  Reassembler::NowFn fn() {
    return [this] { return t; };
  }
};

struct Fixture {
  explicit Fixture(int max = 10000) : r(max, 30s, rec, clock.fn()) {}
  void Push(uint16_t type, uint32_t seq) { ASSERT_TRUE(r.Push(type, Rec(seq)).ok()); }
  // A one-record event, complete at once.
  void One(uint32_t seq) { Push(1112, seq); }
  FakeClock clock;
  Recorder rec;
  Reassembler r;
};

TEST(SequenceOrder, WrapAware) {
  struct Case {
    uint32_t a, b;
    bool less;
  } cases[] = {
      {1, 2, true},        {2, 1, false},       {5, 5, false},        {0xFFFFFFF0, 5, true}, {5, 0xFFFFFFF0, false},
      {5, 16777220, true}, {16777221, 5, true}, {5, 16777221, false}, {0, 0xFFFFFF, true},
  };
  for (const auto& c : cases) EXPECT_EQ(SequenceLess(c.a, c.b), c.less) << c.a << " " << c.b;
}

TEST(Reassembler, SyscallEventEndsAtProctitleAndEoeIsDropped) {
  Fixture f;
  f.Push(1300, 100);
  f.Push(1302, 100);
  EXPECT_TRUE(f.rec.events.empty());
  f.Push(1327, 100);
  ASSERT_EQ(f.rec.events.size(), 1u);
  EXPECT_EQ(f.rec.events[0].types, (std::vector<uint16_t>{1300, 1302, 1327}));
  f.Push(1320, 100);
  EXPECT_EQ(f.rec.events.size(), 1u);
  EXPECT_EQ(f.r.InFlight(), 0u);
}

TEST(Reassembler, CompletionByType) {
  struct Case {
    uint16_t type;
    bool complete;
  } cases[] = {{1112, true},  {1100, true},  {1299, true},  {2100, true},  {2999, true},
               {1300, false}, {1302, false}, {1309, false}, {2099, false}, {1400, false}};
  for (const auto& c : cases) {
    Fixture f;
    f.Push(c.type, 7);
    EXPECT_EQ(f.rec.events.size(), c.complete ? 1u : 0u) << c.type;
  }
}

TEST(Reassembler, EoeCompletesAndLoneEoeIsDropped) {
  Fixture f;
  f.Push(1320, 5);  // no event yet: dropped
  EXPECT_EQ(f.r.InFlight(), 0u);
  f.Push(1300, 6);
  f.Push(1320, 6);
  ASSERT_EQ(f.rec.events.size(), 1u);
  EXPECT_EQ(f.rec.events[0].types, (std::vector<uint16_t>{1300}));
}

TEST(Reassembler, CompleteEventDoesNotWaitForAnOlderIncompleteOne) {
  Fixture f;
  f.Push(1300, 101);
  f.clock.t += 1s;
  f.Push(1300, 102);
  f.Push(1327, 102);
  EXPECT_EQ(f.rec.Seqs(), (std::vector<uint32_t>{102}));
  f.clock.t += 29s;  // exactly 30 s after 101's first record: not yet
  ASSERT_TRUE(f.r.Maintain().ok());
  EXPECT_EQ(f.rec.Seqs(), (std::vector<uint32_t>{102}));
  f.clock.t += 1ms;
  ASSERT_TRUE(f.r.Maintain().ok());
  EXPECT_EQ(f.rec.Seqs(), (std::vector<uint32_t>{102, 101}));
  // 101 was missing between 102's hand-on and its own: it filled its gap.
  f.clock.t += 60s;
  ASSERT_TRUE(f.r.Maintain().ok());
  EXPECT_EQ(f.rec.TotalLost(), 0);
  EXPECT_EQ(f.r.MissingCount(), 0u);
}

// What the kernel sends when the collecting process was started before
// auditing was ever enabled: its own configuration changes come outside
// any system call context, with no EOE, followed by ordinary events.
TEST(Reassembler, EventsAfterARecordThatNeverGetsAnEoeAreHandedOnAtOnce) {
  Fixture f;
  f.Push(1305, 3);  // op=set audit_pid=...: never completed
  for (uint32_t s = 4; s <= 6; ++s) {
    for (uint16_t type : {1300, 1321, 1309, 1302, 1302, 1327, 1320}) f.Push(type, s);
  }
  EXPECT_EQ(f.rec.Seqs(), (std::vector<uint32_t>{4, 5, 6}));
  EXPECT_EQ(f.r.InFlight(), 1u);
  f.clock.t += 30s + 1ms;
  ASSERT_TRUE(f.r.Maintain().ok());
  EXPECT_EQ(f.rec.Seqs(), (std::vector<uint32_t>{4, 5, 6, 3}));
  EXPECT_EQ(f.rec.TotalLost(), 0);
}

// A serial is lost only when it never arrived. 12 is handed on before 9
// and 11, which never complete: the gap it opens holds 11 (in flight) and
// 9 (arriving later), and only 10 may be counted when the gap expires.
TEST(Reassembler, SerialsHeldInFlightWhenAGapOpensAreNotCountedLost) {
  Fixture f;
  f.One(8);
  f.Push(1300, 11);  // never completed
  f.One(12);
  EXPECT_EQ(f.rec.Seqs(), (std::vector<uint32_t>{8, 12}));
  EXPECT_EQ(f.r.MissingCount(), 2u);  // 9 and 10
  f.clock.t += 10s;
  f.Push(1300, 9);  // late, never completed
  EXPECT_EQ(f.r.MissingCount(), 1u);
  f.clock.t += 20s + 1ms;  // the gap's deadline has passed, 9's has not
  ASSERT_TRUE(f.r.Maintain().ok());
  EXPECT_EQ(f.rec.lost_calls, (std::vector<int>{1}));
  EXPECT_EQ(f.rec.Seqs(), (std::vector<uint32_t>{8, 12}));
  f.clock.t += 10s;  // 9's deadline has passed: 9 and 11 leave together
  ASSERT_TRUE(f.r.Maintain().ok());
  EXPECT_EQ(f.rec.Seqs(), (std::vector<uint32_t>{8, 12, 9, 11}));
  ASSERT_TRUE(f.r.Close().ok());
  EXPECT_EQ(f.rec.lost_calls, (std::vector<int>{1}));
  EXPECT_EQ(f.r.MissingCount(), 0u);
}

// The same when the gap tracker is over its capacity (maxInFlight): a gap
// wider than it gives its oldest serials up at once, and a full tracker
// drops its oldest entries; serial 3, in flight, is neither.
TEST(Reassembler, SerialsHeldInFlightAreNotGivenUpOverCapacity) {
  struct Case {
    const char* name;
    std::vector<uint32_t> after;  // complete events after 1 and the incomplete 3
    int lost_at_once;
    size_t missing;
    int lost;  // every serial from 2 to the last but 3 and those in `after`
  } cases[] = {
      // 2..8 missing but 3: 5..8 tracked, 2 and 4 given up.
      {"gap wider than the tracker", {9}, 2, 4, 6},
      // 2 and 4 tracked, then 6..8: one too many, 2 dropped.
      {"tracker full", {5, 9}, 1, 4, 5},
  };
  for (const auto& c : cases) {
    Fixture f(4);
    f.One(1);
    f.Push(1300, 3);  // never completed
    for (uint32_t s : c.after) f.One(s);
    EXPECT_EQ(f.rec.TotalLost(), c.lost_at_once) << c.name;
    EXPECT_EQ(f.r.MissingCount(), c.missing) << c.name;
    f.clock.t += 30s + 1ms;
    ASSERT_TRUE(f.r.Maintain().ok());
    ASSERT_TRUE(f.r.Close().ok());
    EXPECT_EQ(f.rec.TotalLost(), c.lost) << c.name;
    const std::vector<uint32_t> seqs = f.rec.Seqs();
    EXPECT_EQ(std::count(seqs.begin(), seqs.end(), 3u), 1) << c.name;
  }
}

// A serial that never arrives is counted once, at its gap's deadline or at
// Close, whichever comes first; an event in flight beside it changes nothing.
TEST(Reassembler, SerialThatNeverArrivesIsCountedLostOnce) {
  for (bool expire_first : {true, false}) {
    Fixture f;
    f.One(1);
    f.One(3);
    f.Push(1300, 4);  // never completed
    f.One(5);
    EXPECT_EQ(f.r.MissingCount(), 1u) << expire_first;
    if (expire_first) {
      f.clock.t += 30s + 1ms;
      ASSERT_TRUE(f.r.Maintain().ok());
      EXPECT_EQ(f.rec.lost_calls, (std::vector<int>{1}));
      f.clock.t += 60s;
      ASSERT_TRUE(f.r.Maintain().ok());
    }
    ASSERT_TRUE(f.r.Close().ok());
    EXPECT_EQ(f.rec.lost_calls, (std::vector<int>{1})) << expire_first;
    EXPECT_EQ(f.rec.Seqs(), (std::vector<uint32_t>{1, 3, 5, 4})) << expire_first;
  }
}

TEST(Reassembler, OverCapacityPushesOldestOut) {
  Fixture f(3);
  for (uint32_t s = 1; s <= 3; ++s) f.Push(1300, s);
  EXPECT_TRUE(f.rec.events.empty());
  f.Push(1300, 4);
  EXPECT_EQ(f.rec.Seqs(), (std::vector<uint32_t>{1}));
  EXPECT_EQ(f.r.InFlight(), 3u);
}

TEST(Reassembler, TenThousandAndOneInFlight) {
  Fixture f;
  for (uint32_t s = 1; s <= 10001; ++s) f.Push(1300, s);
  EXPECT_EQ(f.rec.Seqs(), (std::vector<uint32_t>{1}));
}

TEST(Reassembler, EventsReadyTogetherAreHandedOnInOrder) {
  Fixture f;
  f.Push(1300, 12);
  f.Push(1300, 10);
  f.Push(1300, 11);
  EXPECT_TRUE(f.rec.events.empty());
  // All three ready at one clean-up (pushed out past their timeout), in
  // serial order whatever their arrival.
  f.clock.t += 31s;
  ASSERT_TRUE(f.r.Maintain().ok());
  EXPECT_EQ(f.rec.Seqs(), (std::vector<uint32_t>{10, 11, 12}));
  EXPECT_EQ(f.rec.TotalLost(), 0);
}

TEST(Reassembler, EventsCompletedOutOfOrderAreHandedOnAsTheyComplete) {
  Fixture f;
  f.Push(1300, 12);
  f.Push(1300, 10);
  f.Push(1300, 11);
  f.Push(1320, 11);
  f.Push(1320, 12);
  EXPECT_EQ(f.rec.Seqs(), (std::vector<uint32_t>{11, 12}));
  f.Push(1320, 10);
  EXPECT_EQ(f.rec.Seqs(), (std::vector<uint32_t>{11, 12, 10}));
  f.clock.t += 61s;
  ASSERT_TRUE(f.r.Maintain().ok());
  EXPECT_EQ(f.rec.TotalLost(), 0);
}

TEST(Reassembler, GapFilledLateLosesOnlyTheRest) {
  Fixture f;
  f.One(10);
  f.One(11);
  f.One(14);
  EXPECT_EQ(f.r.MissingCount(), 2u);  // 12 and 13
  f.clock.t += 10s;
  f.One(12);
  EXPECT_EQ(f.r.MissingCount(), 1u);
  f.clock.t += 20s;
  ASSERT_TRUE(f.r.Maintain().ok());
  EXPECT_TRUE(f.rec.lost_calls.empty());  // deadline not yet passed
  f.clock.t += 1ms;
  ASSERT_TRUE(f.r.Maintain().ok());
  EXPECT_EQ(f.rec.lost_calls, (std::vector<int>{1}));
  EXPECT_EQ(f.rec.Seqs(), (std::vector<uint32_t>{10, 11, 14, 12}));
}

TEST(Reassembler, HugeJumpLosesAtOnceAndTracksTheRest) {
  Fixture f;
  f.One(10);
  f.One(20011);
  EXPECT_EQ(f.rec.lost_calls, (std::vector<int>{10000}));
  EXPECT_EQ(f.r.MissingCount(), 10000u);
  // 10011 is the oldest tracked, 10010 was given up.
  f.One(10011);
  EXPECT_EQ(f.r.MissingCount(), 9999u);
  f.One(10010);
  EXPECT_EQ(f.r.MissingCount(), 9999u);
}

// A forward jump of over 2^31 serials (across the wrap) used to be cast to
// int: the count wrapped negative and the loss went unreported.
TEST(Reassembler, GapsPastTheIntRangeAreCountedInFull) {
  Fixture f;
  f.One(16777221);
  f.One(4);             // 2^32 - 16777217 serials on, across the wrap
  f.One(4 + 0xFFFFFF);  // the widest step the order still reads as forward
  f.One(1);             // across the wrap again
  auto total = [&] {
    int64_t t = 0;
    for (int c : f.rec.lost_calls) {
      EXPECT_GT(c, 0);
      t += c;
    }
    return t;
  };
  const int64_t gap1 = 4278190079, gap2 = 0xFFFFFF, gap3 = 4278190078;
  EXPECT_GE(total(), gap1 - 1 - 10000);  // the rest is tracked a while
  EXPECT_EQ(f.r.MissingCount(), 10000u);
  // Closing gives up the tracked ones too: every serial between is lost.
  ASSERT_TRUE(f.r.Close().ok());
  EXPECT_EQ(total(), (gap1 - 1) + (gap2 - 1) + (gap3 - 1));
}

TEST(Reassembler, MissingOverCapacityDropsOldestTracked) {
  Fixture f(5);
  f.One(1);
  f.One(5);  // 2,3,4 missing
  f.One(9);  // 6,7,8 missing: 3+3 > 5, so the oldest (2) is lost
  EXPECT_EQ(f.rec.TotalLost(), 1);
  EXPECT_EQ(f.r.MissingCount(), 5u);
  f.One(2);  // given up already: does not change the count
  EXPECT_EQ(f.r.MissingCount(), 5u);
  f.One(3);
  EXPECT_EQ(f.r.MissingCount(), 4u);
}

TEST(Reassembler, GapsAcrossTheWrap) {
  struct Case {
    uint32_t first, next;
    size_t missing;
  } cases[] = {{0xFFFFFFFE, 3, 4}, {0xFFFFFFFF, 2, 2}, {0xFFFFFFFF, 0, 0}, {0xFFFFFFFF, 1, 1}};
  for (const auto& c : cases) {
    Fixture f;
    f.One(c.first);
    f.One(c.next);
    EXPECT_EQ(f.r.MissingCount(), c.missing) << c.first << "->" << c.next;
    EXPECT_EQ(f.rec.Seqs(), (std::vector<uint32_t>{c.first, c.next}));
    // Fill exactly those numbers: nothing remains missing.
    for (uint32_t s = c.first + 1; s != c.next; ++s) f.One(s);
    EXPECT_EQ(f.r.MissingCount(), 0u);
  }
}

TEST(Reassembler, WrappedSerialsSortAfterHighOnes) {
  Fixture f;
  f.Push(1300, 5);
  f.Push(1300, 0xFFFFFFF0);
  EXPECT_TRUE(f.rec.events.empty());
  f.clock.t += 31s;  // both ready at one clean-up
  ASSERT_TRUE(f.r.Maintain().ok());
  EXPECT_EQ(f.rec.Seqs(), (std::vector<uint32_t>{0xFFFFFFF0, 5}));
  EXPECT_EQ(f.rec.TotalLost(), 0);
}

TEST(Reassembler, HighFirstSerialStillTracksGaps) {
  // Serials on a long-running host are well above 0xFFFFFF.
  Fixture f;
  f.One(500000000);
  f.One(500000003);
  EXPECT_EQ(f.r.MissingCount(), 2u);
}

TEST(Reassembler, LateOldEventIsNotCountedAsGap) {
  Fixture f;
  f.One(20);
  f.One(21);
  f.One(15);  // older than the last handed on
  EXPECT_EQ(f.rec.Seqs(), (std::vector<uint32_t>{20, 21, 15}));
  EXPECT_EQ(f.r.MissingCount(), 0u);
  f.One(22);
  EXPECT_EQ(f.r.MissingCount(), 0u);
}

TEST(Reassembler, CloseFlushesAndCountsMissing) {
  Fixture f;
  f.One(1);
  f.One(5);  // 2,3,4 missing
  f.Push(1300, 7);
  f.Push(1300, 8);
  ASSERT_TRUE(f.r.Close().ok());
  EXPECT_EQ(f.rec.Seqs(), (std::vector<uint32_t>{1, 5, 7, 8}));
  EXPECT_GE(f.rec.TotalLost(), 3);
  EXPECT_EQ(f.rec.TotalLost(), 4);  // 2,3,4 and 6
  EXPECT_EQ(f.r.Maintain().message(), "reassembler closed");
  EXPECT_TRUE(f.r.Close().Is(ErrReassemblerClosed()));
  // Records pushed after Close are still collected and handed on.
  f.One(9);
  EXPECT_EQ(f.rec.Seqs().back(), 9u);
}

TEST(Reassembler, BadHeaderIsReturnedAndDropped) {
  Fixture f;
  auto err = f.r.Push(1300, "garbage");
  EXPECT_EQ(err.message(), "invalid audit message header");
  EXPECT_EQ(f.r.InFlight(), 0u);
  f.r.PushMessage(nullptr);
  EXPECT_EQ(f.r.InFlight(), 0u);
}

}  // namespace
}  // namespace libaudit
