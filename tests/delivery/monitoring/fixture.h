// A temporary configuration directory, an emptied configuration store and
// captured logs for the monitoring tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config/config.h"
#include "config/identity.h"
#include "platform/utils/file.h"
#include "support/log_capture.h"

namespace monitoring_test {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/monitoring-test-XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    root_ = t;
    ASSERT_FALSE(utils::MkdirAll(root_ + "/etc", 0700));
    config::testing::SetDirs({root_ + "/opt", root_ + "/etc", root_ + "/var/backup", root_ + "/var", root_ + "/log", ""});
    config::testing::Reset();
    config::testing::ClearBindings();
    logs_ = testsupport::LogCapture::Install(logging::Level::kTrace);
    // Pooled events take the identity when they are made or recycled, so
    // it stays the same for the whole test program.
    config::SetAgentID("monitoring-test-agent");
  }
  void TearDown() override {
    config::testing::Reset();
    logging::testing::Reset();
    (void)std::system(("rm -rf '" + root_ + "'").c_str());
  }

  std::string ConfigPath(const std::string& name) const { return root_ + "/etc/" + name; }
  void Write(const std::string& path, const std::string& text) {
    ASSERT_FALSE(utils::MkdirAll(utils::DirName(path), 0755));
    ASSERT_FALSE(utils::WriteFileAtomic(path, text, 0644));
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  std::string root_;
  testsupport::LogCapture::Installed logs_;
};

}  // namespace monitoring_test
