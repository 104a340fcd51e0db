// The agent executable answering the queries a management server sends
// with the query language's core: info() with the host's facts, a text of
// several statements (LET, a subquery, GROUP BY) over exec, and the
// open-file limit the commands it starts get. The agent runs in the
// service sandbox against the management test server in this process.
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "program/managed_agent.h"
#include "support/cnc_server.h"
#include "support/sandbox_script.h"

namespace {

using namespace std::chrono_literals;
using Status = cnc::v1::QueryResult;

TEST(AgentQueryEndToEnd, InfoAndAMultiStatementQueryOverExec) {
  std::string why;
  if (!testsupport::SandboxUsable(&why)) GTEST_SKIP() << why;
  agentscript::ManagedAgent agent("agent query e2e CA");
  auto* server = agent.Server();
  std::string info = server->QueueQuery("SELECT * FROM info()");
  std::string multi = server->QueueQuery(R"(
    -- what the server composes: LETs, then the SELECTs
    LET Uid <= SELECT Stdout FROM exec(arguments=['id', '-u'])
    LET Lines = SELECT Stdout FROM exec(arguments=['printf', 'b\na\nb\n'], separator='\n')
    SELECT Stdout AS Line, count() AS N FROM Lines GROUP BY Line ORDER BY Line
    SELECT strip(string=Uid[0].Stdout) AS Uid,
           { SELECT Stdout FROM exec(arguments=['echo', 'hi']) } AS Hi,
           len(list=Lines) AS Total
    FROM scope())");

  agent.Start("", R"sh(
runner_conf
"$AGENT" >out 2>err &
pid=$!
for _ in $(seq 1 900); do [ -e "$DONE_FILE" ] && break; sleep 0.1; done
kill -TERM $pid
wait $pid; st=$?
expect_status $st 0 "stop on SIGTERM"
)sh");
  bool got = server->WaitForResults(info, 2, 90s) && server->WaitForResults(multi, 3, 90s);
  const auto& r = agent.Stop();
  EXPECT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(got) << r.output;

  // info(): one row, FINISHED, every column, the facts of this host.
  auto answered = server->Results(info);
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered[1].result.status(), Status::QUERY_STATUS_FINISHED);
  EXPECT_TRUE(answered[1].result.success());
  ASSERT_EQ(answered[1].result.results_size(), 1);
  auto row = nlohmann::ordered_json::parse(answered[1].result.results(0));
  std::vector<std::string> columns;
  for (auto it = row.begin(); it != row.end(); ++it) columns.push_back(it.key());
  EXPECT_EQ(columns, (std::vector<std::string>{"Hostname",
                                               "Uptime",
                                               "BootTime",
                                               "OS",
                                               "Platform",
                                               "PlatformFamily",
                                               "PlatformVersion",
                                               "KernelVersion",
                                               "VirtualizationSystem",
                                               "VirtualizationRole",
                                               "CompilerVersion",
                                               "HostID",
                                               "Exe",
                                               "CWD",
                                               "IsAdmin",
                                               "ClientStart",
                                               "LocalTZ",
                                               "LocalTZOffset",
                                               "Fqdn",
                                               "Architecture"}));
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  utsname uts{};
  ASSERT_EQ(uname(&uts), 0);
  EXPECT_EQ(row["Hostname"], host);
  EXPECT_EQ(row["OS"], "linux");
  EXPECT_EQ(row["KernelVersion"], uts.release);
  EXPECT_EQ(row["IsAdmin"], geteuid() == 0);
  EXPECT_EQ(row["Exe"], AGENT_BINARY);
  EXPECT_GT(row["Uptime"].get<uint64_t>(), 0u);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_LT(row["BootTime"].get<int64_t>(), now.count());
  // The agent started during this test: its start time is an RFC 3339 time
  // of today.
  std::string start = row["ClientStart"];
  ASSERT_GE(start.size(), 20u) << start;
  EXPECT_EQ(start.back(), 'Z');
  std::string machine_id;
  std::ifstream("/etc/machine-id") >> machine_id;
  if (!machine_id.empty()) {
    EXPECT_EQ(row["HostID"], machine_id);
  }
#if defined(__x86_64__)
  EXPECT_EQ(row["Architecture"], "amd64");
#endif

