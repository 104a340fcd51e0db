#include "sources/logstail/logstail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "delivery/buffer/spool.h"
#include "delivery/shipper/http_transport.h"
#include "kit/runtime/task.h"
#include "platform/utils/file.h"
#include "support/log_capture.h"
#include "support/test_server.h"

namespace logstail {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

void WriteFile(const std::string& path, const std::string& content, bool append = false) {
  std::ofstream f(path, append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary);
  f << content;
}

int64_t SizeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds bound = 20s) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// A local HTTPS intake that keeps the lines it received, per intake key.
struct Intake {
  testsupport::TestCA ca = testsupport::TestCA::Create("logstail test CA");
  std::unique_ptr<testsupport::TestServer> server = testsupport::TestServer::StartHTTPS(ca);
  testsupport::TempDir tmp;
  std::string ca_file = tmp.File("ca.pem");
  std::atomic<int> status{200};
  std::atomic<int> requests{0};
  mutable std::mutex mu;
  std::map<std::string, Lines> lines;

  Intake() {
    ca.WriteCertFile(ca_file);
    server->SetHandler([this](const testsupport::ServerRequest& r) {
      ++requests;
      int s = status.load();
      if (s == 200) {
        auto body = nlohmann::json::parse(r.body);
        std::lock_guard<std::mutex> lk(mu);
        auto& got = lines[body["intake_key"].get<std::string>()];
        for (const auto& e : body["jsons"]) got.push_back(e.get<std::string>());
      }
      return testsupport::ServerReply::With(s);
    });
  }
  Lines Of(const std::string& key) const {
    std::lock_guard<std::mutex> lk(mu);
    auto it = lines.find(key);
    return it == lines.end() ? Lines{} : it->second;
  }
  bool WaitLines(const std::string& key, size_t n) {
    return WaitFor([&] { return Of(key).size() >= n; });
  }
  pipeline::Config Template(const std::string& spool) const {
    pipeline::Config c;
    c.FilePath = spool;
    c.IntakeBatchURL = server->URL() + "/batch";
    c.NumConsumers = 2;
    c.FlushInterval = 100ms;
    c.ShutdownGrace = 300ms;
    c.BackoffInitialInterval = 20ms;
    c.BackoffMaxInterval = 100ms;
    c.Transport = shipper::NewServerTransport({.ca_bundle_path = ca_file});
    return c;
  }
};

constexpr const char* kKey = "logs-key-1";
constexpr const char* kKey2 = "logs-key-2";

// A watcher on a thread of its own; Stop cancels its context and waits.
class Running {
 public:
  Running(Files files, pipeline::Config tmpl, std::string offsets) {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    cancel_ = cancel;
    Options o;
    o.OffsetsPath = std::move(offsets);
    o.ScanInterval = 200ms;
    auto w = NewWatcher(ctx, std::move(files), std::move(tmpl), o);
    EXPECT_TRUE(w.ok()) << w.error().message();
    if (!w.ok()) return;
    w_ = std::move(*w);
    t_ = std::thread([this] { w_->Run(); });
  }
  ~Running() { Stop(); }
  void Stop() {
    cancel_();
    if (t_.joinable()) t_.join();
  }
  Watcher& watcher() { return *w_; }

 private:
  runtime::CancelFunc cancel_;
  std::unique_ptr<Watcher> w_;
  std::thread t_;
};

class LogsTail : public ::testing::Test {
 protected:
  Intake intake;
  testsupport::TempDir logs, state;
  std::string spool = state.File("events");
  std::string offsets = state.File("offsets.json");

  std::unique_ptr<Running> Start(Files files) {
    return std::make_unique<Running>(std::move(files), intake.Template(spool), offsets);
  }
  std::unique_ptr<Running> Start(const std::string& pattern, const std::string& key = kKey) {
    return Start(Files{{pattern, key, ""}});
  }
  std::map<std::string, int64_t> SavedOffsets() {
    auto data = utils::ReadFile(offsets);
    EXPECT_TRUE(data.ok());
    if (!data.ok()) return {};
    auto decoded = DecodeOffsets(*data);
    EXPECT_TRUE(decoded.ok()) << *data;
    return decoded.ok() ? *decoded : std::map<std::string, int64_t>{};
  }
};

