// What a tail tells its owner about the files it opens: their identity on
// each open, a saved position applied only in the file it was taken in,
// and the descriptors its Runner's tails hold.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sources/tail/tail.h"
#include "support/test_server.h"
#include "support/wait.h"

namespace tail {
namespace {

using namespace std::chrono_literals;

using testsupport::WaitFor;

watch::FileId IdOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return watch::FileId{st.st_dev, st.st_ino};
}

// Keeps what the tail hands over, in order: "open <ino>", "reopened",
// "<text>@<offset>".
class Recorder : public LineSink {
 public:
  Offer Put(Line& line, std::function<void()>) override {
    Add(line.Text + "@" + std::to_string(line.Seek.Offset));
    return Offer::kTaken;
  }
  void Opened(const watch::FileId& id) override { Add("open " + std::to_string(id.ino)); }
  void Reopened() override { Add("reopened"); }
  void Closed(const runtime::Error&) override {}
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }

 private:
  void Add(std::string e) {
    std::lock_guard<std::mutex> lk(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

Config Followed(std::shared_ptr<LineSink> sink, std::shared_ptr<Runner> runner = nullptr) {
  Config c;
  c.ReOpen = true;
  c.Follow = true;
  c.Poll = true;
  c.Log = DiscardLogger();
  c.Sink = std::move(sink);
  c.Threads = std::move(runner);
  return c;
}

// A saved position with the identity of its file: applied in that file,
// and in a file that says nothing of its identity; another file is read
// from its start.
TEST(TailIdentity, LocationAppliesOnlyInItsFile) {
  testsupport::TempDir dir;
  const std::string path = dir.Write("f.log", "aaaa\nbbbb\ncccc\n");
  const watch::FileId id = IdOf(path);
  const std::string ino = "open " + std::to_string(id.ino);
  struct Case {
    const char* name;
    std::optional<watch::FileId> location_file;
    std::vector<std::string> want;
  } cases[] = {
      {"its own file", id, {ino, "cccc@15"}},
      {"no identity given", std::nullopt, {ino, "cccc@15"}},
      {"another file", watch::FileId{id.dev, id.ino + 1}, {ino, "aaaa@5", "bbbb@10", "cccc@15"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<Recorder>();
    Config cfg = Followed(rec);
    cfg.Location = SeekInfo{10, 0};
    cfg.LocationFile = c.location_file;
    auto t = TailFile(path, cfg);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_TRUE(WaitFor([&] { return rec->Events().size() >= c.want.size(); }));
    (void)(*t)->Stop();
    EXPECT_EQ(rec->Events(), c.want);
  }
}

// Every open tells the file's identity before any of its lines; a
// replacement's open comes before Reopened.
TEST(TailIdentity, EachOpenTellsItsFile) {
  testsupport::TempDir dir;
  const std::string path = dir.Write("f.log", "one\n");
  const std::string first = "open " + std::to_string(IdOf(path).ino);
  auto rec = std::make_shared<Recorder>();
  Config cfg = Followed(rec);
  cfg.PollPeriod = 50ms;
  auto t = TailFile(path, cfg);
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(WaitFor([&] { return rec->Events().size() == 2; }));
  ASSERT_EQ(::rename(path.c_str(), dir.File("f.log.1").c_str()), 0);
  dir.Write("f.log", "two\n");
  const std::string second = "open " + std::to_string(IdOf(path).ino);
  ASSERT_TRUE(WaitFor([&] { return rec->Events().size() == 5; }));
  (void)(*t)->Stop();
  EXPECT_EQ(rec->Events(), (std::vector<std::string>{first, "one@4", second, "reopened", "two@4"}));
}

// The Runner counts the files its tails hold open: not one of a tail
// waiting for its file, one once it appears, none once the tails end.
TEST(TailIdentity, RunnerCountsTheFilesItsTailsHold) {
  auto runner = Runner::Start(2);
  ASSERT_TRUE(runner.ok());
  testsupport::TempDir dir;
  std::vector<std::unique_ptr<Tail>> tails;
  for (const char* name : {"a.log", "b.log", "c.log", "missing.log"}) {
    if (std::string(name) != "missing.log") dir.Write(name, "x\n");
    Config cfg = Followed(std::make_shared<Recorder>(), *runner);
    cfg.PollPeriod = 50ms;
    auto t = TailFile(dir.File(name), cfg);
    ASSERT_TRUE(t.ok());
    tails.push_back(std::move(*t));
  }
  ASSERT_TRUE(WaitFor([&] { return (*runner)->OpenFiles() == 3; })) << (*runner)->OpenFiles();
  dir.Write("missing.log", "y\n");
  ASSERT_TRUE(WaitFor([&] { return (*runner)->OpenFiles() == 4; })) << (*runner)->OpenFiles();
  // Deleted: read to its end, closed, and waited for again.
  ASSERT_EQ(::unlink(dir.File("a.log").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return (*runner)->OpenFiles() == 3; })) << (*runner)->OpenFiles();
  tails.clear();
  EXPECT_EQ((*runner)->OpenFiles(), 0u);
}

}  // namespace
}  // namespace tail
