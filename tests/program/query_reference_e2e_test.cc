// The agent executable answering queries of the kinds management servers
// send, as the language reference has them: inner queries that filter
// hundreds of thousands of rows answer (each row counts its own function
// calls), a LET <= SELECT runs once (a command in it runs once however
// often it is read), and a million short rows sorted, grouped and stored
// finish within one query's memory budget, the agent's peak memory staying
// well under 1 GiB.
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

struct Expected {
  std::string query;
  // The rows of every result set, in order.
  std::vector<std::string> rows;
};

TEST(AgentQueryReferenceEndToEnd, ReferenceRowsForInnerQueriesStoredLetsAndAMillionRows) {
  std::string why;
  if (!testsupport::SandboxUsable(&why)) GTEST_SKIP() << why;
  agentscript::ManagedAgent agent("agent query reference e2e CA");
  auto* server = agent.Server();
  // A file of this test's own name for the command to append to.
  const std::string marker = "/tmp/agent-query-reference-" + std::to_string(::getpid());
  const std::vector<Expected> cases = {
      {"SELECT * FROM foreach(row={SELECT _value FROM range(end=300000)}, query={SELECT _value AS V FROM scope() "
       "WHERE str(str=_value) = \"299999\"})",
       {R"({"V":299999})"}},
      {"SELECT * FROM chain(a={SELECT _value FROM range(end=300000) WHERE upcase(string=str(str=_value)) = "
       "\"299999\"})",
       {R"({"_value":299999})"}},
      {"SELECT { SELECT count() AS C FROM range(end=150000) GROUP BY 1 } AS Total FROM scope()",
       {R"({"Total":150000})"}},
      {"SELECT * FROM foreach(row=[1], query={SELECT _value FROM range(end=150000) WHERE str(str=_value) = \"5\"})",
       {R"({"_value":5})"}},
      // A command in a stored LET read twice runs once.
      {"LET ran <= SELECT * FROM exec(arguments=['/bin/sh', '-c', 'echo x >> " + marker +
           "']) SELECT ReturnCode FROM ran SELECT ReturnCode FROM ran SELECT Stdout FROM "
           "exec(arguments=['/bin/sh', '-c', 'wc -l < " +
           marker + "; rm -f " + marker + "'])",
       {R"({"ReturnCode":0})", R"({"ReturnCode":0})", R"({"Stdout":"1\n"})"}},
      {"LET Lim <= 0 LET x <= SELECT _value FROM range(end=3) WHERE _value > Lim LET Lim <= 1 SELECT * FROM x",
       {R"({"_value":1})", R"({"_value":2})"}},
      {"LET x <= SELECT 1 AS A FROM scope() LET x <= SELECT * FROM chain(a=x, b={SELECT 2 AS A FROM scope()}) "
       "SELECT * FROM x",
       {R"({"A":1})", R"({"A":2})"}},
      // A million short rows sorted, grouped (by their last three digits:
      // 1,100 groups with those of 0 to 99, and into a million) and stored.
      {"SELECT _value FROM range(end=1000000) ORDER BY _value DESC LIMIT 1", {R"({"_value":999999})"}},
      {"SELECT format(format=\"%08d GET /index.html 200\", args=_value) AS Line FROM range(end=1000000) ORDER BY "
       "Line DESC LIMIT 1",
       {R"({"Line":"00999999 GET /index.html 200"})"}},
      {"SELECT count() AS Groups, sum(item=C) AS Rows FROM chain(a={SELECT str(str=_value)[-3:] AS K, count() AS C "
       "FROM range(end=1000000) GROUP BY K}) GROUP BY 1",
       {R"({"Groups":1100,"Rows":1000000})"}},
      {"SELECT count() AS Groups, max(item=K) AS Last FROM chain(a={SELECT _value AS K, count() AS C FROM "
       "range(end=1000000) GROUP BY K}) GROUP BY 1",
       {R"({"Groups":1000000,"Last":999999})"}},
      {"LET x <= SELECT _value, str(str=_value) AS S FROM range(end=1000000) SELECT count() AS N, max(item=S) AS M "
       "FROM x GROUP BY 1",
       {R"({"N":1000000,"M":"999999"})"}},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(server->QueueQuery(c.query));
  std::string hwm = agent.File("hwm");

  agent.Start("HWM_FILE='" + hwm + "'", R"sh(
runner_conf
"$AGENT" >out 2>err &
pid=$!
for _ in $(seq 1 2400); do [ -e "$DONE_FILE" ] && break; sleep 0.1; done
grep VmHWM "/proc/$pid/status" > "$HWM_FILE"
kill -TERM $pid
wait $pid; st=$?
expect_status $st 0 "stop on SIGTERM"
)sh");
  bool got = true;
  // RUNNING, then the rows and the final result (several SELECTs may share
  // a publication or each have their own): wait for the final one.
  for (const auto& id : ids) got = got && server->WaitForFinal(id, 180s);
  const auto& r = agent.Stop();
  EXPECT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(got) << r.output;

  for (size_t i = 0; i < ids.size(); ++i) {
    auto results = server->Results(ids[i]);
    ASSERT_GE(results.size(), 2u) << cases[i].query;
    const auto& last = results.back().result;
    EXPECT_EQ(last.status(), Status::QUERY_STATUS_FINISHED) << cases[i].query << "\n  error: " << last.error();
    std::vector<std::string> rows;
    for (const auto& res : results)
      for (const auto& row : res.result.results()) rows.push_back(row);
    EXPECT_EQ(rows, cases[i].rows) << cases[i].query;
  }

  std::ifstream in(hwm);
  std::string label, unit;
  long kb = -1;
  in >> label >> kb >> unit;
  ASSERT_EQ(label, "VmHWM:") << r.output;
  EXPECT_LT(kb, 1024L * 1024) << "peak resident memory " << kb << " kB";
  std::cout << "agent peak resident memory: " << kb / 1024 << " MiB\n";
}

}  // namespace
