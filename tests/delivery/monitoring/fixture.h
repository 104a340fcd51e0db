// A temporary configuration directory, an emptied configuration store and
// captured logs for the monitoring tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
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
    config::SetDirsForTest({root_ + "/opt", root_ + "/etc", root_ + "/var/backup", root_ + "/var", root_ + "/log", ""});
    logs_ = testsupport::LogCapture::Install(logging::Level::kTrace);
    // Pooled events take the identity when they are made or recycled, so
    // it stays the same for the whole test program.
    config::SetAgentID("monitoring-test-agent");
  }
  void TearDown() override {
    logging::ResetForTest();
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

  // The store the test's settings are made from; NewStore starts an empty one.
  config::Store& store() { return *store_; }
  void NewStore() { store_ = std::make_unique<config::Store>(); }

  std::string root_;
  testsupport::LogCapture::Installed logs_;
  std::unique_ptr<config::Store> store_ = std::make_unique<config::Store>();
};

}  // namespace monitoring_test
