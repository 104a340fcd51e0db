#include <thread>

#include "delivery/buffer/cleaner.h"
#include "delivery/buffer/spool.h"
#include "delivery/buffer/testutil.h"

using namespace testutil;

namespace buffer {
namespace {

TEST(CleanerSettings, ChecksAndDefaults) {
  struct Case {
    std::string path;
    bool ctx;
    int64_t max;
    std::string err;
    int64_t want_max;
  } cases[] = {
      {"", true, 5, "filePath must be provided", 0},
      {"", false, 5, "filePath must be provided", 0},
      {"/x", false, 5, "context must be provided", 0},
      {"/x", true, 0, "", 100},
      {"/x", true, -3, "", 100},  // never "delete everything"
      {"/x", true, 7, "", 7},
  };
  for (const auto& c : cases) {
    CleanerConfig cfg;
    cfg.FilePath = c.path;
    if (c.ctx) cfg.Context = runtime::Context::Background();
    cfg.MaxDirSize = c.max;
    auto r = NewCleaner(cfg);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->config().MaxDirSize, c.want_max);
    EXPECT_EQ((*r)->config().Interval, std::chrono::minutes(10));
  }
}

struct Fixture {
  TempDir dir;
  CleanerConfig cfg;
  std::unique_ptr<Cleaner> cleaner;
  explicit Fixture(int64_t mb) {
    cfg.FilePath = dir.path();
    cfg.Context = runtime::Context::Background();
    cfg.MaxDirSize = mb;
    Remake();
  }
  // The cleaner keeps its own copy of the settings: changes to `cfg` take
  // a new one.
  void Remake() { cleaner = NewCleaner(cfg).value(); }
  void File(const std::string& name, size_t bytes) { WriteFile(dir / name, std::string(bytes, 'x')); }
};

TEST(CleanerRun, DeletesOldestReadyFilesUntilEnoughFreedAndSparesClaimed) {
  auto logs = testsupport::LogCapture::Install();
  Fixture f(1);  // 1,000,000 bytes
  f.File("events_1000000000000000001_1.json", 400000);
  f.File("events_1000000000000000002_1.json.processing", 300000);
  f.File("events_1000000000000000003_1.json", 400000);
  f.File("events_1000000000000000004_1.json", 400000);
  f.File("events_1000000000000000005_1.json.tmp", 10);
  // 1,510,010 bytes: 510,010 must go, so the two oldest ready files.
  f.cleaner->CleanIfNeeded();
  EXPECT_EQ(Names(f.dir.path()),
            (std::vector<std::string>{"events_1000000000000000002_1.json.processing",
                                      "events_1000000000000000004_1.json", "events_1000000000000000005_1.json.tmp"}));
  auto l = logs->With("Old events must be removed from disk");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["max_dir_size"], 1);
  EXPECT_EQ(l[0]["current_dir_size"], 1);
}

TEST(CleanerRun, ExactlyAtQuotaDeletesTheOldestFile) {
  Fixture f(1);
  f.File("events_1_1.json", 500000);
  f.File("events_2_1.json", 500000);
  f.cleaner->CleanIfNeeded();
  EXPECT_EQ(Names(f.dir.path()), std::vector<std::string>{"events_2_1.json"});
}

TEST(CleanerRun, UnderQuotaKeepsEverything) {
  auto logs = testsupport::LogCapture::Install();
  Fixture f(1);
  f.File("events_1_1.json", 999999);
  f.cleaner->CleanIfNeeded();
  EXPECT_EQ(Names(f.dir.path()), std::vector<std::string>{"events_1_1.json"});
  EXPECT_EQ(logs->Count("Event directory doesn't need to be cleaned"), 1u);
}

TEST(CleanerRun, FailedFilesGoFirstAndAreNotCounted) {
  Fixture f(1);
  f.File("events_1_1.json.processing.failed", 2000000);
  f.File("events_2_1.json", 1000);
  f.cleaner->CleanIfNeeded();
  EXPECT_EQ(Names(f.dir.path()), std::vector<std::string>{"events_2_1.json"});
}

TEST(CleanerRun, MissingDirectoryIsLogged) {
  auto logs = testsupport::LogCapture::Install();
  Fixture f(1);
  f.cfg.FilePath = f.dir / "gone";
  f.Remake();
  f.cleaner->CleanIfNeeded();
  EXPECT_EQ(logs->Count("Impossible to retrieve directory size"), 1u);
}

TEST(CleanerMonitor, RunsAfterEachIntervalNotAtStartAndStopsOnCancel) {
  auto logs = testsupport::LogCapture::Install();
  Fixture f(1);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  f.cfg.Context = ctx;
  f.cfg.Interval = std::chrono::milliseconds(300);
  f.Remake();
  f.File("events_1_1.json", 1500000);
  // Delays only make the clean-up seen later: one seen before a whole
  // interval from here ran at start.
  const auto started = std::chrono::steady_clock::now();
  std::thread t([&] { f.cleaner->Monitor(); });
  for (int i = 0; i < 2000 && !Names(f.dir.path()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto cleaned_after = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(Names(f.dir.path()).empty());
  EXPECT_GE(cleaned_after, std::chrono::milliseconds(300)) << "cleaned at start";
  cancel();
  t.join();
  EXPECT_EQ(logs->Count("Stopping cleaner"), 1u);
}

// What the caller does to its struct once the cleaner is made reaches it
// no more: the quota and directory stay those it was made with.
TEST(CleanerSettings, LaterChangesToTheCallersStructDoNotReachIt) {
  Fixture f(1);  // 1,000,000 bytes
  f.cfg.MaxDirSize = 1000;
  f.cfg.FilePath = f.dir / "elsewhere";
  f.File("events_1_1.json", 600000);
  f.File("events_2_1.json", 600000);
  f.cleaner->CleanIfNeeded();
  EXPECT_EQ(Names(f.dir.path()), std::vector<std::string>{"events_2_1.json"});
  EXPECT_EQ(f.cleaner->config().MaxDirSize, 1);
  EXPECT_EQ(f.cleaner->config().FilePath, f.dir.path());
}

}  // namespace
}  // namespace buffer
