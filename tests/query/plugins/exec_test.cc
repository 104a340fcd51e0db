#include "query/plugins/exec.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "query/plugins/collect.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_server.h"

namespace {

using plugintest::Drain;
using plugintest::Keys;
using vql::Value;

struct Want {
  bool failed = false;
  std::string error;
  std::string out;
  std::string err;
  int64_t code = 0;
};

vql::Row Row(const Want& w) {
  plugins::ExecResult r;
  r.Failed = w.failed;
  r.Error = w.error;
  r.Stdout = w.out;
  r.Stderr = w.err;
  r.ReturnCode = w.code;
  return r.ToRow();
}

vql::CallArgs Args(Value arguments, std::string separator = "", Value env = nullptr) {
  vql::CallArgs a;
  if (!arguments.is_null()) a.emplace_back("arguments", std::move(arguments));
  if (!separator.empty()) a.emplace_back("separator", separator);
  if (!env.is_null()) a.emplace_back("env", std::move(env));
  return a;
}

std::vector<vql::Row> RunExec(vql::CallArgs args) {
  auto d = Drain(plugins::ExecPlugin().Call(runtime::Context::Background(), std::make_shared<vql::Scope>(), args));
  EXPECT_TRUE(d.closed);
  return d.rows;
}

class ExecPluginTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(plugintest::WaitUntil([] { return plugintest::LiveChildren().empty(); })) << "a child was left running";
  }
};

TEST_F(ExecPluginTest, Info) {
  auto i = plugins::ExecPlugin().Info();
  EXPECT_EQ(i.name, "exec");
  EXPECT_EQ(i.doc, "Execute the command given by arguments.");
  ASSERT_EQ(i.args.size(), 3u);
  EXPECT_EQ(i.args[0].name, "env");
  EXPECT_EQ(i.args[0].doc, "Environment variables to launch with.");
  EXPECT_EQ(i.args[1].name, "separator");
  EXPECT_EQ(i.args[1].doc, "Separator used to split stdout into rows.");
  EXPECT_EQ(i.args[2].name, "arguments");
  EXPECT_TRUE(i.args[2].required);
  EXPECT_EQ(i.args[2].kind, vql::ArgKind::kStringList);
  EXPECT_EQ(i.args[2].doc, "Arguments to run the command with.");
  EXPECT_EQ(plugins::ExecPlugin::Options().max_output, size_t{64} << 20);
  EXPECT_EQ(plugins::ExecPlugin::Options().pipe_wait, std::chrono::seconds(2));
  EXPECT_EQ(Keys(plugins::ExecResult().ToRow()),
            (std::vector<std::string>{"Failed", "Error", "Stdout", "Stderr", "ReturnCode"}));
}

TEST_F(ExecPluginTest, Table) {
  struct Case {
    const char* name;
    vql::CallArgs args;
    std::vector<Want> rows;
  };
  const std::string nul_arg("a\0b", 3);
  const std::vector<Case> cases = {
      {"separator, empty pieces dropped, exit status kept",
       Args({"sh", "-c", "printf 'a,b,,c'; exit 3"}, ","),
       {{false, "", "a", "", 3}, {false, "", "b", "", 3}, {false, "", "c", "", 3}}},
      {"separator over both outputs, standard output first",
       Args({"sh", "-c", "printf 'e1;;e2' >&2; printf 'x;y;'"}, ";"),
       {{false, "", "x", "", 0}, {false, "", "y", "", 0}, {false, "", "", "e1", 0}, {false, "", "", "e2", 0}}},
      {"separator with nothing written: no row", Args({"true"}, ","), {}},
      {"no separator, empty output: one row", Args({"true"}), {{false, "", "", "", 0}}},
      {"no separator: whole outputs",
       Args({"sh", "-c", "printf 'a\\nb'; printf err >&2"}),
       {{false, "", "a\nb", "err", 0}}},
      {"non-zero exit is not a failure", Args({"sh", "-c", "echo out; exit 5"}), {{false, "", "out\n", "", 5}}},
      {"killed by a signal", Args({"sh", "-c", "echo lost; kill -9 $$"}), {{true, "signal: killed", "", "", -1}}},
      {"terminated by a signal", Args({"sh", "-c", "kill -15 $$"}), {{true, "signal: terminated", "", "", -1}}},
      {"missing program on PATH",
       Args({"no-such-program-for-exec-test"}),
       {{true, "exec: \"no-such-program-for-exec-test\": executable file not found in $PATH", "", "", -1}}},
      {"missing program by path",
       Args({"/nonexistent/prog"}),
       {{true, "fork/exec /nonexistent/prog: No such file or directory", "", "", -1}}},
      {"arguments passed as they are, no shell",
       Args({"printf", "%s|", "$HOME", "a b", "'q'", ""}),
       {{false, "", "$HOME|a b|'q'||", "", 0}}},
      {"empty arguments", Args(Value::array()), {{true, "Error parsing args", "", "", -1}}},
      {"missing arguments", Args(nullptr, ","), {{true, "Error parsing args", "", "", -1}}},
      {"arguments not texts", Args(Value::array({"ls", 3})), {{true, "Error parsing args", "", "", -1}}},
      {"env not a dict", Args({"true"}, "", "LANG=C"), {{true, "Error parsing args", "", "", -1}}},
      {"argument holding NUL", Args({"echo", nul_arg}), {{true, "Error creating command to execute", "", "", -1}}},
      {"no standard input", Args({"sh", "-c", "cat; echo done"}), {{false, "", "done\n", "", 0}}},
  };
  for (const auto& c : cases) {
    auto rows = RunExec(c.args);
    ASSERT_EQ(rows.size(), c.rows.size()) << c.name;
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], Row(c.rows[i])) << c.name << " row " << i;
  }
}

