// The agent executable in the playbook-runner role while the management
// test server refuses its result uploads: queries keep coming, one per
// poll, for a minute; the agent's threads grow by at most the number of
// queries that run at once, and every query gets its results once uploads
// succeed. Then a SIGTERM with a query running that would run for days
// (and uploads refused again) ends the agent with status 0. The agent runs
// in the service sandbox; its thread count is sampled there.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "program/managed_agent.h"
#include "query/tolv/tolv.h"
#include "support/cnc_server.h"
#include "support/sandbox_script.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using Status = cnc::v1::QueryResult;
using Clock = std::chrono::steady_clock;

// Whether `pred` holds all through, up to `until` (looked at till then
// either way: the time is the scenario's).
template <typename Pred>
bool HoldsUntil(Clock::time_point until, Pred pred) {
  bool held = true;
  while (Clock::now() < until) {
    held = pred() && held;
    std::this_thread::sleep_for(50ms);
  }
  return pred() && held;
}

// The agent's thread counts written so far (complete lines only).
std::vector<size_t> Samples(const std::string& path) {
  std::ifstream f(path);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<size_t> out;
  size_t at = 0;
  for (size_t nl = all.find('\n'); nl != std::string::npos; at = nl + 1, nl = all.find('\n', at)) {
    if (nl > at) out.push_back(std::stoul(all.substr(at, nl - at)));
  }
  return out;
}

TEST(AgentQueryBoundEndToEnd, RefusedUploadsForAMinuteThenEveryQueryFinishesAndSigtermEndsWithZero) {
  std::string why;
  if (!testsupport::SandboxUsable(&why)) GTEST_SKIP() << why;
  constexpr size_t kBound = tolv::kMaxRunningQueries;
  // Past the running and the waiting queries, the poller holds one and
  // the rest stay at the server until results flow again.
  constexpr size_t kQueries = tolv::kMaxRunningQueries + tolv::kMaxWaitingQueries + 8;
  constexpr size_t kTaken = tolv::kMaxRunningQueries + tolv::kMaxWaitingQueries + 1;
  // The agent stops on every way out of the test.
  agentscript::ManagedAgent agent("agent query bound e2e CA");
  auto* server = agent.Server();
  const std::string samples = agent.File("threads");
  std::string first = server->QueueQuery("SELECT * FROM info()");

  agent.Start("SAMPLES='" + samples + "'", R"sh(
runner_conf 'LogLevel: debug' 'DisableAutoUpdate: true'
"$AGENT" >out 2>err &
pid=$!
# The agent's threads, ten times a second, for the test to read.
( while [ -d /proc/$pid/task ]; do
    n=$(ls /proc/$pid/task 2>/dev/null | wc -l)
    [ "$n" -gt 0 ] && echo "$n" >> "$SAMPLES"
    sleep 0.1
  done ) &
for _ in $(seq 1 3000); do [ -e "$DONE_FILE" ] && break; sleep 0.1; done
[ -e "$DONE_FILE" ] || fail "the test never asked for the stop"
t0=$(date +%s%N)
kill -TERM $pid
( sleep 30; kill -KILL $pid 2>/dev/null ) &
wait $pid; st=$?
echo "stopped in $(( ($(date +%s%N) - t0) / 1000000 )) ms"
expect_status $st 0 "stop on SIGTERM with a query running and uploads refused"
has "$LOG" '"message":"Every query thread is busy: the query waits its turn"'
has "$LOG" '"message":"TOLV runner stopped"'
has "$LOG" '"message":"CnC stopped"'
)sh");

  // A first query answered, then the agent at rest: the last 20 counts
  // equal.
  ASSERT_TRUE(server->WaitForResults(first, 2, 120s));
  size_t before = 0;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        auto s = Samples(samples);
        if (s.size() < 20) return false;
        for (size_t i = s.size() - 20; i < s.size(); ++i)
          if (s[i] != s.back()) return false;
        before = s.back();
        return true;
      },
      60s, 50ms));

  // A minute of refused uploads while every poll brings a query.
  const size_t from = Samples(samples).size();
  const auto refused_until = Clock::now() + 60s;
  server->ScriptStatus(testsupport::kCncResultsPath, 500, 1000000);
  std::vector<std::string> ids;
  for (size_t i = 0; i < kQueries; ++i) ids.push_back(server->QueueQuery("SELECT * FROM info()"));
  // The poller waits with one in hand once the runner's lists are full.
  const bool waits = testsupport::WaitFor([&] { return server->PendingQueries() == kQueries - kTaken; }, 50s, 50ms);
  EXPECT_TRUE(waits) << server->PendingQueries() << " queries at the server";
  EXPECT_TRUE(HoldsUntil(refused_until, [&] { return !waits || server->PendingQueries() == kQueries - kTaken; }))
      << server->PendingQueries() << " queries at the server";
  auto during = Samples(samples);
  ASSERT_GT(during.size(), from);
  size_t most = 0;
  for (size_t i = from; i < during.size(); ++i) most = std::max(most, during[i]);
  RecordProperty("threads_before", static_cast<int>(before));
  RecordProperty("threads_most_while_refused", static_cast<int>(most));
  EXPECT_LE(most, before + kBound) << "threads from " << before;
  // The running queries hold their threads, waiting at their first hand-over.
  EXPECT_EQ(during.back(), before + kBound);
  for (const auto& id : ids) EXPECT_TRUE(server->Results(id).empty()) << id;

  // Uploads succeed again: every query's results, once each, in order.
  server->ClearScriptedStatus(testsupport::kCncResultsPath);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(server->WaitForResults(id, 2, 120s)) << agent.Result().output;
    auto got = server->Results(id);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].result.status(), Status::QUERY_STATUS_RUNNING);
    EXPECT_EQ(got[1].result.status(), Status::QUERY_STATUS_FINISHED);
    EXPECT_TRUE(got[1].result.success());
    EXPECT_EQ(got[1].result.results_size(), 1);
  }
  EXPECT_EQ(server->PendingQueries(), 0u);

  // A query that would run for days, and uploads refused again with
  // results waiting for them; then SIGTERM (the script checks status 0).
  std::string endless = server->QueueQuery("SELECT * FROM range(end=9223372036854775807) WHERE _value < 0");
  ASSERT_TRUE(server->WaitForResults(endless, 1, 60s));
  const size_t uploads = server->Count(testsupport::kCncResultsPath);
  server->ScriptStatus(testsupport::kCncResultsPath, 500, 1000000);
  server->QueueQuery("SELECT * FROM info()");
  ASSERT_TRUE(server->WaitForCount(testsupport::kCncResultsPath, uploads + 2, 60s));  // refused, retried
  const auto& r = agent.Stop();
  if (auto at = r.output.find("stopped in "); at != std::string::npos) {
    RecordProperty("stop_ms", std::stoi(r.output.substr(at + 11)));
  }
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("FAIL"), std::string::npos) << r.output;
  // None ran twice: a second run would have added results by the stop.
  for (const auto& id : ids) EXPECT_EQ(server->Results(id).size(), 2u) << id;
}

}  // namespace