  // The text of several statements: one result set per SELECT, each in
  // results of its own, the last with FINISHED.
  auto sets = server->Results(multi);
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0].result.status(), Status::QUERY_STATUS_RUNNING);
  EXPECT_EQ(sets[0].result.results_size(), 0);
  EXPECT_EQ(sets[1].result.status(), Status::QUERY_STATUS_RUNNING);
  ASSERT_EQ(sets[1].result.results_size(), 2);
  EXPECT_EQ(sets[1].result.results(0), R"({"Line":"a","N":1})");
  EXPECT_EQ(sets[1].result.results(1), R"({"Line":"b","N":2})");
  EXPECT_EQ(sets[2].result.status(), Status::QUERY_STATUS_FINISHED);
  EXPECT_TRUE(sets[2].result.success());
  ASSERT_EQ(sets[2].result.results_size(), 1);
  EXPECT_EQ(sets[2].result.results(0), R"({"Uid":")" + std::to_string(geteuid()) + R"(","Hi":"hi\n","Total":3})");
}

// The agent raises its own soft open-file limit to the hard one, and every
// command it starts gets the one it was started with: a query's exec, and
// the watchdog's init script, which its start-of-run housekeeping starts
// (the script reads /etc/sysconfig/<name>, where this test has it write
// its limit).
TEST(AgentQueryEndToEnd, CommandsGetTheOpenFileLimitTheAgentWasStartedWith) {
  std::string why;
  if (!testsupport::SandboxUsable(&why)) GTEST_SKIP() << why;
  struct rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max <= 1024)
    GTEST_SKIP() << "the hard open-file limit is 1,024 or lower";
  agentscript::ManagedAgent agent("agent limits e2e CA");
  auto* server = agent.Server();
  std::string query = server->QueueQuery("SELECT Stdout FROM exec(arguments=['sh', '-c', 'ulimit -Sn'])");

  agent.Start("", R"sh(
runner_conf
watchdog_limit="$PWD/watchdog-limit"
mkdir -p /etc/sysconfig
printf 'ulimit -Sn > %s
' "$watchdog_limit" > /etc/sysconfig/QUELTAEndpointAgentWatchdog
(ulimit -Sn 777 && exec "$AGENT" >out 2>err) &
pid=$!
for _ in $(seq 1 900); do [ -e "$DONE_FILE" ] && break; sleep 0.1; done
for _ in $(seq 1 600); do [ -s "$watchdog_limit" ] && break; sleep 0.1; done
if [ ! -s "$watchdog_limit" ]; then
  fail "the watchdog's init script did not run within 60 s"
elif [ "$(cat "$watchdog_limit")" != 777 ]; then
  fail "the watchdog's init script ran with a soft limit of $(cat "$watchdog_limit")"
fi
# The agent's own: "Max open files  <soft>  <hard>  files".
own=$(awk '/^Max open files/ { print $4 " " $5 }' /proc/$pid/limits)
[ "${own% *}" = "${own#* }" ] || fail "the agent's soft open-file limit is not its hard one: $own"
[ "${own% *}" != 777 ] || fail "the agent kept the soft open-file limit of 777"
kill -TERM $pid
wait $pid; st=$?
expect_status $st 0 "stop on SIGTERM"
)sh");
  bool got = server->WaitForResults(query, 2, 90s);
  const auto& r = agent.Stop();
  EXPECT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(got) << r.output;
  auto answered = server->Results(query);
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered[1].result.status(), Status::QUERY_STATUS_FINISHED);
  ASSERT_EQ(answered[1].result.results_size(), 1);
  EXPECT_EQ(answered[1].result.results(0), R"({"Stdout":"777\n"})");
}

}  // namespace
