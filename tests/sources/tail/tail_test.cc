#include "sources/tail/tail.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/text/ascii.h"
#include "support/sanitizers.h"
#include "support/test_server.h"
#include "support/threads.h"

// The inotify tracker's kernel watches are made through this definition,
// which goes straight to the system call: a test can change the watched
// path exactly around the kernel's watch of it, an order that timing alone
// gives only rarely.
namespace {
struct AddWatchHook {
  std::mutex mu;
  std::string path;
  std::function<void()> before, after;  // run once, on the tracker's thread
};
AddWatchHook& Hook() {
  static AddWatchHook h;
  return h;
}
}  // namespace

extern "C" int inotify_add_watch(int fd, const char* name, uint32_t mask) noexcept {
  std::function<void()> before, after;
  {
    std::lock_guard<std::mutex> lk(Hook().mu);
    if (!Hook().path.empty() && Hook().path == name) {
      before.swap(Hook().before);
      after.swap(Hook().after);
      Hook().path.clear();
    }
  }
  if (before) before();
  const int e = errno;
  const long wd = ::syscall(SYS_inotify_add_watch, fd, name, mask);
  const int watch_errno = errno;
  if (after) after();
  errno = wd < 0 ? watch_errno : e;
  return static_cast<int>(wd);
}

namespace tail {
namespace {

using namespace std::chrono_literals;

void WriteFile(const std::string& path, const std::string& content, bool append = false) {
  std::ofstream f(path, append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary);
  f << content;
}

struct Got {
  std::string text;
  int64_t num;
  int64_t offset;
  bool operator==(const Got&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << "{\"" << g.text << "\", " << g.num << ", " << g.offset << "}";
}

// The tail's log lines, kept for the checks.
struct Messages {
  std::mutex mu;
  std::vector<std::string> lines;
  Logger Log() {
    return [this](const std::string& m) {
      std::lock_guard<std::mutex> lk(mu);
      lines.push_back(m);
    };
  }
  size_t Count(const std::string& m) {
    std::lock_guard<std::mutex> lk(mu);
    size_t n = 0;
    for (const auto& l : lines) n += l == m;
    return n;
  }
};

Config Follow(Messages& m, bool poll = true) {
  Config c;
  c.ReOpen = true;
  c.Follow = true;
  c.Poll = poll;
  c.Log = m.Log();
  return c;
}

// Both watchers: polling and inotify.
class TailBothWatchers : public ::testing::TestWithParam<bool> {
 protected:
  Config Follow(Messages& m) { return tail::Follow(m, GetParam()); }
};
INSTANTIATE_TEST_SUITE_P(Watchers, TailBothWatchers, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Polling" : "Inotify"; });

long ThreadsOfThisProcess() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// The next n lines, each waited for with a generous bound.
std::vector<Got> Take(Tail& t, size_t n) {
  std::vector<Got> out;
  while (out.size() < n) {
    Line l;
    auto st = t.Lines().Recv(l, runtime::Context(), runtime::SteadyClock::now() + 15s);
    if (st != runtime::ChanStatus::kOk) break;
    out.push_back({l.Text, l.Num, l.Seek.Offset});
  }
  return out;
}

// True when no line arrives within the bound (used only where a line
// would be a fault, after the expected ones were taken).
bool Quiet(Tail& t, std::chrono::milliseconds d = 700ms) {
  Line l;
  return t.Lines().Recv(l, runtime::Context(), runtime::SteadyClock::now() + d) != runtime::ChanStatus::kOk;
}

std::unique_ptr<Tail> Start(const std::string& path, Config c) {
  auto t = TailFile(path, std::move(c));
  EXPECT_TRUE(t.ok()) << t.error().message();
  return t.ok() ? std::move(*t) : nullptr;
}

TEST(TailLines, LineEndsAndOffsets) {
  struct Case {
    std::string content;
    std::vector<Got> want;
  } cases[] = {
      {"ab\ncd\n", {{"ab", 1, 3}, {"cd", 2, 6}}},
      {"x\r\ny\n", {{"x", 1, 3}, {"y", 2, 5}}},
      {"x\r\r\n", {{"x", 1, 4}}},
      {"\r\n\n", {{"", 1, 2}, {"", 2, 3}}},
      {"a\rb\n", {{"a\rb", 1, 4}}},
      {"abc", {{"abc", 1, 3}}},  // a partial last line goes out at once
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    std::string path = dir.Write("f.log", c.content);
    Messages m;
    auto t = Start(path, Follow(m));
    ASSERT_TRUE(t);
    EXPECT_EQ(Take(*t, c.want.size()), c.want) << c.content;
    auto tell = t->Tell();
    ASSERT_TRUE(tell.ok());
    EXPECT_EQ(*tell, static_cast<int64_t>(c.content.size()));
    EXPECT_FALSE(t->Stop());
  }
}

TEST(TailLines, WithoutFollowEndsAtTheFirstEndOfFile) {
  testsupport::TempDir dir;
  std::string path = dir.Write("f.log", "one\ntwo");
  Config c;
  c.Poll = true;
  c.Log = DiscardLogger();
  auto t = Start(path, c);
  ASSERT_TRUE(t);
  EXPECT_EQ(Take(*t, 3), (std::vector<Got>{{"one", 1, 4}, {"two", 2, 7}}));
  EXPECT_FALSE(t->Tomb().Wait());
}

// After a partial last line, reading goes on right after it: bytes
// appended meanwhile are not skipped.
TEST_P(TailBothWatchers, PartialLineThenTheRestAndAppends) {
  testsupport::TempDir dir;
  std::string path = dir.Write("f.log", "abc");
  Messages m;
  auto t = Start(path, Follow(m));
  ASSERT_TRUE(t);
  EXPECT_EQ(Take(*t, 1), (std::vector<Got>{{"abc", 1, 3}}));
  WriteFile(path, "def\nghi\n", true);
  EXPECT_EQ(Take(*t, 2), (std::vector<Got>{{"def", 2, 7}, {"ghi", 3, 11}}));
  for (int i = 0; i < 20; ++i) WriteFile(path, "n" + std::to_string(i) + "\n", true);
  auto got = Take(*t, 20);
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got.back().text, "n19");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(got.back().offset, st.st_size);
}

TEST(TailFollow, LocationFromASavedOffset) {
  testsupport::TempDir dir;
  std::string content;
  for (int i = 0; i < 100; ++i) content += "line-" + std::to_string(1000 + i) + "\n";  // 10 bytes each
  std::string path = dir.Write("f.log", content);
  Messages m;
  Config c = Follow(m);
  c.Location = SeekInfo{500, 0};
  auto t = Start(path, c);
  ASSERT_TRUE(t);
  auto got = Take(*t, 50);
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got.front(), (Got{"line-1050", 1, 510}));
  EXPECT_EQ(got.back(), (Got{"line-1099", 50, 1000}));
}

// A saved offset beyond the end of a file that shrank meanwhile: the first
// poll sees a truncation and the file is read from its start.
TEST(TailFollow, SavedOffsetBeyondTheEndReadsFromTheStart) {
  testsupport::TempDir dir;
  std::string path = dir.Write("f.log", "short\nfile\n");
  Messages m;
  Config c = Follow(m);
  c.Location = SeekInfo{1000, 0};
  auto t = Start(path, c);
  ASSERT_TRUE(t);
  EXPECT_EQ(Take(*t, 2), (std::vector<Got>{{"short", 1, 6}, {"file", 2, 11}}));
  EXPECT_EQ(m.Count("Re-opening truncated file " + path + " ..."), 1u);
  EXPECT_EQ(m.Count("Successfully reopened truncated " + path), 1u);
}

// Rotation by rename: the lines written just before the rename come from
// the old descriptor, then the new file is read from its start.
TEST_P(TailBothWatchers, RenameReadsTheOldFileToItsEndThenTheNewOne) {
  testsupport::TempDir dir;
  std::string path = dir.Write("f.log", "1\n2\n");
  Messages m;
  auto t = Start(path, Follow(m));
  ASSERT_TRUE(t);
  EXPECT_EQ(Take(*t, 2), (std::vector<Got>{{"1", 1, 2}, {"2", 2, 4}}));
  WriteFile(path, "3\n4\n", true);
  ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
  WriteFile(path, "new-1\nnew-2\n");
  auto got = Take(*t, 4);
  EXPECT_EQ(got, (std::vector<Got>{{"3", 3, 6}, {"4", 4, 8}, {"new-1", 1, 6}, {"new-2", 2, 12}}));
  EXPECT_EQ(m.Count("Re-opening moved/deleted file " + path + " ..."), 1u);
  EXPECT_TRUE(Quiet(*t));
}

// The path changes between the tracker's watch of it and the watcher's
// look at it: the watch fails on the missing path, then the path names a
// file again. A rotation (the new file already there) is followed as
// rotations are; the reader's own file moved back is simply watched.
TEST(TailInotify, PathChangedAroundTheKernelWatchIsFollowed) {
  struct Case {
    const char* name;
    bool replaced;  // else the same file moved back
    std::vector<Got> want;
  } cases[] = {
      {"renamed, then a new file created", true, {{"3", 3, 6}, {"4", 4, 8}, {"new-1", 1, 6}, {"new-2", 2, 12}}},
      {"renamed and moved back", false, {{"3", 3, 6}, {"4", 4, 8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = dir.Write("f.log", "1\n2\n");
    auto fired = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard<std::mutex> lk(Hook().mu);
      Hook().path = watch::CleanPath(path);
      // The first watch of the file is asked for once the tail has read it
      // to its end.
      Hook().before = [path] {
        WriteFile(path, "3\n4\n", true);
        EXPECT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
      };
      Hook().after = [path, fired, replaced = c.replaced] {
        if (replaced) {
          WriteFile(path, "new-1\nnew-2\n");
        } else {
          EXPECT_EQ(::rename((path + ".1").c_str(), path.c_str()), 0);
        }
        *fired = true;
      };
    }
    Messages m;
    auto t = Start(path, Follow(m, false));
    ASSERT_TRUE(t);
    std::vector<Got> want = {{"1", 1, 2}, {"2", 2, 4}};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(Take(*t, want.size()), want);
    EXPECT_TRUE(fired->load());
    EXPECT_EQ(m.Count("Re-opening moved/deleted file " + path + " ..."), c.replaced ? 1u : 0u);
    EXPECT_TRUE(Quiet(*t));
    auto reason = t->Stop();
    EXPECT_FALSE(reason) << reason.message();
    std::lock_guard<std::mutex> lk(Hook().mu);
    Hook().path.clear();
    Hook().before = nullptr;
    Hook().after = nullptr;
  }
}

TEST_P(TailBothWatchers, CreateAfterDeleteAndWaitingForTheFile) {
  testsupport::TempDir dir;
  std::string path = dir.File("f.log");
  Messages m;
  auto t = Start(path, Follow(m));
  ASSERT_TRUE(t);
  for (int i = 0; i < 200 && m.Count("Waiting for " + path + " to appear...") < 1; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(m.Count("Waiting for " + path + " to appear..."), 1u);
  WriteFile(path, "first\n");
  EXPECT_EQ(Take(*t, 1), (std::vector<Got>{{"first", 1, 6}}));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Written after the deletion is noticed.
  for (int i = 0; i < 200 && m.Count("Waiting for " + path + " to appear...") < 2; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(m.Count("Waiting for " + path + " to appear..."), 2u);
  WriteFile(path, "second\n");
  EXPECT_EQ(Take(*t, 1), (std::vector<Got>{{"second", 1, 7}}));
  EXPECT_EQ(m.Count("Successfully reopened " + path), 1u);
}

// copytruncate: the file is emptied and written again from its start.
TEST_P(TailBothWatchers, TruncationReadsFromTheStart) {
  testsupport::TempDir dir;
  std::string path = dir.Write("f.log", "aaaa\nbbbb\ncccc\n");
  Messages m;
  auto t = Start(path, Follow(m));
  ASSERT_TRUE(t);
  EXPECT_EQ(Take(*t, 3).size(), 3u);
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  // Seen before the new content arrives: the truncation is noticed first.
  for (int i = 0; i < 200 && m.Count("Successfully reopened truncated " + path) == 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  WriteFile(path, "x\n", true);
  EXPECT_EQ(Take(*t, 1), (std::vector<Got>{{"x", 1, 2}}));
  EXPECT_TRUE(Quiet(*t));
}

// A directory, a FIFO or a device is never read: the tail ends with the
// read error, whether it waited for the file or had to open it at once.
TEST(TailErrors, NotRegularFilesEndTheTailWithAReadError) {
  testsupport::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.File("zero").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.File("dir").c_str(), 0755), 0);
  for (const char* name : {"fifo", "zero", "dir"}) {
    for (bool must_exist : {false, true}) {
      SCOPED_TRACE(std::string(name) + (must_exist ? " MustExist" : ""));
      Messages m;
      Config cfg = Follow(m);
      cfg.MustExist = must_exist;
      auto t = Start(dir.File(name), cfg);
      ASSERT_TRUE(t);
      Line l;
      EXPECT_EQ(t->Lines().Recv(l, runtime::Context(), runtime::SteadyClock::now() + 15s),
                runtime::ChanStatus::kClosed);
      const std::string path = dir.File(name);
      EXPECT_EQ(t->Tomb().Wait().message(), "Error reading " + path + ": read " + path + ": not a regular file");
    }
  }
}

TEST(TailErrors, StatusErrorWhilePollingEndsOnlyThisTail) {
  testsupport::TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("d").c_str(), 0755), 0);
  std::string path = dir.Write("d/f.log", "x\n");
  Messages m;
  auto t = Start(path, Follow(m));
  ASSERT_TRUE(t);
  EXPECT_EQ(Take(*t, 1).size(), 1u);
  std::this_thread::sleep_for(300ms);  // let the watch begin; the outcome does not depend on it
  ASSERT_EQ(::rename(dir.File("d").c_str(), dir.File("d.old").c_str()), 0);
  WriteFile(dir.File("d"), "a file where the directory was");
  Line l;
  EXPECT_EQ(t->Lines().Recv(l, runtime::Context(), runtime::SteadyClock::now() + 15s), runtime::ChanStatus::kClosed);
  EXPECT_EQ(t->Tomb().Wait().message().rfind("Failed to stat file " + path, 0), 0u) << t->Tomb().Err().message();
}

TEST(TailErrors, SettingsThatCannotWork) {
  testsupport::TempDir dir;
  Config bad_encoding;
  bad_encoding.Poll = true;
  bad_encoding.Follow = true;
  bad_encoding.Encoding = "no-such-charset";
  auto b = TailFile(dir.Write("f.log", "x\n"), bad_encoding);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "ianaindex: invalid encoding name");

  // MustExist: the open error is returned and no tail runs.
  Config must;
  must.MustExist = true;
  must.Follow = true;
  must.Poll = true;
  auto m = TailFile(dir.File("missing.log"), must);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "open " + dir.File("missing.log") + ": No such file or directory");
}

TEST(TailErrorsDeathTest, ReOpenWithoutFollowEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Config no_follow;
  no_follow.ReOpen = true;
  no_follow.Poll = true;
  EXPECT_EXIT((void)TailFile("/nonexistent", no_follow), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} FATAL -- cannot set ReOpen without Follow\\.\n");
}

// The agent's own bound: a file without line feeds is cut into parts of
// at most 1 MiB, each with its exact offset; memory stays bounded by the
// part size.
constexpr size_t kMaxLineBytes = 1 << 20;

TEST(TailLines, LongLinesAreCutAtTheCap) {
  testsupport::TempDir dir;
  const size_t total = 2 * kMaxLineBytes + kMaxLineBytes / 2;
  std::string path = dir.Write("f.log", std::string(total, 'a'));
  Messages m;
  Config c = Follow(m);
  c.MaxReadBytes = kMaxLineBytes;
  auto t = Start(path, c);
  ASSERT_TRUE(t);
  std::vector<int64_t> offsets;
  std::vector<size_t> sizes;
  for (int i = 0; i < 3; ++i) {
    Line l;
    ASSERT_EQ(t->Lines().Recv(l, runtime::Context(), runtime::SteadyClock::now() + 15s), runtime::ChanStatus::kOk);
    offsets.push_back(l.Seek.Offset);
    sizes.push_back(l.Text.size());
  }
  const auto cap = static_cast<int64_t>(kMaxLineBytes);
  EXPECT_EQ(offsets, (std::vector<int64_t>{cap, 2 * cap, static_cast<int64_t>(total)}));
  EXPECT_EQ(sizes, (std::vector<size_t>{kMaxLineBytes, kMaxLineBytes, kMaxLineBytes / 2}));
}

// Peak resident memory of this process, in KiB.
long PeakRssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// 50 MB without a single line feed: read in 1 MiB parts, memory bounded
// by the part size, not the file size.
TEST(TailLines, FiftyMegabytesWithoutLineFeedsKeepMemoryBounded) {
  testsupport::TempDir dir;
  const size_t total = 50u << 20;
  std::string path = dir.File("big.log");
  {
    std::ofstream f(path, std::ios::binary);
    std::string chunk(1 << 20, 'z');
    for (size_t i = 0; i < total / chunk.size(); ++i) f << chunk;
  }
  long before = PeakRssKiB();
  Messages m;
  Config c = Follow(m);
  c.MaxReadBytes = kMaxLineBytes;
  auto t = Start(path, c);
  ASSERT_TRUE(t);
  size_t bytes = 0;
  int64_t last = 0;
  while (bytes < total) {
    Line l;
    ASSERT_EQ(t->Lines().Recv(l, runtime::Context(), runtime::SteadyClock::now() + 30s), runtime::ChanStatus::kOk);
    ASSERT_LE(l.Text.size(), kMaxLineBytes);
    bytes += l.Text.size();
    last = l.Seek.Offset;
  }
  EXPECT_EQ(last, static_cast<int64_t>(total));
  long grown = PeakRssKiB() - before;
#if defined(AGENT_TEST_ASAN) || defined(AGENT_TEST_TSAN)
  // The sanitizers keep freed memory in quarantine: no bound to check.
  (void)grown;
#else
  EXPECT_LT(grown, 16 * 1024) << "KiB grown while reading 50 MiB";
#endif
}

TEST(TailStop, StopWhileTheConsumerTakesNothing) {
  testsupport::TempDir dir;
  std::string path = dir.Write("f.log", "pending\nmore\n");
  Messages m;
  auto t = Start(path, Follow(m));
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->Stop());
  EXPECT_TRUE(t->Lines().closed());
  Line l;
  EXPECT_EQ(t->Lines().Recv(l, runtime::Context(), runtime::SteadyClock::now() + 1s), runtime::ChanStatus::kClosed);
}

