// The service action's outcome and its explanation.
#include <sys/resource.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "program/modes.h"
#include "support/file_limit.h"
#include "support/log_capture.h"
#include "support/seccomp_child.h"

namespace program {
namespace {

class ScriptedService : public service::Service {
 public:
  runtime::Error action_err;
  runtime::Result<service::Status> status = service::StatusUnknown;
  std::vector<std::string> calls;

  runtime::Error Install() override { return Call("install"); }
  runtime::Result<std::shared_ptr<service::Logger>> Logger(service::ErrorQueue) override {
    return runtime::Error::New("none");
  }
  std::string Platform() const override { return "scripted"; }
  runtime::Error Restart() override { return Call("restart"); }
  runtime::Error Run() override { return {}; }
  runtime::Error Start() override { return Call("start"); }
  runtime::Result<service::Status> Status() override {
    calls.push_back("status");
    return status;
  }
  runtime::Error Stop() override { return Call("stop"); }
  std::string String() const override { return "Scripted"; }
  runtime::Result<std::shared_ptr<service::Logger>> SystemLogger(service::ErrorQueue) override {
    return runtime::Error::New("none");
  }
  runtime::Error Uninstall() override { return Call("uninstall"); }

 private:
  runtime::Error Call(const std::string& what) {
    calls.push_back(what);
    return action_err;
  }
};

struct Case {
  std::string action;
  service::Status status;
  std::string level;
  std::string message;
};

TEST(ControlServiceTest, FailedActionsAreExplainedByStatus) {
  const std::vector<Case> cases = {
      {"stop", service::StatusStopped, "info", "Service is already stopped."},
      {"start", service::StatusRunning, "info", "Service is already running."},
      {"install", service::StatusStopped, "info", "Service is already install."},
      {"install", service::StatusRunning, "info", "Service is already install."},
      {"restart", service::StatusStopped, "info", "Service is stopped; use 'start' to restart it."},
      {"stop", service::StatusRunning, "error", "Exiting with error"},
      {"start", service::StatusStopped, "error", "Exiting with error"},
      {"install", service::StatusUnknown, "error", "Exiting with error"},
      {"restart", service::StatusRunning, "error", "Exiting with error"},
      {"uninstall", service::StatusStopped, "error", "Exiting with error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + std::to_string(c.status));
    auto logs = testsupport::LogCapture::Install(logging::Level::kTrace);
    ScriptedService s;
    s.action_err = runtime::Error::New("exit status 1");
    s.status = c.status;
    GenerateUserErrorMessage(c.action, c.status, runtime::Error::Wrap(s.action_err, "Failed to " + c.action));
    auto entries = logs->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["level"], c.level);
    EXPECT_EQ(entries[0]["message"], c.message);
    if (c.level == "error") {
      EXPECT_EQ(entries[0]["error"], "Failed to " + c.action + ": exit status 1");
    } else {
      EXPECT_FALSE(entries[0].contains("error"));
    }
  }
}

TEST(ControlServiceTest, RunsTheActionAndReadsStatusOnlyOnFailure) {
  ScriptedService ok;
  EXPECT_TRUE(ControlService("restart", ok).ok());
  EXPECT_EQ(ok.calls, std::vector<std::string>{"restart"});

  ScriptedService failing;
  failing.action_err = runtime::Error::New("boom");
  failing.status = runtime::Error::New("status unknown");
  auto err = ControlService("stop", failing);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.Is(failing.action_err));
  EXPECT_EQ(failing.calls, (std::vector<std::string>{"stop", "status"}));
}

// At start the soft open-file limit goes up to the hard one; when that is
// refused (here a seccomp filter refuses to set RLIMIT_NOFILE), one
// warning says so and the agent runs on.
constexpr const char* kRaiseRefusedVar = "MODES_TEST_RAISE_REFUSED";

TEST(RaiseOpenFileLimitTest, RaisedAtStartOrOneWarning) {
  if (std::getenv(kRaiseRefusedVar) != nullptr) {
    auto logs = testsupport::LogCapture::Install(logging::Level::kInfo);
    RaiseOpenFileLimit();
    auto entries = logs->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["level"], "warn");
    EXPECT_EQ(entries[0]["message"], "Could not raise the open-file limit");
    EXPECT_NE(entries[0]["error"].get<std::string>().find("raise the open-file limit from 256 to "), std::string::npos)
        << entries[0].dump();
    struct rlimit now {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, 256u);
    return;
  }
  {
    testsupport::SoftFileLimit low(256);
    if (!low.ok() || low.saved().rlim_max <= 256) GTEST_SKIP() << "the hard limit is 256 or lower";
    auto logs = testsupport::LogCapture::Install(logging::Level::kDebug);
    RaiseOpenFileLimit();
    EXPECT_EQ(logs->Size(), 0u);
    struct rlimit now {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, low.saved().rlim_max);
  }

  // Refused: setting RLIMIT_NOFILE by either call.
  testsupport::SoftFileLimit low(256);
  ASSERT_TRUE(low.ok());
  EXPECT_TRUE(testsupport::ChildTestPassed(testsupport::RunTestWithCallsRefused(
      "RaiseOpenFileLimitTest.RaisedAtStartOrOneWarning", testsupport::OpenFileLimitSetting(), EPERM,
      std::string(kRaiseRefusedVar) + "=1")));
}

}  // namespace
}  // namespace program
