#include "sources/watch/watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_server.h"
#include "support/threads.h"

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

std::shared_ptr<Timer> NewTimer() {
  auto t = Timer::Start();
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : nullptr;
}

// The two watchers behind the one interface, each with its own timer or
// tracker.
struct Kind {
  const char* name;
  bool inotify;
};
const Kind kKinds[] = {{"polling", false}, {"inotify", true}};

class Watchers {
 public:
  Watchers() {
    timer_ = NewTimer();
    auto t = InotifyTracker::Create();
    EXPECT_TRUE(t.ok());
    if (t.ok()) tracker_ = std::move(*t);
  }
  std::unique_ptr<FileWatcher> Make(const Kind& k, const std::string& path) {
    if (k.inotify) return std::make_unique<InotifyFileWatcher>(path, *tracker_);
    return std::make_unique<PollingFileWatcher>(path, timer_);
  }
  InotifyTracker& tracker() { return *tracker_; }
  Timer& timer() { return *timer_; }

 private:
  std::shared_ptr<Timer> timer_;
  std::unique_ptr<InotifyTracker> tracker_;
};

// A change, and what the watch reports after it, for both watchers.
TEST(FileWatchers, ChangesAreReportedAlike) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> act;
    Change want;
    bool poll_only;  // inotify sees each step of the change as it happens
  } cases[] = {
      {"append", [](const std::string& p) { WriteFile(p, "more\n", true); }, Change::kModified, false},
      {"truncate 500 to 0", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); }, Change::kTruncated,
       false},
      {"500 to 200 to 700 within one period",
       [](const std::string& p) {
         ASSERT_EQ(::truncate(p.c_str(), 200), 0);
         WriteFile(p, std::string(500, 'y'), true);
       },
       Change::kModified, true},
      {"delete", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, Change::kDeleted, false},
      {"rename and create",
       [](const std::string& p) {
         ASSERT_EQ(::rename(p.c_str(), (p + ".1").c_str()), 0);
         WriteFile(p, "new\n");
       },
       Change::kDeleted, false},
  };
  Watchers ws;
  for (const auto& k : kKinds) {
    for (const auto& c : cases) {
      if (c.poll_only && k.inotify) continue;
      SCOPED_TRACE(std::string(k.name) + ": " + c.name);
      testsupport::TempDir dir;
      std::string path = dir.Write("f.log", std::string(500, 'x'));
      Tomb tomb;
      auto w = ws.Make(k, path);
      auto changes = w->ChangeEvents(tomb, 500, IdOf(path));
      ASSERT_TRUE(changes.ok()) << changes.error().message();
      if (!k.inotify) {
        EXPECT_EQ(Next(**changes), Change::kModified);  // the first poll always does
      }
      c.act(path);
      EXPECT_EQ(Next(**changes), c.want);
      if (c.want == Change::kDeleted) {
        // The watch has ended: nothing more comes, whatever happens next.
        WriteFile(path, "after\n", true);
        auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), 600ms);
        EXPECT_EQ((*changes)->Wait(ctx), Change::kNone);
      }
      EXPECT_FALSE(tomb.IsDying());
      w->StopChanges();
    }
  }
  EXPECT_EQ(ws.tracker().KernelWatchesForTest(), 0u);
  EXPECT_EQ(ws.timer().PendingForTest(), 0u);
}

// Appends every 100 ms while nobody looks: one Modified is pending, never
// a queue of them, and the next append after it was taken is seen again.
// A slow machine may let the watcher see the last appends only after the
// first Modified was taken: one more may follow it, never the eight a
// queue would hold.
TEST(FileWatchers, AppendsCollapseIntoOnePendingModified) {
  Watchers ws;
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    testsupport::TempDir dir;
    std::string path = dir.Write("f.log", "start\n");
    Tomb tomb;
    auto w = ws.Make(k, path);
    auto changes = w->ChangeEvents(tomb, 6, IdOf(path));
    ASSERT_TRUE(changes.ok());
    for (int i = 0; i < 8; ++i) {
      WriteFile(path, "line\n", true);
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(Next(**changes), Change::kModified);
    Change late = (*changes)->Take();
    EXPECT_TRUE(late == Change::kNone || late == Change::kModified) << static_cast<int>(late);
    if (late == Change::kModified) {
      EXPECT_EQ((*changes)->Take(), Change::kNone);
    }
    WriteFile(path, "again\n", true);
    EXPECT_EQ(Next(**changes), Change::kModified);
    w->StopChanges();
  }
}