// ---- Reader settings ----

// Follow with a partial last line: handed over at once, or held back
// until its line feed with CompleteLines.
TEST(TailSettings, CompleteLines) {
  struct Case {
    bool complete;
    std::vector<Got> want;
  } cases[] = {
      {false, {{"abc", 1, 3}, {"def", 2, 7}}},
      {true, {{"abcdef", 1, 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.complete);
    testsupport::TempDir dir;
    std::string path = dir.Write("f.log", "abc");
    Messages m;
    Config cfg = Follow(m);
    cfg.CompleteLines = c.complete;
    auto t = Start(path, cfg);
    ASSERT_TRUE(t);
    if (c.complete) {
      EXPECT_TRUE(Quiet(*t)) << "the partial line waits for its end";
    } else {
      EXPECT_EQ(Take(*t, 1), (std::vector<Got>{c.want[0]}));
    }
    WriteFile(path, "def\n", true);
    EXPECT_EQ(Take(*t, 1), (std::vector<Got>{c.want.back()}));
    EXPECT_TRUE(Quiet(*t, 300ms));
  }

  // Without Follow the fragment goes out at the end of the file.
  testsupport::TempDir dir;
  Config once;
  once.Poll = true;
  once.CompleteLines = true;
  once.Log = DiscardLogger();
  auto t = Start(dir.Write("f.log", "x\ny"), once);
  ASSERT_TRUE(t);
  EXPECT_EQ(Take(*t, 3), (std::vector<Got>{{"x", 1, 2}, {"y", 2, 3}}));
}

TEST(TailSettings, MaxLineSizeCutsAtBytePositionsWithOneOffset) {
  struct Case {
    int max;
    std::string content;
    std::vector<Got> want;
  } cases[] = {
      {4, "abcdefghij\n", {{"abcd", 1, 11}, {"efgh", 2, 11}, {"ij", 3, 11}}},
      {4, "abcd\nxy\n", {{"abcd", 1, 5}, {"xy", 2, 8}}},
      // A two-byte character split in the middle.
      {2, "a\xC3\xA9z\n", {{"a\xC3", 1, 5}, {"\xA9z", 2, 5}}},
      // Below the reader's smallest buffer: lines still come whole first.
      {1, "abc\n", {{"a", 1, 4}, {"b", 2, 4}, {"c", 3, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    testsupport::TempDir dir;
    Config cfg;
    cfg.Poll = true;
    cfg.MaxLineSize = c.max;
    cfg.Log = DiscardLogger();
    auto t = Start(dir.Write("f.log", c.content), cfg);
    ASSERT_TRUE(t);
    EXPECT_EQ(Take(*t, c.want.size() + 1), c.want);
  }
}

// Size 3 and a burst of four lines: the fourth is still delivered, then
// the notice line, a pause of one second, and reading goes on at the end
// of the file: lines already there are skipped, new ones come.
TEST(TailSettings, RateLimiterPausesAndSkipsToTheEnd) {
  testsupport::TempDir dir;
  std::string path = dir.Write("f.log", "1\n2\n3\n4\n5\n6\n");
  Messages m;
  Config cfg = Follow(m);
  // A clock that never moves: nothing leaks away.
  const auto fixed = std::chrono::steady_clock::now();
  cfg.RateLimiter = std::make_shared<ratelimiter::LeakyBucket>(3, std::chrono::seconds(1), [fixed] { return fixed; });
  auto t = Start(path, cfg);
  ASSERT_TRUE(t);
  EXPECT_EQ(Take(*t, 4), (std::vector<Got>{{"1", 1, 2}, {"2", 2, 4}, {"3", 3, 6}, {"4", 4, 8}}));
  Line notice;
  ASSERT_EQ(t->Lines().Recv(notice, runtime::Context(), runtime::SteadyClock::now() + 15s), runtime::ChanStatus::kOk);
  EXPECT_EQ(notice.Text, "Too much log activity; waiting a second before resuming tailing");
  EXPECT_EQ(notice.Err.message(), notice.Text);
  EXPECT_EQ(notice.Num, 4);
  EXPECT_EQ(notice.Seek.Offset, 8);
  EXPECT_EQ(m.Count("Leaky bucket full (" + path + "); entering 1s cooloff period."), 1u);
  // After the pause the tail stands at the end: 5 and 6 never come.
  for (int i = 0; i < 300 && t->Tell().value() != 12; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(t->Tell().value(), 12);
  WriteFile(path, "7\n", true);
  EXPECT_EQ(Take(*t, 1), (std::vector<Got>{{"7", 5, 14}}));
  EXPECT_EQ(cfg.RateLimiter->Level(), 3.0);
}

// A partial last line the bucket refuses is logged like a whole line; it
// is not followed by the notice line or the pause (the tail waits for
// changes, or ends without Follow).
TEST(TailSettings, RateLimiterLogsEveryRefusalAPartialLastLineIncluded) {
  struct Case {
    const char* name;
    bool follow;
    bool complete_lines;
  } cases[] = {
      {"follow", true, false},
      {"no follow, complete lines", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    std::string path = dir.Write("f.log", "a\nb");
    Messages m;
    Config cfg = Follow(m);
    cfg.Follow = c.follow;
    cfg.ReOpen = c.follow;
    cfg.CompleteLines = c.complete_lines;
    const auto fixed = std::chrono::steady_clock::now();
    cfg.RateLimiter = std::make_shared<ratelimiter::LeakyBucket>(1, std::chrono::seconds(1), [fixed] { return fixed; });
    auto t = Start(path, cfg);
    ASSERT_TRUE(t);
    EXPECT_EQ(Take(*t, 2), (std::vector<Got>{{"a", 1, 2}, {"b", 2, 3}}));
    const std::string full = "Leaky bucket full (" + path + "); entering 1s cooloff period.";
    if (!c.follow) {
      EXPECT_FALSE(t->Tomb().Wait());
    }
    for (int i = 0; i < 1500 && m.Count(full) == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(m.Count(full), 1u);
    if (c.follow) {
      EXPECT_TRUE(Quiet(*t)) << "no notice line after a partial line";
    }
  }
}

TEST(LeakyBucket, PourAndLeak) {
  auto now = std::chrono::steady_clock::now();
  ratelimiter::LeakyBucket b(3, std::chrono::seconds(1), [&now] { return now; });
  EXPECT_TRUE(b.Pour(2));
  EXPECT_FALSE(b.Pour(2));
  EXPECT_EQ(b.Fill, 2.0) << "a refused pour leaves the content";
  now += std::chrono::milliseconds(1500);
  EXPECT_FALSE(b.Pour(3)) << "only 1.5 units leaked away";
  EXPECT_DOUBLE_EQ(b.Fill, 0.5);
  EXPECT_TRUE(b.Pour(2));
  EXPECT_DOUBLE_EQ(b.Fill, 2.5);
  now += std::chrono::seconds(10);
  EXPECT_EQ(b.Level(), 0.0) << "never below empty";
}

TEST(TailSettings, LocationWithEachWhence) {
  const std::string content = "0123456789\nabcdefghij\n";
  struct Case {
    SeekInfo at;
    std::vector<Got> want;
    std::string reason;
  } cases[] = {
      {{0, 0}, {{"0123456789", 1, 11}, {"abcdefghij", 2, 22}}, ""},
      {{11, 0}, {{"abcdefghij", 1, 22}}, ""},
      {{5, 1}, {{"56789", 1, 11}, {"abcdefghij", 2, 22}}, ""},
      {{-11, 2}, {{"abcdefghij", 1, 22}}, ""},
      {{-3, 0}, {}, "Seek error on "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.at.Offset) + "/" + std::to_string(c.at.Whence));
    testsupport::TempDir dir;
    std::string path = dir.Write("f.log", content);
    Config cfg;
    cfg.Poll = true;
    cfg.Location = c.at;
    cfg.Log = DiscardLogger();
    auto t = Start(path, cfg);
    ASSERT_TRUE(t);
    EXPECT_EQ(Take(*t, c.want.size() + 1), c.want);
    auto reason = t->Tomb().Wait();
    if (c.reason.empty()) {
      EXPECT_FALSE(reason) << reason.message();
    } else {
      EXPECT_EQ(reason.message().rfind(c.reason + path + ": ", 0), 0u) << reason.message();
    }
  }
}

TEST(TailSettings, MustExistOpensAtOnce) {
  testsupport::TempDir dir;
  std::string path = dir.Write("f.log", "here\n");
  Config cfg;
  cfg.Poll = true;
  cfg.MustExist = true;
  cfg.Follow = true;
  Messages m;
  cfg.Log = m.Log();
  auto t = Start(path, cfg);
  ASSERT_TRUE(t);
  // Deleted right away: the tail already holds it open.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(Take(*t, 1), (std::vector<Got>{{"here", 1, 5}}));
  EXPECT_EQ(m.Count("Waiting for " + path + " to appear..."), 0u);
}

// A named pipe: lines arrive as they are written, no position is asked of
// it and nothing is sought.
TEST(TailSettings, PipeReadsAFifo) {
  testsupport::TempDir dir;
  std::string path = dir.File("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  Messages m;
  Config cfg = Follow(m);
  cfg.Pipe = true;
  auto t = Start(path, cfg);
  ASSERT_TRUE(t);
  int w = ::open(path.c_str(), O_WRONLY);  // waits for the tail's open
  ASSERT_GE(w, 0);
  ASSERT_EQ(::write(w, "a\nb\n", 4), 4);
  EXPECT_EQ(Take(*t, 2), (std::vector<Got>{{"a", 1, 2}, {"b", 2, 4}}));
  ASSERT_EQ(::write(w, "c\n", 2), 2);
  EXPECT_EQ(Take(*t, 1), (std::vector<Got>{{"c", 3, 6}}));
  ::close(w);
  EXPECT_FALSE(t->Stop());

  // A position cannot be applied to a pipe.
  Config located = Follow(m);
  located.Pipe = true;
  located.Location = SeekInfo{3, 0};
  auto l = Start(path, located);
  ASSERT_TRUE(l);
  int w2 = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  auto reason = l->Tomb().Wait();
  if (w2 >= 0) ::close(w2);
  EXPECT_EQ(reason.message().rfind("Seek error on " + path + ": ", 0), 0u) << reason.message();
}

// Tails take no thread of their own: hundreds of them run on the
// Runner's few.
TEST(TailThreads, ManyTailsShareTheRunnersThreads) {
  auto runner = Runner::Start(2);
  ASSERT_TRUE(runner.ok());
  EXPECT_EQ((*runner)->Threads(), 3u);
  testsupport::TempDir dir;
  const long before = ThreadsOfThisProcess();
  std::vector<std::unique_ptr<Tail>> tails;
  for (int i = 0; i < 300; ++i) {
    Config c;
    c.Follow = true;
    c.ReOpen = true;
    c.Poll = true;
    c.Log = DiscardLogger();
    c.Threads = *runner;
    auto t = Start(dir.Write("f" + std::to_string(i) + ".log", "line " + std::to_string(i) + "\n"), c);
    ASSERT_TRUE(t);
    tails.push_back(std::move(t));
  }
  for (int i = 0; i < 300; ++i) {
    auto got = Take(*tails[i], 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "line " + std::to_string(i));
  }
  EXPECT_EQ(ThreadsOfThisProcess(), before);
  tails.clear();
}

// The Runner's threads are its own: all started at Start, all joined when
// it goes, tails that ran on it included.
TEST(TailThreads, RunnerJoinsItsThreadsWhenItGoes) {
  testsupport::TempDir dir;
  for (size_t workers : {1u, 2u, 4u}) {
    SCOPED_TRACE(workers);
    const size_t before = testsupport::ProcessThreads();
    auto runner = Runner::Start(workers);
    ASSERT_TRUE(runner.ok());
    EXPECT_EQ(testsupport::ProcessThreads(), before + workers + 1);
    {
      Config c;
      c.Follow = true;
      c.Poll = true;
      c.Log = DiscardLogger();
      c.Threads = *runner;
      auto t = Start(dir.Write("w" + std::to_string(workers) + ".log", "one\n"), c);
      ASSERT_TRUE(t);
      EXPECT_EQ(Take(*t, 1).size(), 1u);
    }
    runner->reset();
    EXPECT_TRUE(testsupport::ThreadsSettleAtMost(before)) << testsupport::ProcessThreadNames();
  }
}

// Runs `fn` in a child process as user nobody (for files that user makes).
void AsNobody(const std::function<void()>& fn) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    fn();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A link is followed only when root or the owner of the file it leads to
// owns it: a user who owns a watched directory cannot make the root agent
// read root's files through a link.
TEST(TailSymlinks, FollowedOnlyWhenTheOwnersAgree) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of two users";
  testsupport::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string secret = dir.Write("secret", "root only\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  std::string users = dir.File("user");
  ASSERT_EQ(::mkdir(users.c_str(), 0755), 0);
  ASSERT_EQ(::chown(users.c_str(), 65534, 65534), 0);
  std::string own = users + "/own.log";
  const std::string secret_link = users + "/evil.log", own_link = users + "/mine.log", chain = users + "/chain.log",
                    by_root = dir.File("root-link.log");
  AsNobody([&] {
    int fd = ::open(own.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0 || ::write(fd, "users line\n", 11) != 11) ::_exit(3);
    ::close(fd);
    if (::symlink(secret.c_str(), secret_link.c_str()) != 0) ::_exit(4);
    if (::symlink("own.log", own_link.c_str()) != 0) ::_exit(5);
    // A link to a root-owned link that leads to root's file.
    if (::symlink(by_root.c_str(), chain.c_str()) != 0) ::_exit(6);
  });
  ASSERT_EQ(::symlink(secret.c_str(), by_root.c_str()), 0);
  struct Case {
    std::string path;
    std::string want;  // the line, or "" when refused
  } cases[] = {
      {secret_link, ""}, {chain, ""}, {own_link, "users line"}, {by_root, "root only"}, {own, "users line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Messages m;
    auto t = Start(c.path, Follow(m));
    ASSERT_TRUE(t);
    Line l;
    auto st = t->Lines().Recv(l, runtime::Context(), runtime::SteadyClock::now() + 15s);
    if (c.want.empty()) {
      EXPECT_EQ(st, runtime::ChanStatus::kClosed) << l.Text;
      auto reason = t->Tomb().Wait().message();
      EXPECT_EQ(reason.rfind("Unable to open file " + c.path + ": symbolic link ", 0), 0u) << reason;
      EXPECT_NE(reason.find("not followed"), std::string::npos) << reason;
    } else {
      ASSERT_EQ(st, runtime::ChanStatus::kOk);
      EXPECT_EQ(l.Text, c.want);
    }
  }
  auto fd = OpenFile(secret_link);
  EXPECT_FALSE(fd.ok());
}

// The path is walked as the kernel would walk it: relative names and link
// texts, "." and "..", links to links and to directories, a trailing
// slash; what cannot be opened fails with the kernel's own error.
TEST(TailOpenFile, PathsAreResolvedAsTheKernelDoes) {
  testsupport::TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0755), 0);
  const std::string file = dir.Write("sub/f.log", "content\n");
  ASSERT_EQ(::symlink("sub/../sub/f.log", dir.File("rel").c_str()), 0);
  ASSERT_EQ(::symlink(file.c_str(), dir.File("abs").c_str()), 0);
  ASSERT_EQ(::symlink("rel", dir.File("chain").c_str()), 0);
  ASSERT_EQ(::symlink("sub", dir.File("subdir").c_str()), 0);
  ASSERT_EQ(::symlink("missing", dir.File("dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop-b", dir.File("loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", dir.File("loop-b").c_str()), 0);
  // The same file by a name relative to the working directory.
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  std::string relative;
  for (const char* c = cwd; *c; ++c) relative += *c == '/' && c[1] ? "../" : "";
  relative += file.substr(1);
  struct Case {
    std::string path;
    int err;  // 0: opens the file
  } cases[] = {
      {file, 0},
      {relative, 0},
      {dir.path() + "/./sub/../sub/f.log", 0},
      {dir.File("rel"), 0},
      {dir.File("abs"), 0},
      {dir.File("chain"), 0},
      {dir.File("subdir/f.log"), 0},
      {dir.File("subdir/../subdir/f.log"), 0},
      {dir.File("dangling"), ENOENT},
      {dir.File("sub/none.log"), ENOENT},
      {dir.File("loop-a"), ELOOP},
      {file + "/", ENOTDIR},
      {file + "/x", ENOTDIR},
      {dir.File("sub"), EISDIR},
      {dir.File("subdir/"), EISDIR},
      {"/", EISDIR},
      {"", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto fd = OpenFile(c.path);
    if (c.err != 0) {
      ASSERT_FALSE(fd.ok());
      EXPECT_EQ(fd.error().sys_errno(), c.err) << fd.error().message();
      EXPECT_EQ(fd.error().message().rfind("open " + c.path + ": ", 0), 0u) << fd.error().message();
      continue;
    }
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    char buf[32];
    ssize_t n = ::read(*fd, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "content\n");
    EXPECT_EQ(::fcntl(*fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDONLY | O_NONBLOCK);
    EXPECT_EQ(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ::close(*fd);
  }
}

// A writer blocked in open(2) on a FIFO, in a child process. Its open
// returns when a reader opens the FIFO, or fails with EINTR on SIGUSR1:
// End() tells which.
class BlockedWriter {
 public:
  explicit BlockedWriter(const std::string& fifo) {
    pid_ = ::fork();
    if (pid_ == 0) {
      struct sigaction sa {};
      sa.sa_handler = [](int) {};
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = 0;  // no SA_RESTART: the signal ends the open
      ::sigaction(SIGUSR1, &sa, nullptr);
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGUSR1);
      ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
      int fd = ::open(fifo.c_str(), O_WRONLY);
      ::_exit(fd >= 0 ? 1 : errno == EINTR ? 0 : 2);
    }
  }
  ~BlockedWriter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  BlockedWriter(const BlockedWriter&) = delete;
  BlockedWriter& operator=(const BlockedWriter&) = delete;

  // True once the child waits in its open (openat on x86-64, or open).
  bool WaitBlocked() {
    for (int i = 0; i < 1500 && pid_ > 0; ++i) {
      std::ifstream f("/proc/" + std::to_string(pid_) + "/syscall");
      std::string nr;
      if (f >> nr && (nr == "257" || nr == "2")) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Interrupts the open: true when it had not been completed before.
  bool NeverOpened() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGUSR1);
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
};

// A root-only FIFO with a writer blocked in open, reached directly, through
// an unprivileged user's link and through root's own link: however often
// the path is tried (a scan a minute), the agent never opens it, so the
// writer's open is never completed.
TEST(TailSymlinks, AFifoIsNeverOpenedSoABlockedWriterStaysBlocked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of two users";
  testsupport::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string fifo = dir.File("root.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string users = dir.File("user");
  ASSERT_EQ(::mkdir(users.c_str(), 0755), 0);
  ASSERT_EQ(::chown(users.c_str(), 65534, 65534), 0);
  const std::string user_link = users + "/pipe.log", root_link = dir.File("root-link.log");
  AsNobody([&] {
    if (::symlink(fifo.c_str(), user_link.c_str()) != 0) ::_exit(4);
  });
  ASSERT_EQ(::symlink(fifo.c_str(), root_link.c_str()), 0);
  struct Case {
    std::string path;
    std::string reason_prefix;
  } cases[] = {
      {fifo, "Error reading " + fifo + ": read " + fifo + ": not a regular file"},
      {user_link, "Unable to open file " + user_link + ": symbolic link " + user_link + " is owned by uid 65534"},
      {root_link, "Error reading " + root_link + ": read " + root_link + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    BlockedWriter writer(fifo);
    ASSERT_TRUE(writer.WaitBlocked());
    for (int scan = 0; scan < 3; ++scan) {
      Messages m;
      auto t = Start(c.path, Follow(m));
      ASSERT_TRUE(t);
      auto reason = t->Tomb().Wait().message();
      EXPECT_EQ(reason.rfind(c.reason_prefix, 0), 0u) << reason;
      auto fd = OpenFile(c.path);
      EXPECT_FALSE(fd.ok());
      if (fd.ok()) ::close(*fd);
    }
    EXPECT_TRUE(writer.NeverOpened());
  }
}

// The path swapped between a regular file and a link to the FIFO while it
// is opened again and again: each open gives the regular file or a
// refusal, never an open of the FIFO.
TEST(TailSymlinks, APathSwappedMeanwhileNeverOpensTheFifo) {
  testsupport::TempDir dir;
  const std::string fifo = dir.File("root.fifo"), reg = dir.Write("reg", "regular\n"), path = dir.File("f.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), path.c_str()), 0);
  BlockedWriter writer(fifo);
  ASSERT_TRUE(writer.WaitBlocked());
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string tmp = dir.File("swap.tmp");
    for (bool to_fifo = false; !stop.load(); to_fifo = !to_fifo) {
      (void)::unlink(tmp.c_str());
      int rc = to_fifo ? ::symlink(fifo.c_str(), tmp.c_str()) : ::link(reg.c_str(), tmp.c_str());
      if (rc != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) break;
    }
  });
  int opened = 0, refused = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while ((opened < 100 || refused < 100) && std::chrono::steady_clock::now() < until) {
    auto fd = OpenFile(path);
    if (!fd.ok()) {
      ++refused;
      continue;
    }
    ++opened;
    struct stat st {};
    EXPECT_EQ(::fstat(*fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ::close(*fd);
  }
  stop = true;
  swapper.join();
  EXPECT_GE(opened, 100);
  EXPECT_GE(refused, 100);
  EXPECT_TRUE(writer.NeverOpened());
}

// ---- Character sets ----

std::string Utf16Le(const std::u16string& s, bool bom) {
  std::string out;
  if (bom) out += "\xFF\xFE";
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

TEST(TailCharset, DecodedTextsAndExactRawOffsetsAcrossARestart) {
  // "ç" and "é" in ISO-8859-1; "日本語" and "テスト" in Shift_JIS.
  const std::string latin1 =
      "fran\xE7"
      "ais\n"
      "caf\xE9\r\n"
      "fin\n";
  const std::string sjis =
      "\x93\xFA\x96\x7B\x8C\xEA\n"
      "\x83\x65\x83\x58\x83\x67\n";
  // Thai in windows-874: "กต", "สวัสดี", and the euro sign TIS-620 lacks.
  const std::string thai =
      "\xA1\xB5\n"
      "\xCA\xC7\xD1\xCA\xB4\xD5\n"
      "\x80 5\n";
  // UTF-7 (RFC 2152's examples): "Hi Mom -☺-!" and "A≢Α.".
  const std::string utf7 =
      "Hi Mom -+Jjo--!\n"
      "A+ImIDkQ.\n";
  std::string utf16;
  {
    std::u16string text;
    for (int i = 0; i < 40; ++i) text += u"Ligne num\u00E9ro \u00E9t\u00E9\n";
    text += u"\u65E5\u672C\u8A9E\r\n";
    utf16 = Utf16Le(text, true);
  }
  struct Case {
    const char* name;
    std::string encoding;
    std::string content;
    std::vector<std::string> texts;
  } cases[] = {
      {"ISO-8859-1 set",
       "ISO-8859-1",
       latin1,
       {"fran\xC3\xA7"
        "ais",
        "caf\xC3\xA9", "fin"}},
      {"Shift_JIS set",
       "Shift_JIS",
       sjis,
       {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88"}},
      {"windows-874 set",
       "windows-874",
       thai,
       {"\xE0\xB8\x81\xE0\xB8\x95", "\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1\xE0\xB8\xAA\xE0\xB8\x94\xE0\xB8\xB5",
        "\xE2\x82\xAC 5"}},
      {"UNICODE-1-1-UTF-7 set", "unicode-1-1-utf-7", utf7, {"Hi Mom -\xE2\x98\xBA-!", "A\xE2\x89\xA2\xCE\x91."}},
      {"UTF-16LE with BOM detected", "", utf16, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.texts.empty()) {
      for (int i = 0; i < 40; ++i) c.texts.push_back("Ligne num\xC3\xA9ro \xC3\xA9t\xC3\xA9");
      c.texts.push_back("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E");
    }
    testsupport::TempDir dir;
    std::string path = dir.Write("f.log", c.content);
    Messages m;
    Config cfg = Follow(m);
    cfg.Encoding = c.encoding;
    auto t = Start(path, cfg);
    ASSERT_TRUE(t);
    auto got = Take(*t, c.texts.size());
    ASSERT_EQ(got.size(), c.texts.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].text, c.texts[i]) << i;
    EXPECT_EQ(got.back().offset, static_cast<int64_t>(c.content.size()));
    ASSERT_EQ(t->Stop().message(), "");

    // Restart after the first line: the rest comes out the same.
    Config again = Follow(m);
    again.Encoding = c.encoding;
    again.Location = SeekInfo{got[0].offset, 0};
    auto t2 = Start(path, again);
    ASSERT_TRUE(t2);
    auto rest = Take(*t2, c.texts.size() - 1);
    ASSERT_EQ(rest.size(), c.texts.size() - 1);
    for (size_t i = 0; i < rest.size(); ++i) {
      EXPECT_EQ(rest[i].text, c.texts[i + 1]);
      EXPECT_EQ(rest[i].offset, got[i + 1].offset);
    }
  }
}

// The IANA registry (names, preferred MIME names, aliases), as shipped.
struct Registered {
  std::string name;
  std::string entry;  // the set's own name in the registry
};
std::vector<Registered> RegistryNames() {
  std::vector<Registered> out;
  std::ifstream f(IANA_CHARACTER_SETS);
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '\t')) cols.push_back(col);
    cols.resize(4);
    std::stringstream aliases(cols[1] + " " + cols[2] + " " + cols[3]);
    std::string name;
    while (aliases >> name) out.push_back({name, cols[1]});
  }
  return out;
}

// Every registered name and alias, in any letter case, gives a reader; a
// set with no converter is read as raw bytes, byte for byte.
TEST(TailCharset, EveryRegisteredNameIsAcceptedAndUnconvertedOnesReadRawBytes) {
  const auto names = RegistryNames();
  ASSERT_GT(names.size(), 800u);
  auto runner = Runner::Start(2);
  ASSERT_TRUE(runner.ok());
  testsupport::TempDir dir;
  const std::string raw = "caf\xE9 \x80\xFF\x01 tab\there";
  std::string path = dir.Write("f.log", raw + "\n");
  std::set<std::string> unconverted;
  for (const auto& r : names) {
    SCOPED_TRACE(r.name);
    for (const std::string& spelling : {r.name, text::AsciiLower(r.name), text::AsciiUpper(r.name)}) {
      auto found = LookupIANA(spelling);
      ASSERT_TRUE(found.ok()) << spelling << ": " << found.error().message();
      EXPECT_EQ(found->name, r.entry) << spelling;
    }
    Config cfg;
    cfg.Poll = true;
    cfg.Log = DiscardLogger();
    cfg.Threads = *runner;
    cfg.Encoding = r.name;
    auto t = TailFile(path, cfg);
    ASSERT_TRUE(t.ok()) << t.error().message();
    auto got = Take(**t, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE((*t)->Tomb().Wait());
    auto found = LookupIANA(r.name);
    ASSERT_TRUE(found.ok());
    if (found->converter.empty()) unconverted.insert(r.entry);
    // UTF-8 itself is read as it is; every other converter found decodes.
    const bool decodes = !found->converter.empty() && !text::EqualFold(found->converter, "UTF-8");
    EXPECT_EQ(Decoder::Open(r.name, "") != nullptr, decodes);
    if (!decodes) {
      EXPECT_EQ(got[0].text, raw);
      EXPECT_EQ(got[0].offset, static_cast<int64_t>(raw.size() + 1));
    }
  }
  // Which sets ICU cannot convert under any of their names (with Debian 12's
  // ICU): every other registered set decodes.
  const char* raw_names =
      "ISO_6937-2-add JIS_X0201 Extended_UNIX_Code_Fixed_Width_for_Japanese BS_4730 SEN_850200_C IT ES "
      "DIN_66003 NS_4551-1 NF_Z_62-010 ISO-10646-UTF-1 ISO_646.basic:1983 INVARIANT NATS-SEFI NATS-SEFI-ADD "
      "NATS-DANO NATS-DANO-ADD SEN_850200_B JIS_C6220-1969-jp JIS_C6220-1969-ro PT greek7-old latin-greek "
      "NF_Z_62-010_(1973) Latin-greek-1 ISO_5427 JIS_C6226-1978 BS_viewdata INIS INIS-8 INIS-cyrillic "
      "ISO_5427:1981 ISO_5428:1980 GB_1988-80 NS_4551-2 videotex-suppl PT2 ES2 MSZ_7795.3 JIS_C6226-1983 "
      "greek7 ASMO_449 iso-ir-90 JIS_C6229-1984-a JIS_C6229-1984-b JIS_C6229-1984-b-add JIS_C6229-1984-hand "
      "JIS_C6229-1984-hand-add JIS_C6229-1984-kana ISO_2033-1983 ANSI_X3.110-1983 T.61-7bit T.61-8bit "
      "ECMA-cyrillic CSA_Z243.4-1985-1 CSA_Z243.4-1985-2 CSA_Z243.4-1985-gr T.101-G2 CSN_369103 "
      "JUS_I.B1.002 IEC_P27-1 JUS_I.B1.003-serb JUS_I.B1.003-mac greek-ccitt NC_NC00-10:81 ISO_6937-2-25 "
      "GOST_19768-74 ISO_8859-supp ISO_10367-box latin-lap JIS_X0212-1990 DS_2089 us-dk dk-us KSC5636 "
      "ISO-8859-16 OSD_EBCDIC_DF04_15 OSD_EBCDIC_DF03_IRV OSD_EBCDIC_DF04_1 ISO-11548-1 KZ-1048 "
      "ISO-10646-UCS-Basic ISO-10646-Unicode-Latin1 ISO-10646-J-1 ISO-Unicode-IBM-1261 ISO-Unicode-IBM-1268 "
      "ISO-Unicode-IBM-1276 ISO-Unicode-IBM-1264 ISO-Unicode-IBM-1265 UNICODE-1-1 UTF-7-IMAP "
      "ISO-8859-1-Windows-3.0-Latin-1 ISO-8859-1-Windows-3.1-Latin-1 ISO-8859-2-Windows-Latin-2 "
      "ISO-8859-9-Windows-Latin-5 Ventura-US Ventura-International DEC-MCS PC8-Danish-Norwegian PC8-Turkish "
      "IBM-Symbols HP-Legal HP-Pi-font HP-Math8 Adobe-Symbol-Encoding HP-DeskTop Ventura-Math "
      "Microsoft-Publishing IBM038 IBM274 IBM275 IBM281 IBM423 IBM880 IBM891 IBM903 IBM904 IBM905 "
      "EBCDIC-AT-DE EBCDIC-AT-DE-A EBCDIC-CA-FR EBCDIC-DK-NO EBCDIC-DK-NO-A EBCDIC-FI-SE EBCDIC-FI-SE-A "
      "EBCDIC-FR EBCDIC-IT EBCDIC-PT EBCDIC-ES EBCDIC-ES-A EBCDIC-ES-S EBCDIC-UK EBCDIC-US UNKNOWN-8BIT "
      "MNEMONIC MNEM VISCII VIQR IBM00924 PTCP154 Amiga-1251 KOI7-switched BRF TSCII CP51932 CP50220";
  std::set<std::string> raw_sets;
  std::stringstream raw_list(raw_names);
  for (std::string n; raw_list >> n;) raw_sets.insert(n);
  EXPECT_EQ(unconverted, raw_sets);
  // Not registered (a converter library's own alias is not enough).
  for (const char* name : {"no-such-charset", "", "ASCII", "latin-1", "utf8"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(LookupIANA(name).ok());
    Config cfg;
    cfg.Poll = true;
    cfg.Threads = *runner;
    cfg.Encoding = name;
    cfg.Log = DiscardLogger();
    if (*name == 0) continue;  // empty: detect
    auto t = TailFile(path, cfg);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "ianaindex: invalid encoding name");
  }
}

TEST(TailCharset, LookupAndDetection) {
  struct Case {
    const char* name;
    const char* set;        // its name in the registry
    const char* converter;  // ICU's; empty: read as raw bytes
  } cases[] = {
      {"latin1", "ISO_8859-1:1987", "ISO-8859-1"},
      {"SHIFT_JIS", "Shift_JIS", "ibm-943_P15A-2003"},
      {"utf-16le", "UTF-16LE", "UTF-16LE"},
      {"windows-1252", "windows-1252", "ibm-5348_P100-1997"},
      // ICU knows this set by another of its registered names only; its
      // IANA name is looked up before any other list of ICU's.
      {"ISO-8859-11", "TIS-620", "ibm-874_P100-1995"},
      // ICU has these names outside its IANA list only: as a Windows name,
      // untagged, as a Java name.
      {"windows-874", "windows-874", "windows-874-2000"},
      {"UNICODE-1-1-UTF-7", "UNICODE-1-1-UTF-7", "UTF-7"},
      {"csUnicode11UTF7", "UNICODE-1-1-UTF-7", "UTF-7"},
      {"ISO_646.irv:1983", "ISO_646.irv:1983", "US-ASCII"},
      {"iso-ir-2", "ISO_646.irv:1983", "US-ASCII"},
      // Listed by ICU but left out of its data: none of its names opens.
      {"JIS_X0201", "JIS_X0201", ""},
      {"csTSCII", "TSCII", ""},
      {"brf", "BRF", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = LookupIANA(c.name);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->name, c.set);
    EXPECT_EQ(found->converter, c.converter);
  }
  EXPECT_FALSE(LookupIANA("no-such-charset").ok());
  EXPECT_FALSE(LookupIANA("").ok());
  EXPECT_EQ(DetectEncoding(""), "UTF-8");
  EXPECT_EQ(DetectEncoding(Utf16Le(u"hello world, this is a line\n", true)), "UTF-16LE");
  // Too little to tell: below the confidence bar.
  EXPECT_EQ(DetectEncoding("a"), "UTF-8");
  EXPECT_EQ(Decoder::Open("UTF-8", ""), nullptr);
  EXPECT_EQ(Decoder::Open("no-such-charset", ""), nullptr);
  auto d = Decoder::Open("UTF-16", "\xFF\xFE");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Unit(), 2u);
  EXPECT_EQ(d->LineFeed(), std::string("\x0A\x00", 2));
}

}  // namespace
}  // namespace tail