Lines Numbered(const std::string& prefix, int from, int to) {
  Lines out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

std::string Join(const Lines& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Every line of the file's life reaches the intake once, through appends,
// rename rotation (lines written just before the rename included),
// truncation and re-creation; after a quiet stop the saved offset is the
// file's size.
TEST_F(LogsTail, EveryLineOnceThroughRotationsAndAQuietStop) {
  auto messages = testsupport::LogCapture::Install(logging::Level::kInfo);
  std::string path = logs.File("app.log");
  const std::string reopened_truncated = "Successfully reopened truncated " + path;
  const std::string reopening_deleted = "Re-opening moved/deleted file " + path + " ...";
  WriteFile(path, Join(Numbered("a", 0, 10)));
  auto run = Start(logs.File("*.log"));
  Lines want = Numbered("a", 0, 10);
  ASSERT_TRUE(intake.WaitLines(kKey, want.size()));

  struct Step {
    const char* name;
    std::function<void()> act;
    Lines lines;
  } steps[] = {
      {"append", [&] { WriteFile(path, Join(Numbered("b", 0, 20)), true); }, Numbered("b", 0, 20)},
      {"rename rotation",
       [&] {
         WriteFile(path, Join(Numbered("c", 0, 5)), true);
         ASSERT_EQ(::rename(path.c_str(), logs.File("app.log.1").c_str()), 0);
         WriteFile(path, Join(Numbered("d", 0, 5)));
       },
       [] {
         Lines l = Numbered("c", 0, 5);
         for (auto& d : Numbered("d", 0, 5)) l.push_back(d);
         return l;
       }()},
      {"copytruncate",
       [&] {
         size_t seen = messages->Count(reopened_truncated);
         ASSERT_EQ(::truncate(path.c_str(), 0), 0);
         // The truncation is seen before the new lines arrive.
         ASSERT_TRUE(WaitFor([&] { return messages->Count(reopened_truncated) > seen; }));
         WriteFile(path, Join(Numbered("e", 0, 3)), true);
       },
       Numbered("e", 0, 3)},
      {"delete and create",
       [&] {
         size_t seen = messages->Count(reopening_deleted);
         ASSERT_EQ(::unlink(path.c_str()), 0);
         // The deletion is seen before the file comes back.
         ASSERT_TRUE(WaitFor([&] { return messages->Count(reopening_deleted) > seen; }));
         WriteFile(path, Join(Numbered("f", 0, 4)));
       },
       Numbered("f", 0, 4)},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    for (auto& l : s.lines) want.push_back(l);
    ASSERT_TRUE(intake.WaitLines(kKey, want.size())) << intake.Of(kKey).size() << " of " << want.size();
  }
  run->Stop();
  EXPECT_EQ(intake.Of(kKey), want);
  EXPECT_EQ(SavedOffsets(), (std::map<std::string, int64_t>{{path, SizeOf(path)}}));
}

// A restart resumes from the saved offsets: mid-write, lines written while
// the agent was stopped, and a file replaced by a shorter one meanwhile.
TEST_F(LogsTail, RestartsResumeFromTheSavedOffsets) {
  std::string path = logs.File("app.log");
  WriteFile(path, Join(Numbered("x", 0, 100)));
  std::atomic<bool> writing{true};
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; writing.load() && i < 100000; ++i) {
      std::string line = std::to_string(i);
      line.insert(line.begin(), 'w');
      line.push_back('\n');
      WriteFile(path, line, true);
      written.store(i + 1);
      std::this_thread::sleep_for(2ms);
    }
  });
  for (int round = 0; round < 3; ++round) {
    size_t before = std::max<size_t>(intake.Of(kKey).size(), 100 + 20 * round);
    auto run = Start(path);
    ASSERT_TRUE(intake.WaitLines(kKey, 100 + 20 * round));
    // This run delivers lines the writer goes on adding: stop in mid-stream.
    ASSERT_TRUE(intake.WaitLines(kKey, before + 10));
    run->Stop();
  }
  writing.store(false);
  writer.join();
  {
    auto run = Start(path);
    Lines want = Numbered("x", 0, 100);
    for (auto& w : Numbered("w", 0, written.load())) want.push_back(w);
    ASSERT_TRUE(intake.WaitLines(kKey, want.size()));
    run->Stop();
    EXPECT_EQ(intake.Of(kKey), want) << "every line once, in order";
    EXPECT_EQ(SavedOffsets()[path], SizeOf(path));
  }

  // Replaced by a shorter file while stopped: the first poll sees the
  // shrink and the new file is read from its start.
  std::string tmp = logs.File("app.log.new");
  WriteFile(tmp, Join(Numbered("short", 0, 3)));
  ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
  size_t before = intake.Of(kKey).size();
  auto run = Start(path);
  ASSERT_TRUE(intake.WaitLines(kKey, before + 3));
  run->Stop();
  Lines got = intake.Of(kKey);
  EXPECT_EQ(Lines(got.begin() + before, got.end()), Numbered("short", 0, 3));
  EXPECT_EQ(SavedOffsets()[path], SizeOf(path));
}