TEST_F(ExecPluginTest, LogLines) {
  auto logs = testsupport::LogCapture::Install();
  (void)RunExec(Args({"true"}));
  auto l = logs->With("Exec: Running external command");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["args"], Value::array({"true"}));
  (void)RunExec(Args(Value::array()));
  EXPECT_EQ(logs->Count("Exec: No command to run"), 1u);
  (void)RunExec(Args(nullptr));
  EXPECT_EQ(logs->Count("Exec: Error extracting args"), 1u);
  (void)RunExec(Args({"no-such-program-for-exec-test"}));
  auto failed = logs->With("Exec: Error while running command");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  (void)RunExec(Args({"echo", std::string("x\0y", 3)}));
  auto created = logs->With("Error creating command");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(created[0].contains("Args"));

  // A command that a signal ended ran: its row tells, no error line does.
  auto signalled = testsupport::LogCapture::Install();
  for (const char* script : {"kill -9 $$", "kill -15 $$"}) {
    auto rows = RunExec(Args({"sh", "-c", script}));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["Failed"], true);
  }
  EXPECT_EQ(signalled->Count("Exec: Running external command"), 2u);
  for (const auto& e : signalled->Entries()) EXPECT_NE(e["level"], "error") << e.dump();
}

// The call's env replaces the agent's variables (one entry per name) and
// skips what cannot be passed faithfully.
TEST_F(ExecPluginTest, Environment) {
  testsupport::ScopedEnv lang("LANG", "en_US.UTF-8");
  testsupport::ScopedEnv keep("EXEC_TEST_KEPT", "kept");
  Value env = Value::object();
  env["LANG"] = "C";
  env["N"] = 1;
  env[""] = "empty name";
  env["A=B"] = "x";
  env[std::string("X\0Y", 3)] = "nul name";
  env["V"] = std::string("v\0w", 3);
  env["LATER"] = "first";
  env["LATER"] = "second";
  auto logs = testsupport::LogCapture::Install();
  auto rows = RunExec(Args({"env"}, "\n", env));
  std::vector<std::string> lines;
  for (auto& r : rows) lines.push_back(r["Stdout"].get<std::string>());
  auto count = [&](const std::string& prefix) {
    size_t n = 0;
    for (auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  };
  EXPECT_EQ(count("LANG="), 1u);
  EXPECT_EQ(count("LANG=C"), 1u);
  EXPECT_EQ(count("N="), 0u);
  EXPECT_EQ(count("A="), 0u);
  EXPECT_EQ(count("X"), 0u);
  EXPECT_EQ(count("V="), 0u);
  EXPECT_EQ(count("=empty"), 0u);
  EXPECT_EQ(count("LATER=second"), 1u);
  EXPECT_EQ(count("EXEC_TEST_KEPT=kept"), 1u);
  EXPECT_EQ(logs->Count("Exec: Environment variable skipped"), 5u);

  // The merge itself: a later entry replaces an earlier one in place.
  auto merged = plugins::ExecEnvironment({"A=1", "B=2", "A=3", "junk"}, Value{{"B", "x"}, {"C", "y"}});
  EXPECT_EQ(merged, (std::vector<std::string>{"A=3", "B=x", "C=y"}));
}

TEST_F(ExecPluginTest, OutputOverTheCap) {
  for (const char* script : {"cat /dev/zero", "cat /dev/zero >&2"}) {
    auto rows = RunExec(Args({"sh", "-c", script}));
    ASSERT_EQ(rows.size(), 1u) << script;
    EXPECT_EQ(rows[0], Row({true, "output too large", "", "", -1})) << script;
  }
  // The cap applies per stream and exactly at its size.
  plugins::ExecPlugin::Options o;
  o.max_output = 4;
  auto d = Drain(plugins::ExecPlugin(o).Call(runtime::Context::Background(), nullptr,
                                             Args({"sh", "-c", "printf 1234; printf abcd >&2"})));
  ASSERT_EQ(d.rows.size(), 1u);
  EXPECT_EQ(d.rows[0], Row({false, "", "1234", "abcd", 0}));
}

// A grandchild that keeps the pipes open: without cancel the call ends
// once the pipe bound passes after the child exits; with cancel the whole
// group is killed.
TEST_F(ExecPluginTest, GrandchildHoldingThePipes) {
  testsupport::TempDir dir;
  const std::string pidfile = dir.File("pid");
  auto grandchild = [&] {
    pid_t pid = 0;
    plugintest::WaitUntil([&] {
      std::ifstream f(pidfile);
      return static_cast<bool>(f >> pid);
    });
    return pid;
  };
  auto gone = [](pid_t pid) {
    return plugintest::WaitUntil([&] {
      char s = plugintest::StateOf(pid);
      return s == '\0' || s == 'Z';
    });
  };

  plugins::ExecPlugin::Options o;
  o.pipe_wait = std::chrono::milliseconds(300);
  auto d = Drain(plugins::ExecPlugin(o).Call(runtime::Context::Background(), nullptr,
                                             Args({"sh", "-c", "sleep 1000 & echo $! > " + pidfile + "; echo hi"})),
                 std::chrono::seconds(30));
  ASSERT_TRUE(d.closed) << "the call must not wait for the grandchild";
  ASSERT_EQ(d.rows.size(), 1u);
  EXPECT_EQ(d.rows[0], Row({false, "", "hi\n", "", 0}));
  pid_t left = grandchild();
  ASSERT_GT(left, 0);
  ::kill(left, SIGKILL);
  EXPECT_TRUE(gone(left));

  // Cancel: the shell and its background child go together.
  ::unlink(pidfile.c_str());
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  // The plugin outlives its call: its end would cancel the call.
  plugins::ExecPlugin plugin;
  auto stream = plugin.Call(ctx, nullptr, Args({"sh", "-c", "sleep 1000 & echo $! > " + pidfile + "; wait"}));
  pid_t held = grandchild();
  ASSERT_GT(held, 0);
  cancel();
  auto c = Drain(stream, std::chrono::seconds(30));
  EXPECT_TRUE(c.closed);
  // The consumer may or may not take the row once the context has ended;
  // if it does, it tells of the kill.
  ASSERT_LE(c.rows.size(), 1u);
  if (!c.rows.empty()) {
    EXPECT_EQ(c.rows[0], Row({true, "signal: killed", "", "", -1}));
  }
  EXPECT_TRUE(gone(held));
}

// Closing the calling scope kills the command; its row still reaches a
// consumer whose context is alive.
TEST_F(ExecPluginTest, ScopeCloseKillsTheCommand) {
  auto scope = std::make_shared<vql::Scope>();
  plugins::ExecPlugin plugin;
  auto stream = plugin.Call(runtime::Context::Background(), scope, Args({"sleep", "1000"}));
  ASSERT_TRUE(plugintest::WaitUntil([] {
    for (pid_t p : plugintest::LiveChildren())
      if (plugintest::StateOf(p) == 'S') return true;
    return false;
  }));
  scope->RunDestructors();
  auto d = Drain(stream, std::chrono::seconds(30));
  ASSERT_TRUE(d.closed);
  ASSERT_EQ(d.rows.size(), 1u);
  EXPECT_EQ(d.rows[0], Row({true, "signal: killed", "", "", -1}));

  // A scope already closed: the command never starts.
  auto rows = Drain(plugins::ExecPlugin().Call(runtime::Context::Background(), scope, Args({"true"})));
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0], Row({true, "context canceled", "", "", -1}));
}

}  // namespace

