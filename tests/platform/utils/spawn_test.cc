#include "platform/utils/spawn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

// An executable script at `path`.
void WriteProgram(const std::string& path) {
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// The look-up never reads an empty PATH element as the working directory:
// a program that lies only there is not found, one in a listed directory is.
TEST(LookPath, EmptyPathElementsAreSkipped) {
  char tmpl[] = "/tmp/lookpath-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string cwd = root + "/cwd";
  const std::string bin = root + "/bin";
  std::filesystem::create_directories(cwd);
  std::filesystem::create_directories(bin);
  WriteProgram(cwd + "/probe-in-cwd");
  WriteProgram(bin + "/probe-in-bin");
  std::ofstream(bin + "/not-executable") << "data\n";

  const std::string old_dir = std::filesystem::current_path();
  std::optional<std::string> old_path;
  if (const char* p = std::getenv("PATH")) old_path = p;
  ASSERT_EQ(::chdir(cwd.c_str()), 0);

  struct Case {
    std::string path, name, want;  // want "": not found
  };
  const std::vector<Case> cases = {
      {"", "probe-in-cwd", ""},
      {":", "probe-in-cwd", ""},
      {":" + bin, "probe-in-cwd", ""},
      {bin + ":", "probe-in-cwd", ""},
      {bin + "::/nonexistent", "probe-in-cwd", ""},
      {"::" + bin, "probe-in-bin", bin + "/probe-in-bin"},
      {"/nonexistent:" + bin, "probe-in-bin", bin + "/probe-in-bin"},
      {bin, "not-executable", ""},
      {"", "./probe-in-cwd", "./probe-in-cwd"},  // a name with "/" is taken as it is
  };
  for (const auto& c : cases) {
    ::setenv("PATH", c.path.c_str(), 1);
    auto got = utils::LookPath(c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << "PATH=" << c.path << " " << c.name << " -> " << *got;
      EXPECT_EQ(got.error().message(), "exec: \"" + c.name + "\": executable file not found in $PATH");
    } else {
      ASSERT_TRUE(got.ok()) << "PATH=" << c.path << " " << c.name;
      EXPECT_EQ(*got, c.want);
    }
  }

  if (old_path) {
    ::setenv("PATH", old_path->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  ASSERT_EQ(::chdir(old_dir.c_str()), 0);
  std::filesystem::remove_all(root);
}

}  // namespace
