#include "sources/watch/watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_server.h"

namespace watch {
namespace {

using namespace std::chrono_literals;
using Change = FileChanges::Change;

void WriteFile(const std::string& path, const std::string& content, bool append = false) {
  std::ofstream f(path, append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary);
  f << content;
}

FileId IdOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return FileId{st.st_dev, st.st_ino};
}

// Waits (with a generous bound) for the next notification.
Change Next(FileChanges& c, const runtime::Context& parent = runtime::Context::Background()) {
  auto [ctx, cancel] = runtime::WithTimeout(parent, 10s);
  return c.Wait(ctx);
}

TEST(FileChanges, NotificationsCollapseAndComeInOrder) {
  FileChanges c;
  c.NotifyModified();
  c.NotifyModified();
  c.NotifyModified();
  EXPECT_EQ(c.Take(), Change::kModified);
  EXPECT_EQ(c.Take(), Change::kNone);

  c.NotifyModified();
  c.NotifyTruncated();
  c.NotifyDeleted();
  c.NotifyDeleted();
  EXPECT_EQ(c.Take(), Change::kDeleted);
  EXPECT_EQ(c.Take(), Change::kTruncated);
  EXPECT_EQ(c.Take(), Change::kModified);
  EXPECT_EQ(c.Take(), Change::kNone);
}

TEST(FileChanges, WaitGivesUpWhenTheContextEnds) {
  FileChanges c;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_EQ(c.Wait(ctx), Change::kNone);
  t.join();
}

TEST(Tomb, KeepsTheFirstReasonAndNeverTheDyingError) {
  Tomb t;
  EXPECT_FALSE(t.IsDying());
  t.Kill(runtime::Error());
  EXPECT_TRUE(t.IsDying());
  t.Kill(ErrDying());
  t.Kill(runtime::Error::New("first"));
  t.Kill(runtime::Error::New("second"));
  t.Done();
  EXPECT_EQ(t.Wait().message(), "first");
}

TEST(PollingFileWatcher, FirstPollReportsModifiedThenGrowthAndTruncation) {
  testsupport::TempDir dir;
  std::string path = dir.Write("f.log", std::string(500, 'x'));
  Tomb tomb;
  PollingFileWatcher w(path);
  auto changes = w.ChangeEvents(tomb, 500, IdOf(path));
  ASSERT_TRUE(changes.ok()) << changes.error().message();
  EXPECT_EQ(Next(**changes), Change::kModified);  // the first poll

  WriteFile(path, "more\n", true);
  EXPECT_EQ(Next(**changes), Change::kModified);

  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  EXPECT_EQ(Next(**changes), Change::kTruncated);
  tomb.Kill(runtime::Error());
  EXPECT_EQ(Next(**changes, tomb.Dying()), Change::kNone);
}

TEST(PollingFileWatcher, ShrinkThenGrowWithinOnePeriodIsSeenAsGrowth) {
  testsupport::TempDir dir;
  std::string path = dir.Write("f.log", std::string(500, 'x'));
  Tomb tomb;
  PollingFileWatcher w(path);
  auto changes = w.ChangeEvents(tomb, 500, IdOf(path));
  ASSERT_TRUE(changes.ok());
  EXPECT_EQ(Next(**changes), Change::kModified);
  // Both steps take microseconds; a poll comes every 250 ms.
  ASSERT_EQ(::truncate(path.c_str(), 200), 0);
  WriteFile(path, std::string(500, 'y'), true);
  EXPECT_EQ(Next(**changes), Change::kModified);
  EXPECT_EQ(w.Size(), 700);
}

TEST(PollingFileWatcher, RemovedOrReplacedFileIsDeleted) {
  struct Case {
    const char* name;
    bool replace;
  } cases[] = {{"removed", false}, {"replaced by rename and create", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    std::string path = dir.Write("f.log", "line\n");
    Tomb tomb;
    PollingFileWatcher w(path);
    auto changes = w.ChangeEvents(tomb, 5, IdOf(path));
    ASSERT_TRUE(changes.ok());
    EXPECT_EQ(Next(**changes), Change::kModified);
    if (c.replace) {
      ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
      WriteFile(path, "new\n");
    } else {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    EXPECT_EQ(Next(**changes), Change::kDeleted);
    EXPECT_FALSE(tomb.IsDying());
  }
}

// The identity is the open descriptor's: a file renamed before the watch
// starts is reported at once.
TEST(PollingFileWatcher, PathNamingAnotherFileThanTheOpenOneIsDeletedAtOnce) {
  testsupport::TempDir dir;
  std::string path = dir.Write("f.log", "old\n");
  FileId old_id = IdOf(path);
  ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
  WriteFile(path, "new\n");
  Tomb tomb;
  PollingFileWatcher w(path);
  auto changes = w.ChangeEvents(tomb, 4, old_id);
  ASSERT_TRUE(changes.ok());
  EXPECT_EQ((*changes)->Take(), Change::kDeleted);

  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto gone = w.ChangeEvents(tomb, 4, old_id);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ((*gone)->Take(), Change::kDeleted);
}

// A status error other than absence ends this file's tail with a reason;
// the process goes on.
TEST(PollingFileWatcher, StatusErrorKillsTheHandleWithTheReason) {
  testsupport::TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("d").c_str(), 0755), 0);
  std::string path = dir.Write("d/f.log", "line\n");
  Tomb tomb;
  PollingFileWatcher w(path);
  auto changes = w.ChangeEvents(tomb, 5, IdOf(path));
  ASSERT_TRUE(changes.ok());
  EXPECT_EQ(Next(**changes), Change::kModified);
  // The parent becomes a regular file: stat fails with ENOTDIR.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::rmdir(dir.File("d").c_str()), 0);
  WriteFile(dir.File("d"), "not a directory");
  EXPECT_EQ(Next(**changes, tomb.Dying()), Change::kNone);
  EXPECT_TRUE(tomb.IsDying());
  tomb.Done();
  auto reason = tomb.Wait();
  EXPECT_EQ(reason.message().rfind("Failed to stat file " + path + ": stat " + path + ": ", 0), 0u) << reason.message();

  // At the start of a watch the same error is returned.
  auto again = w.ChangeEvents(tomb, 5, FileId{});
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message().find("Failed to stat file"), std::string::npos);
}

TEST(PollingFileWatcher, BlockUntilExists) {
  testsupport::TempDir dir;
  std::string path = dir.File("later.log");
  Tomb tomb;
  PollingFileWatcher w(path);
  std::thread creator([&] {
    std::this_thread::sleep_for(100ms);
    WriteFile(path, "x");
  });
  EXPECT_FALSE(w.BlockUntilExists(tomb));
  creator.join();

  Tomb dying;
  PollingFileWatcher missing(dir.File("never.log"));
  std::thread killer([&] {
    std::this_thread::sleep_for(50ms);
    dying.Kill(runtime::Error());
  });
  auto err = missing.BlockUntilExists(dying);
  killer.join();
  EXPECT_TRUE(err.Is(ErrDying()));

  WriteFile(dir.File("file"), "");
  PollingFileWatcher bad(dir.File("file/child"));
  EXPECT_TRUE(bad.BlockUntilExists(tomb));
}

}  // namespace
}  // namespace watch
