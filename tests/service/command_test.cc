// The real command runner.
#include "service/command.h"

#include <gtest/gtest.h>

namespace service {
namespace {

TEST(ExecRunner, ExitStatusOutputAndError) {
  ExecRunner r;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool read;
    int status;
    std::string output;
    std::string err;
  };
  const Case cases[] = {
      {"ok_with_output", {"-c", "printf 'Running\\n'"}, true, 0, "Running\n", ""},
      {"exit_3_keeps_output", {"-c", "echo inactive; exit 3"}, true, 3, "inactive\n", "exit status 3"},
      {"output_not_read", {"-c", "echo hidden; exit 1"}, false, 1, "", "exit status 1"},
      {"stdin_is_empty", {"-c", "cat; echo done"}, true, 0, "done\n", ""},
      {"stderr_discarded", {"-c", "echo out; echo err >&2"}, true, 0, "out\n", ""},
      {"killed_by_signal", {"-c", "kill -KILL $$"}, true, -1, "", "signal: killed"},
  };
  for (const auto& c : cases) {
    CommandResult res = r.Run("sh", c.read, c.args);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.output, c.output) << c.name;
    EXPECT_EQ(res.err.message(), c.err) << c.name;
  }
}

TEST(ExecRunner, MissingCommandsCannotRun) {
  ExecRunner r;
  CommandResult res = r.Run("no-such-command-xyz", true, {});
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.output, "");
  EXPECT_EQ(res.err.message(),
            "\"no-such-command-xyz\" failed: exec: \"no-such-command-xyz\": executable file not found in $PATH");
  res = r.Run("/nonexistent/script", false, {"status"});
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.err.message(),
            "\"/nonexistent/script\" failed: fork/exec /nonexistent/script: No such file or directory");
}

// A command that writes far more to standard error than a pipe holds
// must still finish: its standard error is never an unread pipe.
TEST(ExecRunner, LargeStandardErrorNeverHangs) {
  ExecRunner r;
  for (bool read : {true, false}) {
    CommandResult res = r.Run("sh", read, {"-c", "head -c 1048576 /dev/zero >&2; echo finished"});
    EXPECT_TRUE(res.err.ok()) << res.err.message();
    EXPECT_EQ(res.output, read ? "finished\n" : "");
  }
}

TEST(ExecRunner, LargeStandardOutputIsReadWhole) {
  ExecRunner r;
  CommandResult res = r.Run("sh", true, {"-c", "head -c 300000 /dev/zero | tr '\\0' x"});
  ASSERT_TRUE(res.err.ok()) << res.err.message();
  EXPECT_EQ(res.output, std::string(300000, 'x'));
}

TEST(Quote, LikeGoQuotedText) {
  EXPECT_EQ(Quote("systemctl"), "\"systemctl\"");
  EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(Quote(std::string("\x01", 1)), "\"\\x01\"");
}

}  // namespace
}  // namespace service
