// The Upstart back-end ("linux-upstart"): a job file in /etc/init whose
// "respawn" stanza keeps the executable running, driven through "initctl".
// The job's stanzas depend on the Upstart version.
#pragma once

#include <array>
#include <optional>

#include "service/backend.h"

namespace service {

// An Upstart version: major, minor, patch.
using UpstartVersion = std::array<int, 3>;

// The version in the output of "initctl --version" ("initctl (upstart
// 1.12.1)"), or nothing when it does not match or a piece is not a decimal
// number that fits. Missing pieces are 0.
std::optional<UpstartVersion> ParseUpstartVersion(const std::string& output);

class Upstart : public Backend {
 public:
  using Backend::Backend;

  runtime::Error Install() override;
  runtime::Error Uninstall() override;
  runtime::Result<service::Status> Status() override;
  runtime::Error Start() override;
  runtime::Error Stop() override;
  runtime::Error Restart() override;

  // The job file path; per-user services are refused.
  runtime::Result<std::string> ConfigPath() const;
  // Asks "/sbin/initctl --version" afresh; nothing when it fails or does
  // not tell.
  std::optional<UpstartVersion> GetUpstartVersion();
  // "kill signal INT" is known after 0.6.5, "setuid" after 1.4.0; an
  // unknown version is taken to know both.
  bool HasKillStanza();
  bool HasSetUIDStanza();
  // Renders the job text without touching the host's files.
  runtime::Result<std::string> Render();

 private:
  runtime::Error RunCtl(const std::string& action) { return RunCmd("initctl", {action, config_.Name}); }
};

runtime::Result<std::shared_ptr<Service>> NewUpstart(std::shared_ptr<Interface> i, const std::string& platform,
                                                     const Config& c, Host host = DefaultHost());

}  // namespace service
