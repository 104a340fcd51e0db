#include "sources/compliance/partitions.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/logging/log.h"
#include "platform/utils/file.h"

namespace compliance {
namespace {

constexpr unsigned char kLuksMagic[] = {0x4C, 0x55, 0x4B, 0x53, 0xBA, 0xBE};
constexpr size_t kMountsCap = 16 * 1024 * 1024;

runtime::Result<std::vector<std::string>> ReadDirSorted(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return runtime::ErrnoError("open " + path, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// "/boot" itself and what lies under it; "/bootstrap" is another mount.
bool UnderBoot(const std::string& mountpoint) { return mountpoint == "/boot" || mountpoint.rfind("/boot/", 0) == 0; }

}  // namespace

runtime::Error PartitionCollector::InitMountPoints() {
  auto text = utils::ReadSmallFile(root_ + "/proc/mounts", kMountsCap);
  if (!text.ok()) return runtime::Error::Wrap(text.error(), "failed to get mount points");
  mounts_.clear();
  size_t start = 0;
  const std::string& t = *text;
  while (start < t.size()) {
    size_t end = t.find('\n', start);
    if (end == std::string::npos) end = t.size();
    std::string_view line(t.data() + start, end - start);
    start = end + 1;
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() &&
             (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' || line[i] == '\f'))
        ++i;
      size_t j = i;
      while (j < line.size() &&
             !(line[j] == ' ' || line[j] == '\t' || line[j] == '\r' || line[j] == '\v' || line[j] == '\f'))
        ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() < 2) continue;
    mounts_[std::string(fields[0])] = std::string(fields[1]);  // a later line wins
  }
  return runtime::Error();
}

runtime::Result<bool> PartitionCollector::IsEncrypted(const std::string& device) {
  int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return runtime::Error::Wrap(runtime::ErrnoError("open " + device, errno), "failed to open device " + device);
  unsigned char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  const int read_errno = errno;
  ::close(fd);
  if (n < 0)
    return runtime::Error::Wrap(runtime::ErrnoError("read " + device, read_errno), "failed to read device " + device);
  if (n < 8)
    return runtime::Error::New("failed to read device " + device + ": short read of " + std::to_string(n) + " bytes");
  return std::memcmp(buf, kLuksMagic, sizeof kLuksMagic) == 0;
}

runtime::Error PartitionCollector::ProcessPartition(const std::string& device, const std::string& entry,
                                                    ComplianceEvent& report) {
  if (entry.rfind(device, 0) != 0) return runtime::Error();  // an attribute such as "size" or "queue"
  const std::string path = root_ + "/dev/" + entry;
  char resolved_buf[PATH_MAX];
  if (::realpath(path.c_str(), resolved_buf) == nullptr)
    return runtime::Error::Wrap(runtime::ErrnoError("lstat " + path, errno), "failed to resolve symlink for " + path);
  std::string resolved = resolved_buf;
  // The mount table names devices as the host sees them.
  std::string as_host = resolved;
  if (!canon_root_.empty() && as_host.rfind(canon_root_ + "/", 0) == 0) as_host = as_host.substr(canon_root_.size());
  std::string mountpoint;
  if (auto it = mounts_.find(as_host); it != mounts_.end()) mountpoint = it->second;
  if (UnderBoot(mountpoint)) return runtime::Error();
  auto enc = IsEncrypted(resolved);
  if (!enc.ok()) return runtime::Error::Wrap(enc.error(), "failed to check if " + resolved + " is encrypted");
  report.partitions.push_back(PartitionFields{mountpoint, *enc});
  return runtime::Error();
}

runtime::Error PartitionCollector::ProcessDevice(const std::string& device, ComplianceEvent& report) {
  auto entries = ReadDirSorted(root_ + "/sys/block/" + device);
  if (!entries.ok()) return runtime::Error::Wrap(entries.error(), "failed to read entries for " + device);
  for (const auto& entry : *entries) {
    if (auto err = ProcessPartition(device, entry, report))
      logging::Warn().Err(err).Msg("Failed to process partition " + entry);
  }
  return runtime::Error();
}

runtime::Error PartitionCollector::Collect(ComplianceEvent& report) {
  report.partitions.clear();
  canon_root_.clear();
  if (!root_.empty()) {
    char buf[PATH_MAX];
    canon_root_ = ::realpath(root_.c_str(), buf) != nullptr ? std::string(buf) : root_;
  }
  if (auto err = InitMountPoints()) return err;
  auto devices = ReadDirSorted(root_ + "/sys/block");
  if (!devices.ok()) return runtime::Error::Wrap(devices.error(), "failed to read /sys/block");
  for (const auto& device : *devices) {
    if (auto err = ProcessDevice(device, report)) logging::Warn().Err(err).Msg("Failed to process device " + device);
  }
  return runtime::Error();
}

}  // namespace compliance
