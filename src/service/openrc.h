// The OpenRC back-end ("linux-openrc"): an openrc-run script in
// /etc/init.d that runs the executable under supervise-daemon, registered
// with "rc-update" and driven through "rc-service".
#pragma once

#include "service/backend.h"

namespace service {

class OpenRC : public Backend {
 public:
  using Backend::Backend;

  runtime::Error Install() override;
  runtime::Error Uninstall() override;
  runtime::Result<service::Status> Status() override;
  runtime::Error Start() override;
  runtime::Error Stop() override;
  runtime::Error Restart() override;

  // The script path; per-user services are refused.
  runtime::Result<std::string> ConfigPath() const;
  // Renders the script text without touching the host's files.
  runtime::Result<std::string> Render() const;

 private:
  // Runs "rc-update ACTION Name".
  runtime::Error RunAction(const std::string& action);
};

runtime::Result<std::shared_ptr<Service>> NewOpenRC(std::shared_ptr<Interface> i, const std::string& platform,
                                                    const Config& c, Host host = DefaultHost());

}  // namespace service
