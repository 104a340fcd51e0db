// The agent executable under queries that ask for gigabytes or would run
// for days, sent by the management test server: each hostile query ends
// with an ERROR result naming the limit it met, the agent's peak resident
// memory stays under 1 GiB, it answers an ordinary query after them, and a
// stop while a days-long query runs ends the agent with status 0.
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program/managed_agent.h"
#include "support/cnc_server.h"
#include "support/sandbox_script.h"

namespace {

using namespace std::chrono_literals;
using Status = cnc::v1::QueryResult;

TEST(AgentQueryBoundsEndToEnd, HostileQueriesEndWithAnErrorAndTheAgentStaysSmall) {
  std::string why;
  if (!testsupport::SandboxUsable(&why)) GTEST_SKIP() << why;
  agentscript::ManagedAgent agent("agent query bounds e2e CA");
  auto* server = agent.Server();

  struct Hostile {
    const char* query;
    const char* error;
  };
  const Hostile hostile[] = {
      // Ten columns of 60 MB: a row of 600 MB from 250 bytes of text.
      {"SELECT \"x\" * 60000000 AS a, \"x\" * 60000000 AS b, \"x\" * 60000000 AS c, \"x\" * 60000000 AS d, "
       "\"x\" * 60000000 AS e, \"x\" * 60000000 AS f, \"x\" * 60000000 AS g, \"x\" * 60000000 AS h, "
       "\"x\" * 60000000 AS i, \"x\" * 60000000 AS j FROM scope()",
       "query memory limit of 128 MiB reached"},
      // Six columns of 256 MB.
      {"SELECT \"x\" * 256000000 AS a, \"x\" * 256000000 AS b, \"x\" * 256000000 AS c, \"x\" * 256000000 AS d, "
       "\"x\" * 256000000 AS e, \"x\" * 256000000 AS f FROM scope()",
       "a text repeated by * would be longer than the limit of 64 MiB"},
      {"SELECT len(list=\"x\" * 200000000) AS L FROM scope()",
       "a text repeated by * would be longer than the limit of 64 MiB"},
      // A split into 64 million items.
      {"SELECT len(list=split(string=\"x\" * 67108864, sep_string=\"\")) AS n FROM scope()",
       "query memory limit of 128 MiB reached"},
      // ORDER BY over 2000 rows of 4 MB.
      {"SELECT \"x\" * 4000000 + str(str=_value) AS s FROM range(end=2000) ORDER BY s",
       "query memory limit of 128 MiB reached"},
      // A subquery used as a value holding 500 MB.
      {"SELECT len(list={SELECT \"x\" * 1000000 AS s FROM range(end=500)}) AS n FROM scope()",
       "query memory limit of 128 MiB reached"},
  };
  std::vector<std::string> ids;
  for (const auto& h : hostile) ids.push_back(server->QueueQuery(h.query));
  std::string ordinary = server->QueueQuery("SELECT 1 + 1 AS two FROM scope()");
  std::string forever = server->QueueQuery(
      "SELECT count() AS c FROM range(end=1000000000000) WHERE len(list=split(string=\"x\" * 5000000, "
      "sep_string=\"\")) < 0");
  std::string hwm = agent.File("hwm");

  agent.Start("HWM_FILE='" + hwm + "'", R"sh(
runner_conf
"$AGENT" >out 2>err &
pid=$!
for _ in $(seq 1 1800); do [ -e "$DONE_FILE" ] && break; sleep 0.1; done
# The peak resident memory of the agent's whole run so far.
grep VmHWM "/proc/$pid/status" > "$HWM_FILE"
kill -TERM $pid
# A stop with a query in the middle of long work ends at once.
for _ in $(seq 1 600); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
kill -0 $pid 2>/dev/null && { fail "the agent did not end within 60 s of SIGTERM"; kill -KILL $pid; }
wait $pid; st=$?
expect_status $st 0 "stop on SIGTERM"
has "$LOG" "TOLV runner stopped"
)sh");
  bool got = true;
  for (const auto& id : ids) got = got && server->WaitForResults(id, 2, 120s);
  got = got && server->WaitForResults(ordinary, 2, 120s) && server->WaitForResults(forever, 1, 120s);
  const auto& r = agent.Stop();
  EXPECT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(got) << r.output;

  for (size_t i = 0; i < ids.size(); ++i) {
    auto results = server->Results(ids[i]);
    ASSERT_EQ(results.size(), 2u) << hostile[i].query;
    EXPECT_EQ(results[0].result.status(), Status::QUERY_STATUS_RUNNING);
    EXPECT_EQ(results[1].result.status(), Status::QUERY_STATUS_ERROR) << hostile[i].query;
    EXPECT_FALSE(results[1].result.success());
    // Queries come one per poll and may overlap: one past its own budget
    // may meet the pool of all queries first.
    const std::string& error = results[1].result.error();
    bool memory = std::string(hostile[i].error).find("memory limit") != std::string::npos;
    EXPECT_TRUE(error == hostile[i].error ||
                (memory && error == "memory limit of 256 MiB for all queries at once reached"))
        << hostile[i].query << "\n  error: " << error;
  }
  auto answered = server->Results(ordinary);
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered[1].result.status(), Status::QUERY_STATUS_FINISHED);
  ASSERT_EQ(answered[1].result.results_size(), 1);
  EXPECT_EQ(answered[1].result.results(0), R"({"two":2})");

  // "VmHWM:   123456 kB"
  std::ifstream in(hwm);
  std::string label, unit;
  long kb = -1;
  in >> label >> kb >> unit;
  ASSERT_EQ(label, "VmHWM:") << r.output;
  EXPECT_GT(kb, 0);
  EXPECT_LT(kb, 1024L * 1024) << "peak resident memory " << kb << " kB";
  std::cout << "agent peak resident memory: " << kb / 1024 << " MiB\n";
}

}  // namespace
