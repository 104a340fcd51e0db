#include "platform/logging/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "kit/runtime/channel.h"
#include "platform/logging/capture.h"
#include "platform/logging/internal.h"

namespace {

using logging::Level;
using logging_test::At;
using testsupport::LogCapture;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::ResetForTest();
    logging_test::g_wall = At();
    logging::SetClockForTest(&logging_test::WallNow);
    logging::SetBurstClockForTest(&logging_test::SteadyNow);
    out_ = std::make_shared<LogCapture>();
  }
  void TearDown() override { logging::ResetForTest(); }

  // The set-up of a configured process at `level`, writing to out_ only.
  void Configure(Level level) {
    logging::internal::Setup s;
    s.level = level;
    s.file = out_;
    logging::internal::ApplySetup(s);
  }

  std::shared_ptr<LogCapture> out_;
};

TEST_F(LogTest, KeysComeInFixedOrderWithCallFieldsInCallOrder) {
  Configure(Level::kInfo);
  logging_test::g_wall = At(120);
  logging::Info()
      .Err(runtime::Error::New("open /x: denied"))
      .Str("file_path", "/x")
      .Int("status_code", 404)
      .Bool("retry", false)
      .Msg("Could not open");
  ASSERT_EQ(out_->Size(), 1u);
  EXPECT_EQ(out_->Lines()[0],
            "{\"level\":\"info\",\"error\":\"open /x: denied\",\"file_path\":\"/x\",\"status_code\":404,"
            "\"retry\":false,\"time\":\"2024-05-06T07:08:09.12Z\",\"message\":\"Could not open\"}\n");
  EXPECT_EQ(out_->Levels()[0], Level::kInfo);
}

TEST_F(LogTest, StackComesFirstWhenAddedFirst) {
  Configure(Level::kInfo);
  logging::Error().Stack({{"main", "12", "main.cc"}}).Str("error", "boom").Msg("crash");
  ASSERT_EQ(out_->Size(), 1u);
  EXPECT_EQ(out_->Lines()[0],
            "{\"level\":\"error\",\"stack\":[{\"func\":\"main\",\"line\":\"12\",\"source\":\"main.cc\"}],"
            "\"error\":\"boom\",\"time\":\"2024-05-06T07:08:09Z\",\"message\":\"crash\"}\n");
}

TEST_F(LogTest, UtcTimeKeepsUpToThreeFractionDigitsWithoutTrailingZeros) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point tp;
    const char* want;
  } cases[] = {
      {At(0), "2024-05-06T07:08:09Z"},
      {At(500), "2024-05-06T07:08:09.5Z"},
      {At(120), "2024-05-06T07:08:09.12Z"},
      {At(1), "2024-05-06T07:08:09.001Z"},
      {At(999) + microseconds(999), "2024-05-06T07:08:09.999Z"},  // cut, not rounded
      {At(0) + microseconds(400), "2024-05-06T07:08:09Z"},
      {system_clock::time_point(milliseconds(-500)), "1969-12-31T23:59:59.5Z"},
      {system_clock::time_point(seconds(1714996800)) + milliseconds(500), "2024-05-06T12:00:00.5Z"},
  };
  for (const auto& c : cases) {
    std::string s;
    logging::internal::AppendUtcMillis(s, c.tp);
    EXPECT_EQ(s, c.want);
  }
  // The same layout through an entry.
  Configure(Level::kInfo);
  logging_test::g_wall = system_clock::time_point(seconds(1714996800));
  logging::Info().Msg("noon");
  ASSERT_EQ(out_->Size(), 1u);
  EXPECT_NE(out_->Lines()[0].find("\"time\":\"2024-05-06T12:00:00Z\""), std::string::npos) << out_->Lines()[0];
}

TEST_F(LogTest, CallerOnlyAtDebugAndTrace) {
  struct Case {
    Level level;
    bool caller;
  } cases[] = {{Level::kTrace, true}, {Level::kDebug, true}, {Level::kInfo, false}, {Level::kWarn, false}};
  for (const auto& c : cases) {
    logging::ResetForTest();
    logging::SetClockForTest(&logging_test::WallNow);
    out_ = std::make_shared<LogCapture>();
    Configure(c.level);
    const int line = __LINE__ + 1;
    logging::Error().Str("k", "v").Msg("m");
    ASSERT_EQ(out_->Size(), 1u);
    auto j = nlohmann::ordered_json::parse(out_->Lines()[0]);
    ASSERT_EQ(j.contains("caller"), c.caller) << out_->Lines()[0];
    if (c.caller) {
      std::string caller = j["caller"];
      std::string suffix = "log_test.cc:" + std::to_string(line);
      EXPECT_EQ(caller.substr(caller.size() - suffix.size()), suffix);
      // "caller" sits between "time" and "message".
      std::vector<std::string> keys;
      for (auto& [k, v] : j.items()) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"level", "k", "time", "caller", "message"}));
    }
  }
}

