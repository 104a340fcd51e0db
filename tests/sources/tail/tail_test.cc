#include "sources/tail/tail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sanitizers.h"
#include "support/test_server.h"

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

Config Follow(Messages& m) {
  Config c;
  c.ReOpen = true;
  c.Follow = true;
  c.Poll = true;
  c.Log = m.Log();
  return c;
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
TEST(TailFollow, PartialLineThenTheRestAndAppends) {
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
TEST(TailRotation, RenameReadsTheOldFileToItsEndThenTheNewOne) {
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

TEST(TailRotation, CreateAfterDeleteAndWaitingForTheFile) {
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
TEST(TailRotation, TruncationReadsFromTheStart) {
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

TEST(TailErrors, NotRegularFilesEndTheTailWithAReason) {
  testsupport::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.File("zero").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.File("dir").c_str(), 0755), 0);
  for (const char* name : {"fifo", "zero", "dir"}) {
    SCOPED_TRACE(name);
    Messages m;
    auto t = Start(dir.File(name), Follow(m));
    ASSERT_TRUE(t);
    Line l;
    EXPECT_EQ(t->Lines().Recv(l, runtime::Context(), runtime::SteadyClock::now() + 15s), runtime::ChanStatus::kClosed);
    EXPECT_EQ(t->Tomb().Wait().message(), "Unable to open file " + dir.File(name) + ": not a regular file");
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
  Config no_follow;
  no_follow.ReOpen = true;
  no_follow.Poll = true;
  auto a = TailFile("/nonexistent", no_follow);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "cannot set ReOpen without Follow.");

  Config bad_encoding;
  bad_encoding.Poll = true;
  bad_encoding.Follow = true;
  bad_encoding.Encoding = "no-such-charset";
  EXPECT_FALSE(TailFile("/nonexistent", bad_encoding).ok());

  Config inotify;
  inotify.Follow = true;
  EXPECT_FALSE(TailFile("/nonexistent", inotify).ok());
}

// A file without line feeds is cut into parts of at most 1 MiB, each with
// its exact offset; memory stays bounded by the part size.
TEST(TailLines, LongLinesAreCutAtTheCap) {
  testsupport::TempDir dir;
  const size_t total = 2 * kMaxLineBytes + kMaxLineBytes / 2;
  std::string path = dir.Write("f.log", std::string(total, 'a'));
  Messages m;
  auto t = Start(path, Follow(m));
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
  auto t = Start(path, Follow(m));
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

TEST(TailCharset, LookupAndDetection) {
  EXPECT_TRUE(LookupIANA("latin1").ok());
  EXPECT_TRUE(LookupIANA("SHIFT_JIS").ok());
  EXPECT_TRUE(LookupIANA("utf-16le").ok());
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
