#include "query/plugins/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>

#include "query/plugins/collect.h"
#include "support/log_capture.h"
#include "support/test_server.h"

extern char** environ;

namespace {

using plugintest::Drain;
using plugintest::Keys;

pid_t SpawnChild(const std::string& path, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// Kills and reaps on every way out of a test.
struct Child {
  pid_t pid = 0;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The numbers after "<key>:" in /proc/<pid>/status.
vql::Value StatusIDs(pid_t pid, const std::string& key) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  vql::Value out = vql::Value::array();
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) != 0) continue;
    std::istringstream nums(line.substr(key.size() + 1));
    uint64_t v;
    while (nums >> v) out.push_back(static_cast<uint32_t>(v));
  }
  return out;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ProcessPlugins : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(plugintest::LiveChildren().empty()) << "a child was left running"; }
};

TEST_F(ProcessPlugins, InfoNamesDocsAndArguments) {
  auto l = plugins::ListProcessesPlugin().Info();
  EXPECT_EQ(l.name, "list_processes");
  EXPECT_EQ(l.doc, "List processes on the host.");
  EXPECT_TRUE(l.args.empty());
  auto k = plugins::KillProcessPlugin().Info();
  EXPECT_EQ(k.name, "kill_process");
  EXPECT_EQ(k.doc, "Kill the given process");
  ASSERT_EQ(k.args.size(), 1u);
  EXPECT_EQ(k.args[0].name, "pid");
  EXPECT_EQ(k.args[0].kind, vql::ArgKind::kInt64);
  EXPECT_TRUE(k.args[0].required);
  EXPECT_EQ(k.args[0].doc, "Process ID to kill.");
}

TEST_F(ProcessPlugins, StatusWords) {
  const std::vector<std::pair<char, std::string>> cases = {
      {'R', "Running"}, {'S', "Sleep"}, {'T', "Stop"}, {'I', "Idle"}, {'Z', "Zombie "},
      {'W', "Wait"},    {'L', "Lock"},  {'D', ""},     {'t', ""},     {'X', ""},
  };
  for (const auto& [letter, word] : cases) EXPECT_EQ(plugins::ProcessStatusWord(letter), word) << letter;
}

