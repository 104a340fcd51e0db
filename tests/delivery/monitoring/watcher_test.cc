#include "delivery/monitoring/watcher.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "delivery/monitoring/duration.h"
#include "fixture.h"
#include "kit/runtime/task.h"

namespace monitoring {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class WatcherTest : public monitoring_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::tie(stop_ctx_, stop_) = runtime::WithCancel(runtime::Context::Background());
  }
  // The settings as the program makes them, with this idle period.
  EventsWatcherSettings Settings(std::chrono::nanoseconds threshold) {
    auto s = EventsWatcherSettings::From(store());
    EXPECT_TRUE(s.ok());
    s->NoEventsThreshold = threshold;
    return *s;
  }

  // Starts the watcher on its own thread.
  void StartWatcher(std::chrono::nanoseconds threshold) {
    watcher_ = NewEventsWatcher(Settings(threshold), activity_, restart_);
    thread_ = std::thread([this, ctx = stop_ctx_] { EXPECT_FALSE(watcher_->Run(ctx, *output_)); });
  }
  // Ends the watcher's context and waits for it to end.
  void StopWatcher() {
    stop_();
    if (thread_.joinable()) thread_.join();
  }
  void TearDown() override {
    StopWatcher();
    TempDirTest::TearDown();
  }

  // Next event on the output, or null after `wait`.
  event::RawEvent Next(std::chrono::nanoseconds wait = 5s) {
    event::RawEvent ev;
    out_.Recv(ev, runtime::Context(), runtime::SteadyClock::now() + wait);
    return ev;
  }
  std::vector<json> DrainInactivity() {
    std::vector<json> out;
    event::RawEvent ev;
    while (out_.TryRecv(ev) == runtime::ChanStatus::kOk) {
      auto j = json::parse(ev.bytes());
      if (j["event"]["action"] == "agent-inactivity") out.push_back(j);
    }
    return out;
  }
  std::string IdleFile() const { return ConfigPath("time_without_events.txt"); }
  std::string ReadIdleFile() const {
    auto r = utils::ReadFile(IdleFile());
    return r ? *r : "<missing>";
  }

  std::shared_ptr<event::Activity> activity_ = std::make_shared<event::Activity>();
  runtime::Context stop_ctx_;
  runtime::CancelFunc stop_;
  EventQueue out_{100};
  EventQueue* output_ = &out_;
  std::function<void()> restart_;
  std::unique_ptr<EventsWatcher> watcher_;
  std::thread thread_;
};

TEST_F(WatcherTest, SettingsComeFromTheStoreAndTheConfigurationDirectory) {
  config::Store store;
  store.Set("NoEventsThreshold", "45s");
  auto s = EventsWatcherSettings::From(store);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->NoEventsThreshold, 45s);
  EXPECT_EQ(s->StateDir + "/time_without_events.txt", IdleFile());
  auto w = NewEventsWatcher(*s, activity_, nullptr);
  EXPECT_EQ(w->TimeWithoutEventsPath(), IdleFile());
}

TEST_F(WatcherTest, ZeroThresholdBecomesThirtyMinutes) {
  struct Case {
    std::chrono::nanoseconds given, kept;
  } cases[] = {{0ns, 30min}, {5s, 5s}, {1ns, 1ns}};
  for (const auto& c : cases) {
    auto w = NewEventsWatcher(Settings(c.given), activity_, nullptr);
    EXPECT_EQ(w->SettingsForTest().NoEventsThreshold, c.kept);
  }
}

TEST_F(WatcherTest, NegativeThresholdIsAnUnexpectedErrorAtStart) {
  auto w = NewEventsWatcher(Settings(-1s), activity_, nullptr);
  EXPECT_THROW((void)w->Run(runtime::Context(), out_), std::invalid_argument);
}

TEST_F(WatcherTest, StaysQuietWhileTheCollectorsPublishAndCountsTheirEvents) {
  auto restarts = std::make_shared<std::atomic<int>>(0);
  restart_ = [restarts] { ++*restarts; };
  StartWatcher(1s);
  // One event every 100 ms for well over one idle period: each event
  // restarts the period, so no inactivity event may appear.
  for (int i = 0; i < 15; ++i) {
    activity_->Touch();
    std::this_thread::sleep_for(100ms);
  }
  activity_->Touch(3);  // a burst counts each of its events
  StopWatcher();
  EXPECT_EQ(out_.size(), 0u) << "an inactivity event came although events kept arriving";
  EXPECT_EQ(*restarts, 0);
  EXPECT_EQ(watcher_->Statistics(), (event::SourceStatistics{{"events", 18}, {"inactivity", 0}}));
  EXPECT_EQ(ReadIdleFile(), "0s");
}

