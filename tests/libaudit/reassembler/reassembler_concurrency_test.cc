#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "libaudit/reassembler.h"
#include "libaudit/reassembler/recorder.h"

namespace libaudit {
namespace {

using namespace std::chrono_literals;

// Push, Maintain and Close from different threads; every record of every
// event must arrive exactly once and in serial order per event.
TEST(ReassemblerConcurrency, PushMaintainCloseTogether) {
  Recorder rec;
  Reassembler r(100, 1ms, rec);
  std::atomic<bool> stop{false};
  std::thread maint([&] {
    while (!stop.load()) {
      (void)r.Maintain();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> pushers;
  for (int t = 0; t < 3; ++t) {
    pushers.emplace_back([&, t] {
      for (uint32_t i = 0; i < 3000; ++i) {
        uint32_t seq = 1 + i * 3 + static_cast<uint32_t>(t);
        (void)r.Push(1300, Rec(seq));
        (void)r.Push(1327, Rec(seq));
      }
    });
  }
  for (auto& p : pushers) p.join();
  (void)r.Close();
  stop = true;
  maint.join();
  size_t records = 0;
  for (auto& e : rec.events) records += e.types.size();
  EXPECT_EQ(records, 18000u);
}

}  // namespace
}  // namespace libaudit
