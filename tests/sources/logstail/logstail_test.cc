#include "sources/logstail/logstail.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "delivery/buffer/spool.h"
#include "delivery/shipper/http_transport.h"
#include "kit/runtime/task.h"
#include "platform/utils/file.h"
#include "support/file_limit.h"
#include "support/log_capture.h"
#include "support/sanitizers.h"
#include "support/test_child.h"
#include "support/test_server.h"
#include "support/threads.h"
#include "support/wait.h"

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

using testsupport::WaitFor;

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
    auto w = NewWatcher(std::move(files), std::move(tmpl), o);
    EXPECT_TRUE(w.ok()) << w.error().message();
    if (!w.ok()) return;
    w_ = std::move(*w);
    t_ = std::thread([this, ctx = ctx] { w_->Run(ctx); });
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
    // Two senders carry the batches, so batches in flight together (one
    // spooled at a stop and sent by the next run, say) may reach the intake
    // in either order: each line once is what holds.
    Lines got = intake.Of(kKey);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "every line once";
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
  // Unicode white space too: a line of no-break spaces is blank, an
  // ideographic space at the end goes.
  WriteFile(path,
            " \t abc \t\n   \n\r\n"
            "\xC2\xA0\xC2\xA0\n"
            "def\xE3\x80\x80\n"
            "\xE2\x80\x83\n");
  auto run = Start(path);
  ASSERT_TRUE(WaitFor([&] { return run->watcher().OffsetsForTest()[path] == SizeOf(path); }));
  ASSERT_TRUE(intake.WaitLines(kKey, 2));
  run->Stop();
  EXPECT_EQ(intake.Of(kKey), (Lines{"abc", "def"}));
  EXPECT_EQ(SavedOffsets()[path], SizeOf(path));
}

