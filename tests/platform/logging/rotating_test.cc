#include "platform/logging/rotating.h"

#include "support/threads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Gunzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  if (!f) return "<unreadable>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

unsigned Mode(const fs::path& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class RotatingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/logrot-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Size limit of `units` KiB; each rotation is 1 s after the previous.
  std::unique_ptr<logging::RotatingFileWriter> Make(int64_t units, int backups, bool compress) {
    logging::RotatingFileWriter::Options o;
    o.path = (dir_ / "agent.log").string();
    o.max_size = units;
    o.size_unit = 1024;
    o.max_backups = backups;
    o.compress = compress;
    o.clock = [this] {
      now_ += std::chrono::seconds(1);
      return now_;
    };
    return std::make_unique<logging::RotatingFileWriter>(std::move(o));
  }

  // Rotated copies, oldest first.
  std::vector<std::string> Backups() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (n != "agent.log") names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1714979289)};
};

TEST_F(RotatingTest, OpensOnFirstWriteWithMode0600) {
  mode_t old = umask(0);
  auto w = Make(1, 0, false);
  EXPECT_FALSE(fs::exists(dir_ / "agent.log"));
  EXPECT_FALSE(w->Append("one\n"));
  umask(old);
  EXPECT_EQ(Mode(dir_ / "agent.log"), 0600u);
  EXPECT_FALSE(w->Append("two\n"));
  EXPECT_EQ(ReadFile(dir_ / "agent.log"), "one\ntwo\n");
}

TEST_F(RotatingTest, RotatesOnlyWhenAWriteWouldExceedTheLimit) {
  struct Case {
    size_t first, second;
    bool rotated;
  } cases[] = {{1000, 24, false}, {1000, 25, true}, {1024, 1, true}, {1, 1023, false}};
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    auto w = Make(1, 0, false);
    std::string a(c.first, 'a'), b(c.second, 'b');
    ASSERT_FALSE(w->Append(a));
    ASSERT_FALSE(w->Append(b));
    w->WaitIdle();
    auto backups = Backups();
    if (c.rotated) {
      ASSERT_EQ(backups.size(), 1u) << c.first << "+" << c.second;
      EXPECT_EQ(ReadFile(dir_ / backups[0]), a);
      EXPECT_EQ(ReadFile(dir_ / "agent.log"), b);
    } else {
      EXPECT_TRUE(backups.empty()) << c.first << "+" << c.second;
      EXPECT_EQ(ReadFile(dir_ / "agent.log"), a + b);
    }
  }
}

// The clean-up of old copies runs on one thread of the writer's, started
// when first needed, kept for the next rotations and joined at its end.
TEST_F(RotatingTest, TheMillIsOneThreadJoinedWhenTheWriterGoes) {
  const size_t before = testsupport::ProcessThreads();
  auto w = Make(1, 2, false);
  ASSERT_FALSE(w->Append(std::string(1000, 'a')));
  for (int i = 0; i < 5; ++i) {
    now_ += std::chrono::seconds(1);
    ASSERT_FALSE(w->Append(std::string(1000, 'b')));
    w->WaitIdle();
    EXPECT_EQ(testsupport::ProcessThreads(), before + 1) << "rotation " << i;
  }
  EXPECT_EQ(Backups().size(), 2u);
  w.reset();
  EXPECT_TRUE(testsupport::ThreadsSettleAtMost(before)) << testsupport::ProcessThreadNames();
}

TEST_F(RotatingTest, CountsTheSizeOfAnExistingFile) {
  { std::ofstream(dir_ / "agent.log") << std::string(900, 'x'); }
  auto w = Make(1, 0, false);
  ASSERT_FALSE(w->Append(std::string(100, 'y')));  // 1000 bytes: fits
  EXPECT_TRUE(Backups().empty());
  ASSERT_FALSE(w->Append(std::string(100, 'z')));  // 1100: rotate first
  w->WaitIdle();
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(ReadFile(dir_ / backups[0]), std::string(900, 'x') + std::string(100, 'y'));
  EXPECT_EQ(ReadFile(dir_ / "agent.log"), std::string(100, 'z'));
  EXPECT_EQ(Mode(dir_ / "agent.log"), 0600u);
}

TEST_F(RotatingTest, BackupNameIsUtcWithFixedMilliseconds) {
  auto w = Make(1, 0, false);
  auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1714979289));
  EXPECT_EQ(w->BackupName(base + milliseconds(12)), (dir_ / "agent-2024-05-06T07-08-09.012.log").string());
  EXPECT_EQ(w->BackupName(base), (dir_ / "agent-2024-05-06T07-08-09.000.log").string());
  EXPECT_EQ(w->BackupName(base + milliseconds(999)), (dir_ / "agent-2024-05-06T07-08-09.999.log").string());
}

TEST_F(RotatingTest, RotationsInTheSameMillisecondKeepEveryCopy) {
  logging::RotatingFileWriter::Options o;
  o.path = (dir_ / "agent.log").string();
  o.max_size = 1;
  o.size_unit = 10;
  auto fixed = std::chrono::system_clock::time_point(std::chrono::seconds(1714979289));
  o.clock = [fixed] { return fixed; };
  logging::RotatingFileWriter w(std::move(o));
  for (const char* line : {"aaaaaaa\n", "bbbbbbb\n", "ccccccc\n"}) ASSERT_FALSE(w.Append(line));
  w.WaitIdle();
  EXPECT_EQ(Backups(),
            (std::vector<std::string>{"agent-2024-05-06T07-08-09.000.log", "agent-2024-05-06T07-08-09.001.log"}));
  EXPECT_EQ(ReadFile(dir_ / "agent-2024-05-06T07-08-09.000.log"), "aaaaaaa\n");
  EXPECT_EQ(ReadFile(dir_ / "agent-2024-05-06T07-08-09.001.log"), "bbbbbbb\n");
  EXPECT_EQ(ReadFile(dir_ / "agent.log"), "ccccccc\n");
}

