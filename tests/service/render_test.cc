// The rendered definitions compared with their exact expected bytes.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fakes.h"
#include "service/openrc.h"
#include "service/systemd.h"
#include "service/sysv.h"
#include "service/templates.h"
#include "service/upstart.h"

namespace service {
namespace {

using testing::FakeRunner;

std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

Config AgentConfig() {
  Config c;
  c.Name = "endpoint-agent";
  c.DisplayName = "Endpoint agent";
  c.Description = "Endpoint security agent";
  c.Executable = "/opt/endpoint-agent/agent";
  c.Option.Set("RestartSec", "50ms");
  return c;
}

Config WatchdogConfig() {
  Config c;
  c.Name = "endpoint-agent-watchdog";
  c.DisplayName = "Endpoint agent watchdog";
  c.Description = "Keeps the endpoint agent running";
  c.Executable = "/opt/endpoint-agent/agent";
  c.Arguments = {"watchdog"};
  c.Option.Set("RestartSec", "1s");
  c.Option.Set("StartLimitInterval", "0");
  return c;
}

std::shared_ptr<FakeRunner> VersionRunner(std::string version_output, int status = 0) {
  auto r = std::make_shared<FakeRunner>();
  r->answer = [version_output, status](const FakeRunner::Call& c) {
    if (!c.args.empty() && c.args[0] == "--version") return testing::Exit(status, version_output);
    return testing::Exit(0);
  };
  return r;
}

std::string RenderUnit(const Config& c, const std::string& version_output = "systemd 249 (249.11-0ubuntu3)\n+PAM") {
  Systemd s(nullptr, "linux-systemd", c, testing::FakeHost(VersionRunner(version_output), ""));
  auto out = s.Render();
  EXPECT_TRUE(out.ok()) << out.error().message();
  return out.ok() ? *out : "";
}

TEST(BuiltinTemplates, HaveTheirExactSizes) {
  EXPECT_EQ(kSystemdUnitTemplate.size(), 1192u);
  EXPECT_EQ(kSysvScriptTemplate.size(), 2341u);
  EXPECT_EQ(kRcsScriptTemplate.size(), 2258u);
  EXPECT_EQ(kOpenRCScriptTemplate.size(), 528u);
  EXPECT_EQ(std::count(kOpenRCScriptTemplate.begin(), kOpenRCScriptTemplate.end(), '\n'), 21);
  EXPECT_EQ(kUpstartJobTemplate.size(), 911u);
  EXPECT_EQ(std::count(kUpstartJobTemplate.begin(), kUpstartJobTemplate.end(), '\n'), 37);
}

TEST(SystemdUnit, AgentServiceMatchesExpectedBytes) {
  const std::string want = Join({
      "[Unit]",
      "Description=Endpoint security agent",
      "ConditionFileIsExecutable=/opt/endpoint-agent/agent",
      "",
      "",
      "[Service]",
      "StartLimitInterval=5",
      "StartLimitBurst=10",
      "ExecStart=/opt/endpoint-agent/agent",
      "",
      "",
      "",
      "",
      "",
      "",
      "",
      "Restart=always",
      "",
      "RestartSec=50ms",
      "EnvironmentFile=-/etc/sysconfig/endpoint-agent",
      "",
      "[Install]",
      "WantedBy=multi-user.target",
  });
  EXPECT_EQ(RenderUnit(AgentConfig()), want);
}

TEST(SystemdUnit, WatchdogServiceKeepsAZeroStartLimitInterval) {
  const std::string want = Join({
      "[Unit]",
      "Description=Keeps the endpoint agent running",
      "ConditionFileIsExecutable=/opt/endpoint-agent/agent",
      "",
      "",
      "[Service]",
      "StartLimitInterval=0",
      "StartLimitBurst=10",
      "ExecStart=/opt/endpoint-agent/agent \"watchdog\"",
      "",
      "",
      "",
      "",
      "",
      "",
      "",
      "Restart=always",
      "",
      "RestartSec=1s",
      "EnvironmentFile=-/etc/sysconfig/endpoint-agent-watchdog",
      "",
      "[Install]",
      "WantedBy=multi-user.target",
  });
  EXPECT_EQ(RenderUnit(WatchdogConfig()), want);
}

TEST(SystemdUnit, EveryOptionSet) {
  Config c;
  c.Name = "demo";
  c.Description = "Demo service";
  c.Executable = "/opt/my app/demo";
  c.Arguments = {"--flag", "two words", "q\"uote"};
  c.Dependencies = {"After=network.target", "Wants=network-online.target"};
  c.ChRoot = "/srv/root";
  c.WorkingDirectory = "/srv/work dir";
  c.UserName = "daemon";
  c.EnvVars = {{"ZED", "last"}, {"ALPHA", "first"}};
  c.Option.Set("ReloadSignal", "HUP");
  c.Option.Set("PIDFile", "/run/demo.pid");
  c.Option.Set("LimitNOFILE", 0);
  c.Option.Set("Restart", "on-failure");
  c.Option.Set("SuccessExitStatus", "3 SIGKILL");
  c.Option.Set("LogOutput", true);
  c.Option.Set("LogDirectory", "/var/log/demo");
  c.Option.Set("StartLimitBurst", 0);
  const std::string want = Join({
      "[Unit]",
      "Description=Demo service",
      "ConditionFileIsExecutable=/opt/my\\x20app/demo",
      " ",
      "After=network.target  ",
      "Wants=network-online.target ",
      "",
      "[Service]",
      "StartLimitInterval=5",
      "",
      "ExecStart=/opt/my\\x20app/demo \"--flag\" \"two words\" \"q\\\"uote\"",
      "RootDirectory=\"/srv/root\"",
      "WorkingDirectory=/srv/work\\x20dir",
      "User=daemon",
      "ExecReload=/bin/kill -HUP \"$MAINPID\"",
      "PIDFile=\"/run/demo.pid\"",
      "StandardOutput=file:/var/log/demo/demo.out",
      "StandardError=file:/var/log/demo/demo.err",
      "LimitNOFILE=0",
      "Restart=on-failure",
      "SuccessExitStatus=3 SIGKILL",
      "RestartSec=120s",
      "EnvironmentFile=-/etc/sysconfig/demo",
      "",
      "Environment=ALPHA=first",
      "Environment=ZED=last",
      "[Install]",
      "WantedBy=multi-user.target",
  });
  EXPECT_EQ(RenderUnit(c), want);
}

TEST(SystemdUnit, OutputFilesDependOnTheSystemdVersion) {
  Config c = AgentConfig();
  c.Option.Set("LogOutput", true);
  struct Case {
    std::string version_output;
    int status;
    bool files;
  };
  const Case cases[] = {
      {"systemd 235\n", 0, false},
      {"systemd 236\n", 0, true},
      {"systemd 252 (252.39-1~deb12u2)\n", 0, true},
      {"no version here\n", 0, true},               // unreadable: assumed recent
      {"systemd 99999999999999999999\n", 0, true},  // unparsable number
      {"", 1, true},                                // the command failed
  };
  for (const auto& k : cases) {
    std::string unit = RenderUnit(c, k.version_output);
    bool has_out = unit.find(
                       "\nStandardOutput=file:/var/log/endpoint-agent.out\n"
                       "StandardError=file:/var/log/endpoint-agent.err\n") != std::string::npos;
    EXPECT_EQ(has_out, k.files) << k.version_output;
    // The block collapses to one line either way.
    EXPECT_EQ(std::count(unit.begin(), unit.end(), '\n'), k.files ? 24 : 23) << k.version_output;
  }
}

TEST(SystemdUnit, LimitNofileLineOnlyAboveMinusOne) {
  for (int v : {-5, -1, 0, 4096}) {
    Config c = AgentConfig();
    c.Option.Set("LimitNOFILE", v);
    std::string unit = RenderUnit(c);
    bool line = unit.find("\nLimitNOFILE=" + std::to_string(v) + "\n") != std::string::npos;
    EXPECT_EQ(line, v > -1) << v;
  }
}

TEST(SystemdUnit, PassesSystemdAnalyzeVerify) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0 && access("/bin/systemd-analyze", X_OK) != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd); unit not verified";
  }
  auto dir = std::filesystem::temp_directory_path() / ("unit-verify-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (Config c : {AgentConfig(), WatchdogConfig()}) {
    // The checker wants an executable that exists on this host.
    c.Executable = "/bin/sleep";
    c.EnvVars = {{"AGENT_MODE", "test"}};
    c.Option.Set("LogOutput", true);
    auto path = dir / (c.Name + ".service");
    std::ofstream(path) << RenderUnit(c);
    std::string cmd = "systemd-analyze verify '" + path.string() + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int rc = pclose(p);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "") << "systemd-analyze complained about " << c.Name;
  }
  std::filesystem::remove_all(dir);
}

