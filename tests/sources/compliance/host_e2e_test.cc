// The collectors against real host components, as root, in a private mount
// namespace: fixture account files bind-mounted over /etc, a private bus
// with the stand-in firewall, and a loop device with three partitions (a
// LUKS header on the first, the second mounted on a data path, the third on
// /boot). Mounts, bus and loop device are gone afterwards.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "sources/compliance/bus_fixture.h"
#include "sources/compliance/collector.h"
#include "sources/compliance/report.h"
#include "support/test_child.h"
#include "support/test_server.h"

namespace compliance {
namespace {

namespace fs = std::filesystem;

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A loop device over a sparse, partitioned image; detached at the end.
class LoopDisk {
 public:
  explicit LoopDisk(const std::string& image) {
    if (Shell("truncate -s 64M " + image + " && printf 'size=16M\\nsize=16M\\nsize=16M\\n' | sfdisk -q " + image +
              " >/dev/null && echo ok") != "ok")
      return;
    dev_ = Shell("losetup -P -f --show " + image);
    // Without udev the kernel may not have scanned the table yet: ask it.
    if (!dev_.empty()) (void)Shell("partx -u " + dev_ + " 2>/dev/null || partx -a " + dev_);
  }
  ~LoopDisk() {
    if (!dev_.empty()) (void)std::system(("losetup -d " + dev_).c_str());
  }
  const std::string& dev() const { return dev_; }
  std::string Part(int n) const { return dev_ + "p" + std::to_string(n); }

 private:
  std::string dev_;
};

TEST(ComplianceHostTest, FixtureAccountsPrivateBusAndLoopPartitions) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for loop devices and mounts";
  if (::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "this machine has no loop devices";
  testsupport::TempDir dir;
  LoopDisk disk(dir.File("disk.img"));
  ASSERT_FALSE(disk.dev().empty()) << "no loop device";
  // The partition nodes appear shortly after the table is read.
  for (int i = 0; i < 100 && !fs::exists(disk.Part(3)); ++i) ::usleep(50 * 1000);
  ASSERT_TRUE(fs::exists(disk.Part(3)));
  ASSERT_EQ(Shell("printf 'LUKS\\272\\276' | dd of=" + disk.Part(1) + " conv=notrunc status=none && echo ok"), "ok");
  ASSERT_EQ(Shell("mkfs.ext4 -q -F " + disk.Part(2) + " && mkfs.ext4 -q -F " + disk.Part(3) + " && echo ok"), "ok");
  dir.Write("passwd", "root:x:0:0:root:/root:/bin/bash\nops:x:1500:1500::/home/ops:/bin/bash\n");
  dir.Write("group", "wheel:x:10:ops\n");
  dir.Write("login.defs", "UID_MIN 1200\n");
  fs::create_directories(dir.File("data"));

  PrivateBus bus(dir.path());
  ASSERT_TRUE(bus.ok() && bus.StartFirewall("answer"));

  // A private mount namespace: nothing below is seen by the host.
  auto run = testsupport::RunForked([&] {
    bool ok = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    for (const char* f : {"passwd", "group", "login.defs"})
      ok = ok && ::mount(dir.File(f).c_str(), (std::string("/etc/") + f).c_str(), nullptr, MS_BIND, nullptr) == 0;
    ok = ok && ::mount(disk.Part(2).c_str(), dir.File("data").c_str(), "ext4", 0, nullptr) == 0;
    ok = ok && ::mount(disk.Part(3).c_str(), "/boot", "ext4", 0, nullptr) == 0;
    if (!ok) return std::string("mount failed");
    Settings s;
    s.FirewallTimeout = std::chrono::seconds(5);
    Collector c(nullptr, s);
    return EncodeReport(c.Gather());
  });
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "wait status " << run.status;
  const std::string& body = run.output;
  ASSERT_NE(body, "mount failed");
  auto report = nlohmann::ordered_json::parse(body);

  ASSERT_EQ(report["accounts"].size(), 2u) << body;
  EXPECT_EQ(report["accounts"][0]["account_type"], "Root");
  EXPECT_EQ(report["accounts"][1]["account_type"], "SudoUser");  // "wheel" without "sudo"
  EXPECT_EQ(report["firewall_enabled"], true);
  // The loop disk: p1 unmounted with a LUKS header, p2 on the data path, p3
  // on /boot left out. Other disks of the host may add their own records.
  bool saw_luks = false, saw_data = false;
  for (const auto& p : report["partitions"]) {
    if (p["mountpoint"] == "" && p["encrypted"] == true) saw_luks = true;
    if (p["mountpoint"] == dir.File("data")) saw_data = p["encrypted"] == false;
    EXPECT_NE(p["mountpoint"], "/boot") << body;
  }
  EXPECT_TRUE(saw_luks) << body;
  EXPECT_TRUE(saw_data) << body;
  // The namespace went with the child: the host never saw the mounts.
  EXPECT_EQ(Shell("grep -c " + disk.Part(2) + " /proc/mounts || true"), "0");
}

}  // namespace
}  // namespace compliance
