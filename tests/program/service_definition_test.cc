// The running agent's rewrite of "RestartSec=" in its systemd unit.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/service_definition.h"
#include "support/log_capture.h"

namespace config {
namespace {

namespace fs = std::filesystem;

class ServiceDefinitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = testsupport::LogCapture::Install(logging::Level::kTrace);
    dir_ = fs::temp_directory_path() / ("unit-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "QUELTAEndpointAgent.service").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& text, mode_t mode = 0644) {
    std::ofstream(path_, std::ios::trunc) << text;
    ::chmod(path_.c_str(), mode);
  }
  std::string Read() {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (auto& e : logs_->Entries())
      out.push_back(e["level"].get<std::string>() + ":" + e["message"].get<std::string>());
    return out;
  }
  void Update(const std::string& platform = "linux-systemd") {
    UpdateServiceDefinition(platform, path_, [this] {
      reloads_++;
      return reload_error_;
    });
  }

  testsupport::LogCapture::Installed logs_;
  fs::path dir_;
  std::string path_;
  int reloads_ = 0;
  runtime::Error reload_error_;
};

TEST_F(ServiceDefinitionTest, Rewrites) {
  struct Case {
    std::string before, after;
    bool rewritten;
  };
  const std::vector<Case> cases = {
      {"[Service]\nRestartSec=120s\nRestart=always\n", "[Service]\nRestartSec=50ms\nRestart=always\n", true},
      {"[Service]\nRestartSec=50ms\nRestart=always\n", "[Service]\nRestartSec=50ms\nRestart=always\n", false},
      // Every wrong line up to the first right one is rewritten.
      {"RestartSec=1s\nX=1\nRestartSec=2s", "RestartSec=50ms\nX=1\nRestartSec=50ms", true},
      // A line already right ends the walk with nothing written.
      {"RestartSec=1s\nRestartSec=50ms\nRestartSec=3s", "RestartSec=1s\nRestartSec=50ms\nRestartSec=3s", false},
      // Only a line that begins with the key counts; the value is compared exactly.
      {" RestartSec=1s\nRestartSec=50ms \n", " RestartSec=1s\nRestartSec=50ms\n", true},
      {"RestartSec=\n", "RestartSec=50ms\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    logs_ = testsupport::LogCapture::Install(logging::Level::kTrace);
    reloads_ = 0;
    Write(c.before);
    Update();
    EXPECT_EQ(Read(), c.after);
    if (c.rewritten) {
      EXPECT_EQ(reloads_, 1);
      EXPECT_EQ(Messages(), (std::vector<std::string>{"info:Service definition must be updated",
                                                      "info:Service definition updated"}));
    } else {
      EXPECT_EQ(reloads_, 0);
      EXPECT_TRUE(Messages().empty());
    }
  }
}

TEST_F(ServiceDefinitionTest, KeepsTheModeAndLeavesNoTemporaryFile) {
  Write("RestartSec=5\n", 0640);
  Update();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ServiceDefinitionTest, FailuresAreLoggedAndStopTheUpdate) {
  Write("[Service]\nRestart=always\n");
  Update();
  EXPECT_EQ(Read(), "[Service]\nRestart=always\n");
  EXPECT_EQ(reloads_, 0);
  EXPECT_EQ(Messages(), std::vector<std::string>{"error:RestartSec not found in service definition"});

  logs_ = testsupport::LogCapture::Install(logging::Level::kTrace);
  fs::remove(path_);
  Update();
  ASSERT_EQ(Messages(), std::vector<std::string>{"error:Error opening service definition file"});
  EXPECT_NE(logs_->Entries()[0]["error"].get<std::string>().find(path_), std::string::npos);

  logs_ = testsupport::LogCapture::Install(logging::Level::kTrace);
  Write("RestartSec=1s\n");
  reload_error_ = runtime::Error::New("exit status 1");
  Update();
  EXPECT_EQ(Read(), "RestartSec=50ms\n");
  auto msgs = Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1], "error:Error reloading systemd daemon");
  EXPECT_EQ(logs_->Entries()[1]["error"], "exit status 1");
}

TEST_F(ServiceDefinitionTest, OtherInitSystemsAreLeftAlone) {
  for (const char* platform : {"linux-systemv", "unix-systemv", "linux-upstart", "linux-openrc", ""}) {
    Write("RestartSec=9s\n");
    Update(platform);
    EXPECT_EQ(Read(), "RestartSec=9s\n") << platform;
  }
  EXPECT_EQ(reloads_, 0);
  EXPECT_TRUE(Messages().empty());
}

}  // namespace
}  // namespace config
