// Console and system-log loggers.
#include "service/logger.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include <gtest/gtest.h>

namespace service {
namespace {

// A datagram socket standing in for the local system log.
class FakeSyslog {
 public:
  FakeSyslog() {
    char dir[] = "/tmp/syslog-test-XXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/log";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{2, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FakeSyslog() {
    Close();
    rmdir(dir_.c_str());
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    unlink(path_.c_str());
  }
  std::string Next() {
    char buf[2048];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

TEST(SysLogger, WritesEachSeverityWithTagAndPid) {
  FakeSyslog server;
  auto logger = NewSysLogger("endpoint-agent", nullptr, {"/nonexistent/log", server.path()});
  ASSERT_TRUE(logger.ok()) << logger.error().message();
  const std::string pid = std::to_string(getpid());
  struct Case {
    std::function<runtime::Error()> call;
    std::string pri;
    std::string msg;
  };
  std::vector<Case> cases = {
      {[&] { return (*logger)->Info("hello"); }, "<6>", "hello"},
      {[&] { return (*logger)->Warning("careful\n"); }, "<4>", "careful"},
      {[&] { return (*logger)->Error("broken"); }, "<3>", "broken"},
      {[&] { return (*logger)->Infof("%s=%d", "n", 5); }, "<6>", "n=5"},
      {[&] { return (*logger)->Warningf("w%d", 1); }, "<4>", "w1"},
      {[&] { return (*logger)->Errorf("e%s", "!"); }, "<3>", "e!"},
  };
  const std::regex stamp(R"(^<\d>[A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d endpoint-agent\[\d+\]: )");
  for (const auto& c : cases) {
    ASSERT_TRUE(c.call().ok());
    std::string got = server.Next();
    EXPECT_EQ(got.substr(0, 3), c.pri) << got;
    EXPECT_TRUE(std::regex_search(got, stamp)) << got;
    EXPECT_NE(got.find(" endpoint-agent[" + pid + "]: " + c.msg + "\n"), std::string::npos) << got;
    EXPECT_EQ(got.back(), '\n');
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
  }
}

TEST(SysLogger, ConnectionFailureIsReported) {
  auto logger = NewSysLogger("agent", nullptr, {"/nonexistent/a", "/nonexistent/b"});
  ASSERT_FALSE(logger.ok());
  EXPECT_EQ(logger.error().message(), "Unix syslog delivery error");
}

TEST(SysLogger, WriteFailureIsReturnedAndQueuedWithoutBlocking) {
  auto server = std::make_unique<FakeSyslog>();
  auto errs = std::make_shared<runtime::Channel<runtime::Error>>(1);
  auto logger = NewSysLogger("agent", errs, {server->path()});
  ASSERT_TRUE(logger.ok());
  server->Close();
  // The queue holds one report; further failures must not stall the call.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE((*logger)->Info("lost").ok());
  runtime::Error queued;
  ASSERT_EQ(errs->TryRecv(queued), runtime::ChanStatus::kOk);
  EXPECT_FALSE(queued.ok());
  EXPECT_EQ(errs->TryRecv(queued), runtime::ChanStatus::kWouldBlock);
  // Without a queue the failure is still returned.
  FakeSyslog other;
  auto plain = NewSysLogger("agent", nullptr, {other.path()});
  ASSERT_TRUE(plain.ok());
  other.Close();
  EXPECT_FALSE((*plain)->Error("lost").ok());
}

TEST(ConsoleLogger, PrefixesTimeAndRoutes) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ConsoleLogger logger(std::make_shared<LineWriter>(fds[1], "I: "), std::make_shared<LineWriter>(fds[1], "W: "),
                       std::make_shared<LineWriter>(fds[1], "E: "));
  EXPECT_TRUE(logger.Info("one").ok());
  EXPECT_TRUE(logger.Warningf("two %d", 2).ok());
  EXPECT_TRUE(logger.Error("three").ok());
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  const std::regex want(R"(^I: \d\d:\d\d:\d\d one\nW: \d\d:\d\d:\d\d two 2\nE: \d\d:\d\d:\d\d three\n$)");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

}  // namespace
}  // namespace service