// The identity is the open descriptor's: a file renamed before the watch
// starts is reported at once.
TEST(FileWatchers, PathNamingAnotherFileThanTheOpenOneIsDeletedAtOnce) {
  Watchers ws;
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    testsupport::TempDir dir;
    std::string path = dir.Write("f.log", "old\n");
    FileId old_id = IdOf(path);
    ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
    WriteFile(path, "new\n");
    Tomb tomb;
    auto w = ws.Make(k, path);
    auto changes = w->ChangeEvents(tomb, 4, old_id);
    ASSERT_TRUE(changes.ok());
    EXPECT_EQ((*changes)->Take(), Change::kDeleted);

    ASSERT_EQ(::unlink(path.c_str()), 0);
    auto gone = w->ChangeEvents(tomb, 4, old_id);
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ((*gone)->Take(), Change::kDeleted);
    w->StopChanges();
  }
  EXPECT_EQ(ws.tracker().KernelWatchesForTest(), 0u);
}

// A status error other than absence ends this file's tail with a reason;
// the process goes on.
TEST(FileWatchers, StatusErrorKillsTheHandleWithTheReason) {
  Watchers ws;
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    testsupport::TempDir dir;
    ASSERT_EQ(::mkdir(dir.File("d").c_str(), 0755), 0);
    std::string path = dir.Write("d/f.log", "line\n");
    Tomb tomb;
    auto w = ws.Make(k, path);
    auto changes = w->ChangeEvents(tomb, 5, IdOf(path));
    ASSERT_TRUE(changes.ok());
    if (!k.inotify) {
      EXPECT_EQ(Next(**changes), Change::kModified);
    }
    // Root passes every permission check, so the parent becomes a regular
    // file instead of an unreadable directory: stat fails with ENOTDIR.
    // The file stays open and in place (under the renamed directory), and
    // a change of its mode is the event that makes the inotify watcher
    // look.
    int keep = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(keep, 0);
    ASSERT_EQ(::rename(dir.File("d").c_str(), dir.File("d.old").c_str()), 0);
    WriteFile(dir.File("d"), "not a directory");
    if (k.inotify) {
      ASSERT_EQ(::fchmod(keep, 0600), 0);
    }
    EXPECT_EQ(Next(**changes, tomb.Dying()), Change::kNone);
    ::close(keep);
    EXPECT_TRUE(tomb.IsDying());
    tomb.Done();
    auto reason = tomb.Wait();
    EXPECT_EQ(reason.message().rfind("Failed to stat file " + path + ": stat " + path + ": ", 0), 0u)
        << reason.message();
    w->StopChanges();

    // At the start of a watch the same error is returned.
    Tomb other;
    auto again = w->ChangeEvents(other, 5, FileId{});
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().message().find("Failed to stat file"), std::string::npos);
  }
  EXPECT_EQ(ws.tracker().KernelWatchesForTest(), 0u);
}

TEST(FileWatchers, BlockUntilExists) {
  Watchers ws;
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    testsupport::TempDir dir;
    std::string path = dir.File("later.log");
    Tomb tomb;
    auto w = ws.Make(k, path);
    std::thread creator([&] {
      std::this_thread::sleep_for(100ms);
      WriteFile(path, "x");
    });
    EXPECT_FALSE(w->BlockUntilExists(tomb));
    creator.join();
    // Already there: at once.
    EXPECT_FALSE(w->BlockUntilExists(tomb));

    Tomb dying;
    auto missing = ws.Make(k, dir.File("never.log"));
    std::thread killer([&] {
      std::this_thread::sleep_for(50ms);
      dying.Kill(runtime::Error());
    });
    auto err = missing->BlockUntilExists(dying);
    killer.join();
    EXPECT_TRUE(err.Is(ErrDying()));

    WriteFile(dir.File("file"), "");
    auto bad = ws.Make(k, dir.File("file/child"));
    EXPECT_TRUE(bad->BlockUntilExists(tomb));
  }
  // The create watches last only as long as the waits.
  EXPECT_EQ(ws.tracker().KernelWatchesForTest(), 0u);
}

