// The event collector end to end: the agent binary runs in the
// event-collector role against the real kernel audit subsystem and
// delivers to a local HTTPS intake. Each test holds the machine-wide audit
// lock for its whole length, puts the kernel's rules back, and finds its
// own events by a unique marker.
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auditlock/audit_lock.h"
#include "e2e/harness.h"

namespace e2e {
namespace {

constexpr auto kStartTimeout = 60s;
constexpr auto kEventTimeout = 60s;
constexpr auto kStopTimeout = 45s;

std::string Config(const Intake& intake, const AgentDirs& dirs, const std::string& extra) {
  intake.WriteCA(dirs.Config() + "/intake-ca.pem");
  return "IntakeKey: e2e-dummy-intake-key\n"
         "Roles:\n"
         "  - event-collector\n"
         "IntakeBatchUrl: " +
         intake.BatchURL() +
         "\n"
         "CABundlePath: /etc/endpoint-agent/intake-ca.pem\n"
         "FlushInterval: 1s\n"
         "LogLevel: debug\n" +
         extra;
}

// Rules that never fire: a watch on a file nobody touches.
std::string IdleRules(const std::string& file) {
  std::ofstream(file).put('\n');
  return "audit:\n"
         "  rules: |\n"
         "    -D\n"
         "    -w " +
         file + " -p rwxa -k e2e_idle\n";
}

// Waits until the kernel shows the agent as the audit daemon.
::testing::AssertionResult WaitRegistered(libaudit::AuditClient& client, AgentRun& agent) {
  uint32_t last = 0;
  bool ok = WaitUntil(
      [&] {
        auto st = client.GetStatus();
        if (st.ok()) last = st->PID;
        return (st.ok() && st->PID == static_cast<uint32_t>(agent.pid())) || !agent.Running();
      },
      kStartTimeout);
  if (ok && agent.Running()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the kernel never showed the agent (pid " << agent.pid()
                                       << ") as the audit daemon; last pid seen " << last
                                       << (agent.Running() ? "" : "; the agent ended") << agent.Diagnostics();
}

std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) != nullptr ? std::string(buf) : p;
}

std::string SelfExe() { return RealPath("/proc/self/exe"); }

// The user the kernel attributes this process's actions to: the login
// user when one is set and differs, else the real user.
struct ExpectedUser {
  std::string id, name;
};
ExpectedUser ThisUser() {
  std::string id = std::to_string(::getuid());
  std::string login = ReadFile("/proc/self/loginuid");
  while (!login.empty() && (login.back() == '\n' || login.back() == ' ')) login.pop_back();
  if (!login.empty() && login != "4294967295" && login != id) id = login;
  struct passwd* pw = ::getpwuid(static_cast<uid_t>(std::stoul(id)));
  return {id, pw != nullptr ? pw->pw_name : ""};
}

std::string Dump(const std::vector<json>& evs) {
  std::string out;
  for (const auto& e : evs) out += "\n  " + e.dump();
  return out.size() > 20000 ? out.substr(0, 20000) + "..." : out;
}

auto WithMarker(const std::string& m) {
  return [m](const json& e) { return e.dump().find(m) != std::string::npos; };
}
auto ActionIs(const std::string& action) {
  return [action](const json& e) { return Text(e, "event.action") == action; };
}

// ---------------------------------------------------------------------------

TEST(CollectorEndToEnd, KernelShowsTheAgentAsAuditDaemonUntilItStops) {
  auditlock::AuditLock lock;
  AUDIT_LOCK_OR_SKIP(lock);
  KernelRulesGuard rules(lock.client());
  ASSERT_TRUE(rules.ok()) << rules.error();
  Intake intake({});
  AgentDirs dirs;
  AgentRun agent(dirs, Config(intake, dirs, "StatsFrequency: 1h\nNoEventsThreshold: 1h\n"));
  ASSERT_TRUE(agent.ok()) << agent.error();
  ASSERT_TRUE(WaitRegistered(lock.client(), agent));

  // The status changes are sent without waiting for their answers: poll.
  libaudit::AuditStatus st;
  bool settled = WaitUntil(
      [&] {
        auto s = lock.client().GetStatus();
        if (s.ok()) st = *s;
        return s.ok() && st.Enabled == 1 && st.Failure == 0 && st.BacklogLimit == 16384;
      },
      20s);
  EXPECT_TRUE(settled) << "enabled " << st.Enabled << " (want 1), failure " << st.Failure << " (want 0), backlog limit "
                       << st.BacklogLimit << " (want 16384)" << agent.Diagnostics();
  EXPECT_EQ(st.PID, static_cast<uint32_t>(agent.pid()));

  // The built-in rule set is in the kernel while the agent runs.
  auto loaded = lock.client().GetRules();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_GT(loaded->size(), 100u) << "the built-in rules were not loaded" << agent.Diagnostics();

  auto status = agent.Stop(kStopTimeout);
  ASSERT_TRUE(status.has_value()) << "the agent did not stop within the time after SIGTERM" << agent.Diagnostics();
  EXPECT_EQ(*status, 0) << agent.Diagnostics();

  // Read at once: a registration left behind would only be dropped by the
  // kernel when it next fails to deliver a record.
  auto after = lock.client().GetStatus();
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->PID, 0u) << "the agent left its registration behind" << agent.Diagnostics();
  EXPECT_EQ(rules.Restore(), "");
}

TEST(CollectorEndToEnd, ProbesYieldEnrichedEvents) {
  auditlock::AuditLock lock;
  AUDIT_LOCK_OR_SKIP(lock);
  KernelRulesGuard rules(lock.client());
  ASSERT_TRUE(rules.ok()) << rules.error();

  const std::string exec_marker = Marker();
  const std::string file_marker = Marker();
  const std::string net_marker = Marker();
  const std::string long_marker = Marker();
  Intake intake(
      {exec_marker, file_marker, net_marker, long_marker, "\"authenticated\"", "/var/log/audit", "198.51.100."});
  AgentDirs dirs;
  AgentRun agent(dirs, Config(intake, dirs, "StatsFrequency: 1h\nNoEventsThreshold: 1h\n"));
  ASSERT_TRUE(agent.ok()) << agent.error();
  ASSERT_TRUE(WaitRegistered(lock.client(), agent));

  // 1. A marked program start, from this process.
  ProbeResult echo = RunProbe({"/bin/echo", exec_marker});
  ASSERT_EQ(echo.status, 0) << echo.output;

  // 2. A watched location opened for writing (the audit log folder is
  // watched for reads, writes and attribute changes); the file name is
  // the marker. The agent's /var/log/audit is a test-owned folder: the
  // probe opens the file through the agent's mount namespace, this test
  // writes and reads it at its own path.
  const std::string watched_dir = "/var/log/audit";
  const std::string watched_file = watched_dir + "/" + file_marker;
  const std::string own_file = dirs.Watched() + "/" + file_marker;
  const std::string content = "content of " + file_marker + "\n";
  ProbeResult opened;
  {
    // The file is whole before the probe opens it (written aside and
    // renamed into place): the agent digests it when it handles the event,
    // which may be before a writer of the probe's own would have finished.
    const std::string aside = dirs.Watched() + "/." + file_marker + ".tmp";
    {
      std::ofstream out(aside, std::ios::binary);
      out << content;
    }
    std::filesystem::rename(aside, own_file);
    opened = RunProbe({"/bin/sh", "-c", ": >> \"$1\"", "sh", watched_file}, 30s, agent.pid());
    EXPECT_EQ(opened.status, 0) << opened.output;
  }

  // 3. A connection to a documentation address from a fresh network
  // namespace; a UDP connect needs a route but sends nothing. bash runs as
  // a new process: the kernel keeps a task's first process title across
  // exec, so a process that replaced its image reports an older one.
  const int port = 20000 + static_cast<int>(std::hash<std::string>{}(net_marker) % 20000);
  const std::string net_script =
      "ip link add e2e0 type veth peer name e2e1 && ip addr add 198.51.100.1/24 dev e2e0 && "
      "ip link set e2e0 up && ip link set e2e1 up && "
      "/bin/bash -c 'exec 3<>/dev/udp/198.51.100.7/" +
      std::to_string(port) + "; : " + net_marker + "'";
  ProbeResult net = RunProbe({"/usr/bin/unshare", "-n", "/bin/sh", "-c", net_script});
  EXPECT_EQ(net.status, 0) << "the connect probe failed: " << net.output;

  // 4. A failed su on a terminal.
  ProbeResult su = FailedSu(agent.pid());

  // 5. A command line of more than 9,000 bytes, with one argument long
  // enough that the kernel logs it in pieces.
  std::vector<std::string> long_argv{"/bin/echo", long_marker};
  for (int i = 0; i < 500; ++i) long_argv.push_back("word-" + std::to_string(i));
  long_argv.push_back(std::string(8000, 'x') + "-end");
  std::string long_cmdline;
  for (const auto& a : long_argv) long_cmdline += (long_cmdline.empty() ? "" : " ") + a;
  ASSERT_GT(long_cmdline.size(), 9000u);
  ProbeResult long_echo = RunProbe(long_argv);
  ASSERT_EQ(long_echo.status, 0);

  // ---- the program start ----
  auto exec_pred = [&](const json& e) { return ActionIs("executed")(e) && WithMarker(exec_marker)(e); };
  EXPECT_TRUE(intake.WaitFor(exec_pred, 1, kEventTimeout))
      << "no \"executed\" event for the marked echo" << agent.Diagnostics();
  {
    auto evs = intake.Matching(exec_pred);
    if (!evs.empty()) {
      const json& e = evs[0];
      const std::string exe = RealPath("/bin/echo");
      Digests d = FileDigests(exe);
      ExpectedUser user = ThisUser();
      EXPECT_EQ(Text(e, "process.pid"), std::to_string(echo.pid)) << e.dump();
      EXPECT_EQ(Text(e, "process.executable"), exe) << e.dump();
      EXPECT_EQ(Text(e, "process.name"), "echo") << e.dump();
      EXPECT_EQ(Text(e, "process.command_line"), "/bin/echo " + exec_marker) << e.dump();
      // Program starts carry the arguments in the command line; the list,
      // when given, must match it.
      if (Field(e, "process.args") != nullptr) {
        EXPECT_EQ(Text(e, "process.args"), json::array({"/bin/echo", exec_marker}).dump()) << e.dump();
      }
      EXPECT_EQ(Text(e, "process.hash.sha256"), d.sha256) << "digest differs from the binary's" << e.dump();
      EXPECT_EQ(Text(e, "process.hash.sha1"), d.sha1) << e.dump();
      EXPECT_EQ(Text(e, "process.hash.md5"), d.md5) << e.dump();
      EXPECT_EQ(Text(e, "process.parent.pid"), std::to_string(::getpid())) << e.dump();
      EXPECT_EQ(Text(e, "process.parent.executable"), SelfExe()) << e.dump();
      EXPECT_EQ(Text(e, "user.id"), user.id) << e.dump();
      EXPECT_EQ(Text(e, "user.name"), user.name) << e.dump();
      EXPECT_TRUE(ListHas(e, "tags", "proces_exec")) << "the rule key is missing from tags" << e.dump();
      EXPECT_TRUE(ListHas(e, "event.category", "process")) << e.dump();
      EXPECT_TRUE(ListHas(e, "event.type", "start")) << e.dump();
      EXPECT_EQ(Text(e, "event.code"), "1") << e.dump();
      EXPECT_EQ(Text(e, "event.outcome"), "success") << e.dump();
      EXPECT_EQ(Text(e, "event.provider"), "QUELTA-IO-Endpoint") << e.dump();
      EXPECT_FALSE(Text(e, "queltaio.process.guid").empty()) << e.dump();
      EXPECT_TRUE(ParseTimestamp(Text(e, "@timestamp")).has_value()) << e.dump();
      EXPECT_EQ(Field(e, "queltaio.repeat.count"), nullptr) << "a first event carries no repeat count" << e.dump();
    }
  }

  // ---- the watched file ----
  {
    auto file_pred = [&](const json& e) { return ActionIs("opened-file")(e) && Text(e, "file.path") == watched_file; };
    EXPECT_TRUE(intake.WaitFor(file_pred, 1, kEventTimeout))
        << "no \"opened-file\" event for " << watched_file
        << "; events with the marker:" << Dump(intake.Matching(WithMarker(file_marker)))
        << "\nevents naming the folder:" << Dump(intake.Matching(WithMarker(watched_dir))) << agent.Diagnostics();
    auto evs = intake.Matching(file_pred);
    if (!evs.empty()) {
      const json& e = evs[0];
      Digests d = FileDigests(own_file);
      EXPECT_EQ(Text(e, "file.name"), file_marker) << e.dump();
      EXPECT_EQ(Text(e, "file.directory"), watched_dir) << e.dump();
      EXPECT_TRUE(ListHas(e, "event.category", "file")) << e.dump();
      EXPECT_TRUE(ListHas(e, "event.type", "change") || ListHas(e, "event.type", "creation")) << e.dump();
      EXPECT_EQ(Text(e, "file.hash.sha256"), d.sha256) << "file digest differs from the file's" << e.dump();
      EXPECT_EQ(Text(e, "file.hash.sha1"), d.sha1) << e.dump();
      EXPECT_EQ(Text(e, "file.hash.md5"), d.md5) << e.dump();
      EXPECT_FALSE(Text(e, "file.inode").empty()) << e.dump();
      EXPECT_EQ(Text(e, "process.pid"), std::to_string(opened.pid)) << e.dump();
      EXPECT_TRUE(ListHas(e, "tags", "auditlog")) << e.dump();
    }
  }

  // ---- the connection ----
  auto net_pred = [&](const json& e) {
    return ActionIs("connected-to")(e) && Text(e, "destination.ip") == "198.51.100.7" &&
           Text(e, "destination.port") == std::to_string(port);
  };
  EXPECT_TRUE(intake.WaitFor(net_pred, 1, kEventTimeout))
      << "no \"connected-to\" event for the marked connect; events with the marker:"
      << Dump(intake.Matching(WithMarker(net_marker)))
      << "\nevents naming the address:" << Dump(intake.Matching(WithMarker("198.51.100."))) << agent.Diagnostics();
  {
    auto evs = intake.Matching(net_pred);
    if (!evs.empty()) {
      const json& e = evs[0];
      EXPECT_NE(Text(e, "process.command_line").find(net_marker), std::string::npos)
          << "the connecting process is not the marked bash" << e.dump();
      EXPECT_EQ(Text(e, "network.direction"), "egress") << e.dump();
      EXPECT_EQ(Text(e, "event.code"), "3") << e.dump();
      // The first matching rule gives the key: bash's own connect rule
      // (whose key is written with its quotes, which rule text keeps) or
      // the generic outbound one.
      EXPECT_TRUE(ListHas(e, "tags", "\"remote_shell\"") || ListHas(e, "tags", "network_connect_4")) << e.dump();
      EXPECT_EQ(Text(e, "process.executable"), RealPath("/bin/bash")) << e.dump();
    }
  }

  // ---- the failed su ----
  if (su.status < 0 && su.pid < 0) {
    ADD_FAILURE() << "could not run su: " << su.output;
  } else {
    EXPECT_NE(su.status, 0) << "su with a wrong password succeeded: " << su.output;
    auto su_pred = [&](const json& e) {
      return ActionIs("authenticated")(e) && Text(e, "process.pid") == std::to_string(su.pid);
    };
    EXPECT_TRUE(intake.WaitFor(su_pred, 1, kEventTimeout))
        << "no \"authenticated\" event from su (pid " << su.pid << "); su said: " << su.output
        << "\nauthentication events seen:" << Dump(intake.Matching(ActionIs("authenticated"))) << agent.Diagnostics();
    auto evs = intake.Matching(su_pred);
    if (!evs.empty()) {
      const json& e = evs[0];
      EXPECT_EQ(Text(e, "event.code"), "4625") << e.dump();
      EXPECT_EQ(Text(e, "action.id"), "4625") << e.dump();
      EXPECT_EQ(Text(e, "action.outcome"), "failure") << e.dump();
      EXPECT_EQ(Text(e, "event.outcome"), "failure") << e.dump();
      EXPECT_TRUE(ListHas(e, "event.category", "authentication")) << e.dump();
      EXPECT_EQ(Text(e, "action.properties.TargetUserName"), "root") << e.dump();
      EXPECT_EQ(Text(e, "action.properties.LogonType"), "2") << e.dump();
    }
  }

  // ---- the long command line ----
  auto long_pred = [&](const json& e) { return ActionIs("executed")(e) && WithMarker(long_marker)(e); };
  EXPECT_TRUE(intake.WaitFor(long_pred, 1, kEventTimeout))
      << "no \"executed\" event for the long command line" << agent.Diagnostics();
  {
    auto evs = intake.Matching(long_pred);
    if (!evs.empty()) {
      const json& e = evs[0];
      std::string got = Text(e, "process.command_line");
      EXPECT_EQ(got.size(), long_cmdline.size()) << "the command line arrived cut";
      EXPECT_TRUE(got == long_cmdline) << "the command line differs; first bytes: " << got.substr(0, 200);
      const json* args = Field(e, "process.args");
      if (args != nullptr) {
        EXPECT_TRUE(*args == json(long_argv)) << "process.args differs (" << (args->is_array() ? args->size() : 0)
                                              << " elements, want " << long_argv.size() << ")";
      }
    }
  }

  auto status = agent.Stop(kStopTimeout);
  ASSERT_TRUE(status.has_value()) << "the agent did not stop within the time after SIGTERM" << agent.Diagnostics();
  EXPECT_EQ(*status, 0) << agent.Diagnostics();

  // Every marked event arrived once (none of them repeats).
  EXPECT_EQ(intake.Matching(exec_pred).size(), 1u) << Dump(intake.Matching(exec_pred));
  EXPECT_EQ(intake.Matching(long_pred).size(), 1u);
  EXPECT_TRUE(intake.Malformed().empty()) << intake.Malformed()[0];
  EXPECT_EQ(rules.Restore(), "");
}

TEST(CollectorEndToEnd, RepeatedExecutionsFoldIntoOneSummaryFlushedAtStop) {
  auditlock::AuditLock lock;
  AUDIT_LOCK_OR_SKIP(lock);
  KernelRulesGuard rules(lock.client());
  ASSERT_TRUE(rules.ok()) << rules.error();
  const std::string marker = Marker();
  Intake intake({marker});
  AgentDirs dirs;
  AgentRun agent(dirs, Config(intake, dirs, "StatsFrequency: 1h\nNoEventsThreshold: 1h\n"));
  ASSERT_TRUE(agent.ok()) << agent.error();
  ASSERT_TRUE(WaitRegistered(lock.client(), agent));

  for (int i = 0; i < 3; ++i) ASSERT_EQ(RunProbe({"/bin/echo", marker}).status, 0);
  auto pred = [&](const json& e) { return ActionIs("executed")(e) && WithMarker(marker)(e); };
  ASSERT_TRUE(intake.WaitFor(pred, 1, kEventTimeout))
      << "no \"executed\" event for the marked echo" << agent.Diagnostics();
  // The repeats are folded: give the pipeline a few flushes to show that
  // nothing else comes before the stop.
  EXPECT_FALSE(intake.WaitFor(pred, 2, 4s)) << "repeats were sent before the stop:" << Dump(intake.Matching(pred));

  auto status = agent.Stop(kStopTimeout);
  ASSERT_TRUE(status.has_value()) << "the agent did not stop within the time after SIGTERM" << agent.Diagnostics();
  EXPECT_EQ(*status, 0) << agent.Diagnostics();

  // The process has ended: whatever it delivered is at the intake now.
  auto evs = intake.Matching(pred);
  ASSERT_EQ(evs.size(), 2u) << "want the first event and one summary:" << Dump(evs) << agent.Diagnostics();
  const json& first = evs[0];
  const json& summary = evs[1];
  EXPECT_EQ(Field(first, "queltaio.repeat.count"), nullptr) << first.dump();
  EXPECT_EQ(Field(first, "event.start"), nullptr) << first.dump();
  const json* count = Field(summary, "queltaio.repeat.count");
  ASSERT_NE(count, nullptr) << summary.dump();
  EXPECT_TRUE(count->is_number()) << summary.dump();
  EXPECT_EQ(*count, 2) << summary.dump();
  EXPECT_EQ(Text(summary, "event.start"), Text(first, "@timestamp")) << summary.dump();
  EXPECT_EQ(Text(summary, "event.end"), Text(summary, "@timestamp")) << summary.dump();
  auto start = ParseTimestamp(Text(summary, "event.start"));
  auto end = ParseTimestamp(Text(summary, "event.end"));
  ASSERT_TRUE(start && end) << summary.dump();
  EXPECT_GE(*end, *start) << summary.dump();
  EXPECT_EQ(Text(summary, "process.command_line"), "/bin/echo " + marker);
  EXPECT_EQ(rules.Restore(), "");
}

TEST(CollectorEndToEnd, WithAnotherAuditDaemonTheAgentOnlyListens) {
  auditlock::AuditLock lock;
  AUDIT_LOCK_OR_SKIP(lock);
  AuditdRun auditd;
  if (!auditd.available()) GTEST_SKIP() << auditd.why();
  const std::string marker = Marker();
  const std::string key = "e2e_" + marker.substr(3, 8);
  auto rule = RuleBytes("-a always,exit -F arch=b64 -S execve -F path=/bin/echo -k " + key);
  ASSERT_TRUE(rule.has_value()) << "the marked rule does not build";
  KernelRulesGuard rules(lock.client());
  ASSERT_TRUE(rules.ok()) << rules.error();

  ASSERT_TRUE(auditd.Start(lock.client(), 30s)) << "auditd did not register as the audit daemon:\n" << auditd.Output();
  auto err = lock.AddRule(*rule);
  ASSERT_FALSE(err) << "cannot add the marked rule: " << err.message();
  auto before = lock.client().GetStatus();
  ASSERT_TRUE(before.ok()) << before.error().message();

  Intake intake({marker});
  AgentDirs dirs;
  AgentRun agent(dirs, Config(intake, dirs, "StatsFrequency: 1h\nNoEventsThreshold: 1h\n"));
  ASSERT_TRUE(agent.ok()) << agent.error();
  // The agent waits up to 10 s for the other daemon to leave, then reads
  // by multicast.
  ASSERT_TRUE(WaitUntil([&] { return agent.Output().find("Custom rules can't be loaded") != std::string::npos; }, 60s))
      << "the agent never logged that it cannot load its rules" << agent.Diagnostics();
  ASSERT_TRUE(
      WaitUntil([&] { return agent.Output().find("consumers to handle audit events") != std::string::npos; }, 30s))
      << "the agent never started handling events" << agent.Diagnostics();

  std::vector<std::string> markers;
  for (int i = 0; i < 3; ++i) {
    markers.push_back(marker + "-" + std::to_string(i));
    ASSERT_EQ(RunProbe({"/bin/echo", markers.back()}).status, 0);
  }
  for (const auto& m : markers) {
    auto pred = [&](const json& e) {
      return ActionIs("executed")(e) && Text(e, "process.command_line") == "/bin/echo " + m;
    };
    EXPECT_TRUE(intake.WaitFor(pred, 1, kEventTimeout)) << "no event for " << m << agent.Diagnostics();
  }
  auto during = lock.client().GetStatus();
  ASSERT_TRUE(during.ok());
  EXPECT_EQ(during->PID, static_cast<uint32_t>(auditd.pid())) << "the agent took over the registration";

  auto status = agent.Stop(kStopTimeout);
  ASSERT_TRUE(status.has_value()) << "the agent did not stop within the time after SIGTERM" << agent.Diagnostics();
  EXPECT_EQ(*status, 0) << agent.Diagnostics();

  // Exactly once each, with auditd's rule key.
  for (const auto& m : markers) {
    auto evs = intake.Matching(
        [&](const json& e) { return ActionIs("executed")(e) && Text(e, "process.command_line") == "/bin/echo " + m; });
    EXPECT_EQ(evs.size(), 1u) << "marked event " << m << " delivered " << evs.size() << " times:" << Dump(evs);
    if (!evs.empty()) {
      EXPECT_TRUE(ListHas(evs[0], "tags", key)) << evs[0].dump();
    }
  }
  // auditd's settings and registration are as they were, and so are its rules.
  auto after = lock.client().GetStatus();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->Enabled, before->Enabled);
  EXPECT_EQ(after->Failure, before->Failure);
  EXPECT_EQ(after->BacklogLimit, before->BacklogLimit);
  EXPECT_EQ(after->PID, static_cast<uint32_t>(auditd.pid()));
  auto kernel_rules = lock.client().GetRules();
  ASSERT_TRUE(kernel_rules.ok());
  EXPECT_EQ(kernel_rules->size(), 1u) << "the agent changed auditd's rules";
  // auditd saw the marked executions too.
  EXPECT_NE(auditd.AuditLog().find(key), std::string::npos) << "auditd's log lacks the marked rule's key";

