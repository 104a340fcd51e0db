// Options, control, the registry, detection and interactivity rules, Run.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fakes.h"
#include "service/detect.h"
#include "service/openrc.h"
#include "service/service.h"
#include "service/systemd.h"
#include "service/sysv.h"
#include "service/upstart.h"

namespace service {
namespace {

using testing::FakeRunner;

TEST(KeyValue, AccessorsFallBackOnMissingOrOtherTypes) {
  int calls = 0;
  KeyValue kv{{"b", true}, {"i", 7}, {"s", "text"}, {"f", FuncSingle([&] { ++calls; })}};
  EXPECT_TRUE(kv.GetBool("b", false));
  EXPECT_EQ(kv.GetInt("i", 1), 7);
  EXPECT_EQ(kv.GetString("s", "d"), "text");
  kv.GetFuncSingle("f", nullptr)();
  EXPECT_EQ(calls, 1);
  // Missing keys.
  EXPECT_FALSE(kv.GetBool("nope", false));
  EXPECT_EQ(kv.GetInt("nope", -1), -1);
  EXPECT_EQ(kv.GetString("nope", "/var/log"), "/var/log");
  EXPECT_EQ(kv.GetFuncSingle("nope", nullptr), nullptr);
  // Wrong types give the default, never a conversion.
  EXPECT_TRUE(kv.GetBool("i", true));
  EXPECT_EQ(kv.GetInt("b", 10), 10);
  EXPECT_EQ(kv.GetInt("s", 10), 10);
  EXPECT_EQ(kv.GetString("i", "d"), "d");
  EXPECT_EQ(kv.GetString("b", "d"), "d");
  EXPECT_EQ(kv.GetFuncSingle("s", nullptr), nullptr);
  // A text literal is a text, not a boolean.
  kv.Set("lit", "0");
  EXPECT_EQ(kv.GetString("lit", ""), "0");
  EXPECT_FALSE(kv.GetBool("lit", false));
}

TEST(ConfigExecPath, AbsoluteCleanedRelativeJoinedEmptyIsSelf) {
  Config c;
  c.Executable = "/opt//endpoint-agent/./bin/../agent";
  EXPECT_EQ(*c.ExecPath(), "/opt/endpoint-agent/agent");
  c.Executable = "bin/agent";
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*c.ExecPath(), std::string(cwd) + "/bin/agent");
  c.Executable = "";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(*c.ExecPath(), std::string(self, static_cast<size_t>(n)));
}

TEST(ErrServiceNotInstalled, RecognisedThroughWrappingNotByText) {
  EXPECT_EQ(ErrServiceNotInstalled().message(), "the service is not installed");
  auto wrapped = runtime::Error::Wrap(ErrServiceNotInstalled(), "status of agent");
  EXPECT_TRUE(wrapped.Is(ErrServiceNotInstalled()));
  EXPECT_FALSE(runtime::Error::New("the service is not installed").Is(ErrServiceNotInstalled()));
}

// A service that records which operation ran and fails on request.
class RecordingService : public Service {
 public:
  runtime::Error Install() override { return Note("install"); }
  runtime::Result<std::shared_ptr<service::Logger>> Logger(ErrorQueue) override { return runtime::Error::New("n/a"); }
  std::string Platform() const override { return "test"; }
  runtime::Error Restart() override { return Note("restart"); }
  runtime::Error Run() override { return Note("run"); }
  runtime::Error Start() override { return Note("start"); }
  runtime::Result<service::Status> Status() override { return StatusUnknown; }
  runtime::Error Stop() override { return Note("stop"); }
  std::string String() const override { return display.empty() ? "svc-name" : display; }
  runtime::Result<std::shared_ptr<service::Logger>> SystemLogger(ErrorQueue) override {
    return runtime::Error::New("n/a");
  }
  runtime::Error Uninstall() override { return Note("uninstall"); }

  std::vector<std::string> ran;
  std::string fail_with;
  std::string display;

