#include "sources/monitoring/sysinfo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "delivery/monitoring/fixture.h"
#include "support/sanitizers.h"

namespace monitoring {
namespace {

using namespace std::chrono_literals;

class OsInfoTest : public monitoring_test::TempDirTest {
 protected:
  event::OSFields Parse(const std::string& content) {
    Write(root_ + "/os-release", content);
    event::OSFields os;
    SetOsReleaseInfo(os, root_ + "/os-release");
    return os;
  }
};

TEST_F(OsInfoTest, OsReleaseTable) {
  struct Case {
    const char* name;
    std::string content;
    // name, platform, version, family, full
    std::array<std::string, 5> want;
  } cases[] = {
      {"quoted and bare values",
       "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nID=ubuntu\nID_LIKE=debian\nPRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\n",
       {"Ubuntu", "ubuntu", "22.04", "debian", "Ubuntu 22.04.4 LTS"}},
      {"no ID_LIKE: family is the ID",
       "NAME=Fedora\nID=fedora\nVERSION_ID=39\n",
       {"Fedora", "fedora", "39", "fedora", ""}},
      {"single quotes and inner spaces stay",
       "NAME='Arch Linux'\nID=arch\nPRETTY_NAME=\" Arch \"\n",
       {"'Arch Linux'", "arch", "", "arch", " Arch "}},
      {"a later line replaces an earlier one", "ID=first\nID=second\nID_LIKE=\n", {"", "second", "", "second", ""}},
      {"repeated quotes all go", "NAME=\"\"\"x\"\"\nID=\"\"\n", {"x", "", "", "", ""}},
      {"CRLF line ends", "NAME=\"Alpine\"\r\nID=alpine\r\n", {"Alpine", "alpine", "", "alpine", ""}},
      {"keys must start the line", " NAME=x\nXID=y\nID_LIKE_X=z\nVERSION_ID=1\n", {"", "", "1", "", ""}},
      {"no final line end", "NAME=\"Last\"", {"Last", "", "", "", ""}},
      {"empty file", "", {"", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto os = Parse(c.content);
    EXPECT_EQ(os.Name, c.want[0]);
    EXPECT_EQ(os.Platform, c.want[1]);
    EXPECT_EQ(os.Version, c.want[2]);
    EXPECT_EQ(os.Family, c.want[3]);
    EXPECT_EQ(os.Full, c.want[4]);
  }
}

TEST_F(OsInfoTest, OverlongLineEndsTheReadingKeepingWhatWasFound) {
  auto os = Parse("NAME=before\nPRETTY_NAME=" + std::string(70000, 'x') + "\nID=after\n");
  EXPECT_EQ(os.Name, "before");
  EXPECT_EQ(os.Full, "");
  EXPECT_EQ(os.Platform, "");
  // A line just within the limit is read.
  os = Parse("PRETTY_NAME=" + std::string(64 * 1024 - 1 - 12, 'y') + "\nID=after\n");
  EXPECT_EQ(os.Full.size(), 64u * 1024 - 1 - 12);
  EXPECT_EQ(os.Platform, "after");
}

TEST_F(OsInfoTest, MissingFilesLeaveFieldsEmpty) {
  auto os = GetOSInfo(SystemPaths{root_ + "/noproc", root_ + "/none"});
  EXPECT_EQ(os.Type, "linux");
  EXPECT_EQ(os.Kernel, "");
  EXPECT_EQ(os.Name, "");
  EXPECT_EQ(os.Family, "");
  Write(root_ + "/proc/sys/kernel/osrelease", "  6.1.0-18-amd64 \n");
  EXPECT_EQ(GetOSInfo(SystemPaths{root_ + "/proc", root_ + "/none"}).Kernel, "6.1.0-18-amd64");
  EXPECT_EQ(logs_->Size(), 0u);
}

TEST(HostCPUPercent, Table) {
  struct Case {
    HostCPUTimes prev, cur;
    std::optional<float> want;
  } cases[] = {
      {{0, 0}, {50, 100}, 50.0f},
      {{100, 1000}, {200, 1300}, 100.0f / 3},
      {{100, 1000}, {100, 1400}, 0.0f},
      {{100, 1000}, {500, 1400}, 100.0f},
      {{100, 1000}, {100, 1000}, std::nullopt},  // no time passed
      {{100, 1000}, {90, 1100}, std::nullopt},   // counters went back
      {{100, 1000}, {200, 900}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = HostCPUPercent(c.prev, c.cur);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-4);
    }
  }
}

TEST(ProcessCPUPercent, Table) {
  struct Case {
    std::chrono::nanoseconds cpu, wall;
    float want;
  } cases[] = {
      {0s, 1s, 0}, {500ms, 1s, 50}, {3s, 1s, 300}, {1s, 0s, 0}, {-1s, 1s, 0}, {1ms, 60s, 1.0f / 600},
  };
  for (const auto& c : cases) EXPECT_NEAR(ProcessCPUPercent(c.cpu, c.wall), c.want, 1e-5);
}

class ProcReadTest : public monitoring_test::TempDirTest {};

TEST_F(ProcReadTest, HostCountersAreParsed) {
  Write(root_ + "/stat", "cpu  1 2 3 4 5 6 7 8 9 10\nintr 5\n");
  auto t = ReadHostCPUTimes(root_);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->total, 36u);  // guest time is inside user and nice
  EXPECT_EQ(t->busy, 27u);   // without idle and iowait
  const char* bad[] = {"", "intr 5\n", "cpu  1 2 x 4 5\n", "cpu0 1 2 3 4 5\n"};
  for (const char* b : bad) {
    Write(root_ + "/stat", b);
    EXPECT_FALSE(ReadHostCPUTimes(root_)) << b;
  }
}

TEST_F(ProcReadTest, MemoryAndUptime) {
  Write(root_ + "/meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
  auto m = ReadHostMemory(root_);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total, 1024000u);
  EXPECT_EQ(m->available, 256000u);
  EXPECT_FLOAT_EQ(m->used_percent, 75.0f);
  const char* bad[] = {"MemTotal: 1000 kB\n", "MemAvailable: 5 kB\n", "MemTotal: 0 kB\nMemAvailable: 0 kB\n"};
  for (const char* b : bad) {
    Write(root_ + "/meminfo", b);
    EXPECT_FALSE(ReadHostMemory(root_)) << b;
  }
  Write(root_ + "/uptime", "350735.47 234388.90\n");
  auto up = ReadHostUptime(root_);
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, 350735u);
  Write(root_ + "/uptime", "");
  EXPECT_FALSE(ReadHostUptime(root_));
}

TEST_F(ProcReadTest, RealProcessFigures) {
  auto h = ProcessHandle::Open("/proc");
  ASSERT_TRUE(h) << h.error().message();
  auto cpu0 = (*h)->CPUTime();
  ASSERT_TRUE(cpu0);
  // Burn some CPU: the reading must grow.
  volatile uint64_t x = 0;
  auto until = std::chrono::steady_clock::now() + 50ms;
  while (std::chrono::steady_clock::now() < until) x = x + 1;
  auto cpu1 = (*h)->CPUTime();
  ASSERT_TRUE(cpu1);
  EXPECT_GT(*cpu1, *cpu0);
  auto rss = (*h)->RSS();
  ASSERT_TRUE(rss);
  EXPECT_GT(*rss, 1u << 20);
  EXPECT_FALSE(ProcessHandle::Open(root_ + "/none"));
}

#if !defined(AGENT_TEST_ASAN) && !defined(AGENT_TEST_TSAN)
TEST(HeapBytes, FollowsLiveAllocations) {
  uint64_t before = HeapBytes();
  auto block = std::make_unique<char[]>(8 << 20);
  block[0] = 1;
  uint64_t during = HeapBytes();
  EXPECT_GE(during, before + (8u << 20));
  block.reset();
  EXPECT_LT(HeapBytes(), during - (4u << 20));
}
#endif

}  // namespace
}  // namespace monitoring
