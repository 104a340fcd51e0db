// The back-ends against an injected command runner and a scratch root.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fakes.h"
#include "service/openrc.h"
#include "service/systemd.h"
#include "service/sysv.h"
#include "service/upstart.h"

namespace service {
namespace {

namespace fs = std::filesystem;
using testing::CannotRun;
using testing::Exit;
using testing::FakeRunner;
using Lines = std::vector<std::string>;

class ScratchRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/service-root-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* d : {"/etc/systemd/system", "/etc/init.d", "/etc/init", "/etc/rc.d", "/etc/rc0.d", "/etc/rc1.d",
                          "/etc/rc2.d", "/etc/rc3.d", "/etc/rc4.d", "/etc/rc5.d", "/etc/rc6.d"}) {
      fs::create_directories(root_ + d);
    }
    runner_ = std::make_shared<FakeRunner>();
  }
  void TearDown() override { fs::remove_all(root_); }

  Config Cfg(std::string name = "demo") {
    Config c;
    c.Name = std::move(name);
    c.Description = "Demo";
    c.Executable = "/opt/demo/demo";
    return c;
  }
  std::shared_ptr<Service> Systemd(const Config& c) {
    return *NewSystemd(nullptr, "linux-systemd", c, testing::FakeHost(runner_, root_, &sleeps_));
  }
  std::shared_ptr<Service> Sysv(const Config& c) {
    return *NewSysv(nullptr, "unix-systemv", c, testing::FakeHost(runner_, root_, &sleeps_));
  }
  std::shared_ptr<Service> Rcs(const Config& c) {
    return *NewRcs(nullptr, "linux-rcs", c, testing::FakeHost(runner_, root_, &sleeps_));
  }
  std::shared_ptr<Service> OpenRC(const Config& c) {
    return *NewOpenRC(nullptr, "linux-openrc", c, testing::FakeHost(runner_, root_, &sleeps_));
  }
  std::shared_ptr<Service> Upstart(const Config& c) {
    return *NewUpstart(nullptr, "linux-upstart", c, testing::FakeHost(runner_, root_, &sleeps_));
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Files in a directory, temporary ones included.
  static std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string root_;
  std::shared_ptr<FakeRunner> runner_;
  std::vector<int> sleeps_;
};

// ---- systemd ----

