#include "platform/utils/glob.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_child.h"

namespace utils {
namespace {

// A small tree under a fresh temporary directory.
class GlobTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/glob-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* d : {"logs", "logs/app", "logs/web", "logs/[x]", "empty"}) {
      ASSERT_EQ(::mkdir((root_ + "/" + d).c_str(), 0755), 0);
    }
    for (const char* f : {"logs/b.log", "logs/a.log", "logs/.hidden.log", "logs/c.txt", "logs/a.log.1",
                          "logs/app/x.log", "logs/web/y.log", "logs/web/z.txt", "logs/[x]/lit.log", "logs/*star"}) {
      std::ofstream(root_ + "/" + f) << "x";
    }
  }
  void TearDown() override { (void)!std::system(("rm -rf '" + root_ + "'").c_str()); }

  std::vector<std::string> Rel(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.substr(root_.size() + 1));
    return out;
  }
  std::string root_;
};

TEST_F(GlobTree, ExpandsAgainstTheFileSystem) {
  using V = std::vector<std::string>;
  struct Case {
    std::string pattern;
    V want;
  } cases[] = {
      {"logs/*.log", {"logs/.hidden.log", "logs/a.log", "logs/b.log"}},  // "*" matches a leading dot
      {"logs/?.log", {"logs/a.log", "logs/b.log"}},
      {"logs/[ab].log", {"logs/a.log", "logs/b.log"}},
      {"logs/[^a].log", {"logs/b.log"}},
      {"logs/[a-b].log*", {"logs/a.log", "logs/a.log.1", "logs/b.log"}},
      {"logs/*/*.log", {"logs/[x]/lit.log", "logs/app/x.log", "logs/web/y.log"}},
      {"logs/\\[x\\]/*", {"logs/[x]/lit.log"}},
      {"logs/\\*star", {"logs/*star"}},
      {"logs/a.log", {"logs/a.log"}},  // no special character: the path itself
      {"logs/missing.log", {}},
      {"logs/*.none", {}},
      {"empty/*", {}},
      {"nowhere/*/*.log", {}},
      {"logs/a.log/*", {}},  // a file where a directory is expected
  };
  for (const auto& c : cases) {
    auto got = Glob(root_ + "/" + c.pattern);
    ASSERT_TRUE(got.ok()) << c.pattern << ": " << got.error().message();
    EXPECT_EQ(Rel(*got), c.want) << c.pattern;
  }
}

TEST_F(GlobTree, MalformedPatternsAreReported) {
  for (const char* p : {"logs/[", "logs/[a-", "logs/[]", "logs/\\", "logs/[z-]*.log", "missing/*/[.log"}) {
    auto got = Glob(root_ + "/" + p);
    ASSERT_FALSE(got.ok()) << p;
    EXPECT_TRUE(got.error().Is(ErrBadPattern())) << p;
  }
}

// A directory that cannot be read is passed over without an error. Root
// reads everything, so the expansion runs in a child as "nobody".
TEST_F(GlobTree, UnreadableDirectoriesArePassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root_ + "/logs").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root_ + "/logs/app").c_str(), 0700), 0);
  auto run = testsupport::RunForked([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto got = Glob(root_ + "/logs/*/*.log");
    if (!got.ok()) ::_exit(3);
    std::string out;
    for (const auto& p : *got) out += p + "\n";
    return out;
  });
  ASSERT_TRUE(WIFEXITED(run.status));
  ASSERT_EQ(WEXITSTATUS(run.status), 0);
  const std::string& out = run.output;
  EXPECT_EQ(out, root_ + "/logs/[x]/lit.log\n" + root_ + "/logs/web/y.log\n");
}

TEST(GlobRelative, RelativePatternsStayRelative) {
  char tmpl[] = "/tmp/glob-rel-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  std::ofstream(root + "/one.log") << "x";
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(root.c_str()), 0);
  auto got = Glob("*.log");
  ASSERT_EQ(::chdir(cwd), 0);
  (void)!std::system(("rm -rf '" + root + "'").c_str());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::vector<std::string>{"one.log"});
}

}  // namespace
}  // namespace utils
