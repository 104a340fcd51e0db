// Installs and controls services for real inside the test sandbox
// (tests/sandbox/run-in-sandbox.sh): each test re-runs itself inside a
// private mount and PID namespace, where /etc, /opt, /var and /run are
// throw-away overlays, so the host is never changed.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "service/service.h"

namespace service {
namespace {

namespace fs = std::filesystem;
const char kName[] = "sandbox-demo";

bool InSandbox() {
  const char* v = std::getenv("SANDBOX");
  return v != nullptr && std::string(v) == "1";
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string SelfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Runs this test again inside the sandbox and reports its outcome.
// `standin` is the sandbox's stand-in option ("--systemd", "--openrc",
// "--upstart") or "".
void RelaunchInSandbox(const std::string& standin) {
  if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs root (unshare of mount and PID namespaces)";
  if (access("/usr/bin/unshare", X_OK) != 0 && access("/bin/unshare", X_OK) != 0)
    GTEST_SKIP() << "the sandbox needs unshare (util-linux)";
  // Probe that namespaces can be made here (a container may forbid them).
  if (std::system("unshare --mount --pid --fork --mount-proc true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "this machine does not allow private mount and PID namespaces";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  std::string cmd = std::string("'") + SANDBOX_SCRIPT + "' " + standin + " -- '" + SelfPath() +
                    "' --gtest_filter=" + filter + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = pclose(p);
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

class Noop : public Interface {
 public:
  runtime::Error Start(Service&) override { return {}; }
  runtime::Error Stop(Service&) override { return {}; }
};

Config DemoConfig() {
  Config c;
  c.Name = kName;
  c.DisplayName = "Sandbox demo";
  c.Description = "Service manager sandbox test";
  c.Executable = TEST_DAEMON;
  c.Arguments = {"--mark", "sandbox"};
  c.Option.Set("RestartSec", "50ms");
  return c;
}

Status StatusOf(Service& s) {
  auto st = s.Status();
  EXPECT_TRUE(st.ok()) << st.error().message();
  return st.ok() ? *st : StatusUnknown;
}

int PidFromFile(const std::string& path) {
  std::string text = Read(path);
  return text.empty() ? 0 : std::atoi(text.c_str());
}

bool Alive(int pid) { return pid > 0 && fs::exists("/proc/" + std::to_string(pid) + "/stat"); }

TEST(Sandbox, SystemVServiceLifecycleForReal) {
  if (!InSandbox()) return RelaunchInSandbox("");

  ChooseSystem(DefaultSystems());
  ASSERT_EQ(ChosenSystem()->String(), "unix-systemv");
  auto made = New(std::make_shared<Noop>(), DemoConfig());
  ASSERT_TRUE(made.ok()) << made.error().message();
  Service& s = **made;
  ASSERT_EQ(s.Platform(), "unix-systemv");

  const std::string script = std::string("/etc/init.d/") + kName;
  const std::string pid_file = std::string("/var/run/") + kName + ".pid";
  ASSERT_TRUE(Control(s, "install").ok());
  struct stat st {};
  ASSERT_EQ(stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  for (const char* l : {"2", "3", "4", "5"})
    EXPECT_EQ(fs::read_symlink(std::string("/etc/rc") + l + ".d/S50" + kName), script) << l;
  for (const char* l : {"0", "1", "6"})
    EXPECT_EQ(fs::read_symlink(std::string("/etc/rc") + l + ".d/K02" + kName), script) << l;
  EXPECT_EQ(Control(s, "install").message(),
            std::string("Failed to install Sandbox demo: Init already exists: ") + script);

  EXPECT_EQ(StatusOf(s), StatusStopped);
  ASSERT_TRUE(Control(s, "start").ok());
  EXPECT_EQ(StatusOf(s), StatusRunning);
  int pid = PidFromFile(pid_file);
  EXPECT_TRUE(Alive(pid));
  // The daemon got its arguments and writes to the log directory.
  std::string log = std::string("/var/log/") + kName + ".log";
  for (int i = 0; i < 100 && Read(log).find("arg=sandbox") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(Read(log).find("arg=--mark\narg=sandbox\n"), std::string::npos) << Read(log);

  ASSERT_TRUE(Control(s, "stop").ok());
  EXPECT_EQ(StatusOf(s), StatusStopped);
  EXPECT_FALSE(Alive(pid));
  EXPECT_FALSE(fs::exists(pid_file));

  ASSERT_TRUE(Control(s, "restart").ok());  // from stopped: just starts
  EXPECT_EQ(StatusOf(s), StatusRunning);
  int first = PidFromFile(pid_file);
  ASSERT_TRUE(Control(s, "restart").ok());  // from running: a new process
  EXPECT_EQ(StatusOf(s), StatusRunning);
  int second = PidFromFile(pid_file);
  EXPECT_NE(first, second);
  EXPECT_FALSE(Alive(first));
  EXPECT_TRUE(Alive(second));

  ASSERT_TRUE(Control(s, "stop").ok());
  ASSERT_TRUE(Control(s, "uninstall").ok());
  EXPECT_FALSE(fs::exists(script));
  // The run-level links stay behind, pointing at the removed script.
  EXPECT_TRUE(fs::is_symlink(std::string("/etc/rc2.d/S50") + kName));
  auto gone = s.Status();
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(ErrServiceNotInstalled())) << gone.error().message();
  EXPECT_FALSE(Control(s, "uninstall").ok());
}

TEST(Sandbox, SystemdUnitThroughTheStandIn) {
  if (!InSandbox()) return RelaunchInSandbox("--systemd");

  const char* state = std::getenv("SYSTEMCTL_STATE");
  ASSERT_NE(state, nullptr);
  ChooseSystem(DefaultSystems());
  ASSERT_EQ(ChosenSystem()->String(), "linux-systemd");
  auto made = New(std::make_shared<Noop>(), DemoConfig());
  ASSERT_TRUE(made.ok()) << made.error().message();
  Service& s = **made;

  ASSERT_TRUE(Control(s, "install").ok());
  const std::string unit = std::string("/etc/systemd/system/") + kName + ".service";
  const std::string d = TEST_DAEMON;
  const std::string want =
      "[Unit]\n"
      "Description=Service manager sandbox test\n"
      "ConditionFileIsExecutable=" +
      d +
      "\n"
      "\n\n"
      "[Service]\n"
      "StartLimitInterval=5\n"
      "StartLimitBurst=10\n"
      "ExecStart=" +
      d +
      " \"--mark\" \"sandbox\"\n"
      "\n\n\n\n\n\n\n"
      "Restart=always\n"
      "\n"
      "RestartSec=50ms\n"
      "EnvironmentFile=-/etc/sysconfig/sandbox-demo\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  EXPECT_EQ(Read(unit), want);

  ASSERT_TRUE(Control(s, "start").ok());
  EXPECT_EQ(StatusOf(s), StatusRunning);
  ASSERT_TRUE(Control(s, "stop").ok());
  EXPECT_EQ(StatusOf(s), StatusStopped);
  ASSERT_TRUE(Control(s, "restart").ok());
  ASSERT_TRUE(Control(s, "stop").ok());
  ASSERT_TRUE(Control(s, "uninstall").ok());
  EXPECT_FALSE(fs::exists(unit));
  auto gone = s.Status();
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(ErrServiceNotInstalled()));
  EXPECT_EQ(Control(s, "uninstall").message(), "Failed to uninstall Sandbox demo: exit status 1");

  const std::string u = std::string(kName) + ".service";
  EXPECT_EQ(Read(std::string(state) + "/log"),
            "--version\n"
            "enable " +
                u +
                "\n"
                "daemon-reload\n"
                "start " +
                u +
                "\n"
                "is-active " +
                u +
                "\n"
                "stop " +
                u +
                "\n"
                "is-active " +
                u +
                "\n"
                "list-unit-files -t service " +
                u +
                "\n"
                "restart " +
                u +
                "\n"
                "stop " +
                u +
                "\n"
                "disable " +
                u +
                "\n"
                "daemon-reload\n"
                "is-active " +
                u +
                "\n"
                "list-unit-files -t service " +
                u +
                "\n"
                "disable " +
                u + "\n");
}

TEST(Sandbox, OpenRCScriptThroughTheStandIns) {
  if (!InSandbox()) return RelaunchInSandbox("--openrc");

  const char* state = std::getenv("OPENRC_STATE");
  ASSERT_NE(state, nullptr);
  ChooseSystem(DefaultSystems());
  ASSERT_EQ(ChosenSystem()->String(), "linux-openrc");
  auto made = New(std::make_shared<Noop>(), DemoConfig());
  ASSERT_TRUE(made.ok()) << made.error().message();
  Service& s = **made;
  ASSERT_EQ(s.Platform(), "linux-openrc");

  const std::string script = std::string("/etc/init.d/") + kName;
  ASSERT_TRUE(Control(s, "install").ok());
  struct stat st {};
  ASSERT_EQ(stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(Read(script),
            "#!/sbin/openrc-run\n"
            "supervisor=supervise-daemon\n"
            "name=\"Sandbox demo\"\n"
            "description=\"Service manager sandbox test\"\n"
            "command=" +
                std::string(TEST_DAEMON) +
                "\n"
                "command_args=\"--mark sandbox \"\n"
                "name=$(basename $(readlink -f $command))\n"
                "supervise_daemon_args=\"--stdout /var/log/${name}.log --stderr /var/log/${name}.err\"\n"
                "\n"
                "\n");
  EXPECT_EQ(Control(s, "install").message(),
            std::string("Failed to install Sandbox demo: Init already exists: ") + script);

  EXPECT_EQ(StatusOf(s), StatusStopped);
  ASSERT_TRUE(Control(s, "start").ok());
  EXPECT_EQ(StatusOf(s), StatusRunning);
  ASSERT_TRUE(Control(s, "restart").ok());
  EXPECT_EQ(StatusOf(s), StatusRunning);
  ASSERT_TRUE(Control(s, "stop").ok());
  EXPECT_EQ(StatusOf(s), StatusStopped);
  ASSERT_TRUE(Control(s, "uninstall").ok());
  EXPECT_FALSE(fs::exists(script));
  auto gone = s.Status();
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(ErrServiceNotInstalled())) << gone.error().message();
  EXPECT_EQ(Control(s, "uninstall").message(),
            "Failed to uninstall Sandbox demo: remove " + script + ": No such file or directory");

  const std::string n = kName;
  EXPECT_EQ(Read(std::string(state) + "/log"), "rc-update add " + n +
                                                   "\n"
                                                   "rc-service " +
                                                   n +
                                                   " status\n"
                                                   "rc-service " +
                                                   n +
                                                   " start\n"
                                                   "rc-service " +
                                                   n +
                                                   " status\n"
                                                   "rc-service " +
                                                   n +
                                                   " stop\n"
                                                   "rc-service " +
                                                   n +
                                                   " start\n"
                                                   "rc-service " +
                                                   n +
                                                   " status\n"
                                                   "rc-service " +
                                                   n +
                                                   " stop\n"
                                                   "rc-service " +
                                                   n +
                                                   " status\n"
                                                   "rc-update delete " +
                                                   n +
                                                   "\n"
                                                   "rc-service " +
                                                   n + " status\n");
}

TEST(Sandbox, UpstartJobThroughTheStandIn) {
  if (!InSandbox()) return RelaunchInSandbox("--upstart");

  const char* state = std::getenv("UPSTART_STATE");
  ASSERT_NE(state, nullptr);
  ChooseSystem(DefaultSystems());
  ASSERT_EQ(ChosenSystem()->String(), "linux-upstart");
  auto made = New(std::make_shared<Noop>(), DemoConfig());
  ASSERT_TRUE(made.ok()) << made.error().message();
  Service& s = **made;
  ASSERT_EQ(s.Platform(), "linux-upstart");

  const std::string job = std::string("/etc/init/") + kName + ".conf";
  const std::string d = TEST_DAEMON;
  auto want = [&](bool kill) {
    return "# Service manager sandbox test\n"
           "\n"
           "description    \"Sandbox demo\"\n"
           "\n" +
           std::string(kill ? "kill signal INT\n" : "\n") +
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
           "    test -x " +
           d +
           " || { stop; exit 0; }\n"
           "end script\n"
           "\n"
           "# Start\n"
           "script\n"
           "\t\n"
           "\t\n"
           "\tif [ -f \"/etc/sysconfig/sandbox-demo\" ]; then\n"
           "\t\tset -a\n"
           "\t\tsource /etc/sysconfig/sandbox-demo\n"
           "\t\tset +a\n"
           "\tfi\n"
           "\n"
           "\texec " +
           d +
           " \"--mark\" \"sandbox\"\n"
           "end script\n";
  };
  mode_t mask = ::umask(022);
  ASSERT_TRUE(Control(s, "install").ok());
  struct stat st {};
  ASSERT_EQ(stat(job.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Read(job), want(true));
  EXPECT_EQ(Control(s, "install").message(), "Failed to install Sandbox demo: Init already exists: " + job);

  EXPECT_EQ(StatusOf(s), StatusStopped);
  ASSERT_TRUE(Control(s, "start").ok());
  EXPECT_EQ(StatusOf(s), StatusRunning);
  ASSERT_TRUE(Control(s, "restart").ok());
  ASSERT_TRUE(Control(s, "stop").ok());
  EXPECT_EQ(StatusOf(s), StatusStopped);
  EXPECT_EQ(Control(s, "stop").message(), "Failed to stop Sandbox demo: exit status 1");
  ASSERT_TRUE(Control(s, "uninstall").ok());
  EXPECT_FALSE(fs::exists(job));
  auto gone = s.Status();
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(ErrServiceNotInstalled())) << gone.error().message();

  // An old Upstart without "kill signal": the job leaves the stanza out.
  std::ofstream(std::string(state) + "/version") << "initctl (upstart 0.6.5)\n";
  ASSERT_TRUE(Control(s, "install").ok());
  ::umask(mask);
  EXPECT_EQ(Read(job), want(false));

  const std::string n = kName;
  EXPECT_EQ(Read(std::string(state) + "/log"),
            "--version\n"
            "--version\n"
            "status " +
                n +
                "\n"
                "start " +
                n +
                "\n"
                "status " +
                n +
                "\n"
                "restart " +
                n +
                "\n"
                "stop " +
                n +
                "\n"
                "status " +
                n +
                "\n"
                "stop " +
                n +
                "\n"
                "status " +
                n +
                "\n"
                "--version\n"
                "--version\n");
}

}  // namespace
}  // namespace service