TEST(LogsTailTrim, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" \t\v\f\r abc \n", "abc"},
      {"\xC2\xA0\xC2\xA0", ""},                        // no-break spaces only
      {"x\xE3\x80\x80", "x"},                          // ideographic space
      {"\xC2\x85x y\xE2\x80\xA8\xE2\x80\xA9", "x y"},  // next line, line and paragraph separators
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},              // zero-width space is no white space
      {"\xFFx\xC2", "\xFFx\xC2"},                      // bytes that are not UTF-8 stay
      {"\xC2\xA0\xFF \xC2\xA0", "\xFF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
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
    auto w = NewWatcher(c.files, pipeline::Config{});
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

// A restart in the gap between a rotation and the new file's first line:
// the saved offset is the new file's (0), so a longer new file is read
// from its start.
TEST_F(LogsTail, RotationThenRestartReadsTheNewFileFromItsStart) {
  auto messages = testsupport::LogCapture::Install(logging::Level::kInfo);
  std::string path = logs.File("app.log");
  WriteFile(path, "old-line-01\n");  // 12 bytes
  {
    auto run = Start(path);
    ASSERT_TRUE(intake.WaitLines(kKey, 1));
    ASSERT_EQ(::rename(path.c_str(), logs.File("app.log.1").c_str()), 0);
    WriteFile(path, "");
    ASSERT_TRUE(WaitFor([&] { return messages->Count("Successfully reopened " + path) == 1; }));
    run->Stop();
  }
  EXPECT_EQ(SavedOffsets()[path], 0);
  WriteFile(path, "new-line-number-1\nnew-2\n");
  auto run = Start(path);
  ASSERT_TRUE(intake.WaitLines(kKey, 3));
  run->Stop();
  EXPECT_EQ(intake.Of(kKey), (Lines{"old-line-01", "new-line-number-1", "new-2"}));
}

// Each saved offset belongs to the file it was taken in (device and inode
// beside it): a file replaced while the agent was stopped is read whole,
// one only appended to goes on where it was. Offsets an older agent saved
// (no identities) apply as they always did; a negative one reads the file
// from its start. When the two files are a save apart (a crash between
// the writes), lines are repeated, never skipped.
TEST_F(LogsTail, OffsetsBelongToTheFileTheyWereTakenIn) {
  auto messages = testsupport::LogCapture::Install(logging::Level::kInfo);
  struct Place {
    std::string path, offsets, ids, key;
  };
  int made = 0;
  auto place = [&] {
    std::string dir = state.File("case" + std::to_string(made));
    EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0);
    std::string key = "key-" + std::to_string(made++);
    return Place{logs.File(key + ".log"), dir + "/offsets.json", dir + "/offsets.identity.json", key};
  };
  // A run that stops once the key has `total` lines in all.
  auto run = [&](const Place& p, size_t total) {
    Running r(Files{{p.path, p.key, ""}}, intake.Template(spool), p.offsets);
    EXPECT_TRUE(intake.WaitLines(p.key, total)) << intake.Of(p.key).size() << " of " << total;
    r.Stop();
  };
  auto copy = [](const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  };
  auto concat = [](Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Lines old10 = Numbered("old-line-", 0, 10);
  const Lines longer = Numbered("new-and-longer-line-", 0, 15);

  struct Case {
    const char* name;
    // After a first run that delivered old10: changes the file (and the
    // offsets files); returns the lines the next run must add.
    std::function<Lines(const Place&)> meanwhile;
  } cases[] = {
      {"replaced by a longer file",
       [&](const Place& p) {
         EXPECT_EQ(::rename(p.path.c_str(), (p.path + ".1").c_str()), 0);
         WriteFile(p.path, Join(longer));
         return longer;
       }},
      {"appended to",
       [&](const Place& p) {
         WriteFile(p.path, Join(Numbered("more-", 0, 5)), true);
         return Numbered("more-", 0, 5);
       }},
      {"offsets of an older agent, without identities",
       [&](const Place& p) {
         EXPECT_EQ(::unlink(p.ids.c_str()), 0);
         WriteFile(p.path, Join(Numbered("more-", 0, 5)), true);
         return Numbered("more-", 0, 5);
       }},
      {"a negative offset",
       [&](const Place& p) {
         EXPECT_EQ(::unlink(p.ids.c_str()), 0);
         WriteFile(p.offsets, EncodeOffsets({{p.path, -7}}));
         return old10;
       }},
      {"identities a save behind offsets.json",
       [&](const Place& p) {
         copy(p.ids, p.ids + ".saved");
         WriteFile(p.path, Join(Numbered("more-", 0, 5)), true);
         run(p, 15);
         copy(p.ids + ".saved", p.ids);
         WriteFile(p.path, Join(Numbered("last-", 0, 2)), true);
         // The five lines after the older save come again.
         return concat(Numbered("more-", 0, 5), concat(Numbered("more-", 0, 5), Numbered("last-", 0, 2)));
       }},
      {"offsets.json a save behind identities",
       [&](const Place& p) {
         copy(p.offsets, p.offsets + ".saved");
         WriteFile(p.path, Join(Numbered("more-", 0, 5)), true);
         run(p, 15);
         copy(p.offsets + ".saved", p.offsets);
         WriteFile(p.path, Join(Numbered("last-", 0, 2)), true);
         return concat(Numbered("more-", 0, 5), concat(Numbered("more-", 0, 5), Numbered("last-", 0, 2)));
       }},
      {"replaced, identities a save behind",
       [&](const Place& p) {
         copy(p.ids, p.ids + ".saved");
         EXPECT_EQ(::rename(p.path.c_str(), (p.path + ".1").c_str()), 0);
         WriteFile(p.path, Join(longer));
         run(p, 25);
         copy(p.ids + ".saved", p.ids);
         // The identity names the old file: the new one comes again whole.
         return concat(longer, longer);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Place p = place();
    WriteFile(p.path, Join(old10));
    run(p, old10.size());
    const size_t negative_before =
        messages->Count("Negative offset in the offsets cache, the file is read from its start");
    Lines want = concat(old10, c.meanwhile(p));
    run(p, want.size());
    // In any order: the key's two senders may overtake each other.
    Lines got = intake.Of(p.key);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // Saved: the file's size, beside its identity.
    struct stat st {};
    ASSERT_EQ(::stat(p.path.c_str(), &st), 0);
    auto ids = utils::ReadFile(p.ids);
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(*ids, EncodeIdentities({{p.path, FileIdentity{st.st_dev, st.st_ino, st.st_size}}}));
    EXPECT_EQ(*utils::ReadFile(p.offsets), EncodeOffsets({{p.path, st.st_size}}));
    const size_t negative = messages->Count("Negative offset in the offsets cache, the file is read from its start");
    EXPECT_EQ(negative - negative_before, std::string(c.name) == "a negative offset" ? 1u : 0u);
  }
  EXPECT_EQ(messages->Count("File replaced since its offset was saved, read from its start"), 3u);
}

// Under a soft limit of 1,024 open files (a hard limit that could not be
// raised), 2,000 watched files: the first in scan order are tailed and the
// others wait, reported once per scan; the lines of the tailed files,
// appended ones too, are delivered, the offsets of all files are saved,
// the spool is written and sent; when tailed files go away, the next
// waiting files start. No descriptor runs out anywhere.
TEST_F(LogsTail, NearTheOpenFileLimitNewFilesWaitAndTheRestKeepsWorking) {
  auto messages = testsupport::LogCapture::Install(logging::Level::kInfo);
  constexpr int kFiles = 2000;
  constexpr rlim_t kLimit = 1024;
  testsupport::SoftFileLimit limit(kLimit);
  if (!limit.ok()) GTEST_SKIP() << "cannot set a soft open-file limit of 1024";
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.log", i);
    paths.push_back(logs.File(name));
  }
  auto line = [](int f, int n) { return "f" + std::to_string(f) + "-" + std::to_string(n); };
  for (int i = 0; i < kFiles; ++i) WriteFile(paths[i], line(i, 0) + "\n");
  auto delivered = [&] {
    std::set<std::string> got;
    for (auto& l : intake.Of(kKey)) got.insert(l);
    return got;
  };
  // Every line `n` of the files [from, to) arrived.
  auto arrived = [&](int from, int to, int n) {
    auto got = delivered();
    for (int i = from; i < to; ++i) {
      if (!got.count(line(i, n))) return false;
    }
    return true;
  };
  const std::string waiting = "Too close to the open-file limit: new watched files wait for descriptors";
  const auto started = std::chrono::steady_clock::now();
  auto run = Start(logs.File("*.log"));

  ASSERT_TRUE(WaitFor([&] { return messages->Count(waiting) >= 2; }));
  const auto first = messages->With(waiting).front();
  const int tailed = kFiles - first["waiting"].get<int>();
  ASSERT_GT(tailed, 100);
  ASSERT_LE(tailed, static_cast<int>(kLimit - kDescriptorReserve));
  EXPECT_EQ(first["FilePath"], paths[tailed]);
  EXPECT_EQ(first["limit"], kLimit);
  EXPECT_EQ(first["reserve"], kDescriptorReserve);
  ASSERT_TRUE(WaitFor([&] { return arrived(0, tailed, 0); }));

  // Appended lines of the tailed files.
  for (int i = 0; i < kFiles; ++i) WriteFile(paths[i], line(i, 1) + "\n", true);
  ASSERT_TRUE(WaitFor([&] { return arrived(0, tailed, 1); }));
  // Offsets of every file, waiting ones too.
  ASSERT_TRUE(WaitFor([&] {
    auto data = utils::ReadFile(offsets);
    if (!data.ok()) return false;
    auto saved = DecodeOffsets(*data);
    if (!saved.ok() || saved->size() != static_cast<size_t>(kFiles)) return false;
    for (int i = 0; i < tailed; ++i) {
      if ((*saved)[paths[i]] != SizeOf(paths[i])) return false;
    }
    return true;
  }));
  // The spool, written while the intake is down and sent once it is back.
  intake.status = 503;
  for (int i = 0; i < tailed; ++i) WriteFile(paths[i], line(i, 2) + "\n", true);
  const std::string dir = pipeline::SpoolDir(spool, kKey);
  ASSERT_TRUE(WaitFor([&] {
    std::error_code ec;
    auto it = std::filesystem::directory_iterator(dir, ec);
    return !ec && it != std::filesystem::directory_iterator();
  }));
  intake.status = 200;
  ASSERT_TRUE(WaitFor([&] { return arrived(0, tailed, 2); }));

  // Tailed files go away: the next files in scan order start.
  constexpr int kGone = 150;
  for (int i = 0; i < kGone; ++i) ASSERT_EQ(::unlink(paths[i].c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return arrived(tailed, tailed + 100, 0) && arrived(tailed, tailed + 100, 1); }));
  run->Stop();
  const auto elapsed = std::chrono::steady_clock::now() - started;

  // Only files in scan order were tailed: no file after the last
  // delivered one was, and the count stayed under the limit.
  auto got = delivered();
  int last = -1;
  for (int i = 0; i < kFiles; ++i) {
    if (got.count(line(i, 0))) last = i;
  }
  for (int i = kGone; i <= last; ++i) EXPECT_TRUE(got.count(line(i, 0))) << i;
  EXPECT_LE(last - kGone + 1, static_cast<int>(kLimit - kDescriptorReserve));
  // One report per scan at most, never one per file.
  const auto scans = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed) / 200ms + 2;
  EXPECT_LE(messages->Count(waiting), static_cast<size_t>(scans));
  // Each names how many wait and the first of them: the last files in
  // scan order.
  for (const auto& e : messages->With(waiting)) {
    const int n = e["waiting"].get<int>();
    ASSERT_TRUE(n > 0 && n <= kFiles) << e.dump();
    EXPECT_EQ(e["FilePath"], paths[kFiles - n]) << e.dump();
  }
  for (const auto& l : messages->Lines()) {
    EXPECT_EQ(l.find("Too many open files"), std::string::npos) << l;
  }
  EXPECT_EQ(messages->Count("Tail of file stopped"), 0u);
}