// ---- init scripts ----

std::string ScriptTail(const std::string& cd_line) {
  return Join({
      "get_pid() {",
      "    cat \"$pid_file\"",
      "}",
      "",
      "is_running() {",
      "    [ -f \"$pid_file\" ] && cat /proc/$(get_pid)/stat > /dev/null 2>&1",
      "}",
      "",
      "case \"$1\" in",
      "    start)",
      "        if is_running; then",
      "            echo \"Already started\"",
      "        else",
      "            echo \"Starting $name\"",
      "            " + cd_line,
      "            $cmd >> \"$stdout_log\" 2>> \"$stderr_log\" &",
      "            echo $! > \"$pid_file\"",
      "            if ! is_running; then",
      "                echo \"Unable to start, see $stdout_log and $stderr_log\"",
      "                exit 1",
      "            fi",
      "        fi",
      "    ;;",
      "    stop)",
      "        if is_running; then",
      "            echo -n \"Stopping $name..\"",
      "            kill $(get_pid)",
      "            for i in $(seq 1 10)",
      "            do",
      "                if ! is_running; then",
      "                    break",
      "                fi",
      "                echo -n \".\"",
      "                sleep 1",
      "            done",
      "            echo",
      "            if is_running; then",
      "                echo \"Not stopped; may still be shutting down or shutdown may have failed\"",
      "                exit 1",
      "            else",
      "                echo \"Stopped\"",
      "                if [ -f \"$pid_file\" ]; then",
      "                    rm \"$pid_file\"",
      "                fi",
      "            fi",
      "        else",
      "            echo \"Not running\"",
      "        fi",
      "    ;;",
      "    restart)",
      "        $0 stop",
      "        if is_running; then",
      "            echo \"Unable to stop, will not attempt to start\"",
      "            exit 1",
      "        fi",
      "        $0 start",
      "    ;;",
      "    status)",
      "        if is_running; then",
      "            echo \"Running\"",
      "        else",
      "            echo \"Stopped\"",
      "            exit 1",
      "        fi",
      "    ;;",
      "    *)",
      "    echo \"Usage: $0 {start|stop|restart|status}\"",
      "    exit 1",
      "    ;;",
      "esac",
      "exit 0",
  });
}