TEST_F(LogTest, EmptyMessageIsOmittedAndTextIsEscaped) {
  Configure(Level::kInfo);
  logging::Info().Str("a", "b").Send();
  logging::Info().Str("q\"k", "line\nbreak\t\x01").Msg("say \"hi\"\\ \x1f");
  ASSERT_EQ(out_->Size(), 2u);
  EXPECT_EQ(out_->Lines()[0], "{\"level\":\"info\",\"a\":\"b\",\"time\":\"2024-05-06T07:08:09Z\"}\n");
  EXPECT_EQ(out_->Lines()[1],
            "{\"level\":\"info\",\"q\\\"k\":\"line\\nbreak\\t\\u0001\",\"time\":\"2024-05-06T07:08:09Z\","
            "\"message\":\"say \\\"hi\\\"\\\\ \\u001f\"}\n");
}

TEST_F(LogTest, EveryFieldKindMakesValidJson) {
  Configure(Level::kInfo);
  logging::Info()
      .Strs("roles", {"a", "b\"c"})
      .Int("neg", -7)
      .Uint("big", UINT64_MAX)
      .Float("f", 1.5)
      .Float("nan", std::nan(""))
      .Dur("d", std::chrono::microseconds(1500))
      .RawJSON("raw", "{\"x\":[1,2]}")
      .Err(runtime::Error())  // an empty error adds nothing
      .Msg("kinds");
  ASSERT_EQ(out_->Size(), 1u);
  auto j = nlohmann::json::parse(out_->Lines()[0]);
  EXPECT_EQ(j["roles"], (nlohmann::json{"a", "b\"c"}));
  EXPECT_EQ(j["neg"], -7);
  EXPECT_EQ(j["big"].get<uint64_t>(), UINT64_MAX);
  EXPECT_EQ(j["f"], 1.5);
  EXPECT_EQ(j["nan"], "NaN");
  EXPECT_EQ(j["d"], 1.5);
  EXPECT_EQ(j["raw"]["x"][1], 2);
  EXPECT_FALSE(j.contains("error"));
}

TEST(LevelTest, ParseLevel) {
  struct Case {
    const char* text;
    std::optional<Level> want;
  } cases[] = {
      {"trace", Level::kTrace},       {"debug", Level::kDebug}, {"info", Level::kInfo},   {"warn", Level::kWarn},
      {"WARN", Level::kWarn},         {"Error", Level::kError}, {"FATAL", Level::kFatal}, {"panic", Level::kPanic},
      {"disabled", Level::kDisabled}, {"-1", Level::kTrace},    {"3", Level::kError},     {"verbose", std::nullopt},
      {"warning", std::nullopt},      {"8", std::nullopt},      {"1x", std::nullopt},     {" info", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::ParseLevel(c.text), c.want) << c.text;
}

TEST_F(LogTest, EntriesBelowTheLevelAreWrittenNowhereAndBuildNoFields) {
  Configure(Level::kWarn);
  auto second = std::make_shared<LogCapture>();
  logging::AddWriter(second);
  EXPECT_FALSE(logging::Info().enabled());
  EXPECT_FALSE(logging::Debug().enabled());
  logging::Info().Str("k", "v").Msg("hidden");
  logging::Warn().Msg("shown");
  logging::Error().Msg("shown too");
  for (auto* w : {out_.get(), second.get()}) {
    auto lines = w->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"level\":\"warn\""), std::string::npos);
    EXPECT_NE(lines[1].find("\"level\":\"error\""), std::string::npos);
  }
}

TEST_F(LogTest, DisabledLevelWritesNothing) {
  Configure(Level::kDisabled);
  logging::Error().Msg("no");
  EXPECT_THROW(logging::Panic().Msg("still raised"), logging::PanicError);
  EXPECT_EQ(out_->Size(), 0u);
}

TEST_F(LogTest, DefaultOutputBeforeSetUpIsLocalRfc3339WithoutCaller) {
  const char* old_tz = getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "XYZ-2", 1);  // two hours east of UTC, no time-zone data needed
  tzset();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved_err = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  logging::Trace().Msg("not at debug");
  logging::Debug().Str("k", "v").Msg("first");
  dup2(saved_err, STDERR_FILENO);
  close(saved_err);
  close(fds[1]);
  char buf[4096];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
            "{\"level\":\"debug\",\"k\":\"v\",\"time\":\"2024-05-06T09:08:09+02:00\",\"message\":\"first\"}\n");
}

// ---- burst limit ----

