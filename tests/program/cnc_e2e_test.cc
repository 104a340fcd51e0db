// The agent executable in the playbook-runner role against the management
// test server (in this process, on the loopback): the agent runs inside the
// service sandbox (tests/sandbox/run-in-sandbox.sh) with its own
// configuration and key, and answers the server's queries.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "program/agent_script.h"
#include "program/managed_agent.h"
#include "support/cnc_server.h"
#include "support/sandbox_script.h"

namespace {

using namespace std::chrono_literals;
using Status = cnc::v1::QueryResult;

// Queries of the agent's own plugins are answered with their rows (a
// process listed, a command run, a process killed), and one that does not
// parse comes back as its one ERROR result.
TEST(AgentCnCEndToEnd, AnswersTheServersQueries) {
  std::string why;
  if (!testsupport::SandboxUsable(&why)) GTEST_SKIP() << why;
  agentscript::ManagedAgent agent("agent cnc e2e CA");
  auto* server = agent.Server();
  std::string id = server->QueueQuery("SELECT * FROM list_processes(");
  // A query that comes plain is never run, but answered.
  std::string plain = server->QueueQuery("SELECT * FROM list_processes()", /*plain=*/true);
  // PID 1 of the sandbox's PID namespace: its waiter.
  std::string processes = server->QueueQuery("SELECT Pid FROM list_processes() WHERE Pid = 1");
  std::string exec =
      server->QueueQuery(R"(SELECT * FROM exec(arguments=['sh', '-c', 'printf "a,b,,c"; exit 3'], separator=','))");
  std::string sleeper = agent.File("sleeper.pid");

  // The agent runs until the test has seen the result at the server.
  agent.Start("SLEEPER_FILE='" + sleeper + "'", R"sh(
# A process for the server to kill.
sleep 600 &
sleeper=$!
echo $sleeper > "$SLEEPER_FILE.tmp" && mv "$SLEEPER_FILE.tmp" "$SLEEPER_FILE"
runner_conf 'LogLevel: debug'
"$AGENT" >out 2>err &
pid=$!
for _ in $(seq 1 900); do [ -e "$DONE_FILE" ] && break; sleep 0.1; done
[ -e "$DONE_FILE" ] || fail "the server saw no result"
# The server has the kill's answer; the process ends (and this shell reaps
# it) a moment later.
for _ in $(seq 1 300); do kill -0 $sleeper 2>/dev/null || break; sleep 0.1; done
kill -0 $sleeper 2>/dev/null && fail "the process to kill still runs"
kill -TERM $pid
wait $pid; st=$?
expect_status $st 0 "stop on SIGTERM"
has "$LOG" '"message":"CnC is enabled"'
has "$LOG" '"message":"Received TOLV query"'
has "$LOG" '"message":"Impossible to parse query"'
has "$LOG" '"error":"query payload is not encrypted"'
has "$LOG" '"message":"TOLV runner stopped"'
has "$LOG" '"message":"CnC stopped"'
)sh");
  std::string kill;
  for (int i = 0; i < 600 && kill.empty(); ++i) {
    std::ifstream in(sleeper);
    int pid = 0;
    if (in >> pid) kill = server->QueueQuery("SELECT * FROM kill_process(pid=" + std::to_string(pid) + ")");
    if (kill.empty()) std::this_thread::sleep_for(100ms);
  }
  bool got = server->WaitForResults(id, 1, 90s) && server->WaitForResults(plain, 1, 90s) &&
             server->WaitForResults(processes, 2, 90s) && server->WaitForResults(exec, 2, 90s) && !kill.empty() &&
             server->WaitForResults(kill, 2, 90s);
  const auto& r = agent.Stop();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("FAIL"), std::string::npos) << r.output;
  ASSERT_TRUE(got) << r.output;
  auto results = server->Results(id);
  ASSERT_EQ(results.size(), 1u);  // no RUNNING before it, nothing after
  EXPECT_EQ(results[0].result.status(), Status::QUERY_STATUS_ERROR);
  EXPECT_FALSE(results[0].result.success());
  EXPECT_EQ(results[0].result.error(), "Impossible to parse query");
  EXPECT_EQ(results[0].result.results_size(), 0);

  auto unrun = server->Results(plain);
  ASSERT_EQ(unrun.size(), 1u);
  EXPECT_EQ(unrun[0].result.status(), Status::QUERY_STATUS_ERROR);
  EXPECT_EQ(unrun[0].result.error(), "query payload is not encrypted");
  EXPECT_EQ(unrun[0].result.results_size(), 0);
  EXPECT_TRUE(unrun[0].encrypted);

  auto listed = server->Results(processes);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].result.status(), Status::QUERY_STATUS_RUNNING);
  EXPECT_EQ(listed[1].result.status(), Status::QUERY_STATUS_FINISHED);
  EXPECT_TRUE(listed[1].result.success());
  ASSERT_EQ(listed[1].result.results_size(), 1);
  EXPECT_EQ(listed[1].result.results(0), R"({"Pid":1})");

  // The separator splits standard output into its non-empty pieces.
  auto ran = server->Results(exec);
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[1].result.status(), Status::QUERY_STATUS_FINISHED);
  ASSERT_EQ(ran[1].result.results_size(), 3);
  const char* pieces[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    auto row = nlohmann::ordered_json::parse(ran[1].result.results(i));
    EXPECT_EQ(row["Stdout"], pieces[i]);
    EXPECT_EQ(row["ReturnCode"], 3);
    EXPECT_EQ(row["Failed"], false);
  }

  auto killed = server->Results(kill);
  ASSERT_EQ(killed.size(), 2u);
  EXPECT_EQ(killed[1].result.status(), Status::QUERY_STATUS_FINISHED);
  ASSERT_EQ(killed[1].result.results_size(), 1);
  EXPECT_EQ(nlohmann::ordered_json::parse(killed[1].result.results(0))["Success"], true);
}

TEST(AgentCnCEndToEnd, AClientThatCannotStartEndsTheAgentWithStatusOne) {
  std::string why;
  if (!testsupport::SandboxUsable(&why)) GTEST_SKIP() << why;
  // A server URL the client refuses at start (plain http off the loopback).
  testsupport::SandboxResult r = agentscript::RunAgentScript("", "", R"sh(
printf 'Roles: [playbook-runner]\nIntakeKey: k-e2e\nServerUrl: http://api.test.example\n' > "$CONF"
timeout 60 "$AGENT" >out 2>err; st=$?
expect_status $st 1 "C&C client failure"
has "$LOG" '"message":"Impossible to start the CnC management"'
has "$LOG" '"message":"The program encountered an error and must exits"'
has "$LOG" '"message":"TOLV runner stopped"'
grep -F '"message":"The program encountered an error and must exits"' "$LOG" |
  grep -qF '"error":"Impossible to start the CnC management"' || fail "the crash line names another error"
)sh");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("FAIL"), std::string::npos) << r.output;
}

}  // namespace