 private:
  runtime::Error Note(const std::string& op) {
    ran.push_back(op);
    return fail_with.empty() ? runtime::Error() : runtime::Error::New(fail_with);
  }
};

TEST(Control, DispatchesTheFiveActionsCaseSensitively) {
  for (std::string action : {"start", "stop", "restart", "install", "uninstall"}) {
    RecordingService s;
    EXPECT_TRUE(Control(s, action).ok()) << action;
    EXPECT_EQ(s.ran, std::vector<std::string>{action});
  }
  for (std::string action : {"Start", "status", "", "run"}) {
    RecordingService s;
    EXPECT_EQ(Control(s, action).message(), "Failed to " + action + " svc-name: Unknown action " + action);
    EXPECT_TRUE(s.ran.empty()) << action;
  }
}

TEST(Control, WrapsOperationErrorsWithTheTextForm) {
  RecordingService s;
  s.fail_with = "exit status 3";
  s.display = "Endpoint agent";
  runtime::Error err = Control(s, "restart");
  EXPECT_EQ(err.message(), "Failed to restart Endpoint agent: exit status 3");
}

// A system with scripted answers, counting its detection calls.
class FakeSystem : public System {
 public:
  FakeSystem(std::string name, bool detects, int* detect_calls)
      : name_(std::move(name)), detects_(detects), detect_calls_(detect_calls) {}
  std::string String() const override { return name_; }
  bool Detect() const override {
    ++*detect_calls_;
    return detects_;
  }
  bool Interactive() const override { return name_ == "interactive"; }
  runtime::Result<std::shared_ptr<Service>> New(std::shared_ptr<Interface>, const Config& c) const override {
    auto s = std::make_shared<RecordingService>();
    s->display = name_ + ":" + c.Name;
    return std::shared_ptr<Service>(s);
  }

 private:
  std::string name_;
  bool detects_;
  int* detect_calls_;
};

class RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override { ChooseSystem(DefaultSystems()); }
};

TEST_F(RegistryTest, FirstDetectingSystemIsChosenAndLaterOnesNotTried) {
  int calls = 0;
  ChooseSystem({std::make_shared<FakeSystem>("a", false, &calls), std::make_shared<FakeSystem>("b", true, &calls),
                std::make_shared<FakeSystem>("c", true, &calls)});
  EXPECT_EQ(ChosenSystem()->String(), "b");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(AvailableSystems().size(), 3u);
  auto s = New(nullptr, Config{.Name = "agent"});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->String(), "b:agent");
  EXPECT_EQ(New(nullptr, Config{}).error().message(), "Config.Name field is required.");
  EXPECT_FALSE(Interactive());
  ChooseSystem({std::make_shared<FakeSystem>("interactive", true, &calls)});
  EXPECT_TRUE(Interactive());
}