// The asynchronous wait calls back once, from the watcher's thread.
TEST(FileWatchers, NotifyWhenExistsCallsBackOnce) {
  Watchers ws;
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    testsupport::TempDir dir;
    std::string path = dir.File("later.log");
    Tomb tomb;
    auto w = ws.Make(k, path);
    std::atomic<int> calls{0};
    runtime::Channel<runtime::Error> got(4);
    w->NotifyWhenExists(tomb, [&](runtime::Error err) {
      ++calls;
      got.TrySend(err);
    });
    WriteFile(path, "x");
    runtime::Error err;
    ASSERT_EQ(got.Recv(err, runtime::Context(), runtime::SteadyClock::now() + 10s), runtime::ChanStatus::kOk);
    EXPECT_FALSE(err) << err.message();
    WriteFile(path, "y", true);
    tomb.Kill(runtime::Error());
    std::this_thread::sleep_for(300ms);
    w->StopExists();
    EXPECT_EQ(calls.load(), 1);
  }
  EXPECT_EQ(ws.tracker().KernelWatchesForTest(), 0u);
}

// Two watchers of one path share one kernel watch: the first removal keeps
// it, the second drops it. A create watch on the parent is counted apart.
TEST(InotifyTracker, OnePathSharesOneKernelWatch) {
  auto t = InotifyTracker::Create();
  ASSERT_TRUE(t.ok());
  InotifyTracker& tracker = **t;
  testsupport::TempDir dir;
  std::string path = dir.Write("f.log", "x\n");
  Tomb tomb;
  InotifyFileWatcher a(path, tracker), b(dir.path() + "/./f.log", tracker);
  auto ca = a.ChangeEvents(tomb, 2, IdOf(path));
  auto cb = b.ChangeEvents(tomb, 2, IdOf(path));
  ASSERT_TRUE(ca.ok() && cb.ok());
  EXPECT_EQ(tracker.KernelWatchesForTest(), 1u);
  EXPECT_EQ(tracker.UsersForTest(path), 2);
  // Both get every event.
  WriteFile(path, "y\n", true);
  EXPECT_EQ(Next(**ca), Change::kModified);
  EXPECT_EQ(Next(**cb), Change::kModified);

  ASSERT_FALSE(tracker.WatchCreate(path));  // the directory: a second kernel watch
  EXPECT_EQ(tracker.KernelWatchesForTest(), 2u);
  a.StopChanges();
  EXPECT_EQ(tracker.UsersForTest(path), 1);
  EXPECT_EQ(tracker.KernelWatchesForTest(), 2u);
  WriteFile(path, "z\n", true);
  EXPECT_EQ(Next(**cb), Change::kModified);
  b.StopChanges();
  EXPECT_EQ(tracker.UsersForTest(path), 0);
  EXPECT_EQ(tracker.KernelWatchesForTest(), 1u);
  ASSERT_FALSE(tracker.RemoveWatchCreate(path));
  EXPECT_EQ(tracker.KernelWatchesForTest(), 0u);

  // A path that cannot be watched: the error is the caller's, nothing is
  // counted.
  EXPECT_TRUE(tracker.Watch(dir.File("missing")));
  EXPECT_EQ(tracker.UsersForTest(dir.File("missing")), 0);
}

