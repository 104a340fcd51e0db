// Audit handlers register, look up and remove processes from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "config/config.h"
#include "sources/collectors/fake_facts.h"
#include "sources/collectors/process_tracker.h"
#include "support/test_server.h"

namespace {

TEST(ProcessTrackerConcurrency, ParallelRegisterLookupRemove) {
  testsupport::TempDir dir;
  const std::string exe = dir.Write("bin", "shared executable");
  auto facts = std::make_shared<testfacts::FakeFacts>();
  for (int pid = 1000; pid < 1100; ++pid) facts->Put(pid, testfacts::FakeProcess{});
  collectors::ProcessTrackerOptions o;
  o.agent_id = "c";
  o.facts = facts;
  collectors::ProcessTracker tr(std::move(o));

  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        int64_t own = 100000 + t * 1000 + i;  // PIDs that only this thread uses (apart from the shared 1000-1099)
        auto rec = tr.RegisterNewProcess(collectors::ProcessInfo{.Executable = exe, .PID = own}, "s");
        EXPECT_TRUE(rec->Hashes);
        if (tr.GetProcessInfo(own, true)) ++found;
        (void)tr.GetProcessInfo(1000 + (i % 100), false);  // shared: read from the facts
        tr.RemoveProcess(own);
        EXPECT_FALSE(tr.ProcessExists(own));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(found.load(), 8 * 300);
  for (int pid = 1000; pid < 1100; ++pid) EXPECT_TRUE(tr.ProcessExists(pid)) << pid;
}

}  // namespace