TEST_F(WatcherTest, InactivityEventCarriesExactlyTheInactivityFields) {
  Write(IdleFile(), "45m0s");
  StartWatcher(300ms);
  event::RawEvent raw = Next();
  ASSERT_FALSE(raw.is_null());
  json j = json::parse(raw.bytes());
  std::set<std::string> keys;
  for (auto& [k, v] : j.items()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"@timestamp", "action", "agent", "event", "host"}));
  EXPECT_EQ(j["event"],
            json::parse(R"({"action":"agent-inactivity","category":["host"],"kind":"metric","type":["info"]})"));
  // 45 minutes from the file plus one period (0.3 s), fraction cut off.
  EXPECT_EQ(j["action"], json::parse(R"({"properties":{"time_without_events":2700}})"));
  EXPECT_TRUE(j["action"]["properties"]["time_without_events"].is_number_integer());
  EXPECT_EQ(j["agent"]["id"], "monitoring-test-agent");
  EXPECT_EQ(j["agent"]["version"], config::AgentVersion());
  EXPECT_EQ(j["host"]["os"]["type"], "linux");
  std::string ts = j["@timestamp"];
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z)"))) << ts;
}

TEST_F(WatcherTest, IdleTimeAccumulatesFromTheFileAndIsWrittenBackAtTheEnd) {
  Write(IdleFile(), "10s");
  auto restarts = std::make_shared<std::atomic<int>>(0);
  restart_ = [restarts] { ++*restarts; };
  StartWatcher(500ms);
  std::vector<int64_t> reported;
  for (int i = 0; i < 3; ++i) {
    event::RawEvent raw = Next();
    ASSERT_FALSE(raw.is_null());
    reported.push_back(json::parse(raw.bytes())["action"]["properties"]["time_without_events"]);
    // The value lives in memory while the watcher runs.
    EXPECT_FALSE(Exists(IdleFile()));
  }
  EXPECT_EQ(reported, (std::vector<int64_t>{10, 11, 11}));
  StopWatcher();
  size_t more = DrainInactivity().size();
  const auto expected = 10s + 500ms * static_cast<int64_t>(3 + more);
  EXPECT_EQ(ReadIdleFile(), FormatDuration(expected));
  EXPECT_EQ(watcher_->TimeWithoutEvents(), expected);
  EXPECT_EQ(watcher_->Statistics(), (event::SourceStatistics{{"events", 0}, {"inactivity", 3 + more}}));
  // A restart is requested after every inactivity event, on its own thread.
  for (int i = 0; i < 1000 && *restarts < static_cast<int>(3 + more); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*restarts, static_cast<int>(3 + more));
  EXPECT_EQ(logs_->With("Agent inactivity detected, restarting agent").size(), 3 + more);
  for (auto& e : logs_->With("Agent inactivity detected, restarting agent")) EXPECT_EQ(e["level"], "error");
}

TEST_F(WatcherTest, AnEventSetsTheIdleTimeBackToZero) {
  Write(IdleFile(), "1h0m0s");
  StartWatcher(400ms);
  event::RawEvent first = Next();
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(json::parse(first.bytes())["action"]["properties"]["time_without_events"], 3600);
  activity_->Touch();
  // The next period counts from the event and from zero.
  event::RawEvent second = Next();
  ASSERT_FALSE(second.is_null());
  EXPECT_EQ(json::parse(second.bytes())["action"]["properties"]["time_without_events"], 0);
  // An event in the last moments, seen by no tick, still counts.
  activity_->Touch();
  StopWatcher();
  EXPECT_EQ(ReadIdleFile(), "0s");
}

TEST_F(WatcherTest, WithoutRestartFunctionEventsStillComeWithoutTheErrorLine) {
  StartWatcher(200ms);
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(Next().is_null());
  StopWatcher();
  EXPECT_TRUE(logs_->With("Agent inactivity detected, restarting agent").empty());
}

