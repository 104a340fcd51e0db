#include "platform/logging/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "support/scoped_env.h"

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
    std::string coloured;
    std::string plain;
  } cases[] = {
      {R"({"level":"info","path":"/tmp/a b","status_code":200,"time":"2024-05-06T07:08:09.12Z","message":"Agent started"})",
       GRAY "2024-05-06T09:08:09+02:00" RESET " \x1b[32mINF" RESET " Agent started " CYAN "path=" RESET
            "\"/tmp/a b\" " CYAN "status_code=" RESET "200\n",
       "2024-05-06T09:08:09+02:00 INF Agent started path=\"/tmp/a b\" status_code=200\n"},
      {R"({"level":"error","error":"boom","time":"2024-05-06T07:08:09Z","message":"failed"})",
       GRAY "2024-05-06T09:08:09+02:00" RESET " \x1b[1;31mERR" RESET " failed " RED "error=" RESET RED "boom" RESET
            "\n",
       "2024-05-06T09:08:09+02:00 ERR failed error=boom\n"},
      // No message; nested values as JSON; the local-time default layout is read too.
      {R"({"level":"warn","roles":["a","b"],"ok":true,"time":"2024-05-06T10:08:09+03:00"})",
       GRAY "2024-05-06T09:08:09+02:00" RESET " \x1b[31mWRN" RESET " " CYAN "roles=" RESET "[\"a\",\"b\"] " CYAN
            "ok=" RESET "true\n",
       "2024-05-06T09:08:09+02:00 WRN roles=[\"a\",\"b\"] ok=true\n"},
      // No level; an unreadable time is shown as it is.
      {R"({"time":"yesterday","message":"m"})", GRAY "yesterday" RESET " ??? m\n", "yesterday ??? m\n"},
  };
  for (const auto& c : cases) {
    auto got = logging::FormatConsoleLine(c.json, true);
    ASSERT_TRUE(got.ok()) << c.json;
    EXPECT_EQ(*got, c.coloured) << c.json;
    auto plain = logging::FormatConsoleLine(c.json, false);
    ASSERT_TRUE(plain.ok()) << c.json;
    EXPECT_EQ(*plain, c.plain) << c.json;
  }
}

TEST_F(ConsoleTest, LevelTags) {
  struct Case {
    const char* level;
    const char* tag;
  } cases[] = {{"trace", "TRC"}, {"debug", "DBG"}, {"info", "INF"}, {"warn", "WRN"},
               {"error", "ERR"}, {"fatal", "FTL"}, {"panic", "PNC"}};
  for (const auto& c : cases) {
    const std::string json = std::string("{\"level\":\"") + c.level + "\",\"time\":\"2024-05-06T07:08:09Z\"}";
    auto got = logging::FormatConsoleLine(json, true);
    ASSERT_TRUE(got.ok());
    EXPECT_NE(got->find(std::string(c.tag) + RESET), std::string::npos) << *got;
    auto plain = logging::FormatConsoleLine(json, false);
    ASSERT_TRUE(plain.ok());
    EXPECT_NE(plain->find(std::string(" ") + c.tag + "\n"), std::string::npos) << *plain;
  }
}

TEST_F(ConsoleTest, RefusesWhatIsNotAJsonObject) {
  for (const char* bad : {"not json", "[1,2]", "{\"level\":", ""}) {
    EXPECT_FALSE(logging::FormatConsoleLine(bad, true).ok()) << bad;
    EXPECT_FALSE(logging::FormatConsoleLine(bad, false).ok()) << bad;
  }
}

// What one entry written through a ConsoleWriter on `fd` looks like when
// read from `read_fd`.
std::string WriteOne(logging::ConsoleWriter& w, int read_fd) {
  EXPECT_FALSE(w.WriteLevel(logging::Level::kInfo,
                            "{\"level\":\"info\",\"time\":\"2024-05-06T07:08:09Z\",\"message\":\"hi\"}\n"));
  char buf[512];
  ssize_t n = read(read_fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

const std::string kColouredHi = GRAY "2024-05-06T09:08:09+02:00" RESET " \x1b[32mINF" RESET " hi\n";
const std::string kPlainHi = "2024-05-06T09:08:09+02:00 INF hi\n";

TEST_F(ConsoleTest, WriterWritesOneLinePerEntryWithoutColoursOnAPipe) {
  testsupport::ScopedEnv no_color("NO_COLOR", nullptr);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(logging::ConsoleColours(fds[1]));
  logging::ConsoleWriter w(fds[1]);
  EXPECT_EQ(WriteOne(w, fds[0]), kPlainHi);
  EXPECT_TRUE(w.WriteLevel(logging::Level::kInfo, "garbage"));
  close(fds[1]);
  close(fds[0]);
}

// A pseudo-terminal stands in for the operator's terminal. Its line
// discipline would turn "\n" into "\r\n": raw mode keeps the bytes.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const char* name = ptsname(master_);
    if (name != nullptr) slave_ = open(name, O_RDWR | O_NOCTTY);
    if (slave_ >= 0) {
      struct termios t;
      if (tcgetattr(slave_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
      }
    }
  }
  ~Pty() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  int master() const { return master_; }
  int slave() const { return slave_; }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(ConsoleTest, ColoursOnlyOnATerminalAndNeverWithNoColor) {
  Pty pty;
  ASSERT_TRUE(pty.ok()) << "no pseudo-terminal";
  struct Case {
    const char* no_color;  // nullptr: unset
    bool colour;
  } cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"false", false}};
  for (const auto& c : cases) {
    testsupport::ScopedEnv env("NO_COLOR", c.no_color);
    EXPECT_EQ(logging::ConsoleColours(pty.slave()), c.colour) << (c.no_color ? c.no_color : "(unset)");
    logging::ConsoleWriter w(pty.slave());
    EXPECT_EQ(WriteOne(w, pty.master()), c.colour ? kColouredHi : kPlainHi) << (c.no_color ? c.no_color : "(unset)");
  }
  // A regular file is not a terminal either.
  testsupport::ScopedEnv env("NO_COLOR", nullptr);
  char path[] = "/tmp/console-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  EXPECT_FALSE(logging::ConsoleColours(fd));
  close(fd);
}

}  // namespace