// The key's pipeline stands in for the intake here: no HTTP threads come
// and go, so the process's thread count is the watcher's.
std::function<runtime::Error(pipeline::Config)> CountingPipeline(std::atomic<int>* lines) {
  return [lines](pipeline::Config c) {
    uint64_t n = 0;
    event::RawEvent e;
    while (c.Events->Recv(e) == runtime::ChanStatus::kOk) {
      ++*lines;
      if (c.Delivered) c.Delivered(n++, 1);
    }
    return runtime::Error();
  };
}

long ThreadsOfThisProcess() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// Dated log names come and go: a file gone for a whole scan interval is
// dropped from the watched files and from "offsets.json", and the
// thread count stays where it was, round after round.
TEST_F(LogsTail, DeletedDatedFilesAreDroppedAndThreadsStayFlat) {
  std::atomic<int> lines{0};
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  Options o;
  o.OffsetsPath = offsets;
  o.ScanInterval = 150ms;
  o.RunPipeline = CountingPipeline(&lines);
  const size_t before = testsupport::ProcessThreads();
  auto w = NewWatcher(Files{{logs.File("app-*.log"), kKey, ""}}, intake.Template(spool), o);
  ASSERT_TRUE(w.ok());
  std::thread run([&, ctx = ctx] { (*w)->Run(ctx); });
  long threads = -1;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::set<std::string> names;
    for (int i = 0; i < 40; ++i) {
      std::string name = logs.File("app-" + std::to_string(round) + "-" + std::to_string(i) + ".log");
      WriteFile(name, "line\n");
      names.insert(name);
    }
    ASSERT_TRUE(WaitFor([&] { return lines.load() == 40 * (round + 1); })) << lines.load();
    // Only this round's files are left once the last round's are dropped.
    ASSERT_TRUE(WaitFor([&] {
      auto now = (*w)->OffsetsForTest();
      if (now.size() != names.size()) return false;
      for (const auto& [p, off] : now) {
        if (!names.count(p) || off != 5) return false;
      }
      return true;
    }));
    if (threads < 0) {
      threads = ThreadsOfThisProcess();
    } else {
      EXPECT_EQ(ThreadsOfThisProcess(), threads);
    }
    for (const auto& n : names) ASSERT_EQ(::unlink(n.c_str()), 0);
  }
  ASSERT_TRUE(WaitFor([&] { return (*w)->OffsetsForTest().empty(); }));
  cancel();
  run.join();
  EXPECT_EQ(SavedOffsets().size(), 0u);
  // The runner, the timer, the key's hand-off and pipeline: all joined.
  EXPECT_TRUE(testsupport::ThreadsSettleAtMost(before)) << testsupport::ProcessThreadNames();
}