std::string ScriptHead(const Config& c, const std::string& name_line, const std::string& log_dir) {
  return Join({
      "#!/bin/sh",
      "# For RedHat and cousins:",
      "# chkconfig: - 99 01",
      "# description: " + c.Description,
      "# processname: /opt/endpoint-agent/agent",
      "",
      "### BEGIN INIT INFO",
      "# Provides:          /opt/endpoint-agent/agent",
      "# Required-Start:",
      "# Required-Stop:",
      "# Default-Start:     2 3 4 5",
      "# Default-Stop:      0 1 6",
      "# Short-Description: " + c.DisplayName,
      "# Description:       " + c.Description,
      "### END INIT INFO",
      "",
      "cmd=\"/opt/endpoint-agent/agent" + std::string(c.Arguments.empty() ? "" : " \"watchdog\"") + "\"",
      "",
      name_line,
      "pid_file=\"/var/run/$name.pid\"",
      "stdout_log=\"" + log_dir + "/$name.log\"",
      "stderr_log=\"" + log_dir + "/$name.err\"",
  });
}

std::string RenderScript(InitScript::Flavor f, const Config& c) {
  InitScript s(f, nullptr, "x", c, testing::FakeHost(std::make_shared<FakeRunner>(), ""));
  auto out = s.Render();
  EXPECT_TRUE(out.ok()) << out.error().message();
  return out.ok() ? *out : "";
}