// Many threads watch and unwatch the same and different paths at once,
// with events flowing: every count returns to zero and no handler runs
// after its removal.
TEST(InotifyTracker, ConcurrentWatchersKeepTheCountsRight) {
  auto t = InotifyTracker::Create();
  ASSERT_TRUE(t.ok());
  InotifyTracker& tracker = **t;
  testsupport::TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) paths.push_back(dir.Write("f" + std::to_string(i) + ".log", "x\n"));
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    while (writing.load()) {
      for (const auto& p : paths) WriteFile(p, "w\n", true);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> users;
  std::atomic<int> failures{0};
  for (int u = 0; u < 8; ++u) {
    users.emplace_back([&, u] {
      for (int round = 0; round < 40; ++round) {
        const std::string& p = paths[(u + round) % paths.size()];
        Tomb tomb;
        InotifyFileWatcher w(p, tracker);
        auto c = w.ChangeEvents(tomb, 1, IdOf(p));
        if (!c.ok()) ++failures;
        if (round % 3 == 0) {
          InotifyFileWatcher waiter(paths[0] + ".new", tracker);
          waiter.NotifyWhenExists(tomb, [](runtime::Error) {});
          waiter.StopExists();
        }
        w.StopChanges();
      }
    });
  }
  for (auto& th : users) th.join();
  writing.store(false);
  writer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(tracker.KernelWatchesForTest(), 0u);
  for (const auto& p : paths) EXPECT_EQ(tracker.UsersForTest(p), 0);
}

// The shared timer runs whatever is due in one wake-up, and a period that
// is a multiple of its slot keeps its rhythm.
TEST(Timer, RunsDueCallbacksTogetherAndCancels) {
  auto timer = NewTimer();
  ASSERT_TRUE(timer);
  std::atomic<int> ran{0};
  const auto at = runtime::SteadyClock::now() + 120ms;
  for (int i = 0; i < 100; ++i) timer->At(at + std::chrono::milliseconds(i % 7), [&] { ++ran; });
  Timer::Id dropped = timer->At(at, [&] { ran += 1000; });
  timer->Cancel(dropped);
  for (int i = 0; i < 200 && ran.load() < 100; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ran.load(), 100);
  EXPECT_LE(timer->WakeupsForTest(), 2u);
  EXPECT_EQ(timer->PendingForTest(), 0u);
  EXPECT_EQ(timer->Round(at) - timer->Round(at - kPollPeriod), std::chrono::nanoseconds(kPollPeriod));
}

// Each owner of a thread starts exactly one and leaves none behind.
TEST(OwnThreads, StartOneAndJoinItAtTheEnd) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<void>()> make;
  };
  const std::vector<Case> cases = {
      {"timer",
       []() -> std::shared_ptr<void> {
         auto t = Timer::Start();
         return t.ok() ? std::shared_ptr<void>(*t) : nullptr;
       }},
      {"inotify tracker",
       []() -> std::shared_ptr<void> {
         auto t = InotifyTracker::Create();
         return t.ok() ? std::shared_ptr<void>(std::move(*t)) : nullptr;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = testsupport::ProcessThreads();
    auto owner = c.make();
    ASSERT_TRUE(owner);
    EXPECT_EQ(testsupport::ProcessThreads(), before + 1);
    owner.reset();
    EXPECT_TRUE(testsupport::ThreadsSettleAtMost(before)) << testsupport::ProcessThreadNames();
  }
}

// A callback that cancels its own entry, on the timer's thread, does not
// wait for the batch it runs in.
TEST(Timer, CallbackCancelsItselfWithoutWaiting) {
  auto timer = NewTimer();
  ASSERT_TRUE(timer);
  std::atomic<int> runs{0};
  std::atomic<Timer::Id> self{0};
  std::atomic<bool> assigned{false};
  self = timer->Every(runtime::SteadyClock::now(), 1ms, [&] {
    while (!assigned.load()) std::this_thread::yield();
    ++runs;
    timer->Cancel(self.load());
    return true;
  });
  assigned = true;
  for (int i = 0; i < 200 && timer->PendingForTest() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(timer->PendingForTest(), 0u);
  std::this_thread::sleep_for(3 * Timer::kDefaultSlot);
  EXPECT_EQ(runs.load(), 1);
}

TEST(Paths, CleanAndDir) {
  struct Case {
    const char* in;
    const char* clean;
    const char* dir;
  } cases[] = {
      {"", ".", "."},           {"/", "/", "/"},
      {"a/b/../c", "a/c", "a"}, {"//var//log/./x.log", "/var/log/x.log", "/var/log"},
      {"/../x", "/x", "/"},     {"../../x", "../../x", "../.."},
      {"x/", "x", "x"},         {"x", "x", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(DirPath(c.in), c.dir) << c.in;
  }
}

}  // namespace
}  // namespace watch
