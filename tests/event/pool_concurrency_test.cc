// Many threads take, fill, encode and release events at once, some
// releasing records that another thread took. Each output must hold only
// what its own producer wrote.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "event/event.h"
#include "kit/runtime/channel.h"

namespace event {
namespace {

TEST(PoolConcurrency, RecordsNeverCarryAnotherProducersFields) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 3000;
  runtime::Channel<ECSEvent*> handoff(64);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string mark = "producer-" + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        ECSEvent* ev = NewEvent();
        if (!ev->Process->Name.empty() || !ev->Tags.empty()) bad++;
        ev->Process->Name = mark;
        ev->Tags = {mark};
        if (i % 3 == 0 && t % 2 == 0) {
          // Released by a consumer thread instead.
          if (handoff.Send(ev) != runtime::ChanStatus::kOk) ev->Reset();
          continue;
        }
        auto raw = ev->ToRawEvent();
        if (!raw.ok() || raw->bytes().find(mark) == std::string::npos) bad++;
        for (int o = 0; o < kThreads; ++o) {
          if (o != t && raw->bytes().find("producer-" + std::to_string(o) + "\"") != std::string::npos) bad++;
        }
      }
    });
  }
  std::thread consumer([&] {
    while (auto ev = handoff.Recv()) (*ev)->Reset();
  });
  for (auto& th : threads) th.join();
  handoff.Close();
  consumer.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace event