TEST(SysvScript, AgentServiceMatchesExpectedBytes) {
  Config c = AgentConfig();
  std::string want = ScriptHead(c, "name=$(basename $(readlink -f $0))", "/var/log") + "\n" +
                     "[ -e /etc/sysconfig/$name ] && . /etc/sysconfig/$name\n\n" + ScriptTail("");
  std::string got = RenderScript(InitScript::Flavor::kSysv, c);
  EXPECT_EQ(got, want);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 96);  // 100 lines less the 4 of the empty export block
}

TEST(SysvScript, ExportsEnvironmentInKeyOrderAndChangesDirectory) {
  Config c = WatchdogConfig();
  c.EnvVars = {{"B_VAR", "2"}, {"A_VAR", "1"}};
  c.WorkingDirectory = "/var/lib/endpoint-agent";
  c.Option.Set("LogDirectory", "/var/log/endpoint-agent");
  std::string want = ScriptHead(c, "name=$(basename $(readlink -f $0))", "/var/log/endpoint-agent") + "\n" +
                     "export A_VAR=1\n"
                     "export B_VAR=2\n"
                     "[ -e /etc/sysconfig/$name ] && . /etc/sysconfig/$name\n\n" +
                     ScriptTail("cd '/var/lib/endpoint-agent'");
  EXPECT_EQ(RenderScript(InitScript::Flavor::kSysv, c), want);
}

TEST(RcsScript, NamesItselfAndExportsNothing) {
  Config c = WatchdogConfig();
  c.EnvVars = {{"B_VAR", "2"}, {"A_VAR", "1"}};
  std::string want = ScriptHead(c, "name=endpoint-agent-watchdog", "/var/log") + "\n" +
                     "[ -e /etc/sysconfig/$name ] && . /etc/sysconfig/$name\n\n" + ScriptTail("");
  EXPECT_EQ(RenderScript(InitScript::Flavor::kRcs, c), want);
}

TEST(SysvScript, CustomTemplateReplacesTheBuiltIn) {
  Config c = AgentConfig();
  c.Option.Set("SysvScript", "#!/bin/sh\nexec {{.Path|cmd}}{{range .Arguments}} {{.}}{{end}} # {{.LogDirectory}}\n");
  c.Arguments = {"-v"};
  EXPECT_EQ(RenderScript(InitScript::Flavor::kSysv, c),
            "#!/bin/sh\nexec \"/opt/endpoint-agent/agent\" -v # /var/log\n");
  // The rcS back-end reads its own option and ignores this one.
  EXPECT_NE(RenderScript(InitScript::Flavor::kRcs, c).find("name=endpoint-agent\n"), std::string::npos);
}

// ---- OpenRC ----

std::string RenderOpenRC(const Config& c) {
  auto runner = std::make_shared<FakeRunner>();
  OpenRC s(nullptr, "linux-openrc", c, testing::FakeHost(runner, ""));
  auto out = s.Render();
  EXPECT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(runner->calls.empty());
  return out.ok() ? *out : "";
}

TEST(OpenRCScript, AgentServiceWithoutArgumentsDependenciesOrEnvironment) {
  // No command_args line, no depend() block: the script ends after the
  // empty line that follows the supervisor arguments.
  const std::string want = Join({
      "#!/sbin/openrc-run",
      "supervisor=supervise-daemon",
      "name=\"Endpoint agent\"",
      "description=\"Endpoint security agent\"",
      "command=/opt/endpoint-agent/agent",
      "name=$(basename $(readlink -f $command))",
      "supervise_daemon_args=\"--stdout /var/log/${name}.log --stderr /var/log/${name}.err\"",
      "",
      "",
  });
  EXPECT_EQ(RenderOpenRC(AgentConfig()), want);
}