// The settings read from the configuration are plain values: the server
// transport is made when the watcher runs, from the proxy and roots they
// carry, once for every key.
TEST_F(LogsTail, TheTransportIsMadeWhenTheWatcherRuns) {
  const std::string bundle = state.File("bundle.pem");
  intake.ca.WriteCertFile(bundle);
  config::Store store;
  ASSERT_FALSE(store.LoadYaml("LogFiles:\n  - FilePath: " + logs.File("*.log") +
                              "\n    IntakeKey: k\n"
                              "HTTPProxyURL: http://proxy.test.example:3128\nCABundlePath: " +
                              bundle + "\n"));
  auto settings = Settings::From(store);
  ASSERT_TRUE(settings.ok()) << settings.error().message();
  EXPECT_EQ(settings->Pipeline.Transport, nullptr);
  EXPECT_EQ(settings->HTTP.proxy_url, "http://proxy.test.example:3128");
  EXPECT_EQ(settings->HTTP.ca_bundle_path, bundle);

  WriteFile(logs.File("a.log"), "one\n");
  WriteFile(logs.File("b.log"), "two\n");
  std::mutex mu;
  std::vector<std::shared_ptr<shipper::Transport>> seen;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  Options o;
  o.OffsetsPath = offsets;
  o.ServerHTTP = settings->HTTP;
  o.RunPipeline = [&](pipeline::Config c) {
    {
      std::lock_guard<std::mutex> lk(mu);
      seen.push_back(c.Transport);
    }
    event::RawEvent e;
    while (c.Events->Recv(e) == runtime::ChanStatus::kOk) {
    }
    return runtime::Error();
  };
  auto w = NewWatcher(Files{{logs.File("a.log"), "k1", ""}, {logs.File("b.log"), "k2", ""}}, settings->Pipeline, o);
  ASSERT_TRUE(w.ok());
  std::thread run([&, ctx = ctx] { (*w)->Run(ctx); });
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lk(mu);
    return seen.size() == 2;
  }));
  cancel();
  run.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  auto* transport = dynamic_cast<shipper::ClientTransport*>(seen[0].get());
  ASSERT_NE(transport, nullptr);
  EXPECT_TRUE(transport->client().HasFixedProxy());
  EXPECT_EQ(transport->client().TLS().Count(), utils::LoadTLSConfigFrom(bundle).Count());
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

