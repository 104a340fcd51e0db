#include "platform/utils/file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/utils-file-XXXXXX";
    path_ = ::mkdtemp(t);
  }
  ~TempDir() { (void)std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

mode_t Mode(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(WriteFileAtomicTest, CreatesReplacesAndLeavesNoTemporaryFile) {
  TempDir d;
  std::string p = d.path() + "/f.yaml";
  ASSERT_FALSE(utils::WriteFileAtomic(p, "one\n", 0600));
  EXPECT_EQ(*utils::ReadFile(p), "one\n");
  EXPECT_EQ(Mode(p), 0600u);
  ASSERT_FALSE(utils::WriteFileAtomic(p, "two", 0640));
  EXPECT_EQ(*utils::ReadFile(p), "two");
  EXPECT_EQ(Mode(p), 0640u);
  EXPECT_EQ(List(d.path()), std::vector<std::string>{"f.yaml"});
}

TEST(WriteFileAtomicTest, FailureKeepsTheOldFile) {
  TempDir d;
  std::string p = d.path() + "/f";
  ASSERT_FALSE(utils::WriteFileAtomic(p, "good", 0600));
  // Renaming over a directory fails after the data was written.
  std::string dir_target = d.path() + "/sub";
  ASSERT_EQ(::mkdir(dir_target.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir_target + "/x").c_str(), 0700), 0);
  auto err = utils::WriteFileAtomic(dir_target, "new", 0600);
  EXPECT_TRUE(err);
  EXPECT_EQ(*utils::ReadFile(p), "good");
  auto names = List(d.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f", "sub"})) << "the temporary file is removed";
  EXPECT_TRUE(utils::WriteFileAtomic(d.path() + "/missing/f", "x", 0600));
}

// A fixed temporary name, no replacing, and a directory made again: the
// forms the spool writes its files with.
TEST(WriteFileAtomicTest, FixedTemporaryNameNoReplaceAndMissingDirectory) {
  TempDir d;
  const std::string p = d.path() + "/f.json";
  utils::AtomicWriteOptions o;
  o.mode = 0644;
  o.temp_path = p + ".tmp";
  o.no_replace = true;
  utils::AtomicWriteStep step = utils::AtomicWriteStep::kWrite;
  ASSERT_FALSE(utils::WriteFileAtomic(p, "one", o, &step));
  EXPECT_EQ(step, utils::AtomicWriteStep::kNone);
  EXPECT_EQ(Mode(p), 0644u);
  // An existing target is left alone: EEXIST, found at the rename.
  auto err = utils::WriteFileAtomic(p, "two", o, &step);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.sys_errno(), EEXIST);
  EXPECT_EQ(step, utils::AtomicWriteStep::kRename);
  EXPECT_EQ(*utils::ReadFile(p), "one");
  EXPECT_EQ(List(d.path()), std::vector<std::string>{"f.json"}) << "our temporary file is removed";
  // Another writer's temporary file: EEXIST at once, and it stays.
  const std::string q = d.path() + "/g.json";
  ASSERT_FALSE(utils::WriteFileAtomic(q + ".tmp", "theirs", 0644));
  o.temp_path = q + ".tmp";
  err = utils::WriteFileAtomic(q, "mine", o, &step);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.sys_errno(), EEXIST);
  EXPECT_EQ(step, utils::AtomicWriteStep::kWrite);
  EXPECT_EQ(*utils::ReadFile(q + ".tmp"), "theirs");
  // Without no_replace a fixed temporary file is truncated and the target replaced.
  o.no_replace = false;
  ASSERT_FALSE(utils::WriteFileAtomic(q, "mine", o));
  EXPECT_EQ(*utils::ReadFile(q), "mine");
  EXPECT_FALSE(::access((q + ".tmp").c_str(), F_OK) == 0);
  // A missing directory: made again once when asked, else an error.
  const std::string sub = d.path() + "/gone";
  o.temp_path = sub + "/h.json.tmp";
  int made = 0;
  o.remake_dir = [&] {
    ++made;
    return ::mkdir(sub.c_str(), 0750) == 0;
  };
  ASSERT_FALSE(utils::WriteFileAtomic(sub + "/h.json", "x", o));
  EXPECT_EQ(made, 1);
  EXPECT_EQ(*utils::ReadFile(sub + "/h.json"), "x");
  o.temp_path = d.path() + "/never/h.json.tmp";
  o.remake_dir = [&] {
    ++made;
    return false;
  };
  err = utils::WriteFileAtomic(d.path() + "/never/h.json", "x", o, &step);
  EXPECT_EQ(err.sys_errno(), ENOENT);
  EXPECT_EQ(made, 2);
}

TEST(MkdirAllTest, NestedExistingAndBlocked) {
  TempDir d;
  std::string deep = d.path() + "/a/b/c";
  ASSERT_FALSE(utils::MkdirAll(deep, 0700));
  EXPECT_EQ(Mode(deep), 0700u);
  EXPECT_EQ(Mode(d.path() + "/a"), 0700u);
  EXPECT_FALSE(utils::MkdirAll(deep, 0700)) << "an existing directory is fine";
  ASSERT_FALSE(utils::WriteFileAtomic(d.path() + "/file", "x", 0600));
  EXPECT_TRUE(utils::MkdirAll(d.path() + "/file", 0700));
  EXPECT_TRUE(utils::MkdirAll(d.path() + "/file/sub", 0700));
}

TEST(DirNameTest, Table) {
  EXPECT_EQ(utils::DirName("/etc/x/config.yaml"), "/etc/x");
  EXPECT_EQ(utils::DirName("/config.yaml"), "/");
  EXPECT_EQ(utils::DirName("config.yaml"), ".");
}

}  // namespace

TEST(ReadSmallFileTest, ReadsRegularFilesUpToTheCap) {
  TempDir d;
  std::string p = d.path() + "/f";
  std::string big(10000, 'x');
  big[9999] = 'y';
  ASSERT_FALSE(utils::WriteFileAtomic(p, big, 0600));
  struct Case {
    size_t cap;
    std::string want;
  } cases[] = {
      {1 << 20, big}, {big.size(), big}, {4096, big.substr(0, 4096)}, {5000, big.substr(0, 5000)}, {0, ""},
  };
  for (const auto& c : cases) {
    auto r = utils::ReadSmallFile(p, c.cap);
    ASSERT_TRUE(r) << c.cap << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.cap;
  }
  ASSERT_FALSE(utils::WriteFileAtomic(p, "", 0600));
  EXPECT_EQ(*utils::ReadSmallFile(p, 100), "");
}

TEST(ReadSmallFileTest, ProcFilesWithZeroSizeReadWhole) {
  auto r = utils::ReadSmallFile("/proc/self/stat", 1 << 20);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->rfind(std::to_string(::getpid()) + " (", 0), 0u) << *r;
}

TEST(ReadSmallFileTest, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir d;
  std::string fifo = d.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer: a blocking open would hang here.
  auto r = utils::ReadSmallFile(fifo, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + fifo + ": not a regular file");
  EXPECT_FALSE(utils::ReadSmallFile(d.path(), 100));
  EXPECT_FALSE(utils::ReadSmallFile("/dev/null", 100));
  auto missing = utils::ReadSmallFile(d.path() + "/none", 100);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("open " + d.path() + "/none"), std::string::npos);
}
