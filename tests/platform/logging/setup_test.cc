// The set-up from typed settings, on real files in a temporary directory.
// Reading the settings from the configuration: tests/program/settings_test.cc.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/logging/capture.h"
#include "platform/logging/internal.h"
#include "platform/logging/log.h"
#include "platform/logging/rotating.h"

namespace {

namespace fs = std::filesystem;
using logging::Level;

std::vector<std::string> Lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

unsigned Mode(const fs::path& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/logsetup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    log_dir_ = root_ / "log" / "endpoint-agent";
    settings_.log_dir = log_dir_.string();
    logging::ResetForTest();
    logging::SetClockForTest(&logging_test::WallNow);
    logging::SetBurstClockForTest(&logging_test::SteadyNow);
    logging_test::g_wall = logging_test::At(500);
  }
  void TearDown() override {
    logging::ResetForTest();
    fs::remove_all(root_);
  }

  // Waits for the background compression of every file output.
  void WaitFiles() {
    if (auto ws = logging::internal::Writers()) {
      for (const auto& w : *ws) {
        if (auto* r = dynamic_cast<logging::RotatingFileWriter*>(w.get())) r->WaitIdle();
      }
    }
  }

  // With the level set: the agent's defaults.
  logging::Settings At(Level level) const {
    logging::Settings s = settings_;
    s.level = level;
    return s;
  }

  fs::path root_, log_dir_;
  logging::Settings settings_;
};

TEST_F(SetupTest, FileOutputWritesAgentLog) {
  logging::ConfigureLogger(false, true, settings_);
  logging::Info().Str("k", "v").Msg("hello");
  EXPECT_EQ(Mode(log_dir_), 0700u);
  EXPECT_EQ(Mode(log_dir_ / "agent.log"), 0600u);
  EXPECT_EQ(Lines(log_dir_ / "agent.log"),
            (std::vector<std::string>{
                "{\"level\":\"info\",\"k\":\"v\",\"time\":\"2024-05-06T07:08:09.5Z\",\"message\":\"hello\"}"}));
}

TEST_F(SetupTest, WarnLevelKeepsInfoOutOfTheFile) {
  logging::ConfigureLogger(false, true, At(Level::kWarn));
  logging::Info().Msg("hidden");
  logging::Warn().Msg("shown");
  {
    auto lines = Lines(log_dir_ / "agent.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"message\":\"shown\""), std::string::npos);
  }
}

TEST_F(SetupTest, DebugLevelAddsCallerAndHasNoBurstLimit) {
  logging::ConfigureLogger(false, true, At(Level::kDebug));
  for (int i = 0; i < 150; ++i) logging::Debug().Int("i", i).Msg("d");
  auto lines = Lines(log_dir_ / "agent.log");
  ASSERT_EQ(lines.size(), 150u);
  for (const auto& l : lines) EXPECT_NE(l.find("\"caller\":\""), std::string::npos) << l;
}

TEST_F(SetupTest, InfoLevelKeepsFirstHundredThenResumesAfterThePeriod) {
  logging::ConfigureLogger(false, true, settings_);
  for (int i = 0; i < 150; ++i) {
    logging_test::g_steady += std::chrono::milliseconds(300);  // 45 s in all
    logging::Info().Int("i", i).Msg("burst");
  }
  auto lines = Lines(log_dir_ / "agent.log");
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_NE(lines.back().find("\"i\":99,"), std::string::npos);
  EXPECT_EQ(lines.front().find("\"caller\""), std::string::npos);
  logging_test::g_steady += std::chrono::seconds(600);
  logging::Info().Msg("again");
  EXPECT_EQ(Lines(log_dir_ / "agent.log").size(), 101u);
}

TEST_F(SetupTest, SmallSizeRotatesIntoTwoCompressedBackups) {
  struct Case {
    bool compress;
    const char* suffix;
  } cases[] = {{true, ".log.gz"}, {false, ".log"}};
  for (const auto& c : cases) {
    fs::remove_all(log_dir_);
    logging::ResetForTest();
    logging::SetClockForTest(&logging_test::WallNow);
    logging::Settings s = At(Level::kDebug);  // no burst limit
    s.size_unit = 1024;                       // max_size counts KiB here
    s.max_size = 1;
    s.max_backups = 2;
    s.compress = c.compress;
    logging::ConfigureLogger(false, true, s);
    for (int i = 0; i < 30; ++i) {
      logging_test::g_wall += std::chrono::seconds(1);
      logging::Debug().Str("pad", std::string(40, 'p')).Int("i", i).Msg("rotate");  // ~3 KiB of log in all
    }
    WaitFiles();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(log_dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names.back(), "agent.log");
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_TRUE(names[i].starts_with("agent-") && names[i].ends_with(c.suffix)) << names[i];
    }
  }
}

TEST_F(SetupTest, UncreatableLogDirectoryIsReportedOnTheConsole) {
  fs::create_directories(root_ / "log");
  std::ofstream(log_dir_) << "a file where the directory should be";
  ::testing::internal::CaptureStdout();
  logging::ConfigureLogger(true, true, settings_);
  logging::Info().Msg("console only");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERR"), std::string::npos) << out;
  EXPECT_NE(out.find("An error occurred while configuring the logger"), std::string::npos) << out;
  EXPECT_NE(out.find("console only"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_regular_file(log_dir_));
}

TEST_F(SetupTest, ConsoleOnlyWritesHumanLinesToStandardOutput) {
  // Captured standard output is a file, not a terminal: no colour codes.
  ::testing::internal::CaptureStdout();
  logging::ConfigureLogger(true, false, settings_);
  logging::Info().Str("path", "/x").Msg("Installing the agent");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" INF Installing the agent path=/x\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(log_dir_));
}

}  // namespace