// A user who owns a watched directory links a root-only file into it: the
// link is not followed, the tail ends with a logged error (again at each
// scan) and nothing of the file reaches the intake; the other files go on.
TEST_F(LogsTail, LinkMadeByAnotherUserToRootsFileIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of two users";
  auto messages = testsupport::LogCapture::Install(logging::Level::kInfo);
  testsupport::TempDir secrets;
  std::string secret = secrets.Write("secret", "root-only-content\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(secrets.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(logs.path().c_str(), 0755), 0);
  std::string users = logs.File("user");
  ASSERT_EQ(::mkdir(users.c_str(), 0755), 0);
  ASSERT_EQ(::chown(users.c_str(), 65534, 65534), 0);
  const std::string evil = users + "/evil.log";
  AsNobody([&] {
    if (::symlink(secret.c_str(), evil.c_str()) != 0) ::_exit(3);
  });
  WriteFile(users + "/fine.log", "fine\n");
  auto run = Start(users + "/*.log");
  ASSERT_TRUE(intake.WaitLines(kKey, 1));
  ASSERT_TRUE(WaitFor([&] { return messages->Count("Tail of file stopped") >= 2; }));
  run->Stop();
  EXPECT_EQ(intake.Of(kKey), Lines{"fine"});
  for (const auto& e : messages->With("Tail of file stopped")) {
    EXPECT_EQ(e["FilePath"], evil);
    EXPECT_NE(e["error"].get<std::string>().find("not followed"), std::string::npos) << e.dump();
  }
}

// ---- a watcher in a process of its own ----

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : def;
}