TEST(OpenRCScript, WatchdogServiceHasItsArgumentUnquoted) {
  const std::string want = Join({
      "#!/sbin/openrc-run",
      "supervisor=supervise-daemon",
      "name=\"Endpoint agent watchdog\"",
      "description=\"Keeps the endpoint agent running\"",
      "command=/opt/endpoint-agent/agent",
      "command_args=\"watchdog \"",
      "name=$(basename $(readlink -f $command))",
      "supervise_daemon_args=\"--stdout /var/log/${name}.log --stderr /var/log/${name}.err\"",
      "",
      "",
  });
  EXPECT_EQ(RenderOpenRC(WatchdogConfig()), want);
}

TEST(OpenRCScript, ArgumentsDependenciesEnvironmentAndLogDirectory) {
  Config c;
  c.Name = "demo";
  c.DisplayName = "Demo";
  c.Description = "A demo";
  c.Executable = "/opt/my tools/demo";
  c.Arguments = {"-c", "/etc/demo.conf"};
  c.Dependencies = {"need net", "after firewall"};
  c.EnvVars = {{"B_VAR", "2"}, {"A_VAR", "1"}};
  c.Option.Set("LogDirectory", "/var/log/demo");
  const std::string want = Join({
      "#!/sbin/openrc-run",
      "supervisor=supervise-daemon",
      "name=\"Demo\"",
      "description=\"A demo\"",
      "command=/opt/my\\x20tools/demo",
      "command_args=\"-c /etc/demo.conf \"",
      "name=$(basename $(readlink -f $command))",
      "supervise_daemon_args=\"--stdout /var/log/demo/${name}.log --stderr /var/log/demo/${name}.err\"",
      "",
      "export A_VAR=1",
      "export B_VAR=2",
      "",
      "depend() { ",
      "\tneed net ",
      "\tafter firewall",
      "}",
  });
  EXPECT_EQ(RenderOpenRC(c), want);
}

TEST(OpenRCScript, EnvironmentWithoutDependenciesEndsWithTheExportsAndOneLineEnd) {
  Config c = AgentConfig();
  c.EnvVars = {{"GODEBUG", "x=1"}};
  std::string got = RenderOpenRC(c);
  const std::string tail = "--stderr /var/log/${name}.err\"\n\nexport GODEBUG=x=1\n\n";
  ASSERT_GE(got.size(), tail.size());
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
}

TEST(OpenRCScript, DependenciesWithoutEnvironment) {
  Config c = AgentConfig();
  c.Dependencies = {"need localmount"};
  std::string got = RenderOpenRC(c);
  const std::string tail = "--stderr /var/log/${name}.err\"\n\n\ndepend() { \n\tneed localmount\n}\n";
  ASSERT_GE(got.size(), tail.size());
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
}

TEST(OpenRCScript, CustomTemplateReplacesTheBuiltIn) {
  Config c = AgentConfig();
  c.Option.Set("OpenRCScript", "#!/sbin/openrc-run\ncommand={{.Path|cmd}} # {{.LogDirectory}} {{.Name}}\n");
  EXPECT_EQ(RenderOpenRC(c), "#!/sbin/openrc-run\ncommand=\"/opt/endpoint-agent/agent\" # /var/log endpoint-agent\n");
  c.Option.Set("OpenRCScript", "{{if .Path}}");
  OpenRC s(nullptr, "linux-openrc", c, testing::FakeHost(std::make_shared<FakeRunner>(), ""));
  EXPECT_FALSE(s.Render().ok());
}

// ---- Upstart ----