TEST_F(LogsTail, WhiteSpaceIsTrimmedAndBlankLinesOnlyMoveTheOffset) {
  std::string path = logs.File("ws.log");
  WriteFile(path, " \t abc \t\n   \n\r\n");
  auto run = Start(path);
  ASSERT_TRUE(WaitFor([&] { return run->watcher().OffsetsForTest()[path] == SizeOf(path); }));
  ASSERT_TRUE(intake.WaitLines(kKey, 1));
  run->Stop();
  EXPECT_EQ(intake.Of(kKey), Lines{"abc"});
  EXPECT_EQ(SavedOffsets()[path], SizeOf(path));
}

TEST_F(LogsTail, TwoKeysMatchingTheSamePathBothGetEveryLine) {
  std::string path = logs.File("both.log");
  WriteFile(path, "one\ntwo\n");
  auto run = Start(Files{{logs.File("*.log"), kKey, ""}, {path, kKey2, ""}});
  ASSERT_TRUE(intake.WaitLines(kKey, 2));
  ASSERT_TRUE(intake.WaitLines(kKey2, 2));
  run->Stop();
  EXPECT_EQ(intake.Of(kKey), (Lines{"one", "two"}));
  EXPECT_EQ(intake.Of(kKey2), (Lines{"one", "two"}));
}

TEST_F(LogsTail, FilesCreatedLaterAreTailedAtTheNextScan) {
  auto run = Start(logs.File("*.log"));
  std::this_thread::sleep_for(300ms);
  WriteFile(logs.File("late.log"), "late line\n");
  ASSERT_TRUE(intake.WaitLines(kKey, 1));
  run->Stop();
  EXPECT_EQ(intake.Of(kKey), Lines{"late line"});
}