TEST_F(WatcherTest, FileContentAtStartDecidesTheIdleTime) {
  struct Case {
    std::string content;
    bool warn;
    const char* written;  // at the end, with no tick in between
  } cases[] = {
      {"45m0s", false, "45m0s"},   {"1.5s", false, "1.5s"}, {"0", false, "0s"},
      {"2h30m", false, "2h30m0s"}, {"30m0s\n", true, "0s"}, {"", true, "0s"},
      {" 5s", true, "0s"},         {"5", true, "0s"},       {"garbage", true, "0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    logs_ = testsupport::LogCapture::Install(logging::Level::kTrace);
    Write(IdleFile(), c.content);
    auto [ctx, stop] = runtime::WithCancel(runtime::Context::Background());
    auto w = NewEventsWatcher(Settings(1h), activity_, nullptr);
    std::thread t([&, ctx = ctx] { EXPECT_FALSE(w->Run(ctx, out_)); });
    // The file is consumed at start whatever its content.
    for (int i = 0; i < 400 && Exists(IdleFile()); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(Exists(IdleFile()));
    stop();
    t.join();
    EXPECT_EQ(ReadIdleFile(), c.written);
    auto warns = logs_->With("Failed to parse time_without_events from file, using default value");
    ASSERT_EQ(warns.size(), c.warn ? 1u : 0u);
    if (c.warn) {
      EXPECT_EQ(warns[0]["level"], "warn");
      EXPECT_NE(warns[0].value("error", ""), "");
    }
  }
}

TEST_F(WatcherTest, NoFileAtStartLogsOnlyStartAndStop) {
  StartWatcher(1h);
  StopWatcher();
  std::vector<std::string> messages;
  for (auto& e : logs_->Entries()) messages.push_back(e["message"]);
  EXPECT_EQ(messages, (std::vector<std::string>{"Starting Events watcher", "Stopped Events watcher"}));
  EXPECT_EQ(ReadIdleFile(), "0s");
}

TEST_F(WatcherTest, UnreadableFileIsLeftInPlace) {
  // A directory by the file's name cannot be read as a file.
  ASSERT_EQ(::mkdir(IdleFile().c_str(), 0755), 0);
  StartWatcher(1h);
  StopWatcher();
  EXPECT_EQ(watcher_->TimeWithoutEvents(), 0ns);
  struct stat st;
  ASSERT_EQ(::stat(IdleFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Writing over a directory fails and is logged.
  auto errs = logs_->With("Failed to write time_without_events to file");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]["level"], "error");
}

TEST_F(WatcherTest, FileIsReplacedAtomicallyWithMode0644) {
  // Watch the directory: a write through a temporary file and a rename
  // shows the final name only as "moved to", never as created or modified
  // in place, so a crash can never leave a half-written file.
  Write(IdleFile(), "5s");
  const mode_t old_mask = ::umask(077);  // the mode must not depend on the umask
  StartWatcher(1h);
  for (int i = 0; i < 400 && Exists(IdleFile()); ++i) std::this_thread::sleep_for(5ms);
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, (root_ + "/etc").c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  StopWatcher();
  ::umask(old_mask);
  std::vector<std::pair<uint32_t, std::string>> seen;
  alignas(struct inotify_event) char buf[8192];
  ssize_t n = ::read(fd, buf, sizeof buf);
  for (char* p = buf; n > 0 && p < buf + n;) {
    auto* e = reinterpret_cast<struct inotify_event*>(p);
    seen.emplace_back(e->mask, e->len ? std::string(e->name) : std::string());
    p += sizeof(struct inotify_event) + e->len;
  }
  ::close(fd);
  bool moved = false;
  for (const auto& [mask, name] : seen) {
    if (name != "time_without_events.txt") continue;
    EXPECT_TRUE(mask & IN_MOVED_TO) << "written in place, mask " << mask;
    moved = moved || (mask & IN_MOVED_TO);
  }
  EXPECT_TRUE(moved);
  EXPECT_EQ(ReadIdleFile(), "5s");
  struct stat st;
  ASSERT_EQ(::stat(IdleFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // No temporary file left beside it.
  std::string listing;
  FILE* p = ::popen(("ls -A '" + root_ + "/etc'").c_str(), "r");
  char line[256];
  while (p && fgets(line, sizeof line, p)) listing += line;
  if (p) ::pclose(p);
  EXPECT_EQ(listing, "time_without_events.txt\n");
}

TEST_F(WatcherTest, MissingConfigDirectoryIsAWriteErrorNotACrash) {
  config::SetDirsForTest(
      {root_ + "/opt", root_ + "/nope/etc", root_ + "/var/backup", root_ + "/var", root_ + "/log", ""});
  StartWatcher(1h);
  StopWatcher();
  EXPECT_EQ(logs_->With("Failed to write time_without_events to file").size(), 1u);
  EXPECT_EQ(logs_->With("Stopped Events watcher").size(), 1u);
}

TEST_F(WatcherTest, InactivityEventWaitsForRoomInAFullEventsQueue) {
  EventQueue full(1);
  ASSERT_EQ(full.Send(event::RawEvent("queued")), runtime::ChanStatus::kOk);
  output_ = &full;
  StartWatcher(100ms);
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    event::RawEvent ev;
    ASSERT_EQ(full.Recv(ev, runtime::Context(), runtime::SteadyClock::now() + 5s), runtime::ChanStatus::kOk);
    got.push_back(ev.bytes());
  }
  EXPECT_EQ(got[0], "queued");
  EXPECT_EQ(json::parse(got[1])["event"]["action"], "agent-inactivity");
  // Keep taking so the watcher can end.
  std::thread drain([&] {
    for (event::RawEvent ev;
         full.Recv(ev, runtime::Context(), runtime::SteadyClock::now() + 2s) == runtime::ChanStatus::kOk;) {
    }
  });
  StopWatcher();
  full.Close();
  drain.join();
  EXPECT_GE(watcher_->Statistics()[1].second, 1u);
}

TEST_F(WatcherTest, PublishersOnManyThreadsKeepItQuietUntilTheyStop) {
  StartWatcher(1s);
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([this] {
      for (int i = 0; i < kEach; ++i) {
        activity_->Touch();
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  for (auto& p : publishers) p.join();
  EXPECT_EQ(out_.size(), 0u) << "an inactivity event came while four threads kept publishing";
  // Once they stop, the next idle period is reported, counted from zero.
  event::RawEvent raw = Next();
  ASSERT_FALSE(raw.is_null());
  EXPECT_EQ(json::parse(raw.bytes())["action"]["properties"]["time_without_events"], 1);
  StopWatcher();
  EXPECT_EQ(watcher_->Statistics()[0], (std::pair<std::string, uint64_t>{"events", kThreads * kEach}));
}

}  // namespace
}  // namespace monitoring