  EXPECT_TRUE(auditd.Stop(30s)) << auditd.Output();
}

TEST(CollectorEndToEnd, StatisticsEventsArriveEveryPeriod) {
  auditlock::AuditLock lock;
  AUDIT_LOCK_OR_SKIP(lock);
  KernelRulesGuard rules(lock.client());
  ASSERT_TRUE(rules.ok()) << rules.error();
  Intake intake({"\"stats\""});
  AgentDirs dirs;
  AgentRun agent(dirs, Config(intake, dirs,
                              "StatsFrequency: 2s\nNoEventsThreshold: 1h\n" + IdleRules(dirs.root() + "/idle-watch")));
  ASSERT_TRUE(agent.ok()) << agent.error();
  ASSERT_TRUE(WaitRegistered(lock.client(), agent));

  auto pred = ActionIs("stats");
  EXPECT_TRUE(intake.WaitFor(pred, 3, kEventTimeout)) << "fewer than three stats events" << agent.Diagnostics();
  auto status = agent.Stop(kStopTimeout);
  ASSERT_TRUE(status.has_value()) << "the agent did not stop within the time after SIGTERM" << agent.Diagnostics();
  EXPECT_EQ(*status, 0) << agent.Diagnostics();

  auto evs = intake.Matching(pred);
  ASSERT_GE(evs.size(), 3u);
  // Batches travel over two senders, so events can reach the intake out
  // of order: put them back in the order they were made.
  std::stable_sort(evs.begin(), evs.end(), [](const json& a, const json& b) {
    return ParseTimestamp(Text(a, "@timestamp")).value_or(0) < ParseTimestamp(Text(b, "@timestamp")).value_or(0);
  });
  std::string kernel = ReadFile("/proc/sys/kernel/osrelease");
  while (!kernel.empty() && std::isspace(static_cast<unsigned char>(kernel.back()))) kernel.pop_back();
  std::vector<double> times;
  uint64_t last_uptime = 0;
  for (size_t i = 0; i < evs.size(); ++i) {
    const json& e = evs[i];
    EXPECT_EQ(Text(e, "event.kind"), "metric") << e.dump();
    EXPECT_EQ(Text(e, "event.category"), R"(["host"])") << e.dump();
    EXPECT_EQ(Text(e, "event.type"), R"(["info"])") << e.dump();
    EXPECT_EQ(Text(e, "host.os.type"), "linux") << e.dump();
    EXPECT_EQ(Text(e, "host.os.kernel"), kernel) << e.dump();
    EXPECT_EQ(Text(e, "host.architecture"), "amd64") << e.dump();
    EXPECT_NE(Field(e, "queltaio.agent.cpu_usage"), nullptr) << "cpu_usage is always written" << e.dump();
    const json* rss = Field(e, "queltaio.agent.memory_usage");
    EXPECT_TRUE(rss != nullptr && rss->is_number() && rss->get<double>() > 0) << e.dump();
    const json* total = Field(e, "queltaio.host.memory_total");
    EXPECT_TRUE(total != nullptr && total->is_number_unsigned() && total->get<uint64_t>() > 0) << e.dump();
    const json* avail = Field(e, "queltaio.host.memory_available");
    EXPECT_TRUE(avail != nullptr && total != nullptr && avail->is_number() &&
                avail->get<uint64_t>() <= total->get<uint64_t>())
        << e.dump();
    const json* host_up = Field(e, "host.uptime");
    EXPECT_TRUE(host_up != nullptr && host_up->is_number() && host_up->get<uint64_t>() > 0) << e.dump();
    const json* auto_update = Field(e, "action.properties.AutoUpdate");
    EXPECT_TRUE(auto_update != nullptr && auto_update->is_boolean()) << e.dump();
    EXPECT_TRUE(Text(e, "action.properties.AgentVersion").rfind("v", 0) == 0) << e.dump();
    EXPECT_TRUE(ListHas(e, "action.properties.Roles", "event-collector")) << e.dump();
    const json* up = Field(e, "queltaio.agent.uptime");
    if (up != nullptr && up->is_number()) {
      EXPECT_GE(up->get<uint64_t>(), last_uptime) << "agent uptime went back" << e.dump();
      last_uptime = up->get<uint64_t>();
    }
    auto t = ParseTimestamp(Text(e, "@timestamp"));
    EXPECT_TRUE(t.has_value()) << e.dump();
    if (t) times.push_back(*t);
  }
  EXPECT_GE(last_uptime, 4u) << "the third event comes after at least two periods";
  // One event per period. The ticks keep a fixed grid, so on a loaded
  // machine a late event is followed by one on time: two events are never
  // closer than half the period, and over the run they come once a period
  // (within one period for the first one's delay).
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GT(times[i] - times[i - 1], 1.0) << "stats events " << i - 1 << " and " << i << " are too close";
  }
  if (times.size() >= 2) {
    EXPECT_GE(times.back() - times.front(), 2.0 * static_cast<double>(times.size() - 2))
        << times.size() << " stats events came faster than one per period";
  }
  EXPECT_EQ(rules.Restore(), "");
}

