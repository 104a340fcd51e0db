// A temporary directory tree for configuration tests, with the fixed
// directories pointed into it, and an empty store.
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

namespace testutil {

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/config-test-XXXXXX";
    root_ = ::mkdtemp(t);
    config::SetDirsForTest({root_ + "/opt", root_ + "/etc", root_ + "/var/backup", root_ + "/var", root_ + "/log", ""});
    logs_ = testsupport::LogCapture::Install(logging::Level::kTrace);
    char cwd[4096];
    old_cwd_ = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
    // "." is one of the searched directories: make it an empty one.
    ASSERT_FALSE(utils::MkdirAll(root_ + "/work", 0700));
    ASSERT_EQ(::chdir((root_ + "/work").c_str()), 0);
  }
  void TearDown() override {
    (void)::chdir(old_cwd_.c_str());
    (void)std::system(("rm -rf '" + root_ + "'").c_str());
  }

  void WriteFile(const std::string& rel, const std::string& text) {
    std::string p = root_ + "/" + rel;
    ASSERT_FALSE(utils::MkdirAll(utils::DirName(p), 0700));
    ASSERT_FALSE(utils::WriteFileAtomic(p, text, 0644));
  }
  std::string ReadFile(const std::string& rel) {
    auto r = utils::ReadFile(root_ + "/" + rel);
    return r ? *r : std::string("<missing>");
  }
  bool Exists(const std::string& rel) {
    struct stat st;
    return ::stat((root_ + "/" + rel).c_str(), &st) == 0;
  }
  mode_t Mode(const std::string& rel) {
    struct stat st;
    if (::stat((root_ + "/" + rel).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  // The store under test; NewStore starts an empty one (no bindings).
  config::Store& store() { return *store_; }
  void NewStore() { store_ = std::make_unique<config::Store>(); }

  std::unique_ptr<config::Store> store_ = std::make_unique<config::Store>();
  std::string root_;
  std::string old_cwd_;
  testsupport::LogCapture::Installed logs_;
};

// Sets an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_.c_str(), old_.c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

}  // namespace testutil
