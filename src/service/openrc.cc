#include "service/openrc.h"

#include <unistd.h>

#include <cerrno>

#include "service/templates.h"

namespace service {

runtime::Result<std::string> OpenRC::ConfigPath() const {
  if (config_.Option.GetBool("UserService", false)) {
    return runtime::Error::New("user services are not supported on OpenRC");
  }
  return host_.root + "/etc/init.d/" + config_.Name;
}

runtime::Result<std::string> OpenRC::Render() const {
  auto path = config_.ExecPath();
  if (!path) return path.error();
  auto fields = ConfigFields(config_);
  fields["Path"] = *path;
  fields["LogDirectory"] = config_.Option.GetString("LogDirectory", "/var/log");
  auto t = ParseTemplate("OpenRCScript", kOpenRCScriptTemplate);
  if (!t) return t.error();
  return t->Execute(tmpl::Value::Record(std::move(fields)));
}

runtime::Error OpenRC::RunAction(const std::string& action) { return RunCmd("rc-update", {action, config_.Name}); }

runtime::Error OpenRC::Install() {
  auto path = ConfigPath();
  if (!path) return path.error();
  // The script only appears once it is complete and executable: a partial
  // one would make every later install fail with "Init already exists".
  if (auto err = WriteDefinition(*path, 0755, [this] { return Render(); })) return err;
  return RunAction("add");
}

runtime::Error OpenRC::Uninstall() {
  auto path = ConfigPath();
  if (!path) return path.error();
  if (::unlink(path->c_str()) != 0) return runtime::ErrnoError("remove " + *path, errno);
  return RunAction("delete");
}

runtime::Result<service::Status> OpenRC::Status() {
  CommandResult r = RunWithOutput("rc-service", {config_.Name, "status"});
  if (!r.err) return StatusRunning;
  // Status 0 with an error: the command could not be run at all.
  if (r.status == 0) return r.err;
  switch (r.status) {
    case 1:
      return r.err;
    case 2:
      return ErrServiceNotInstalled();
    case 3:
      return StatusStopped;
    default:
      // Any other status, -1 (ended by a signal) included.
      return runtime::Error::New("unknown error: " + r.output + " - " + r.err.message());
  }
}

runtime::Error OpenRC::Start() { return RunCmd("rc-service", {config_.Name, "start"}); }
runtime::Error OpenRC::Stop() { return RunCmd("rc-service", {config_.Name, "stop"}); }

runtime::Error OpenRC::Restart() {
  if (auto err = Stop()) return err;
  host_.sleep(std::chrono::milliseconds(50));
  return Start();
}

runtime::Result<std::shared_ptr<Service>> NewOpenRC(std::shared_ptr<Interface> i, const std::string& platform,
                                                    const Config& c, Host host) {
  return std::shared_ptr<Service>(std::make_shared<OpenRC>(std::move(i), platform, c, std::move(host)));
}

}  // namespace service