TEST_F(ScratchRoot, SystemdInstallWritesUnitThenEnablesAndReloads) {
  runner_->answer = [](const FakeRunner::Call& c) {
    return c.args[0] == "--version" ? Exit(0, "systemd 252 (252.39)\n") : Exit(0);
  };
  ASSERT_TRUE(Systemd(Cfg())->Install().ok());
  EXPECT_EQ(runner_->Lines(),
            (Lines{"systemctl --version", "systemctl enable demo.service", "systemctl daemon-reload"}));
  EXPECT_TRUE(runner_->calls[0].read_output);
  EXPECT_FALSE(runner_->calls[1].read_output);
  std::string path = root_ + "/etc/systemd/system/demo.service";
  EXPECT_NE(Read(path).find("ExecStart=/opt/demo/demo\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644 & ~CurrentUmask());
  EXPECT_EQ(List(root_ + "/etc/systemd/system"), (Lines{"demo.service"}));
}

TEST_F(ScratchRoot, SystemdInstallRefusesAnExistingUnit) {
  std::string path = root_ + "/etc/systemd/system/demo.service";
  std::ofstream(path) << "keep me";
  runtime::Error err = Systemd(Cfg())->Install();
  EXPECT_EQ(err.message(), "Init already exists: " + path);
  EXPECT_EQ(Read(path), "keep me");
  EXPECT_TRUE(runner_->calls.empty());
}

TEST_F(ScratchRoot, FailedRenderLeavesNoFileSoTheNextInstallWorks) {
  Config bad = Cfg();
  bad.Option.Set("SystemdScript", "{{.NoSuchField}}");
  runtime::Error err = Systemd(bad)->Install();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("can't evaluate field NoSuchField"), std::string::npos) << err.message();
  EXPECT_TRUE(List(root_ + "/etc/systemd/system").empty());
  // No systemctl action ran after the failure.
  for (const auto& l : runner_->Lines()) EXPECT_EQ(l, "systemctl --version");

  runner_->calls.clear();
  EXPECT_TRUE(Systemd(Cfg())->Install().ok());

  Config bad_script = Cfg("other");
  bad_script.Option.Set("SysvScript", "{{if}}");
  EXPECT_FALSE(Sysv(bad_script)->Install().ok());
  EXPECT_FALSE(fs::exists(root_ + "/etc/init.d/other"));
  EXPECT_TRUE(List(root_ + "/etc/init.d").empty());
  EXPECT_TRUE(Sysv(Cfg("other"))->Install().ok());
}

TEST_F(ScratchRoot, SystemdEnableFailureKeepsTheUnitAndSkipsReload) {
  runner_->answer = [](const FakeRunner::Call& c) { return c.args[0] == "enable" ? Exit(1) : Exit(0); };
  runtime::Error err = Systemd(Cfg())->Install();
  EXPECT_EQ(err.message(), "exit status 1");
  EXPECT_EQ(runner_->Lines(), (Lines{"systemctl --version", "systemctl enable demo.service"}));
  EXPECT_TRUE(fs::exists(root_ + "/etc/systemd/system/demo.service"));
}

TEST_F(ScratchRoot, SystemdUninstall) {
  std::string path = root_ + "/etc/systemd/system/demo.service";
  std::ofstream(path) << "x";
  ASSERT_TRUE(Systemd(Cfg())->Uninstall().ok());
  EXPECT_EQ(runner_->Lines(), (Lines{"systemctl disable demo.service", "systemctl daemon-reload"}));
  EXPECT_FALSE(fs::exists(path));

  // Never installed: "disable" fails and nothing else happens.
  runner_->calls.clear();
  runner_->answer = [](const FakeRunner::Call& c) { return c.args[0] == "disable" ? Exit(1) : Exit(0); };
  EXPECT_EQ(Systemd(Cfg())->Uninstall().message(), "exit status 1");
  EXPECT_EQ(runner_->Lines(), (Lines{"systemctl disable demo.service"}));

  // Disabled, but the file is already gone: the removal error is returned.
  runner_->calls.clear();
  runner_->answer = nullptr;
  runtime::Error err = Systemd(Cfg())->Uninstall();
  EXPECT_EQ(err.message(), "remove " + path + ": No such file or directory");
  EXPECT_EQ(runner_->Lines(), (Lines{"systemctl disable demo.service"}));
}

TEST_F(ScratchRoot, SystemdStartStopRestart) {
  auto s = Systemd(Cfg());
  EXPECT_TRUE(s->Start().ok());
  EXPECT_TRUE(s->Stop().ok());
  EXPECT_TRUE(s->Restart().ok());
  EXPECT_EQ(runner_->Lines(),
            (Lines{"systemctl start demo.service", "systemctl stop demo.service", "systemctl restart demo.service"}));
  runner_->answer = [](const FakeRunner::Call&) { return CannotRun("systemctl"); };
  EXPECT_NE(s->Start().message().find("\"systemctl\" failed: "), std::string::npos);
}

TEST_F(ScratchRoot, SystemdUserServiceAddsUserFlagAndUsesHome) {
  Config c = Cfg();
  c.Option.Set("UserService", true);
  auto s = Systemd(c);
  ASSERT_TRUE(s->Install().ok());
  EXPECT_TRUE(fs::exists(root_ + "/home/tester/.config/systemd/user/demo.service"));
  EXPECT_EQ(runner_->Lines(), (Lines{"systemctl --version --user", "systemctl enable --user demo.service",
                                     "systemctl daemon-reload --user"}));
  runner_->calls.clear();
  runner_->answer = [](const FakeRunner::Call&) { return Exit(0, "active\n"); };
  EXPECT_EQ(*s->Status(), StatusRunning);
  EXPECT_EQ(runner_->Lines(), (Lines{"systemctl is-active demo.service --user"}));
}

struct StatusCase {
  const char* name;
  CommandResult is_active;
  CommandResult list;  // answer of list-unit-files, when asked
  bool asks_list;
  Status want;
  const char* err;  // "" for none, "NOT_INSTALLED" for the sentinel
};

TEST_F(ScratchRoot, SystemdStatusAnswers) {
  const std::string listed =
      "UNIT FILE    STATE   VENDOR PRESET\ndemo.service enabled enabled\n\n1 unit files listed.\n";
  const StatusCase cases[] = {
      {"active", Exit(0, "active\n"), {}, false, StatusRunning, ""},
      {"activating", Exit(3, "activating\n"), {}, false, StatusRunning, ""},
      {"inactive_listed", Exit(3, "inactive\n"), Exit(0, listed), true, StatusStopped, ""},
      {"inactive_not_listed", Exit(3, "inactive\n"), Exit(1, "0 unit files listed.\n"), true, StatusUnknown,
       "NOT_INSTALLED"},
      {"inactive_list_cannot_run", Exit(3, "inactive\n"), CannotRun("systemctl"), true, StatusUnknown,
       "\"systemctl\" failed"},
      {"failed", Exit(3, "failed\n"), {}, false, StatusUnknown, "service in failed state"},
      {"other_word", Exit(3, "deactivating\n"), {}, false, StatusUnknown, "NOT_INSTALLED"},
      {"empty", Exit(4, ""), {}, false, StatusUnknown, "NOT_INSTALLED"},
      {"cannot_run", CannotRun("systemctl"), {}, false, StatusUnknown, "\"systemctl\" failed"},
  };
  for (const auto& k : cases) {
    runner_->calls.clear();
    runner_->answer = [&](const FakeRunner::Call& c) { return c.args[0] == "is-active" ? k.is_active : k.list; };
    auto st = Systemd(Cfg())->Status();
    Lines want_calls{"systemctl is-active demo.service"};
    if (k.asks_list) want_calls.push_back("systemctl list-unit-files -t service demo.service");
    EXPECT_EQ(runner_->Lines(), want_calls) << k.name;
    for (const auto& c : runner_->calls) EXPECT_TRUE(c.read_output) << k.name;
    if (std::string(k.err).empty()) {
      ASSERT_TRUE(st.ok()) << k.name << ": " << st.error().message();
      EXPECT_EQ(*st, k.want) << k.name;
    } else if (std::string(k.err) == "NOT_INSTALLED") {
      ASSERT_FALSE(st.ok()) << k.name;
      EXPECT_TRUE(st.error().Is(ErrServiceNotInstalled())) << k.name;
    } else {
      ASSERT_FALSE(st.ok()) << k.name;
      EXPECT_FALSE(st.error().Is(ErrServiceNotInstalled())) << k.name;
      EXPECT_NE(st.error().message().find(k.err), std::string::npos) << k.name << ": " << st.error().message();
    }
  }
}

// ---- System V and rcS ----

TEST_F(ScratchRoot, SysvInstallWritesExecutableScriptAndRunLevelLinks) {
  auto s = Sysv(Cfg());
  ASSERT_TRUE(s->Install().ok());
  std::string script = root_ + "/etc/init.d/demo";
  struct stat st {};
  ASSERT_EQ(stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(Read(script).rfind("#!/bin/sh\n", 0), 0u);
  for (const char* l : {"2", "3", "4", "5"}) {
    EXPECT_EQ(fs::read_symlink(root_ + "/etc/rc" + l + ".d/S50demo"), script) << l;
  }
  for (const char* l : {"0", "1", "6"}) {
    EXPECT_EQ(fs::read_symlink(root_ + "/etc/rc" + l + ".d/K02demo"), script) << l;
  }
  EXPECT_TRUE(runner_->calls.empty());
  EXPECT_EQ(List(root_ + "/etc/init.d"), (Lines{"demo"}));

  EXPECT_EQ(s->Install().message(), "Init already exists: " + script);

  // Uninstall removes the script only; the links stay, dangling.
  ASSERT_TRUE(s->Uninstall().ok());
  EXPECT_FALSE(fs::exists(script));
  EXPECT_TRUE(fs::is_symlink(root_ + "/etc/rc2.d/S50demo"));
  EXPECT_TRUE(fs::is_symlink(root_ + "/etc/rc6.d/K02demo"));
  EXPECT_EQ(s->Uninstall().message(), "remove " + script + ": No such file or directory");
}

TEST_F(ScratchRoot, SysvInstallSkipsMissingRunLevelDirectories) {
  fs::remove_all(root_ + "/etc/rc2.d");
  fs::remove_all(root_ + "/etc/rc0.d");
  ASSERT_TRUE(Sysv(Cfg())->Install().ok());
  EXPECT_TRUE(fs::is_symlink(root_ + "/etc/rc3.d/S50demo"));
  EXPECT_TRUE(fs::is_symlink(root_ + "/etc/rc1.d/K02demo"));
  EXPECT_FALSE(fs::exists(root_ + "/etc/rc2.d"));
}

TEST_F(ScratchRoot, RcsInstallLinksIntoRcDAndUninstallRemovesBoth) {
  auto s = Rcs(Cfg());
  ASSERT_TRUE(s->Install().ok());
  std::string script = root_ + "/etc/init.d/demo";
  EXPECT_EQ(fs::read_symlink(root_ + "/etc/rc.d/S50demo"), script);
  EXPECT_FALSE(fs::exists(root_ + "/etc/rc2.d/S50demo"));
  ASSERT_TRUE(s->Uninstall().ok());
  EXPECT_FALSE(fs::exists(script));
  EXPECT_FALSE(fs::is_symlink(root_ + "/etc/rc.d/S50demo"));
}

TEST_F(ScratchRoot, RcsLinkFailureIsReturnedAndTheScriptStays) {
  fs::remove_all(root_ + "/etc/rc.d");
  runtime::Error err = Rcs(Cfg())->Install();
  std::string script = root_ + "/etc/init.d/demo";
  EXPECT_EQ(err.message(), "symlink " + script + " " + root_ + "/etc/rc.d/S50demo: No such file or directory");
  struct stat st {};
  ASSERT_EQ(stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(ScratchRoot, InitScriptsRefuseUserServices) {
  Config c = Cfg();
  c.Option.Set("UserService", true);
  EXPECT_EQ(Sysv(c)->Install().message(), "User services are not supported on SystemV.");
  EXPECT_EQ(Sysv(c)->Uninstall().message(), "User services are not supported on SystemV.");
  EXPECT_EQ(Rcs(c)->Install().message(), "User services are not supported on rcS.");
  EXPECT_EQ(Rcs(c)->Uninstall().message(), "User services are not supported on rcS.");
  EXPECT_TRUE(List(root_ + "/etc/init.d").empty());
  // The control operations do not read the option.
  runner_->answer = [](const FakeRunner::Call&) { return Exit(0, "Running\n"); };
  EXPECT_EQ(*Sysv(c)->Status(), StatusRunning);
  EXPECT_EQ(*Rcs(c)->Status(), StatusRunning);
}

TEST_F(ScratchRoot, InitScriptStatusAnswers) {
  struct Case {
    const char* name;
    CommandResult r;
    Status want;
    const char* err;
  };
  const Case cases[] = {
      {"running", Exit(0, "Running\n"), StatusRunning, ""},
      {"stopped_exit_1", Exit(1, "Stopped\n"), StatusStopped, ""},
      {"unknown_service", Exit(1, ""), StatusUnknown, "NOT_INSTALLED"},
      {"other_text", Exit(0, "running\n"), StatusUnknown, "NOT_INSTALLED"},
      {"usage", Exit(1, "Usage: /etc/init.d/demo {start|stop|restart|status}\n"), StatusUnknown, "NOT_INSTALLED"},
      {"cannot_run", CannotRun("service"), StatusUnknown, "\"service\" failed"},
  };
  for (bool rcs : {false, true}) {
    for (const auto& k : cases) {
      runner_->calls.clear();
      runner_->answer = [&](const FakeRunner::Call&) { return k.r; };
      auto st = rcs ? Rcs(Cfg())->Status() : Sysv(Cfg())->Status();
      ASSERT_EQ(runner_->calls.size(), 1u);
      EXPECT_EQ(runner_->Lines()[0], rcs ? root_ + "/etc/init.d/demo status" : "service demo status");
      EXPECT_TRUE(runner_->calls[0].read_output);
      if (std::string(k.err).empty()) {
        ASSERT_TRUE(st.ok()) << k.name << ": " << st.error().message();
        EXPECT_EQ(*st, k.want) << k.name;
      } else if (std::string(k.err) == "NOT_INSTALLED") {
        ASSERT_FALSE(st.ok()) << k.name;
        EXPECT_TRUE(st.error().Is(ErrServiceNotInstalled())) << k.name;
      } else {
        ASSERT_FALSE(st.ok()) << k.name;
        EXPECT_NE(st.error().message().find(k.err), std::string::npos) << k.name;
      }
    }
  }
}

// An installation cut off between its script and its links (the process
// ended) leaves a service that reports itself installed: the installer then
// skips it, so its status completes the missing links. A level where the
// service has any link (an administrator's kill link) is left alone, and so
// is a service without its script.
TEST_F(ScratchRoot, InitScriptStatusOfAnInstalledServiceCompletesMissingLinks) {
  const std::string script = root_ + "/etc/init.d/demo";
  for (bool rcs : {false, true}) {
    SCOPED_TRACE(rcs ? "rcS" : "System V");
    auto svc = rcs ? Rcs(Cfg()) : Sysv(Cfg());
    ASSERT_TRUE(svc->Install().ok());
    std::vector<std::string> links;
    for (const auto& d : {"/etc/rc.d", "/etc/rc0.d", "/etc/rc1.d", "/etc/rc2.d", "/etc/rc3.d", "/etc/rc4.d",
                          "/etc/rc5.d", "/etc/rc6.d"}) {
      for (const auto& e : fs::directory_iterator(root_ + d)) links.push_back(e.path().string());
    }
    ASSERT_EQ(links.size(), rcs ? 1u : 7u);
    for (const auto& l : links) fs::remove(l);
    if (!rcs) {
      fs::remove(root_ + "/etc/rc3.d/K01demo");
      fs::create_symlink(script, root_ + "/etc/rc3.d/K01demo");  // disabled at level 3
    }
    // Not installed: nothing is made.
    runner_->answer = [](const FakeRunner::Call&) { return Exit(1, ""); };
    EXPECT_FALSE(svc->Status().ok());
    for (const auto& l : links) EXPECT_FALSE(fs::is_symlink(l)) << l;
    // Stopped, then running: installed.
    for (const char* answer : {"Stopped\n", "Running\n"}) {
      runner_->answer = [&](const FakeRunner::Call&) { return Exit(answer[0] == 'S' ? 1 : 0, answer); };
      ASSERT_TRUE(svc->Status().ok());
      for (const auto& l : links) {
        if (l == root_ + "/etc/rc3.d/S50demo") {
          EXPECT_FALSE(fs::is_symlink(l));
        } else {
          EXPECT_EQ(fs::read_symlink(l), script) << l;
        }
      }
      if (!rcs) {
        EXPECT_EQ(fs::read_symlink(root_ + "/etc/rc3.d/K01demo"), script);
      }
    }
    // Installed per the status but its script gone: no dangling links made.
    for (const auto& l : links) fs::remove(l);
    fs::remove(script);
    runner_->answer = [](const FakeRunner::Call&) { return Exit(0, "Running\n"); };
    ASSERT_TRUE(svc->Status().ok());
    for (const auto& l : links) EXPECT_FALSE(fs::is_symlink(l)) << l;
    fs::remove(root_ + "/etc/rc3.d/K01demo");
  }
}

TEST_F(ScratchRoot, InitScriptStartStopAndRestartWait) {
  auto sysv = Sysv(Cfg());
  EXPECT_TRUE(sysv->Start().ok());
  EXPECT_TRUE(sysv->Stop().ok());
  EXPECT_TRUE(sysv->Restart().ok());
  EXPECT_EQ(runner_->Lines(),
            (Lines{"service demo start", "service demo stop", "service demo stop", "service demo start"}));
  EXPECT_EQ(sleeps_, (std::vector<int>{50}));

  runner_->calls.clear();
  sleeps_.clear();
  auto rcs = Rcs(Cfg());
  EXPECT_TRUE(rcs->Restart().ok());
  std::string script = root_ + "/etc/init.d/demo";
  EXPECT_EQ(runner_->Lines(), (Lines{script + " stop", script + " start"}));
  EXPECT_EQ(sleeps_, (std::vector<int>{50}));

  // A failed stop is returned and nothing is started.
  runner_->calls.clear();
  sleeps_.clear();
  runner_->answer = [](const FakeRunner::Call& c) { return c.args.back() == "stop" ? Exit(1) : Exit(0); };
  EXPECT_EQ(sysv->Restart().message(), "exit status 1");
  EXPECT_EQ(runner_->Lines(), (Lines{"service demo stop"}));
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(sysv->Stop().message(), "exit status 1");
}

// ---- OpenRC ----

TEST_F(ScratchRoot, OpenRCInstallWritesExecutableScriptThenAddsIt) {
  auto s = OpenRC(Cfg());
  ASSERT_TRUE(s->Install().ok());
  std::string script = root_ + "/etc/init.d/demo";
  struct stat st {};
  ASSERT_EQ(stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(Read(script).rfind("#!/sbin/openrc-run\nsupervisor=supervise-daemon\n", 0), 0u);
  EXPECT_EQ(runner_->Lines(), (Lines{"rc-update add demo"}));
  EXPECT_FALSE(runner_->calls[0].read_output);
  EXPECT_EQ(List(root_ + "/etc/init.d"), (Lines{"demo"}));

  runner_->calls.clear();
  EXPECT_EQ(s->Install().message(), "Init already exists: " + script);
  EXPECT_TRUE(runner_->calls.empty());

  ASSERT_TRUE(s->Uninstall().ok());
  EXPECT_FALSE(fs::exists(script));
  EXPECT_EQ(runner_->Lines(), (Lines{"rc-update delete demo"}));

  // Nothing to remove: the error, and rc-update is not asked.
  runner_->calls.clear();
  EXPECT_EQ(s->Uninstall().message(), "remove " + script + ": No such file or directory");
  EXPECT_TRUE(runner_->calls.empty());
}

TEST_F(ScratchRoot, OpenRCScriptIsExecutableWhateverTheUmask) {
  mode_t old = ::umask(077);
  runtime::Error err = OpenRC(Cfg())->Install();
  ::umask(old);
  ASSERT_TRUE(err.ok()) << err.message();
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/etc/init.d/demo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(ScratchRoot, OpenRCFailedRenderLeavesNothingAndRunsNothing) {
  Config bad = Cfg();
  bad.Option.Set("OpenRCScript", "{{.Missing}}");
  runtime::Error err = OpenRC(bad)->Install();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("Missing"), std::string::npos) << err.message();
  EXPECT_TRUE(List(root_ + "/etc/init.d").empty());
  EXPECT_TRUE(runner_->calls.empty());
  // A later install is not refused.
  EXPECT_TRUE(OpenRC(Cfg())->Install().ok());
}

TEST_F(ScratchRoot, OpenRCAddFailureIsReturnedAndTheScriptStays) {
  runner_->answer = [](const FakeRunner::Call&) { return Exit(1); };
  EXPECT_EQ(OpenRC(Cfg())->Install().message(), "exit status 1");
  EXPECT_TRUE(fs::exists(root_ + "/etc/init.d/demo"));
  runner_->answer = [](const FakeRunner::Call&) { return CannotRun("rc-update"); };
  EXPECT_EQ(OpenRC(Cfg())->Uninstall().message(), CannotRun("rc-update").err.message());
  EXPECT_FALSE(fs::exists(root_ + "/etc/init.d/demo"));
}

TEST_F(ScratchRoot, OpenRCStatusByExitStatus) {
  CommandResult signalled;
  signalled.status = -1;
  signalled.output = "* status: crashed\n";
  signalled.err = runtime::Error::New("signal: killed");
  struct Case {
    const char* name;
    CommandResult r;
    Status want;
    const char* err;  // "" for none; NOT_INSTALLED; else the whole text
  };
  const Case cases[] = {
      {"running", Exit(0, " * status: started\n"), StatusRunning, ""},
      {"exit_1", Exit(1, " * status: crashed\n"), StatusUnknown, "exit status 1"},
      {"exit_2", Exit(2), StatusUnknown, "NOT_INSTALLED"},
      {"exit_3", Exit(3, " * status: stopped\n"), StatusStopped, ""},
      {"exit_5", Exit(5, "odd answer\n"), StatusUnknown, "unknown error: odd answer\n - exit status 5"},
      {"signal", signalled, StatusUnknown, "unknown error: * status: crashed\n - signal: killed"},
      {"cannot_run", CannotRun("rc-service"), StatusUnknown, ""},
  };
  for (const auto& k : cases) {
    runner_->calls.clear();
    runner_->answer = [&](const FakeRunner::Call&) { return k.r; };
    auto st = OpenRC(Cfg())->Status();
    EXPECT_EQ(runner_->Lines(), (Lines{"rc-service demo status"})) << k.name;
    EXPECT_TRUE(runner_->calls[0].read_output);
    std::string err = k.err;
    if (std::string(k.name) == "cannot_run") err = k.r.err.message();
    if (err.empty()) {
      ASSERT_TRUE(st.ok()) << k.name << ": " << st.error().message();
      EXPECT_EQ(*st, k.want) << k.name;
    } else if (err == "NOT_INSTALLED") {
      ASSERT_FALSE(st.ok()) << k.name;
      EXPECT_TRUE(st.error().Is(ErrServiceNotInstalled())) << k.name;
    } else {
      ASSERT_FALSE(st.ok()) << k.name;
      EXPECT_EQ(st.error().message(), err) << k.name;
      EXPECT_FALSE(st.error().Is(ErrServiceNotInstalled())) << k.name;
    }
  }
}

TEST_F(ScratchRoot, OpenRCStartStopAndRestartWait) {
  auto s = OpenRC(Cfg());
  EXPECT_TRUE(s->Start().ok());
  EXPECT_TRUE(s->Stop().ok());
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_TRUE(s->Restart().ok());
  EXPECT_EQ(runner_->Lines(),
            (Lines{"rc-service demo start", "rc-service demo stop", "rc-service demo stop", "rc-service demo start"}));
  EXPECT_EQ(sleeps_, (std::vector<int>{50}));

  // A failed stop is returned and nothing is started.
  runner_->calls.clear();
  sleeps_.clear();
  runner_->answer = [](const FakeRunner::Call& c) { return c.args.back() == "stop" ? Exit(1) : Exit(0); };
  EXPECT_EQ(s->Restart().message(), "exit status 1");
  EXPECT_EQ(runner_->Lines(), (Lines{"rc-service demo stop"}));
  EXPECT_TRUE(sleeps_.empty());
  // A failed start after the stop is returned too.
  runner_->calls.clear();
  runner_->answer = [](const FakeRunner::Call& c) { return c.args.back() == "start" ? Exit(1) : Exit(0); };
  EXPECT_EQ(s->Restart().message(), "exit status 1");
  EXPECT_EQ(runner_->Lines(), (Lines{"rc-service demo stop", "rc-service demo start"}));
}

// ---- Upstart ----

TEST_F(ScratchRoot, UpstartInstallWritesTheJobOnlyWithTheUmaskMode) {
  runner_->answer = [](const FakeRunner::Call&) { return Exit(0, "initctl (upstart 1.12.1)\n"); };
  mode_t old = ::umask(027);
  runtime::Error err = Upstart(Cfg())->Install();
  ::umask(old);
  ASSERT_TRUE(err.ok()) << err.message();
  std::string job = root_ + "/etc/init/demo.conf";
  struct stat st {};
  ASSERT_EQ(stat(job.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(Read(job).find("\nkill signal INT\n"), std::string::npos);
  // Only the two version queries; nothing registers the job.
  EXPECT_EQ(runner_->Lines(), (Lines{"/sbin/initctl --version", "/sbin/initctl --version"}));
  EXPECT_EQ(List(root_ + "/etc/init"), (Lines{"demo.conf"}));

  runner_->calls.clear();
  EXPECT_EQ(Upstart(Cfg())->Install().message(), "Init already exists: " + job);
  EXPECT_TRUE(runner_->calls.empty());

  ASSERT_TRUE(Upstart(Cfg())->Uninstall().ok());
  EXPECT_FALSE(fs::exists(job));
  EXPECT_TRUE(runner_->calls.empty());
  EXPECT_EQ(Upstart(Cfg())->Uninstall().message(), "remove " + job + ": No such file or directory");
}

TEST_F(ScratchRoot, UpstartFailedRenderLeavesNothing) {
  Config bad = Cfg();
  bad.Option.Set("UpstartScript", "{{range}}");
  ASSERT_FALSE(Upstart(bad)->Install().ok());
  EXPECT_TRUE(List(root_ + "/etc/init").empty());
  EXPECT_TRUE(Upstart(Cfg())->Install().ok());
}

TEST_F(ScratchRoot, UpstartStatusByOutput) {
  struct Case {
    const char* name;
    CommandResult r;
    Status want;
    const char* err;  // "" for none; NOT_INSTALLED; else the whole text
  };
  const Case cases[] = {
      {"running", Exit(0, "demo start/running, process 1234\n"), StatusRunning, ""},
      {"waiting", Exit(0, "demo stop/waiting\n"), StatusStopped, ""},
      {"waiting_non_zero_exit", Exit(1, "demo stop/waiting\n"), StatusStopped, ""},
      {"other_job_name", Exit(0, "demo2 start/running, process 1\n"), StatusUnknown, "NOT_INSTALLED"},
      {"starting", Exit(0, "demo start/pre-start, process 99\n"), StatusUnknown, "NOT_INSTALLED"},
      {"unknown_job", Exit(1, ""), StatusUnknown, "NOT_INSTALLED"},
      {"cannot_run", CannotRun("initctl"), StatusUnknown,
       "\"initctl\" failed: exec: \"initctl\": executable file not found in $PATH"},
  };
  for (const auto& k : cases) {
    runner_->calls.clear();
    runner_->answer = [&](const FakeRunner::Call&) { return k.r; };
    auto st = Upstart(Cfg())->Status();
    EXPECT_EQ(runner_->Lines(), (Lines{"initctl status demo"})) << k.name;
    EXPECT_TRUE(runner_->calls[0].read_output);
    std::string err = k.err;
    if (err.empty()) {
      ASSERT_TRUE(st.ok()) << k.name << ": " << st.error().message();
      EXPECT_EQ(*st, k.want) << k.name;
    } else if (err == "NOT_INSTALLED") {
      ASSERT_FALSE(st.ok()) << k.name;
      EXPECT_TRUE(st.error().Is(ErrServiceNotInstalled())) << k.name;
    } else {
      ASSERT_FALSE(st.ok()) << k.name;
      EXPECT_EQ(st.error().message(), err) << k.name;
    }
  }
}

TEST_F(ScratchRoot, UpstartStartStopAndSingleRestart) {
  auto s = Upstart(Cfg());
  EXPECT_TRUE(s->Start().ok());
  EXPECT_TRUE(s->Stop().ok());
  EXPECT_TRUE(s->Restart().ok());
  EXPECT_EQ(runner_->Lines(), (Lines{"initctl start demo", "initctl stop demo", "initctl restart demo"}));
  EXPECT_TRUE(sleeps_.empty());
  runner_->answer = [](const FakeRunner::Call&) { return Exit(1); };
  EXPECT_EQ(s->Restart().message(), "exit status 1");
}

TEST_F(ScratchRoot, OpenRCAndUpstartRefuseUserServices) {
  Config c = Cfg();
  c.Option.Set("UserService", true);
  EXPECT_EQ(OpenRC(c)->Install().message(), "user services are not supported on OpenRC");
  EXPECT_EQ(OpenRC(c)->Uninstall().message(), "user services are not supported on OpenRC");
  EXPECT_EQ(Upstart(c)->Install().message(), "User services are not supported on Upstart.");
  EXPECT_EQ(Upstart(c)->Uninstall().message(), "User services are not supported on Upstart.");
  EXPECT_TRUE(List(root_ + "/etc/init.d").empty());
  EXPECT_TRUE(List(root_ + "/etc/init").empty());
  EXPECT_TRUE(runner_->calls.empty());
}

TEST_F(ScratchRoot, PlatformAndTextForm) {
  Config c = Cfg();
  EXPECT_EQ(Systemd(c)->String(), "demo");
  c.DisplayName = "Demo Service";
  EXPECT_EQ(Systemd(c)->String(), "Demo Service");
  EXPECT_EQ(Systemd(c)->Platform(), "linux-systemd");
  EXPECT_EQ(Sysv(c)->Platform(), "unix-systemv");
  EXPECT_EQ(Rcs(c)->Platform(), "linux-rcs");
  EXPECT_EQ(OpenRC(c)->Platform(), "linux-openrc");
  EXPECT_EQ(Upstart(c)->Platform(), "linux-upstart");
  EXPECT_EQ(Upstart(c)->String(), "Demo Service");
}

}  // namespace
}  // namespace service