TEST_F(LogTest, BurstLimitKeepsFirstHundredPerPeriodOnEveryOutput) {
  Configure(Level::kInfo);
  auto second = std::make_shared<LogCapture>();
  logging::AddWriter(second);
  for (int i = 0; i < 150; ++i) {
    logging_test::g_steady += std::chrono::milliseconds(100);
    logging::Info().Int("i", i).Msg("entry");
  }
  for (auto* w : {out_.get(), second.get()}) {
    auto lines = w->Lines();
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_NE(lines.back().find("\"i\":99,"), std::string::npos);
  }
}

TEST_F(LogTest, BurstPeriodStartsWithFirstEntryAfterThePreviousEnded) {
  using std::chrono::seconds;
  Configure(Level::kInfo);
  auto t0 = logging_test::g_steady;
  auto log_at = [&](seconds offset, int n) {
    logging_test::g_steady = t0 + offset;
    for (int i = 0; i < n; ++i) logging::Warn().Msg("x");
  };
  log_at(seconds(0), 100);
  log_at(seconds(599), 5);  // same period: dropped
  EXPECT_EQ(out_->Size(), 100u);
  log_at(seconds(600), 1);  // the period has ended
  EXPECT_EQ(out_->Size(), 101u);
  // A new period started at 600 s, not at 1200 s: it ends at 1200 s.
  log_at(seconds(601), 99);
  log_at(seconds(1199), 3);
  EXPECT_EQ(out_->Size(), 200u);
  log_at(seconds(1200), 1);
  EXPECT_EQ(out_->Size(), 201u);
  // A long pause: the next period starts with the next entry.
  log_at(seconds(5000), 100);
  log_at(seconds(5599), 1);
  EXPECT_EQ(out_->Size(), 301u);
}

TEST_F(LogTest, NoBurstLimitAtDebugAndEntriesBelowLevelDoNotCount) {
  Configure(Level::kDebug);
  for (int i = 0; i < 150; ++i) logging::Info().Msg("x");
  EXPECT_EQ(out_->Size(), 150u);

  out_ = std::make_shared<LogCapture>();
  logging::SetWritersForTest({});
  Configure(Level::kWarn);
  for (int i = 0; i < 500; ++i) logging::Info().Msg("below");
  for (int i = 0; i < 100; ++i) logging::Warn().Msg("counted");
  EXPECT_EQ(out_->Size(), 100u);
}

TEST_F(LogTest, DroppedPanicStillThrowsWithEmptyMessage) {
  Configure(Level::kInfo);
  for (int i = 0; i < 100; ++i) logging::Info().Msg("fill");
  try {
    logging::Panic().Msg("lost");
    FAIL() << "no exception";
  } catch (const logging::PanicError& e) {
    EXPECT_STREQ(e.what(), "");
  }
  EXPECT_EQ(out_->Size(), 100u);
}

TEST_F(LogTest, PanicWritesThenThrowsWithMessageAndStack) {
  Configure(Level::kInfo);
  try {
    logging::Panic().Str("k", "v").Msg("went wrong");
    FAIL() << "no exception";
  } catch (const logging::PanicError& e) {
    EXPECT_STREQ(e.what(), "went wrong");
    EXPECT_FALSE(e.stack().empty());
  }
  ASSERT_EQ(out_->Size(), 1u);
  EXPECT_NE(out_->Lines()[0].find("\"level\":\"panic\",\"k\":\"v\""), std::string::npos);
}

// The explicit fatal-stop path writes the same line and hands back, without
// throwing, the error a panic entry would raise; a dropped line gives an
// empty message as the thrown form does.
TEST_F(LogTest, StopWritesThePanicLineAndReturnsItsErrorWithoutThrowing) {
  Configure(Level::kInfo);
  std::exception_ptr fatal;
  ASSERT_NO_THROW(fatal = logging::Panic().Str("k", "v").Stop("went wrong"));
  ASSERT_TRUE(fatal);
  try {
    std::rethrow_exception(fatal);
  } catch (const logging::PanicError& e) {
    EXPECT_STREQ(e.what(), "went wrong");
    EXPECT_FALSE(e.stack().empty());
  }
  ASSERT_EQ(out_->Size(), 1u);
  EXPECT_NE(out_->Lines()[0].find("\"level\":\"panic\",\"k\":\"v\""), std::string::npos);
  EXPECT_NE(out_->Lines()[0].find("\"message\":\"went wrong\""), std::string::npos);

  Configure(Level::kDisabled);
  fatal = logging::Panic().Stop("lost");
  try {
    std::rethrow_exception(fatal);
  } catch (const logging::PanicError& e) {
    EXPECT_STREQ(e.what(), "");
  }
  EXPECT_EQ(out_->Size(), 1u);
}

using LogDeathTest = LogTest;