TEST(CollectorEndToEnd, InactivityRestartsTheAgentAndIdleTimeAccumulates) {
  auditlock::AuditLock lock;
  AUDIT_LOCK_OR_SKIP(lock);
  KernelRulesGuard rules(lock.client());
  ASSERT_TRUE(rules.ok()) << rules.error();
  Intake intake({"agent-inactivity"});
  AgentDirs dirs;
  const std::string config =
      Config(intake, dirs, "StatsFrequency: 1h\nNoEventsThreshold: 3s\n" + IdleRules(dirs.root() + "/idle-watch"));
  const std::string idle_file = dirs.Config() + "/time_without_events.txt";

  // Run 1 starts from nothing, run 2 from what run 1 left.
  const int64_t want[] = {3, 6};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    AgentRun agent(dirs, config);
    ASSERT_TRUE(agent.ok()) << agent.error();
    ASSERT_TRUE(WaitRegistered(lock.client(), agent));
    // The restart ends a foreground process with status 0, without any
    // signal from here.
    auto status = agent.WaitExit(60s);
    ASSERT_TRUE(status.has_value()) << "the agent did not restart on inactivity" << agent.Diagnostics();
    EXPECT_EQ(*status, 0) << agent.Diagnostics();
    EXPECT_NE(agent.Output().find("Agent inactivity detected, restarting agent"), std::string::npos)
        << agent.Diagnostics();
    auto st = lock.client().GetStatus();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->PID, 0u) << "the restart left the registration behind";

    auto evs = intake.Matching(ActionIs("agent-inactivity"));
    ASSERT_EQ(evs.size(), static_cast<size_t>(run + 1))
        << "one inactivity event per run:" << Dump(evs) << agent.Diagnostics();
    const json& e = evs.back();
    const json* idle = Field(e, "action.properties.time_without_events");
    ASSERT_NE(idle, nullptr) << e.dump();
    ASSERT_TRUE(idle->is_number_integer()) << e.dump();
    EXPECT_EQ(idle->get<int64_t>(), want[run])
        << "idle seconds (an audit event from elsewhere on the machine resets it)" << e.dump();
    EXPECT_EQ(Text(e, "event.kind"), "metric") << e.dump();
    EXPECT_EQ(Text(e, "event.category"), R"(["host"])") << e.dump();
    EXPECT_EQ(Text(e, "event.type"), R"(["info"])") << e.dump();
    EXPECT_EQ(Field(e, "event.provider"), nullptr) << e.dump();
    EXPECT_EQ(ReadFile(idle_file), std::to_string(want[run]) + "s") << "the idle time kept for the next run";
  }
  EXPECT_EQ(rules.Restore(), "");
}

}  // namespace
}  // namespace e2e
