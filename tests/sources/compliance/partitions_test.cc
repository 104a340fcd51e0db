#include "sources/compliance/partitions.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/log_capture.h"
#include "support/test_server.h"

namespace compliance {
namespace {

namespace fs = std::filesystem;

const std::string kLuks = std::string("LUKS\xBA\xBE", 6) + std::string(506, '\0');

// A fixture host: /proc/mounts, /sys/block/<dev>/<entries>, /dev nodes (plain
// files here) and links.
class PartitionTreeTest : public ::testing::Test {
 protected:
  void Device(const std::string& dev, const std::vector<std::string>& entries) {
    for (const auto& e : entries) fs::create_directories(root() + "/sys/block/" + dev + "/" + e);
    fs::create_directories(root() + "/dev");
  }
  void Node(const std::string& name, const std::string& first_bytes) { dir_.Write("dev/" + name, first_bytes); }
  void Mounts(const std::string& text) {
    fs::create_directories(root() + "/proc");
    dir_.Write("proc/mounts", text);
  }
  std::string root() const { return dir_.path(); }
  testsupport::TempDir dir_;
};

TEST_F(PartitionTreeTest, ReportsPartitionsOutsideBootWithTheirEncryption) {
  Device("sda", {"sda1", "sda2", "sda3", "sda4", "queue", "size"});
  Device("nvme0n1", {"nvme0n1p1"});
  Device("loop0", {});
  Node("sda1", std::string(512, 'x'));
  Node("sda2", std::string(512, 'x'));
  Node("sda3", kLuks);
  Node("nvme0n1p1", std::string(512, 'z'));
  // A link is followed to the device it names, which the mount table uses.
  Node("dm-7", std::string(512, 'y'));
  fs::create_symlink("dm-7", root() + "/dev/sda4");
  Mounts(
      "/dev/sda1 /boot ext4 rw 0 0\n"
      "/dev/sda2 / ext4 rw 0 0\n"
      "/dev/dm-7 /mnt/a ext4 rw 0 0\n"
      "/dev/dm-7 /bootstrap ext4 rw 0 0\n"  // the later line wins; not under /boot
      "/dev/nvme0n1p1 /boot/efi vfat rw 0 0\n"
      "short\n");
  PartitionCollector c(root());
  ComplianceEvent report;
  ASSERT_FALSE(c.Collect(report));
  // Walk order: loop0 (nothing), nvme0n1 (under /boot), sda1 (/boot), sda2, sda3, sda4.
  ASSERT_EQ(report.partitions.size(), 3u);
  EXPECT_EQ(report.partitions[0].mountpoint, "/");
  EXPECT_EQ(report.partitions[0].encrypted, false);
  EXPECT_EQ(report.partitions[1].mountpoint, "");
  EXPECT_EQ(report.partitions[1].encrypted, true);
  EXPECT_EQ(report.partitions[2].mountpoint, "/bootstrap");
  EXPECT_EQ(report.partitions[2].encrypted, false);
}

TEST_F(PartitionTreeTest, PerPartitionFailuresAreLoggedAndSkipped) {
  Device("sdb", {"sdb1", "sdb2", "sdb3"});
  Node("sdb1", "LUKS");  // a first read of 4 bytes
  fs::create_symlink("gone", root() + "/dev/sdb2");
  Node("sdb3", kLuks);
  Mounts("");
  auto logs = testsupport::LogCapture::Install();
  PartitionCollector c(root());
  ComplianceEvent report;
  ASSERT_FALSE(c.Collect(report));
  ASSERT_EQ(report.partitions.size(), 1u);
  EXPECT_EQ(report.partitions[0].encrypted, true);
  EXPECT_EQ(logs->Count("Failed to process partition sdb1"), 1u);
  EXPECT_EQ(logs->Count("Failed to process partition sdb2"), 1u);
  EXPECT_TRUE(logs->Contains("is encrypted: failed to read device"));
  EXPECT_TRUE(logs->Contains("failed to resolve symlink for"));
}

TEST_F(PartitionTreeTest, UnreadableTablesFailTheCollector) {
  PartitionCollector c(root());
  ComplianceEvent report;
  auto err = c.Collect(report);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("failed to get mount points: ", 0), 0u) << err.message();
  Mounts("");
  err = c.Collect(report);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("failed to read /sys/block: ", 0), 0u) << err.message();
  EXPECT_TRUE(report.partitions.empty());
}

}  // namespace
}  // namespace compliance