TEST_F(LogDeathTest, FatalWritesThenExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The default output (standard error) carries the line into the matcher.
  logging::ResetForTest();
  EXPECT_EXIT(logging::Fatal().Str("k", "v").Msg("Failed to go on"), ::testing::ExitedWithCode(1),
              "\"level\":\"fatal\",\"k\":\"v\".*\"message\":\"Failed to go on\"");
}

TEST_F(LogDeathTest, DroppedFatalStillExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        logging::internal::Setup s;
        s.level = Level::kInfo;
        s.file = logging::NewStderrWriter();
        logging::internal::ApplySetup(s);
        for (int i = 0; i < 100; ++i) logging::Info().Msg("fill");
        logging::Fatal().Msg("dropped fatal");
      },
      ::testing::ExitedWithCode(1), "^(\\{[^\n]*fill[^\n]*\n){100}$");
}

// ---- outputs ----

class FailingWriter : public logging::Writer {
 public:
  void Write(Level, std::string_view) override {}
  runtime::Error WriteLevel(Level, std::string_view) override { return runtime::Error::New("disk full"); }
};

class ThrowingWriter : public logging::Writer {
 public:
  void Write(Level, std::string_view) override { throw std::runtime_error("broken pipe"); }
};

TEST_F(LogTest, FailingOutputIsReportedAndOthersStillWrite) {
  logging::SetWritersForTest({std::make_shared<FailingWriter>(), std::make_shared<ThrowingWriter>(), out_});
  ::testing::internal::CaptureStderr();
  logging::Info().Msg("goes on");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out_->Size(), 1u);
  EXPECT_NE(err.find("could not write log entry: disk full\n"), std::string::npos) << err;
  EXPECT_NE(err.find("could not write log entry: broken pipe\n"), std::string::npos) << err;
}

TEST_F(LogTest, SetUpReplacesDefaultOutputAndLaterCallsAppend) {
  // The first set-up with no output at all silences the default output.
  ::testing::internal::CaptureStderr();
  logging::internal::ApplySetup({});
  logging::Error().Msg("nowhere");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  Configure(Level::kInfo);
  auto added = std::make_shared<LogCapture>();
  logging::AddWriter(added);
  auto console = std::make_shared<LogCapture>();
  logging::internal::Setup s;
  s.level = Level::kInfo;
  s.console = console;
  logging::internal::ApplySetup(s);
  logging::Info().Msg("to all three");
  EXPECT_EQ(out_->Size(), 1u);
  EXPECT_EQ(added->Size(), 1u);
  EXPECT_EQ(console->Size(), 1u);
}

TEST_F(LogTest, FileOutputFailureIsLoggedOnTheConsole) {
  auto console = std::make_shared<LogCapture>();
  logging::internal::Setup s;
  s.level = Level::kInfo;
  s.console = console;
  s.file_error = runtime::Error::New("mkdir /var/log/x: permission denied");
  logging::internal::ApplySetup(s);
  ASSERT_EQ(console->Size(), 1u);
  EXPECT_EQ(console->Lines()[0],
            "{\"level\":\"error\",\"error\":\"mkdir /var/log/x: permission denied\",\"time\":\"2024-05-06T07:08:09Z\","
            "\"message\":\"An error occurred while configuring the logger\"}\n");
}

// ---- service logger ----

class FakeSystemLogger : public logging::SystemLogger {
 public:
  runtime::Error Info(std::string_view) override { return {}; }
  runtime::Error Warning(std::string_view) override { return {}; }
  runtime::Error Error(std::string_view) override { return {}; }
};

class FakeService : public logging::ServiceLogger {
 public:
  explicit FakeService(runtime::Error fail) : fail_(std::move(fail)) {}
  runtime::Result<std::shared_ptr<logging::SystemLogger>> Logger(runtime::Channel<runtime::Error>* errs) override {
    errs_ = errs;
    if (fail_) return fail_;
    return std::shared_ptr<logging::SystemLogger>(logger_);
  }
  std::shared_ptr<FakeSystemLogger> logger_ = std::make_shared<FakeSystemLogger>();
  runtime::Channel<runtime::Error>* errs_ = nullptr;
  runtime::Error fail_;
};

TEST_F(LogTest, ServiceLoggerGetsABoundedErrorQueue) {
  FakeService svc{runtime::Error()};
  auto got = logging::ConfigureServiceLogger(svc);
  EXPECT_EQ(got, svc.logger_);
  ASSERT_NE(svc.errs_, nullptr);
  EXPECT_EQ(svc.errs_->capacity(), 5u);
}

TEST_F(LogDeathTest, ServiceLoggerFailureIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  logging::ResetForTest();
  FakeService svc{runtime::Error::New("no syslog")};
  EXPECT_EXIT(logging::ConfigureServiceLogger(svc), ::testing::ExitedWithCode(1),
              "\"level\":\"fatal\",\"error\":\"no syslog\".*\"message\":\"Failed to configure the service logger\"");
}

}  // namespace