TEST_F(RotatingTest, RefusesALineLargerThanTheLimit) {
  auto w = Make(1, 0, false);
  auto err = w->Append(std::string(1025, 'x'));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "write length 1025 exceeds maximum file size 1024");
  EXPECT_FALSE(fs::exists(dir_ / "agent.log"));
}

TEST_F(RotatingTest, ZeroSizeMeansOneHundredUnits) {
  EXPECT_EQ(Make(0, 0, false)->max_bytes(), 100 * 1024);
  EXPECT_EQ(Make(-3, 0, false)->max_bytes(), 100 * 1024);
  EXPECT_EQ(Make(INT64_MAX, 0, false)->max_bytes(), INT64_MAX);
}

// Writes numbered lines of 100 bytes, `total` bytes in all.
std::string WriteLines(logging::RotatingFileWriter& w, size_t total) {
  std::string all;
  for (size_t i = 0; all.size() < total; ++i) {
    std::string line = std::to_string(i);
    line.resize(99, '.');
    line.push_back('\n');
    EXPECT_FALSE(w.Append(line));
    all += line;
  }
  return all;
}

TEST_F(RotatingTest, KeepsNewestBackupsCompressedAndLosesNoLineInBetween) {
  // "LogMaxSize" 1 and "LogMaxBackups" 2 with 3 units of log.
  auto w = Make(1, 2, true);
  std::string all = WriteLines(*w, 3 * 1024);
  w->WaitIdle();
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 2u);
  std::string kept;
  for (const auto& b : backups) {
    ASSERT_TRUE(b.ends_with(".log.gz")) << b;
    EXPECT_EQ(Mode(dir_ / b), 0600u);
    kept += Gunzip(dir_ / b);
  }
  kept += ReadFile(dir_ / "agent.log");
  // What is kept is exactly the tail of what was written.
  ASSERT_LE(kept.size(), all.size());
  EXPECT_EQ(kept, all.substr(all.size() - kept.size()));
  EXPECT_GE(kept.size(), 2 * 1000u);
}

TEST_F(RotatingTest, KeepsEveryBackupWhenCountIsZeroAndPlainWithoutCompression) {
  auto w = Make(1, 0, false);
  std::string all = WriteLines(*w, 5 * 1024);
  w->WaitIdle();
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 5u);
  std::string kept;
  for (const auto& b : backups) {
    EXPECT_TRUE(b.ends_with(".log")) << b;
    kept += ReadFile(dir_ / b);
  }
  kept += ReadFile(dir_ / "agent.log");
  EXPECT_EQ(kept, all);
}

TEST_F(RotatingTest, PruningLeavesOtherFilesAndCountsPlainAndCompressedCopyOnce) {
  for (const char* n : {"agent-2024-01-01T00-00-01.000.log", "agent-2024-01-01T00-00-01.000.log.gz",
                        "agent-2024-01-01T00-00-02.000.log", "agent-2024-01-01T00-00-03.000.log.gz",
                        "agent-notastamp.log", "other.log", "agent-2024-01-01T00-00-00.000.txt"}) {
    std::ofstream(dir_ / n) << "x";
  }
  auto w = Make(1, 2, false);
  ASSERT_FALSE(w->Append("first\n"));  // opening prunes once
  w->WaitIdle();
  EXPECT_EQ(Backups(),
            (std::vector<std::string>{"agent-2024-01-01T00-00-00.000.txt", "agent-2024-01-01T00-00-02.000.log",
                                      "agent-2024-01-01T00-00-03.000.log.gz", "agent-notastamp.log", "other.log"}));
}

TEST_F(RotatingTest, CompressionRedoesACopyLeftHalfDone) {
  // A crash during compression leaves the plain copy beside a partial one.
  std::string body(5000, 'q');
  std::ofstream(dir_ / "agent-2024-01-01T00-00-01.000.log") << body;
  std::ofstream(dir_ / "agent-2024-01-01T00-00-01.000.log.gz") << "partial";
  auto w = Make(1, 5, true);
  ASSERT_FALSE(w->Append("first\n"));
  w->WaitIdle();
  EXPECT_EQ(Backups(), (std::vector<std::string>{"agent-2024-01-01T00-00-01.000.log.gz"}));
  EXPECT_EQ(Gunzip(dir_ / "agent-2024-01-01T00-00-01.000.log.gz"), body);
}

TEST_F(RotatingTest, GzipFileLeavesSourceWhenTargetCannotBeWritten) {
  std::ofstream(dir_ / "src.log") << "data";
  auto err = logging::GzipFile((dir_ / "src.log").string(), (dir_ / "missing" / "x.gz").string());
  EXPECT_TRUE(err);
  EXPECT_EQ(ReadFile(dir_ / "src.log"), "data");
  EXPECT_TRUE(logging::GzipFile((dir_ / "nothing.log").string(), (dir_ / "n.gz").string()));
}

TEST_F(RotatingTest, MissingDirectoryIsCreatedPrivate) {
  logging::RotatingFileWriter::Options o;
  o.path = (dir_ / "a" / "b" / "agent.log").string();
  logging::RotatingFileWriter w(std::move(o));
  ASSERT_FALSE(w.Append("x\n"));
  EXPECT_EQ(Mode(dir_ / "a" / "b"), 0700u);
  EXPECT_EQ(ReadFile(dir_ / "a" / "b" / "agent.log"), "x\n");
}

}  // namespace
