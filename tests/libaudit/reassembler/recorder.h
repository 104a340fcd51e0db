// Test helpers shared by the reassembler tests.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "libaudit/reassembler.h"

namespace libaudit {

// Records what the reassembler hands on: per event its serial and types.
class Recorder : public Stream {
 public:
  struct Ev {
    uint32_t seq;
    std::vector<uint16_t> types;
  };
  void EventsLost(int count) override {
    std::lock_guard l(mu);
    lost_calls.push_back(count);
  }
  void ReassemblyComplete(std::vector<std::unique_ptr<auparse::AuditMessage>> msgs) override {
    std::lock_guard l(mu);
    Ev e{msgs.empty() ? 0 : msgs.front()->Sequence, {}};
    for (auto& m : msgs) {
      EXPECT_EQ(m->Sequence, e.seq);
      e.types.push_back(m->RecordType);
    }
    events.push_back(std::move(e));
  }
  std::vector<uint32_t> Seqs() {
    std::lock_guard l(mu);
    std::vector<uint32_t> out;
    for (auto& e : events) out.push_back(e.seq);
    return out;
  }
  int TotalLost() {
    std::lock_guard l(mu);
    int t = 0;
    for (int c : lost_calls) t += c;
    return t;
  }
  std::mutex mu;
  std::vector<Ev> events;
  std::vector<int> lost_calls;
};

std::string Rec(uint32_t seq, const char* rest = "pid=1") {
  return "audit(1700000000.000:" + std::to_string(seq) + "): " + rest;
}

}  // namespace libaudit
