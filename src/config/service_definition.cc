#include "config/service_definition.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "config/identity.h"
#include "platform/logging/log.h"
#include "platform/utils/file.h"

namespace config {

namespace {

constexpr std::string_view kRestartSec = "RestartSec=";
constexpr std::string_view kWanted = "50ms";

// Rewrites the unit through a temporary file and a rename, keeping its
// mode, so a crash never leaves half a unit.
runtime::Error WriteKeepingMode(const std::string& path, const std::string& text) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return runtime::ErrnoError("stat " + path, errno);
  return utils::WriteFileAtomic(path, text, st.st_mode & 07777);
}

}  // namespace

void UpdateServiceDefinition(const std::string& platform, const std::string& unit_path,
                             const std::function<runtime::Error()>& reload) {
  if (platform != "linux-systemd") return;
  auto text = utils::ReadFile(unit_path);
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

}  // namespace config