// Child side: a watcher on the main thread (so that it needs no thread of
// its own to begin with) until the process is killed.
TEST(LogsTailChild, RunUntilKilled) {
  const char* pattern = std::getenv("LOGSTAIL_CHILD_PATTERN");
  if (pattern == nullptr) GTEST_SKIP() << "only run by the tests that start it";
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a failed parent
  pipeline::Config tmpl;
  tmpl.FilePath = std::getenv("LOGSTAIL_CHILD_SPOOL");
  tmpl.IntakeBatchURL = std::getenv("LOGSTAIL_CHILD_URL");
  tmpl.NumConsumers = 2;
  tmpl.MaxNumEvents = EnvInt("LOGSTAIL_CHILD_MAX_EVENTS", 250);
  tmpl.FlushInterval = std::chrono::milliseconds(EnvInt("LOGSTAIL_CHILD_FLUSH_MS", 100));
  tmpl.BackoffInitialInterval = 20ms;
  tmpl.BackoffMaxInterval = 100ms;
  tmpl.Transport = shipper::NewServerTransport({.ca_bundle_path = std::getenv("LOGSTAIL_CHILD_CA")});
  Options o;
  o.OffsetsPath = std::getenv("LOGSTAIL_CHILD_OFFSETS");
  o.ScanInterval = std::chrono::milliseconds(EnvInt("LOGSTAIL_CHILD_SCAN_MS", 200));
  auto w = NewWatcher(Files{{pattern, kKey, ""}}, tmpl, o);
  ASSERT_TRUE(w.ok());
  (*w)->Run(runtime::Context::Background());  // only a kill ends it
}