TEST_F(RegistryTest, DefaultRegistryOrderAndBackEnds) {
  auto systems = DefaultSystems();
  std::vector<std::string> names;
  for (const auto& s : systems) names.push_back(s->String());
  EXPECT_EQ(names,
            (std::vector<std::string>{"linux-systemd", "linux-upstart", "linux-openrc", "linux-rcs", "unix-systemv"}));
  EXPECT_TRUE(systems[4]->Detect());
  Config c{.Name = "agent"};
  std::vector<std::shared_ptr<Service>> made;
  for (size_t i = 0; i < systems.size(); ++i) {
    auto s = systems[i]->New(nullptr, c);
    ASSERT_TRUE(s.ok()) << names[i] << ": " << s.error().message();
    EXPECT_EQ((*s)->Platform(), names[i]);
    made.push_back(*s);
  }
  EXPECT_NE(dynamic_cast<Systemd*>(made[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<Upstart*>(made[1].get()), nullptr);
  EXPECT_NE(dynamic_cast<OpenRC*>(made[2].get()), nullptr);
  EXPECT_NE(dynamic_cast<InitScript*>(made[3].get()), nullptr);
  EXPECT_NE(dynamic_cast<InitScript*>(made[4].get()), nullptr);
}

// ---- detection with staged hosts ----

struct StagedHost {
  std::set<std::string> paths;
  std::set<std::string> on_path;
  std::map<std::string, std::string> files;  // readable files
  std::map<std::string, CommandResult> commands;
  int ppid = 4242;

  Probes Make() const {
    Probes p;
    p.exists = [this](const std::string& s) { return paths.count(s) > 0 || files.count(s) > 0; };
    p.on_path = [this](const std::string& s) { return on_path.count(s) > 0; };
    p.read_file = [this](const std::string& s) -> std::optional<std::string> {
      auto it = files.find(s);
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
    p.read_lines = [this](const std::string& s, size_t n) -> std::optional<std::vector<std::string>> {
      auto it = files.find(s);
      if (it == files.end()) return std::nullopt;
      std::vector<std::string> lines;
      size_t pos = 0;
      while (lines.size() < n && pos < it->second.size()) {
        size_t e = it->second.find('\n', pos);
        lines.push_back(it->second.substr(pos, e == std::string::npos ? std::string::npos : e - pos));
        if (e == std::string::npos) break;
        pos = e + 1;
      }
      return lines;
    };
    p.run = [this](const std::string& name, const std::vector<std::string>&) {
      auto it = commands.find(name);
      return it == commands.end() ? testing::CannotRun(name) : it->second;
    };
    p.parent_pid = [this] { return ppid; };
    return p;
  }
};

TEST(Detect, Systemd) {
  struct Case {
    const char* name;
    StagedHost h;
    bool want;
  };
  const Case cases[] = {
      {"run_dir", {.paths = {"/run/systemd/system"}}, true},
      {"no_systemctl", {.files = {{"/proc/1/comm", "systemd\n"}}}, false},
      {"comm_systemd", {.on_path = {"systemctl"}, .files = {{"/proc/1/comm", "systemd\n"}}}, true},
      {"comm_padded", {.on_path = {"systemctl"}, .files = {{"/proc/1/comm", " \r\nsystemd \r\n"}}}, true},
      {"comm_init", {.on_path = {"systemctl"}, .files = {{"/proc/1/comm", "init\n"}}}, false},
      {"comm_tab_not_trimmed", {.on_path = {"systemctl"}, .files = {{"/proc/1/comm", "systemd\t"}}}, false},
      {"comm_unreadable", {.paths = {"/proc/1/comm"}, .on_path = {"systemctl"}}, false},
      {"no_comm", {.on_path = {"systemctl"}}, false},
  };
  for (const auto& k : cases) EXPECT_EQ(DetectSystemd(k.h.Make()), k.want) << k.name;
}

TEST(Detect, Upstart) {
  struct Case {
    const char* name;
    StagedHost h;
    bool want;
  };
  const Case cases[] = {
      {"bridge", {.paths = {"/sbin/upstart-udev-bridge"}}, true},
      {"initctl_upstart",
       {.paths = {"/sbin/initctl"}, .commands = {{"/sbin/initctl", testing::Exit(0, "initctl (upstart 1.12.1)\n")}}},
       true},
      {"initctl_other",
       {.paths = {"/sbin/initctl"}, .commands = {{"/sbin/initctl", testing::Exit(0, "initctl 1.0\n")}}},
       false},
      {"initctl_fails",
       {.paths = {"/sbin/initctl"}, .commands = {{"/sbin/initctl", testing::Exit(1, "initctl (upstart 1.12.1)\n")}}},
       false},
      {"nothing", {}, false},
  };
  for (const auto& k : cases) EXPECT_EQ(DetectUpstart(k.h.Make()), k.want) << k.name;
}

TEST(Detect, OpenRC) {
  struct Case {
    const char* name;
    StagedHost h;
    bool want;
  };
  const Case cases[] = {
      {"openrc_init", {.on_path = {"openrc-init"}}, true},
      {"inittab_match", {.files = {{"/etc/inittab", "id:3:initdefault:\n::sysinit:/sbin/openrc sysinit\n"}}}, true},
      {"match_across_lines_refused", {.files = {{"/etc/inittab", "::sysinit:/sbin/openrc\nsysinit\n"}}}, false},
      {"inittab_other", {.files = {{"/etc/inittab", "::sysinit:/etc/init.d/rcS\n"}}}, false},
      {"inittab_unreadable", {.paths = {"/etc/inittab"}}, false},
      {"nothing", {}, false},
  };
  for (const auto& k : cases) EXPECT_EQ(DetectOpenRC(k.h.Make()), k.want) << k.name;
}

TEST(Detect, RcS) {
  struct Case {
    const char* name;
    StagedHost h;
    bool want;
  };
  const std::string inittab = "::sysinit:/etc/init.d/rcS\n";
  const Case cases[] = {
      {"rcs_inittab", {.paths = {"/etc/init.d/rcS"}, .files = {{"/etc/inittab", inittab}}}, true},
      {"service_on_path",
       {.paths = {"/etc/init.d/rcS"}, .on_path = {"service"}, .files = {{"/etc/inittab", inittab}}},
       false},
      {"no_rcs_script", {.files = {{"/etc/inittab", inittab}}}, false},
      {"no_inittab", {.paths = {"/etc/init.d/rcS"}}, false},
      {"inittab_without_rcs",
       {.paths = {"/etc/init.d/rcS"}, .files = {{"/etc/inittab", "::sysinit:/bin/true\n"}}},
       false},
  };
  for (const auto& k : cases) EXPECT_EQ(DetectRcS(k.h.Make()), k.want) << k.name;
}

TEST(Detect, Interactivity) {
  const std::string plain_cgroup = "0::/user.slice\n";
  auto seven = [](int docker_line) {
    std::string s;
    for (int i = 1; i <= 7; ++i) s += std::to_string(i) + (i == docker_line ? ":cpu:/docker/abc" : ":cpu:/") + "\n";
    return s;
  };
  struct Case {
    const char* name;
    StagedHost h;
    bool want;
  };
  const Case cases[] = {
      {"no_cgroup_file", {.ppid = 4242}, false},
      {"docker_in_sixth_line", {.files = {{"/proc/1/cgroup", seven(6)}}, .ppid = 1}, true},
      {"docker_in_seventh_line_unseen", {.files = {{"/proc/1/cgroup", seven(7)}}, .ppid = 1}, false},
      {"lxc", {.files = {{"/proc/1/cgroup", "1:name=systemd:/lxc/c1\n"}}, .ppid = 1}, true},
      {"parent_is_init", {.files = {{"/proc/1/cgroup", plain_cgroup}}, .ppid = 1}, false},
      {"parent_is_shell",
       {.files = {{"/proc/1/cgroup", plain_cgroup}, {"/proc/4242/stat", "4242 (bash) S 1 4242"}}, .ppid = 4242},
       true},
      {"parent_is_user_manager",
       {.files = {{"/proc/1/cgroup", plain_cgroup}, {"/proc/4242/stat", "4242 (systemd) S 1 4242"}}, .ppid = 4242},
       false},
      {"parent_stat_unreadable", {.files = {{"/proc/1/cgroup", plain_cgroup}}, .ppid = 4242}, true},
  };
  for (const auto& k : cases) EXPECT_EQ(IsInteractive(k.h.Make()), k.want) << k.name;
}

// A service started by its init script looks at its parent before the
// script has exited: that parent is the init system at work, not a user.
TEST(Detect, InteractivityUnderAnInitScriptStillRunning) {
  auto cmdline = [](std::initializer_list<const char*> args) {
    std::string s;
    for (const char* a : args) s += std::string(a) + '\0';
    return s;
  };
  struct Case {
    const char* name;
    std::string cmdline;
    bool want;
  } cases[] = {
      {"script_run_by_service", cmdline({"/bin/sh", "/etc/init.d/QUELTAEndpointAgent", "start"}), false},
      {"run_level_link_at_boot", cmdline({"/bin/sh", "/etc/rc2.d/S50QUELTAEndpointAgent", "start"}), false},
      {"rcs_link", cmdline({"/bin/sh", "/etc/rc.d/S50QUELTAEndpointAgent", "start"}), false},
      {"interpreter_options", cmdline({"/bin/sh", "-e", "/etc/init.d/QUELTAEndpointAgent", "restart"}), false},
      {"other_script", cmdline({"/bin/sh", "/root/start-agent.sh"}), true},
      {"below_init_d", cmdline({"/bin/sh", "/etc/init.d/sub/QUELTAEndpointAgent", "start"}), true},
      {"relative_path", cmdline({"/bin/sh", "./QUELTAEndpointAgent", "start"}), true},
      {"command_text", cmdline({"/bin/sh", "-c", "/etc/init.d/QUELTAEndpointAgent start"}), true},
      {"interactive_shell", cmdline({"-bash"}), true},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    StagedHost h{.files = {{"/proc/1/cgroup", "0::/\n"},
                           {"/proc/4242/stat", "4242 (QUELTAEndpointA) S 1 4242"},
                           {"/proc/4242/cmdline", c.cmdline}},
                 .ppid = 4242};
    EXPECT_EQ(IsInteractive(h.Make()), c.want) << c.name;
  }
}

// The init script exits while its service looks at it: the script's files
// are gone when they are read, and the service has a new parent by then.
// The answer is the new parent's, not that of a parent without files.
TEST(Detect, InteractivityWhenTheParentEndsDuringTheLook) {
  struct Case {
    const char* name;
    std::vector<int> parents;  // what each look at the parent ID finds; the last one stays
    bool want;
  } cases[] = {
      {"handed_to_init", {4242, 1}, false},
      {"handed_to_a_subreaper_running_an_init_script", {4242, 777}, false},
      {"handed_to_a_shell", {4242, 888}, true},
      {"parent_without_files_that_stays", {4242}, true},
  };
  std::string script_cmdline = std::string("/bin/sh") + '\0' + "/etc/rc2.d/S01other" + '\0' + "start" + '\0';
  for (const auto& c : cases) {
    StagedHost h{.files = {{"/proc/1/cgroup", "0::/\n"},
                           {"/proc/777/cmdline", script_cmdline},
                           {"/proc/777/stat", "777 (S01other) S 1 777"},
                           {"/proc/888/stat", "888 (bash) S 1 888"}}};
    Probes p = h.Make();
    auto looks = std::make_shared<size_t>(0);
    p.parent_pid = [looks, parents = c.parents] { return parents[std::min((*looks)++, parents.size() - 1)]; };
    EXPECT_EQ(IsInteractive(p), c.want) << c.name;
  }
}

// ---- Run ----

class CountingProgram : public Interface {
 public:
  runtime::Error Start(Service&) override {
    ++starts;
    return start_err;
  }
  runtime::Error Stop(Service&) override {
    ++stops;
    return stop_err;
  }
  std::atomic<int> starts{0}, stops{0};
  runtime::Error start_err, stop_err;
};

std::shared_ptr<Service> SysvFor(std::shared_ptr<Interface> program, KeyValue opts) {
  Config c;
  c.Name = "runner";
  c.Option = std::move(opts);
  return *NewSysv(std::move(program), "unix-systemv", c,
                  testing::FakeHost(std::make_shared<FakeRunner>(), "/nonexistent"));
}

TEST(Run, CustomWaitBetweenStartAndStop) {
  auto program = std::make_shared<CountingProgram>();
  std::vector<std::string> order;
  program->stop_err = runtime::Error::New("stop failed");
  auto s = SysvFor(program, {{"RunWait", FuncSingle([&] {
                                order.push_back("wait:" + std::to_string(program->starts.load()) + "/" +
                                                std::to_string(program->stops.load()));
                              })}});
  EXPECT_EQ(s->Run().message(), "stop failed");
  EXPECT_EQ(order, std::vector<std::string>{"wait:1/0"});
  EXPECT_EQ(program->stops.load(), 1);
}

TEST(Run, FailedStartReturnsAtOnceWithoutStop) {
  auto program = std::make_shared<CountingProgram>();
  program->start_err = runtime::Error::New("cannot start");
  bool waited = false;
  auto s = SysvFor(program, {{"RunWait", FuncSingle([&] { waited = true; })}});
  EXPECT_EQ(s->Run().message(), "cannot start");
  EXPECT_FALSE(waited);
  EXPECT_EQ(program->stops.load(), 0);
}

// In a child process: Start launches a worker thread that raises the stop
// signal at the process; only the thread waiting in Run may take it, so the
// process must survive, run Stop and exit 0.
int RunWithDefaultWaitInChild(KeyValue opts, int signo) {
  pid_t pid = fork();
  if (pid == 0) {
    struct Program : Interface {
      explicit Program(int s) : signo(s) {}
      runtime::Error Start(Service&) override {
        worker = std::thread([this] {
          kill(getpid(), signo);
          while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        return {};
      }
      runtime::Error Stop(Service&) override {
        done = true;
        worker.join();
        stopped = true;
        return {};
      }
      int signo;
      std::thread worker;
      std::atomic<bool> done{false};
      bool stopped = false;
    };
    auto program = std::make_shared<Program>(signo);
    auto s = SysvFor(program, std::move(opts));
    runtime::Error err = s->Run();
    // A second signal during or after Stop is held, not fatal.
    kill(getpid(), SIGTERM);
    _exit(err.ok() && program->stopped ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return 100 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

TEST(Run, DefaultWaitTakesSigtermAndSigintOnlyInTheWaitingThread) {
  EXPECT_EQ(RunWithDefaultWaitInChild({}, SIGTERM), 0);
  EXPECT_EQ(RunWithDefaultWaitInChild({}, SIGINT), 0);
  // A RunWait that is not a function is ignored: the signal wait is used.
  EXPECT_EQ(RunWithDefaultWaitInChild({{"RunWait", "not a function"}}, SIGTERM), 0);
}

TEST(Sprint, JoinsNonTextOperandsWithBlanks) {
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint(1, 2), "1 2");
  EXPECT_EQ(Sprint("n=", 1, 2, "x", 3), "n=1 2x3");
  EXPECT_EQ(Sprint(true, std::string("s")), "trues");
}

}  // namespace
}  // namespace service