namespace {

// Calls side by side, and cancels that race with the command's own end:
// every call ends, every row is whole, nothing is left running.
TEST_F(ExecPluginTest, SideBySideAndRacingCancels) {
  std::vector<vql::RowStream> streams;
  std::vector<runtime::CancelFunc> cancels;
  plugins::ExecPlugin plugin;
  for (int i = 0; i < 16; ++i) {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    streams.push_back(plugin.Call(ctx, std::make_shared<vql::Scope>(),
                                  Args({"sh", "-c", i % 2 ? "echo " + std::to_string(i) : "sleep 1000"})));
    cancels.push_back(cancel);
  }
  for (size_t i = 0; i < streams.size(); ++i) {
    if (i % 2 == 0 || i % 3 == 0) cancels[i]();
  }
  for (size_t i = 0; i < streams.size(); ++i) {
    auto d = Drain(streams[i], std::chrono::seconds(30));
    ASSERT_TRUE(d.closed) << i;
    ASSERT_LE(d.rows.size(), 1u) << i;
    if (d.rows.empty()) continue;
    const auto& r = d.rows[0];
    if (r["Failed"] == true) {
      EXPECT_TRUE(r["Error"] == "signal: killed" || r["Error"] == "context canceled") << r.dump();
    } else {
      EXPECT_EQ(r["Stdout"], std::to_string(i) + "\n");
    }
  }
}

}  // namespace
