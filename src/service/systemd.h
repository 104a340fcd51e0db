// The systemd back-end ("linux-systemd"): unit files in
// /etc/systemd/system (or the user's ~/.config/systemd/user), driven
// through "systemctl".
#pragma once

#include "service/backend.h"

namespace service {

class Systemd : public Backend {
 public:
  using Backend::Backend;

  runtime::Error Install() override;
  runtime::Error Uninstall() override;
  runtime::Result<service::Status> Status() override;
  runtime::Error Start() override;
  runtime::Error Stop() override;
  runtime::Error Restart() override;

  std::string UnitName() const { return config_.Name + ".service"; }
  runtime::Result<std::string> ConfigPath() const;
  // The version number "systemctl --version" reports, -1 when unknown.
  int GetSystemdVersion();
  // Output files ("StandardOutput=file:") need systemd 236 or newer; an
  // unknown version is taken to support them.
  bool HasOutputFileSupport();
  // The template data of the unit, options read as at installation.
  runtime::Result<tmpl::Value> TemplateData();
  // Renders the unit text without touching the host's files.
  runtime::Result<std::string> Render();

 private:
  bool IsUserService() const { return config_.Option.GetBool("UserService", false); }
  runtime::Error RunCtl(const std::string& action, const std::vector<std::string>& args);
  CommandResult RunCtlWithOutput(const std::vector<std::string>& args);
};

runtime::Result<std::shared_ptr<Service>> NewSystemd(std::shared_ptr<Interface> i, const std::string& platform,
                                                     const Config& c, Host host = DefaultHost());

}  // namespace service
