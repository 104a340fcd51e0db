#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "query/plugins/collect.h"
#include "query/plugins/exec.h"
#include "query/plugins/plugins.h"
#include "query/plugins/process.h"
#include "support/log_capture.h"
#include "support/threads.h"

namespace {

using namespace std::chrono_literals;
using plugintest::Drain;

// Many calls in a row, each drained: the finished ones are joined while
// the plugin lives, so the thread count does not grow with them.
TEST(PluginCalls, FinishedCallsAreReapedWhileThePluginLives) {
  auto quiet = testsupport::LogCapture::Install();
  struct Case {
    const char* name;
    std::function<vql::RowStream()> call;
  };
  const size_t before0 = testsupport::ProcessThreads();
  plugins::Calls calls;
  plugins::ListProcessesPlugin missing("/nonexistent/proc");
  plugins::KillProcessPlugin kill;
  const std::vector<Case> cases = {
      {"one row",
       [&] {
         return calls.Run(runtime::Context::Background(), [](const runtime::Context& ctx, const vql::RowStream& out) {
           plugins::PushResult(ctx, out, vql::Row{{"n", 1}});
         });
       }},
      {"list_processes failing", [&] { return missing.Call(runtime::Context::Background(), nullptr, {}); }},
      {"kill_process refused", [&] { return kill.Call(runtime::Context::Background(), nullptr, {}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = testsupport::ProcessThreads();
    const size_t vm_before = testsupport::ProcessVmSizeKiB();
    for (int i = 0; i < 200; ++i) {
      auto d = Drain(c.call(), 30s);
      ASSERT_TRUE(d.closed);
      ASSERT_EQ(d.rows.size(), 1u);
      // The last call may still be on its way out when the next starts, and
      // one finished thread waits for the next start or end to join it.
      // Waited for (bounded): a joined thread leaves the kernel's list a
      // moment later, longer under a sanitizer; threads never joined would
      // pile up and never settle.
      ASSERT_TRUE(testsupport::ThreadsSettleAtMost(before + 3)) << "after call " << i;
    }
    // Each thread's stack is 8 MiB: 200 calls whose threads were never
    // joined would add 1.6 GiB.
    EXPECT_LT(testsupport::ProcessVmSizeKiB(), vm_before + 64 * 1024);
  }
  for (int i = 0; i < 500 && calls.Running() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls.Running(), 0u);
  calls.Stop();
  EXPECT_TRUE(testsupport::ThreadsSettleAtMost(before0)) << testsupport::ProcessThreadNames();
}

// The owner's end cancels the calls nobody reads any more and waits for
// what they do on their way out.
TEST(PluginCalls, StopCancelsRunningCallsAndWaitsForTheirEnd) {
  const size_t before = testsupport::ProcessThreads();
  std::atomic<int> tidied{0};
  std::vector<vql::RowStream> streams;
  {
    plugins::Calls calls;
    for (int i = 0; i < 3; ++i) {
      streams.push_back(
          calls.Run(runtime::Context::Background(), [&tidied](const runtime::Context& ctx, const vql::RowStream& out) {
            // Nobody reads: this waits until the call is cancelled.
            EXPECT_FALSE(plugins::PushResult(ctx, out, vql::Row{{"n", 1}}));
            EXPECT_TRUE(ctx.Done());
            std::this_thread::sleep_for(50ms);  // tidying up, as removing a container
            ++tidied;
          }));
    }
    EXPECT_EQ(calls.Running(), 3u);
  }
  EXPECT_EQ(tidied.load(), 3);
  for (auto& s : streams) EXPECT_TRUE(Drain(s, 1s).closed);
  EXPECT_TRUE(testsupport::ThreadsSettleAtMost(before)) << testsupport::ProcessThreadNames();
}

// A call's context is the caller's: its end ends the call, the owner and
// its other calls carry on.
TEST(PluginCalls, TheCallersContextEndsOnlyItsCall) {
  plugins::Calls calls;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  std::atomic<bool> first_ended{false};
  auto waiting = calls.Run(ctx, [&](const runtime::Context& c, const vql::RowStream&) {
    c.Wait();
    first_ended = true;
  });
  auto other = calls.Run(runtime::Context::Background(), [](const runtime::Context& c, const vql::RowStream& out) {
    plugins::PushResult(c, out, vql::Row{{"n", 2}});
  });
  cancel();
  EXPECT_TRUE(Drain(waiting, 30s).closed);
  EXPECT_TRUE(first_ended.load());
  auto d = Drain(other, 30s);
  ASSERT_EQ(d.rows.size(), 1u);
  EXPECT_EQ(d.rows[0]["n"], 2);
}

// A plugin that goes while its command runs (the query ended, the agent
// stops) kills the command and is done with it before its end returns.
TEST(PluginCalls, ExecPluginGoneWhileItsCommandRuns) {
  const size_t before = testsupport::ProcessThreads();
  vql::RowStream stream;
  {
    plugins::ExecPlugin plugin;
    stream = plugin.Call(runtime::Context::Background(), nullptr, {{"arguments", vql::Value{"sleep", "1000"}}});
    ASSERT_TRUE(plugintest::WaitUntil([] { return !plugintest::LiveChildren().empty(); }));
  }
  EXPECT_TRUE(plugintest::LiveChildren().empty()) << "the command outlived its plugin";
  EXPECT_TRUE(Drain(stream, 1s).closed);
  EXPECT_TRUE(testsupport::ThreadsSettleAtMost(before)) << testsupport::ProcessThreadNames();
}

}  // namespace