// Facts from a /proc stand-in: odd names, a vanished process, the
// 15-character name rule.
TEST_F(ProcessPlugins, ReadProcessFromProcFiles) {
  testsupport::TempDir root;
  auto stat_line = [](const std::string& comm, char state, uint64_t start) {
    std::string s = "42 (" + comm + ") " + std::string(1, state);
    for (int f = 4; f <= 21; ++f) s += " " + std::to_string(f);
    return s + " " + std::to_string(start) + " 23 24\n";
  };
  auto make = [&](int pid, const std::string& name, const std::string& comm, char state, const std::string& cmdline) {
    std::string dir = std::to_string(pid);
    ::mkdir(root.File(dir).c_str(), 0755);
    root.Write(dir + "/status", "Name:\t" + name +
                                    "\nState:\tX\nPPid:\t7\nUid:\t0\t1\t2\t3\nGid:\t4\t5\t6\t7\n"
                                    "Groups:\t10 4294967295 \nThreads:\t3\n");
    root.Write(dir + "/stat", stat_line(comm, state, 250));
    root.Write(dir + "/cmdline", cmdline);
  };
  make(100, "a) b (c", "a) b (c", 'D', std::string("/usr/bin/x\0--flag\0\0last\0", 24));
  make(101, "averyveryverylo", "averyveryverylo", 'S', std::string("/opt/averyveryverylongname\0-v\0", 30));
  make(102, "averyveryverylo", "averyveryverylo", 'Z', std::string("/opt/other\0", 11));
  const int64_t ticks = ::sysconf(_SC_CLK_TCK);

  auto r = plugins::ReadProcess(root.path(), 100, 1000);
  EXPECT_EQ(r.Name, "a) b (c");
  EXPECT_EQ(r.CommandLine, "/usr/bin/x --flag last");
  EXPECT_EQ(r.Status, "") << "uninterruptible sleep has no word";
  EXPECT_EQ(r.Parent, 7);
  EXPECT_EQ(r.NumThreads, 3);
  EXPECT_EQ(*r.UIDs, (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(*r.GIDs, (std::vector<uint32_t>{4, 5, 6, 7}));
  EXPECT_EQ(*r.Groups, (std::vector<uint32_t>{10, 4294967295u}));
  EXPECT_EQ(r.CreateTime, 1000 * 1000 + 250 * 1000 / ticks);

  EXPECT_EQ(plugins::ReadProcess(root.path(), 101, 0).Name, "averyveryverylongname");
  auto z = plugins::ReadProcess(root.path(), 102, 0);
  EXPECT_EQ(z.Name, "averyveryverylo") << "the program's base name does not start with the cut name";
  EXPECT_EQ(z.Status, "Zombie ");

  auto gone = plugins::ReadProcess(root.path(), 999, 1000).ToRow();
  EXPECT_EQ(Keys(gone), (std::vector<std::string>{"Failed", "Error", "Name", "CommandLine", "Status", "UIDs", "GIDs",
                                                  "Groups", "CreateTime", "pid", "Parent", "NumThreads"}));
  EXPECT_EQ(gone["pid"], 999);
  EXPECT_EQ(gone["Name"], "");
  EXPECT_TRUE(gone["UIDs"].is_null());
  EXPECT_EQ(gone["CreateTime"], 0);
  EXPECT_EQ(gone["Failed"], false);
}

TEST_F(ProcessPlugins, ListsAKnownChildWithEveryField) {
  testsupport::TempDir dir;
  // A program name longer than the kernel's 15 characters.
  const std::string prog = dir.File("sleeper-with-a-long-name");
  {
    std::ifstream in("/bin/sleep", std::ios::binary);
    std::ofstream out(prog, std::ios::binary);
    out << in.rdbuf();
  }
  ::chmod(prog.c_str(), 0755);
  const int64_t before = NowMs();
  Child c{SpawnChild(prog, {prog, "60"})};
  const int64_t after = NowMs();
  ASSERT_TRUE(plugintest::WaitUntil([&] {
    return ReadFile("/proc/" + std::to_string(c.pid) + "/cmdline").find("60") != std::string::npos &&
           plugintest::StateOf(c.pid) == 'S';
  }));

  auto pids_before = plugins::ListPids("/proc");
  auto d = Drain(plugins::ListProcessesPlugin().Call(runtime::Context::Background(), nullptr, {}));
  ASSERT_TRUE(d.closed);
  auto pids_after = plugins::ListPids("/proc");
  const vql::Row* mine = nullptr;
  for (const auto& r : d.rows)
    if (r["pid"] == c.pid) mine = &r;
  ASSERT_NE(mine, nullptr);
  const vql::Row& r = *mine;
  EXPECT_EQ(r["Failed"], false);
  EXPECT_EQ(r["Name"], "sleeper-with-a-long-name");
  EXPECT_EQ(r["CommandLine"], prog + " 60");
  EXPECT_EQ(r["Status"], "Sleep");
  EXPECT_EQ(r["Parent"], ::getpid());
  EXPECT_EQ(r["NumThreads"], 1);
  EXPECT_EQ(r["UIDs"], StatusIDs(c.pid, "Uid"));
  EXPECT_EQ(r["GIDs"], StatusIDs(c.pid, "Gid"));
  EXPECT_EQ(r["Groups"], StatusIDs(c.pid, "Groups"));
  EXPECT_EQ(r["UIDs"].size(), 4u);
  // Boot time is whole seconds and start times are clock ticks.
  EXPECT_GE(r["CreateTime"].get<int64_t>(), before - 1500);
  EXPECT_LE(r["CreateTime"].get<int64_t>(), after + 1500);

  // One row per process: /proc's numeric entries, within what other
  // programs on the machine started or ended meanwhile.
  ASSERT_TRUE(pids_before.ok() && pids_after.ok());
  const size_t low = std::min(pids_before->size(), pids_after->size());
  const size_t high = std::max(pids_before->size(), pids_after->size());
  EXPECT_GE(d.rows.size() + 25, low);
  EXPECT_LE(d.rows.size(), high + 25);
  std::set<int64_t> seen;
  for (const auto& row : d.rows) seen.insert(row["pid"].get<int64_t>());
  EXPECT_EQ(seen.size(), d.rows.size()) << "each process once";
  EXPECT_TRUE(seen.count(1) == 1 || seen.count(::getpid()) == 1);
}

TEST_F(ProcessPlugins, ZombieStatus) {
  Child c{SpawnChild("/bin/true", {"true"})};
  ASSERT_TRUE(plugintest::WaitUntil([&] { return plugintest::StateOf(c.pid) == 'Z'; }));
  auto boot = plugins::BootTime("/proc");
  ASSERT_TRUE(boot.ok());
  auto r = plugins::ReadProcess("/proc", c.pid, *boot);
  EXPECT_EQ(r.Status, "Zombie ");
  EXPECT_EQ(r.Parent, ::getpid());
}

TEST_F(ProcessPlugins, ListFailureIsOneRow) {
  auto logs = testsupport::LogCapture::Install();
  auto d = Drain(plugins::ListProcessesPlugin("/nonexistent-proc").Call(runtime::Context::Background(), nullptr, {}));
  ASSERT_TRUE(d.closed);
  ASSERT_EQ(d.rows.size(), 1u);
  EXPECT_EQ(d.rows[0]["Failed"], true);
  EXPECT_NE(d.rows[0]["Error"].get<std::string>().find("/nonexistent-proc"), std::string::npos);
  EXPECT_EQ(logs->Count("Impossible to list processes"), 1u);
  EXPECT_EQ(logs->Count("Listing processes"), 1u);
}

vql::Row KillOne(vql::Value pid) {
  vql::CallArgs args;
  if (!pid.is_null()) args.emplace_back("pid", std::move(pid));
  auto d = Drain(plugins::KillProcessPlugin().Call(runtime::Context::Background(), nullptr, std::move(args)));
  EXPECT_TRUE(d.closed);
  EXPECT_EQ(d.rows.size(), 1u);
  return d.rows.empty() ? vql::Row() : d.rows[0];
}

TEST_F(ProcessPlugins, KillOwnChild) {
  Child c{SpawnChild("/bin/sleep", {"sleep", "60"})};
  auto logs = testsupport::LogCapture::Install();
  auto row = KillOne(static_cast<int64_t>(c.pid));
  EXPECT_EQ(Keys(row), (std::vector<std::string>{"Failed", "Error", "Success"}));
  EXPECT_EQ(row["Failed"], false);
  EXPECT_EQ(row["Success"], true);
  int status = 0;
  ASSERT_EQ(::waitpid(c.pid, &status, 0), c.pid);
  c.pid = 0;
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  auto lines = logs->With("Killing process");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "info");
}

TEST_F(ProcessPlugins, KillRefusals) {
  pid_t reaped = SpawnChild("/bin/true", {"true"});
  ASSERT_EQ(::waitpid(reaped, nullptr, 0), reaped);
  struct Case {
    const char* name;
    vql::Value pid;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"just reaped", static_cast<int64_t>(reaped), "process does not exist"},
      {"zero", 0, "invalid pid 0"},
      {"minus one", -1, "invalid pid -1"},
      {"beyond 32 bits", int64_t{4294967297}, "invalid pid 4294967297"},
      {"beyond pid_max", plugins::MaxPid() + 1, "invalid pid " + std::to_string(plugins::MaxPid() + 1)},
      {"a text", "abc", "Error extracting args"},
      {"missing", nullptr, "Error extracting args"},
  };
  for (const auto& c : cases) {
    auto row = KillOne(c.pid);
    EXPECT_EQ(row["Failed"], true) << c.name;
    EXPECT_EQ(row["Error"], c.error) << c.name;
    EXPECT_EQ(row["Success"], false) << c.name;
  }
  // A decimal text is a PID too.
  Child c{SpawnChild("/bin/sleep", {"sleep", "60"})};
  EXPECT_EQ(KillOne(std::to_string(c.pid))["Success"], true);
}

}  // namespace
