// The rendered definitions compared with their exact expected bytes.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fakes.h"
#include "service/systemd.h"
#include "service/sysv.h"
#include "service/templates.h"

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
      {"no version here\n", 0, true},           // unreadable: assumed recent
      {"systemd 99999999999999999999\n", 0, true},  // unparsable number
      {"", 1, true},                             // the command failed
  };
  for (const auto& k : cases) {
    std::string unit = RenderUnit(c, k.version_output);
    bool has_out = unit.find("\nStandardOutput=file:/var/log/endpoint-agent.out\n"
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
  EXPECT_EQ(RenderScript(InitScript::Flavor::kSysv, c), "#!/bin/sh\nexec \"/opt/endpoint-agent/agent\" -v # /var/log\n");
  // The rcS back-end reads its own option and ignores this one.
  EXPECT_NE(RenderScript(InitScript::Flavor::kRcs, c).find("name=endpoint-agent\n"), std::string::npos);
}

}  // namespace
}  // namespace service
