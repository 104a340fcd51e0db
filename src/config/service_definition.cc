#include "config/service_definition.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "config/identity.h"
#include "logging/log.h"
#include "service/command.h"

namespace config {

namespace {

constexpr std::string_view kRestartSec = "RestartSec=";
constexpr std::string_view kWanted = "50ms";

runtime::Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return runtime::ErrnoError("open " + path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return runtime::ErrnoError("read " + path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Rewrites the file in place through a temporary file in the same
// directory, keeping the unit's mode, so a crash never leaves half a unit.
runtime::Error WriteKeepingMode(const std::string& path, const std::string& text) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return runtime::ErrnoError("stat " + path, errno);
  std::string tmp = path + ".tmp-XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return runtime::ErrnoError("create temporary file for " + path, errno);
  std::string tmp_path(name.data());
  auto fail = [&](const std::string& what) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp_path.c_str());
    return runtime::ErrnoError(what + " " + tmp_path, e);
  };
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, st.st_mode & 07777) != 0) return fail("chmod");
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp_path.c_str());
    return runtime::ErrnoError("close " + tmp_path, e);
  }
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp_path.c_str());
    return runtime::ErrnoError("rename " + tmp_path, e);
  }
  return {};
}

}  // namespace

void UpdateServiceDefinitionAt(const std::string& platform, const std::string& unit_path,
                               const std::function<runtime::Error()>& reload) {
  if (platform != "linux-systemd") return;
  auto text = ReadWhole(unit_path);
  if (!text) {
    logging::Error().Err(text.error()).Msg("Error opening service definition file");
    return;
  }
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text->find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text->substr(start));
      break;
    }
    lines.push_back(text->substr(start, nl - start));
    start = nl + 1;
  }
  bool found = false;
  for (auto& line : lines) {
    if (line.compare(0, kRestartSec.size(), kRestartSec) != 0) continue;
    found = true;
    // A line already right means the unit was written by this version.
    if (std::string_view(line).substr(kRestartSec.size()) == kWanted) return;
    line = std::string(kRestartSec) + std::string(kWanted);
  }
  if (!found) {
    logging::Error().Msg("RestartSec not found in service definition");
    return;
  }
  logging::Info().Msg("Service definition must be updated");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  if (auto err = WriteKeepingMode(unit_path, out)) {
    logging::Error().Err(err).Msg("Error updating service definition");
    return;
  }
  if (auto err = reload()) {
    logging::Error().Err(err).Msg("Error reloading systemd daemon");
    return;
  }
  logging::Info().Msg("Service definition updated");
}

void UpdateServiceDefinition(service::Service& svc) {
  UpdateServiceDefinitionAt(svc.Platform(), AgentUnitPath(), [] {
    return service::DefaultRunner()->Run("systemctl", false, {"daemon-reload"}).err;
  });
}

}  // namespace config