// A child process and its output file.
struct Child {
  pid_t pid = -1;
  std::string output;
  ~Child() { Kill(); }
  void Kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
  bool Running() const {
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
  }
  std::string Output() const {
    std::ifstream f(output);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

// Starts the child side. With `user`, the child runs as that user with at
// most `nproc` tasks of that user on the machine.
struct AsUser {
  uid_t uid;
  rlim_t nproc;
};
void StartChild(Child& c, const std::string& exe, const std::vector<std::string>& vars, const std::string& output,
                std::optional<AsUser> user = std::nullopt) {
  c.output = output;
  int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  ASSERT_GE(out, 0);
  testsupport::ChildSetup setup;
  if (user) {
    ::fchown(out, user->uid, user->uid);
    setup.user = user->uid;
    setup.nproc = user->nproc;
  }
  pid_t pid = testsupport::StartTestChild(exe, "--gtest_filter=LogsTailChild.RunUntilKilled", vars, out, setup);
  ::close(out);
  ASSERT_GE(pid, 0);
  c.pid = pid;
}

// A place for the child's files that another user can use too.
struct SharedDir {
  testsupport::TempDir dir;
  SharedDir() { ::chmod(dir.path().c_str(), 0777); }
  std::string File(const std::string& name) const { return dir.File(name); }
};

// Every line written while the watcher runs reaches the intake at least
// once across a SIGKILL and a restart: the saved offsets only count lines
// the pipeline has delivered or spooled, though the kill comes while the
// batching buffer holds a second and more of lines.
TEST_F(LogsTail, SigkillWhileLinesFlowThenRestartMissesNoLine) {
  std::string exe = testsupport::SelfExe();
  ASSERT_FALSE(exe.empty());
  std::string path = logs.File("app.log");
  WriteFile(path, "");
  constexpr int kLines = 3000;
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) {
      WriteFile(path, "l" + std::to_string(i) + "\n", true);
      written.store(i + 1);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  Child child;
  StartChild(
      child, exe,
      {"LOGSTAIL_CHILD_PATTERN=" + path, "LOGSTAIL_CHILD_URL=" + intake.server->URL() + "/batch",
       "LOGSTAIL_CHILD_CA=" + intake.ca_file, "LOGSTAIL_CHILD_OFFSETS=" + offsets, "LOGSTAIL_CHILD_SPOOL=" + spool,
       "LOGSTAIL_CHILD_FLUSH_MS=1500", "LOGSTAIL_CHILD_MAX_EVENTS=100000", "LOGSTAIL_CHILD_SCAN_MS=100"},
      state.File("child.txt"));
  // Killed after a few saves, with lines delivered and more held in the
  // child's buffer.
  ASSERT_TRUE(WaitFor([&] { return !intake.Of(kKey).empty() && written.load() > kLines / 2; })) << child.Output();
  ASSERT_TRUE(WaitFor([&] { return SizeOf(offsets) > 2; }));
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(child.Running()) << child.Output();
  child.Kill();
  const size_t before_restart = intake.Of(kKey).size();
  writer.join();

  auto run = Start(path);
  std::map<std::string, int> seen;
  ASSERT_TRUE(WaitFor([&] {
    seen.clear();
    for (const auto& l : intake.Of(kKey)) ++seen[l];
    return seen.size() >= static_cast<size_t>(kLines);
  })) << seen.size()
      << " distinct lines of " << kLines;
  run->Stop();
  int missing = 0, repeated = 0;
  for (int i = 0; i < kLines; ++i) {
    int n = seen["l" + std::to_string(i)];
    missing += n == 0;
    repeated += n > 1 ? n - 1 : 0;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kLines));
  RecordProperty("delivered_before_the_kill", static_cast<int>(before_restart));
  RecordProperty("repeated_after_the_restart", repeated);
}

// Under a task limit that leaves the watcher no thread, every scan logs
// the error and the process goes on; once threads can be had again, the
// next scan starts the tails and the lines arrive.
TEST_F(LogsTail, UnderATaskLimitErrorsAreLoggedAndNothingExits) {
#if defined(AGENT_TEST_TSAN)
  GTEST_SKIP() << "the thread sanitizer needs a thread of its own in the child";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  SharedDir shared;
  // The task limit counts every task of a user on the machine: a user of
  // this test's own (no account needed) keeps other processes out of the
  // count; where no such user can be had, nobody. The test binary as that
  // user: where it lies out of the user's reach, a copy of it.
  uid_t user = testsupport::OwnUser();
  std::string exe = testsupport::ExeRunnableBy(user, shared.dir.path());
  if (exe.empty()) exe = testsupport::ExeRunnableBy(user = 65534, shared.dir.path());
  if (exe.empty()) GTEST_SKIP() << "cannot run a child as another user here";
  std::string dir = shared.File("logs");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  std::string path = dir + "/app.log";
  WriteFile(path, "one\ntwo\n");
  ::chmod(path.c_str(), 0644);
  std::string ca = shared.File("ca.pem");
  intake.ca.WriteCertFile(ca);
  ::chmod(ca.c_str(), 0644);
  // Processes of that user that hold the tasks the child will need:
  // ending them gives the child room without touching its limit (which
  // only a capability root may lack here could raise again).
  constexpr int kHeld = 24;
  std::vector<pid_t> held;
  auto release = [&held](size_t n) {
    for (; n > 0 && !held.empty(); --n) {
      ::kill(held.back(), SIGKILL);
      ::waitpid(held.back(), nullptr, 0);
      held.pop_back();
    }
  };
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release_at_end{[&] { release(held.size()); }};
  for (int i = 0; i < kHeld; ++i) {
    pid_t p = ::fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(1);
      for (;;) ::pause();
    }
    held.push_back(p);
  }
  // Tasks of that user on the machine now: the child may add none.
  auto user_tasks = [user] {
    rlim_t tasks = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      struct stat st {};
      if (::stat((e.path().string() + "/task").c_str(), &st) != 0 || st.st_uid != user) continue;
      std::error_code ec;
      for (auto t = std::filesystem::directory_iterator(e.path() / "task", ec); !ec && t != decltype(t)(); ++t) ++tasks;
    }
    return tasks;
  };
  rlim_t tasks = 0;
  ASSERT_TRUE(WaitFor([&] { return (tasks = user_tasks()) >= static_cast<rlim_t>(kHeld); }));
  Child child;
  StartChild(child, exe,
             {"LOGSTAIL_CHILD_PATTERN=" + dir + "/*.log", "LOGSTAIL_CHILD_URL=" + intake.server->URL() + "/batch",
              "LOGSTAIL_CHILD_CA=" + ca, "LOGSTAIL_CHILD_OFFSETS=" + shared.File("offsets.json"),
              "LOGSTAIL_CHILD_SPOOL=" + shared.File("events"), "LOGSTAIL_CHILD_SCAN_MS=150"},
             shared.File("child.txt"), AsUser{user, tasks + 1});
  auto count = [&](const std::string& message) {
    size_t n = 0;
    std::string out = child.Output();
    for (size_t at = out.find(message); at != std::string::npos; at = out.find(message, at + 1)) ++n;
    return n;
  };
  // No thread at all: no tail runs, the error comes at every scan.
  ASSERT_TRUE(WaitFor([&] { return count("An error occurred trying to tail the file") >= 3 || !child.Running(); }))
      << child.Output();
  ASSERT_TRUE(child.Running()) << child.Output();
  EXPECT_NE(child.Output().find("cannot start the timer thread: Resource temporarily unavailable"), std::string::npos)
      << child.Output();
  // Four threads: the tails' three and the key's hand-off thread, not
  // its pipeline's; then five: the pipeline's thread but not its stages.
  // The key fails before it took a line, at every scan, and starts afresh.
  struct Step {
    size_t threads;
    const char* error;
  } steps[] = {{4, "cannot start a thread: Resource temporarily unavailable"},
               {1, "Impossible to start the pipeline's threads: Resource temporarily unavailable"}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.error);
    release(s.threads);
    ASSERT_TRUE(WaitFor([&] { return count(s.error) >= 2 || !child.Running(); })) << child.Output();
    ASSERT_TRUE(child.Running()) << child.Output();
    EXPECT_TRUE(intake.Of(kKey).empty());
  }
  EXPECT_GE(count("The pipeline of watched log files could not start"), 4u);

  release(held.size());
  ASSERT_TRUE(intake.WaitLines(kKey, 2)) << child.Output();
  EXPECT_TRUE(child.Running());
  EXPECT_EQ(intake.Of(kKey), (Lines{"one", "two"}));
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

