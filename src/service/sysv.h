// The System V ("unix-systemv") and rcS ("linux-rcs") back-ends: a shell
// script in /etc/init.d with run-level links. System V drives it through
// the "service" command, rcS calls the script itself.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "service/backend.h"

namespace service {

class InitScript : public Backend {
 public:
  enum class Flavor { kSysv, kRcs };
  InitScript(Flavor flavor, std::shared_ptr<Interface> i, std::string platform, Config config, Host host)
      : Backend(std::move(i), std::move(platform), std::move(config), std::move(host)), flavor_(flavor) {}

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
  std::string ScriptPath() const { return host_.root + "/etc/init.d/" + config_.Name; }
  CommandResult RunAction(const std::string& action, bool read_output);
  // The run-level links of an installed script, each as (directory, link
  // name), in the order Install makes them.
  std::vector<std::pair<std::string, std::string>> Links() const;
  // Makes the links that an installation cut off after its script never
  // made; see Status.
  void CompleteLinks() const;

  Flavor flavor_;
};

runtime::Result<std::shared_ptr<Service>> NewSysv(std::shared_ptr<Interface> i, const std::string& platform,
                                                  const Config& c, Host host = DefaultHost());
runtime::Result<std::shared_ptr<Service>> NewRcs(std::shared_ptr<Interface> i, const std::string& platform,
                                                 const Config& c, Host host = DefaultHost());

}  // namespace service
