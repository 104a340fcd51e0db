#include "platform/logging/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace {

// Local time two hours east of UTC for the duration of a test.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (tz) saved_ = tz;
    setenv("TZ", "XYZ-2", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  bool had_tz_ = false;
  std::string saved_;
};

#define GRAY "\x1b[90m"
#define RESET "\x1b[0m"
#define CYAN "\x1b[36m"
#define RED "\x1b[31m"

TEST_F(ConsoleTest, FormatsTimeLevelMessageThenFieldsInOrder) {
  struct Case {
    const char* json;
    std::string want;
  } cases[] = {
      {R"({"level":"info","path":"/tmp/a b","status_code":200,"time":"2024-05-06T07:08:09.12Z","message":"Agent started"})",
       GRAY "2024-05-06T09:08:09+02:00" RESET " \x1b[32mINF" RESET " Agent started " CYAN "path=" RESET
            "\"/tmp/a b\" " CYAN "status_code=" RESET "200\n"},
      {R"({"level":"error","error":"boom","time":"2024-05-06T07:08:09Z","message":"failed"})", GRAY
       "2024-05-06T09:08:09+02:00" RESET " \x1b[1;31mERR" RESET " failed " RED "error=" RESET RED "boom" RESET "\n"},
      // No message; nested values as JSON; the local-time default layout is read too.
      {R"({"level":"warn","roles":["a","b"],"ok":true,"time":"2024-05-06T10:08:09+03:00"})",
       GRAY "2024-05-06T09:08:09+02:00" RESET " \x1b[31mWRN" RESET " " CYAN "roles=" RESET "[\"a\",\"b\"] " CYAN
            "ok=" RESET "true\n"},
      // No level; an unreadable time is shown as it is.
      {R"({"time":"yesterday","message":"m"})", GRAY "yesterday" RESET " ??? m\n"},
  };
  for (const auto& c : cases) {
    auto got = logging::FormatConsoleLine(c.json);
    ASSERT_TRUE(got.ok()) << c.json;
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

TEST_F(ConsoleTest, LevelTags) {
  struct Case {
    const char* level;
    const char* tag;
  } cases[] = {{"trace", "TRC"}, {"debug", "DBG"}, {"info", "INF"}, {"warn", "WRN"},
               {"error", "ERR"}, {"fatal", "FTL"}, {"panic", "PNC"}};
  for (const auto& c : cases) {
    auto got =
        logging::FormatConsoleLine(std::string("{\"level\":\"") + c.level + "\",\"time\":\"2024-05-06T07:08:09Z\"}");
    ASSERT_TRUE(got.ok());
    EXPECT_NE(got->find(std::string(c.tag) + RESET), std::string::npos) << *got;
  }
}

TEST_F(ConsoleTest, RefusesWhatIsNotAJsonObject) {
  for (const char* bad : {"not json", "[1,2]", "{\"level\":", ""}) {
    EXPECT_FALSE(logging::FormatConsoleLine(bad).ok()) << bad;
  }
}

TEST_F(ConsoleTest, WriterWritesOneLinePerEntry) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  logging::ConsoleWriter w(fds[1]);
  EXPECT_FALSE(w.WriteLevel(logging::Level::kInfo,
                            "{\"level\":\"info\",\"time\":\"2024-05-06T07:08:09Z\",\"message\":\"hi\"}\n"));
  EXPECT_TRUE(w.WriteLevel(logging::Level::kInfo, "garbage"));
  close(fds[1]);
  char buf[512];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
            GRAY "2024-05-06T09:08:09+02:00" RESET " \x1b[32mINF" RESET " hi\n");
}

}  // namespace
