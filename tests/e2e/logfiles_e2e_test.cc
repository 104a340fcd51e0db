// Watched log files end to end: the agent binary, without an intake key of
// its own (so no kernel audit, and no audit lock), ships the lines of its
// watched files to a local HTTPS intake.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace e2e {
namespace {

constexpr auto kDeliveryTimeout = 180s;
constexpr auto kStopTimeout = 45s;

// The soft and hard open-file limits of a process, from /proc.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream words(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    words >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

int64_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Under a service manager's usual soft limit of 1,024 open files, with a
// larger hard limit, 2,000 watched files: the agent raises its soft limit
// to the hard one at start, so every file is tailed at once; every line is
// delivered, lines appended later too, and the stop saves every file's
// offset beside its identity.
TEST(LogFilesEndToEnd, TwoThousandFilesUnderASoftLimitOf1024) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the agent's mount namespace";
  struct rlimit mine {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  // Room above 1,024 for 2,000 files and the agent's own descriptors.
  if (mine.rlim_max != RLIM_INFINITY && mine.rlim_max < 4096) {
    GTEST_SKIP() << "the hard open-file limit here is " << mine.rlim_max;
  }
  const rlim_t hard = mine.rlim_max == RLIM_INFINITY ? 524288 : std::min<rlim_t>(mine.rlim_max, 524288);
  constexpr int kFiles = 2000;
  const std::string marker = Marker();
  Intake intake({marker});
  AgentDirs dirs;
  ASSERT_FALSE(dirs.root().empty());
  const std::string dir = dirs.root() + "/files";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  std::vector<std::string> paths;
  // One JSON object per line, for the intake's reading; its number and file.
  auto line = [&](int file, int n) {
    return "{\"m\":\"" + marker + "\",\"f\":" + std::to_string(file) + ",\"n\":" + std::to_string(n) + "}\n";
  };
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/app-%04d.log", i);
    paths.push_back(dir + name);
    std::ofstream(paths.back()) << line(i, 0);
  }
  intake.WriteCA(dirs.Config() + "/intake-ca.pem");
  const std::string config =
      "LogFiles:\n"
      "  - FilePath: " +
      dir +
      "/*.log\n"
      "    IntakeKey: e2e-log-files-key\n"
      "IntakeBatchUrl: " +
      intake.BatchURL() +
      "\n"
      "CABundlePath: /etc/endpoint-agent/intake-ca.pem\n"
      "FlushInterval: 1s\n"
      "DisableAutoUpdate: true\n";
  AgentRun agent(dirs, config, AgentOptions{.open_files = rlimit{1024, hard}});
  ASSERT_TRUE(agent.ok()) << agent.error();

  // The raise comes before the service starts ("Starting Agent").
  ASSERT_TRUE(
      WaitUntil([&] { return agent.Output().find("Starting Agent") != std::string::npos || !agent.Running(); }, 60s))
      << agent.Diagnostics();
  ASSERT_TRUE(agent.Running()) << agent.Diagnostics();
  const std::string want_limit = std::to_string(hard);
  EXPECT_EQ(OpenFileLimits(agent.pid()), std::make_pair(want_limit, want_limit));

  // Each line of each file once: the lines there at start, then one more
  // appended to every file.
  auto files_with = [&](int n) {
    std::map<int, int> seen;
    for (const auto& e : intake.Matching([&](const json& ev) { return ev.value("n", -1) == n; })) {
      ++seen[e.value("f", -1)];
    }
    return seen;
  };
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    if (n > 0) {
      for (int i = 0; i < kFiles; ++i) std::ofstream(paths[i], std::ios::app) << line(i, n);
    }
    ASSERT_TRUE(WaitUntil([&] { return files_with(n).size() == static_cast<size_t>(kFiles) || !agent.Running(); },
                          kDeliveryTimeout))
        << files_with(n).size() << " of " << kFiles << " files" << agent.Diagnostics();
  }
  auto stopped = agent.Stop(kStopTimeout);
  ASSERT_TRUE(stopped.has_value()) << agent.Diagnostics();
  EXPECT_EQ(*stopped, 0) << agent.Diagnostics();
  for (int n = 0; n < 2; ++n) {
    for (const auto& [file, count] : files_with(n)) EXPECT_EQ(count, 1) << "file " << file << " line " << n;
  }
  EXPECT_TRUE(intake.Malformed().empty());

  // Every file's offset, at its end, beside its identity.
  auto offsets = json::parse(ReadFile(dirs.Config() + "/offsets.json"), nullptr, false);
  ASSERT_TRUE(offsets.is_object()) << ReadFile(dirs.Config() + "/offsets.json").substr(0, 200);
  EXPECT_EQ(offsets.size(), static_cast<size_t>(kFiles));
  auto ids = json::parse(ReadFile(dirs.Config() + "/offsets.identity.json"), nullptr, false);
  ASSERT_TRUE(ids.is_object());
  EXPECT_EQ(ids.size(), static_cast<size_t>(kFiles));
  for (const auto& p : paths) {
    ASSERT_TRUE(offsets.contains(p)) << p;
    EXPECT_EQ(offsets[p].get<int64_t>(), SizeOf(p)) << p;
    ASSERT_TRUE(ids.contains(p)) << p;
    EXPECT_EQ(ids[p]["offset"].get<int64_t>(), SizeOf(p)) << p;
  }
  const std::string logs = agent.Output() + agent.Log();
  for (const char* never : {"Too many open files", "Tail of file stopped", "Could not raise the open-file limit",
                            "Too close to the open-file limit"}) {
    EXPECT_EQ(logs.find(never), std::string::npos) << never;
  }
}

}  // namespace
}  // namespace e2e