TEST(UpstartVersion, ParseTable) {
  using V = std::optional<UpstartVersion>;
  const struct {
    const char* output;
    V want;
  } cases[] = {
      {"initctl (upstart 1.12.1)\nCopyright (C) 2006-2014, 2015 Canonical Ltd.\n", UpstartVersion{1, 12, 1}},
      {"initctl (upstart 0.6.5)", UpstartVersion{0, 6, 5}},
      {"prefix initctl (upstart 2.0.10) suffix", UpstartVersion{2, 0, 10}},
      // The dots of the pattern match any character: fewer pieces.
      {"initctl (upstart 1.123)", UpstartVersion{1, 123, 0}},
      {"initctl (upstart 12345)", UpstartVersion{12345, 0, 0}},
      // Pieces that are not decimal numbers, or do not fit.
      {"initctl (upstart 1a2.3)", std::nullopt},
      {"initctl (upstart 1-2-3)", std::nullopt},
      {"initctl (upstart 1.2.99999999999)", std::nullopt},
      {"initctl (upstart 2147483648.0.0)", std::nullopt},
      {"initctl (upstart 2147483647.0.0)", UpstartVersion{2147483647, 0, 0}},
      // No match.
      {"initctl (upstart 1.2)", std::nullopt},
      {"initctl (upstart 1.2.3-ubuntu1)", std::nullopt},
      {"initctl (upstart 1.2.3.4)", std::nullopt},
      {"upstart 1.2.3", std::nullopt},
      {"Initctl (Upstart 1.2.3)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(ParseUpstartVersion(k.output), k.want) << k.output;
}

struct UpstartCase {
  std::string version_output;  // "" when the version query fails
  bool kill;
  bool setuid;
};

// The job as written by hand: only the stanzas that vary are parameters.
std::string UpstartJob(const Config& c, bool kill, const std::string& setuid_line, const std::string& exec_line) {
  return Join({
      "# " + c.Description,
      "",
      "description    \"" + c.DisplayName + "\"",
      "",
      kill ? "kill signal INT" : "",
      "",
      "",
      "start on filesystem or runlevel [2345]",
      "stop on runlevel [!2345]",
      "",
      setuid_line,
      "",
      "respawn",
      "respawn limit 10 5",
      "umask 022",
      "",
      "console none",
      "",
      "pre-start script",
      "    test -x /opt/endpoint-agent/agent || { stop; exit 0; }",
      "end script",
      "",
      "# Start",
      "script",
      "\t",
      "\t",
      "\tif [ -f \"/etc/sysconfig/" + c.Name + "\" ]; then",
      "\t\tset -a",
      "\t\tsource /etc/sysconfig/" + c.Name,
      "\t\tset +a",
      "\tfi",
      "",
      "\texec " + exec_line,
      "end script",
  });
}

std::string RenderUpstart(const Config& c, const std::string& version_output, int* version_queries = nullptr) {
  auto runner = VersionRunner(version_output, version_output.empty() ? 1 : 0);
  Upstart s(nullptr, "linux-upstart", c, testing::FakeHost(runner, ""));
  auto out = s.Render();
  EXPECT_TRUE(out.ok()) << out.error().message();
  if (version_queries) *version_queries = static_cast<int>(runner->calls.size());
  for (const auto& call : runner->calls) EXPECT_EQ(call.Line(), "/sbin/initctl --version");
  return out.ok() ? *out : "";
}

TEST(UpstartJob, AgentAndWatchdogAtEachVersionWithAndWithoutUser) {
  const UpstartCase versions[] = {
      {"initctl (upstart 0.6.5)\n", false, false}, {"initctl (upstart 0.6.6)\n", true, false},
      {"initctl (upstart 1.4.0)\n", true, false},  {"initctl (upstart 1.5.0)\n", true, true},
      {"initctl (upstart 1.12.1)\n", true, true},  {"", true, true},  // the query fails
      {"upstart, some version\n", true, true},                        // no version in the answer
  };
  for (const auto& v : versions) {
    for (bool watchdog : {false, true}) {
      for (const std::string user : {"", "svc"}) {
        Config c = watchdog ? WatchdogConfig() : AgentConfig();
        c.UserName = user;
        std::string program = watchdog ? "/opt/endpoint-agent/agent \"watchdog\"" : "/opt/endpoint-agent/agent";
        std::string setuid_line = !user.empty() && v.setuid ? "setuid " + user : "";
        std::string exec_line = !user.empty() && !v.setuid ? "sudo -E -u " + user + " " + program : program;
        int queries = 0;
        EXPECT_EQ(RenderUpstart(c, v.version_output, &queries), UpstartJob(c, v.kill, setuid_line, exec_line))
            << "version '" << v.version_output << "' watchdog " << watchdog << " user '" << user << "'";
        // Each stanza test asks afresh.
        EXPECT_EQ(queries, 2);
      }
    }
  }
}

TEST(UpstartJob, AgentServiceLiteral) {
  // The agent's job at a current Upstart, spelled out in full.
  EXPECT_EQ(RenderUpstart(AgentConfig(), "initctl (upstart 1.12.1)\n"),
            "# Endpoint security agent\n"
            "\n"
            "description    \"Endpoint agent\"\n"
            "\n"
            "kill signal INT\n"
            "\n"
            "\n"
            "start on filesystem or runlevel [2345]\n"
            "stop on runlevel [!2345]\n"
            "\n"
            "\n"
            "\n"
            "respawn\n"
            "respawn limit 10 5\n"
            "umask 022\n"
            "\n"
            "console none\n"
            "\n"
            "pre-start script\n"
            "    test -x /opt/endpoint-agent/agent || { stop; exit 0; }\n"
            "end script\n"
            "\n"
            "# Start\n"
            "script\n"
            "\t\n"
            "\t\n"
            "\tif [ -f \"/etc/sysconfig/endpoint-agent\" ]; then\n"
            "\t\tset -a\n"
            "\t\tsource /etc/sysconfig/endpoint-agent\n"
            "\t\tset +a\n"
            "\tfi\n"
            "\n"
            "\texec /opt/endpoint-agent/agent\n"
            "end script\n");
}

TEST(UpstartJob, LogOutputChrootWorkingDirectoryAndNoDisplayName) {
  Config c;
  c.Name = "demo";
  c.Description = "A demo";
  c.Executable = "/opt/demo/demo";
  c.Arguments = {"say \"hi\""};
  c.ChRoot = "/srv/jail";
  c.WorkingDirectory = "/srv/work";
  c.Option.Set("LogOutput", true);
  c.Option.Set("LogDirectory", "/var/log/demo");
  const std::string want = Join({
      "# A demo",
      "",
      "",
      "",
      "kill signal INT",
      "chroot /srv/jail",
      "chdir /srv/work",
      "start on filesystem or runlevel [2345]",
      "stop on runlevel [!2345]",
      "",
      "",
      "",
      "respawn",
      "respawn limit 10 5",
      "umask 022",
      "",
      "console none",
      "",
      "pre-start script",
      "    test -x /opt/demo/demo || { stop; exit 0; }",
      "end script",
      "",
      "# Start",
      "script",
      "\t",
      "\tstdout_log=\"/var/log/demo/demo.out\"",
      "\tstderr_log=\"/var/log/demo/demo.err\"",
      "\t",
      "\t",
      "\tif [ -f \"/etc/sysconfig/demo\" ]; then",
      "\t\tset -a",
      "\t\tsource /etc/sysconfig/demo",
      "\t\tset +a",
      "\tfi",
      "",
      "\texec /opt/demo/demo \"say \\\"hi\\\"\" >> $stdout_log 2>> $stderr_log",
      "end script",
  });
  EXPECT_EQ(RenderUpstart(c, "initctl (upstart 1.12.1)\n"), want);
}

TEST(UpstartJob, CustomTemplateReplacesTheBuiltIn) {
  Config c = AgentConfig();
  c.Option.Set("UpstartScript", "exec {{.Path}}{{if .HasKillStanza}} kill{{end}}{{if .LogOutput}} log{{end}}\n");
  EXPECT_EQ(RenderUpstart(c, "initctl (upstart 0.6.5)\n"), "exec /opt/endpoint-agent/agent\n");
  EXPECT_EQ(RenderUpstart(c, "initctl (upstart 0.6.6)\n"), "exec /opt/endpoint-agent/agent kill\n");
}

}  // namespace
}  // namespace service