// Matched entries that are not regular files end their own tail with a
// reason at every scan; nothing hangs and the other files go on.
TEST_F(LogsTail, NotRegularFilesStopTheirTailAndTheOthersGoOn) {
  auto logs_capture = testsupport::LogCapture::Install(logging::Level::kInfo);
  ASSERT_EQ(::mkfifo(logs.File("fifo.log").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", logs.File("zero.log").c_str()), 0);
  ASSERT_EQ(::mkdir(logs.File("dir.log").c_str(), 0755), 0);
  WriteFile(logs.File("good.log"), "fine\n");
  auto run = Start(logs.File("*.log"));
  ASSERT_TRUE(intake.WaitLines(kKey, 1));
  ASSERT_TRUE(WaitFor([&] { return logs_capture->Count("Tail of file stopped") >= 6; }))
      << "each of the three is retried at the next scan";
  run->Stop();
  EXPECT_EQ(intake.Of(kKey), Lines{"fine"});
  for (const auto& e : logs_capture->With("Tail of file stopped")) {
    EXPECT_EQ(e["level"], "error");
    EXPECT_NE(e["error"].get<std::string>().find("not a regular file"), std::string::npos) << e.dump();
  }
}

TEST_F(LogsTail, BadItemsAreReportedAndTheOthersGoOn) {
  auto logs_capture = testsupport::LogCapture::Install(logging::Level::kInfo);
  WriteFile(logs.File("good.log"), "fine\n");
  WriteFile(logs.File("other.txt"), "other\n");
  auto run = Start(Files{
      {logs.File("[bad"), kKey, ""}, {logs.File("*.txt"), kKey, "no-such-charset"}, {logs.File("*.log"), kKey, ""}});
  ASSERT_TRUE(intake.WaitLines(kKey, 1));
  ASSERT_TRUE(WaitFor([&] {
    return logs_capture->Count("Impossible to expand pattern") >= 2 &&
           logs_capture->Count("An error occurred trying to tail the file") >= 2;
  }));
  run->Stop();
  EXPECT_EQ(intake.Of(kKey), Lines{"fine"});
  EXPECT_EQ(logs_capture->With("Impossible to expand pattern")[0]["FilePath"], logs.File("[bad"));
  EXPECT_EQ(logs_capture->With("An error occurred trying to tail the file")[0]["FilePath"], logs.File("other.txt"));
  EXPECT_FALSE(logs_capture->Contains(kKey)) << "the intake key is never logged";
}

TEST(LogsTailValidation, NewWatcherChecksTheList) {
  auto logs_capture = testsupport::LogCapture::Install(logging::Level::kInfo);
  struct Case {
    Files files;
    const runtime::Error* want;
    const char* logged;
  } cases[] = {
      {{}, &ErrNoLogFiles(), nullptr},
      {{{"/var/log/*.log", "k", ""}, {"", "k", ""}}, &ErrFilePathRequired(), "The file path is required"},
      {{{"/var/log/*.log", "", ""}, {"", "k", ""}},
       &ErrIntakeKeyRequired(),
       "The intake key is required for each log file to watch"},
  };
  for (const auto& c : cases) {
    auto w = NewWatcher(runtime::Context(), c.files, pipeline::Config{});
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(w.error().Is(*c.want)) << w.error().message();
    if (c.logged) {
      EXPECT_EQ(logs_capture->Count(c.logged), 1u);
    }
  }
}

// The intake is down when the agent stops: the stop completes, the lines
// are in the key's spool, and they are sent at the next start without
// being read again.
TEST_F(LogsTail, IntakeDownDuringAStopSpoolsAndSendsAtTheNextStart) {
  std::string path = logs.File("down.log");
  WriteFile(path, Join(Numbered("s", 0, 30)));
  intake.status = 503;
  auto run = Start(path);
  ASSERT_TRUE(WaitFor([&] { return intake.requests.load() >= 2; }));
  run->Stop();
  std::string dir = pipeline::SpoolDir(spool, kKey);
  Lines spooled;
  auto names = buffer::ListAvailableFiles(dir);
  ASSERT_TRUE(names.ok());
  for (const auto& name : *names) {
    auto data = utils::ReadFile(dir + "/" + name);
    ASSERT_TRUE(data.ok());
    auto events = buffer::DecodeSpoolFile(*data);
    ASSERT_TRUE(events.ok());
    for (const auto& e : *events) spooled.push_back(e.bytes());
  }
  std::sort(spooled.begin(), spooled.end());
  Lines want = Numbered("s", 0, 30);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(spooled, want);
  EXPECT_EQ(SavedOffsets()[path], SizeOf(path));

  intake.status = 200;
  auto again = Start(path);
  ASSERT_TRUE(intake.WaitLines(kKey, 30));
  std::this_thread::sleep_for(500ms);
  again->Stop();
  Lines got = intake.Of(kKey);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

// ---- offsets.json ----

TEST(LogsTailOffsets, FileFormat) {
  std::map<std::string, int64_t> offsets{
      {"/var/log/b.log", 10}, {"/var/log/a<&>.log", 9223372036854775807}, {"/var/log/caf\xE9.log", 3}};
  std::string text = EncodeOffsets(offsets);
  EXPECT_EQ(text, R"({"/var/log/a\u003c\u0026\u003e.log":9223372036854775807,"/var/log/b.log":10,)"
                  R"("/var/log/caf\udce9.log":3})");
  auto back = DecodeOffsets(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, offsets);
  EXPECT_EQ(EncodeOffsets({}), "{}");

  for (const char* bad : {"", "[]", "{\"a\":1.5}", "{\"a\":\"1\"}", "{\"a\":1e3}", "{\"a\":9223372036854775808}",
                          "{\"a\":1", "{\"a\":true}"}) {
    EXPECT_FALSE(DecodeOffsets(bad).ok()) << bad;
  }
  auto null_value = DecodeOffsets(R"({"a":null,"b":-4})");
  ASSERT_TRUE(null_value.ok());
  EXPECT_EQ(*null_value, (std::map<std::string, int64_t>{{"a", 0}, {"b", -4}}));
}

// A path that is not valid UTF-8 keeps its offset across a restart; the
// file is written with mode 0644.
TEST_F(LogsTail, OffsetsOfAPathThatIsNotUtf8SurviveARestart) {
  std::string path = logs.File("caf\xE9.log");
  WriteFile(path, "one\ntwo\n");
  {
    auto run = Start(path);
    ASSERT_TRUE(intake.WaitLines(kKey, 2));
    run->Stop();
  }
  struct stat st {};
  ASSERT_EQ(::stat(offsets.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(SavedOffsets()[path], 8);
  WriteFile(path, "three\n", true);
  auto run = Start(path);
  ASSERT_TRUE(intake.WaitLines(kKey, 3));
  run->Stop();
  EXPECT_EQ(intake.Of(kKey), (Lines{"one", "two", "three"}));
}

TEST_F(LogsTail, InvalidOffsetsFileIsReportedAndFilesStartAtZero) {
  auto logs_capture = testsupport::LogCapture::Install(logging::Level::kInfo);
  std::string path = logs.File("app.log");
  WriteFile(path, "one\ntwo\n");
  WriteFile(offsets, "{not json");
  auto run = Start(path);
  ASSERT_TRUE(intake.WaitLines(kKey, 2));
  run->Stop();
  EXPECT_EQ(intake.Of(kKey), (Lines{"one", "two"}));
  EXPECT_EQ(logs_capture->Count("Could not unmarshall offsets from file"), 1u);
  EXPECT_EQ(SavedOffsets()[path], 8);
}

}  // namespace
}  // namespace logstail