TEST(LogsTailOffsets, IdentitiesFileFormat) {
  EXPECT_EQ(IdentitiesPathFor("/etc/endpoint-agent/offsets.json"), "/etc/endpoint-agent/offsets.identity.json");
  EXPECT_EQ(IdentitiesPathFor("/tmp/state"), "/tmp/state.identity.json");
  std::map<std::string, FileIdentity> ids{{"/var/log/a<&>.log", {2049, 18446744073709551615u, 12}},
                                          {"/var/log/caf\xE9.log", {0, 7, 0}}};
  std::string text = EncodeIdentities(ids);
  EXPECT_EQ(text, R"({"/var/log/a\u003c\u0026\u003e.log":{"dev":2049,"ino":18446744073709551615,"offset":12},)"
                  R"("/var/log/caf\udce9.log":{"dev":0,"ino":7,"offset":0}})");
  auto back = DecodeIdentities(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, ids);
  EXPECT_EQ(EncodeIdentities({}), "{}");
  // Members in any order, unknown ones passed over.
  auto other = DecodeIdentities(R"({ "p" : {"offset":3, "x":[1], "ino":5, "dev":6} })");
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ(*other, (std::map<std::string, FileIdentity>{{"p", {6, 5, 3}}}));
  for (const char* bad :
       {"", "[]", R"({"p":1})", R"({"p":{"dev":1,"ino":2}})", R"({"p":{"dev":-1,"ino":2,"offset":0}})",
        R"({"p":{"dev":1,"ino":2.5,"offset":0}})", R"({"p":{"dev":1,"ino":2,"offset":"0"}})"}) {
    EXPECT_FALSE(DecodeIdentities(bad).ok()) << bad;
  }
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
