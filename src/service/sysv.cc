#include "service/sysv.h"

#include <unistd.h>

#include <cerrno>

#include "service/templates.h"

namespace service {

runtime::Result<std::string> InitScript::ConfigPath() const {
  if (config_.Option.GetBool("UserService", false)) {
    return runtime::Error::New(flavor_ == Flavor::kSysv ? "User services are not supported on SystemV."
                                                        : "User services are not supported on rcS.");
  }
  return ScriptPath();
}

runtime::Result<std::string> InitScript::Render() const {
  auto path = config_.ExecPath();
  if (!path) return path.error();
  auto fields = ConfigFields(config_);
  fields["Path"] = *path;
  fields["LogDirectory"] = config_.Option.GetString("LogDirectory", "/var/log");
  auto t = flavor_ == Flavor::kSysv ? ParseTemplate("SysvScript", kSysvScriptTemplate)
                                    : ParseTemplate("RCSScript", kRcsScriptTemplate);
  if (!t) return t.error();
  return t->Execute(tmpl::Value::Record(std::move(fields)));
}

runtime::Error InitScript::Install() {
  auto path = ConfigPath();
  if (!path) return path.error();
  if (auto err = WriteDefinition(*path, 0755, [this] { return Render(); })) return err;
  const std::string& name = config_.Name;
  if (flavor_ == Flavor::kSysv) {
    // A missing run-level directory is not an error: its link is skipped.
    for (const char* level : {"2", "3", "4", "5"}) {
      std::string link = host_.root + "/etc/rc" + level + ".d/S50" + name;
      (void)::symlink(path->c_str(), link.c_str());
    }
    for (const char* level : {"0", "1", "6"}) {
      std::string link = host_.root + "/etc/rc" + level + ".d/K02" + name;
      (void)::symlink(path->c_str(), link.c_str());
    }
    return {};
  }
  std::string link = host_.root + "/etc/rc.d/S50" + name;
  if (::symlink(path->c_str(), link.c_str()) != 0) {
    return runtime::ErrnoError("symlink " + *path + " " + link, errno);
  }
  return {};
}

runtime::Error InitScript::Uninstall() {
  auto path = ConfigPath();
  if (!path) return path.error();
  if (::unlink(path->c_str()) != 0) return runtime::ErrnoError("remove " + *path, errno);
  if (flavor_ == Flavor::kRcs) {
    std::string link = host_.root + "/etc/rc.d/S50" + config_.Name;
    if (::unlink(link.c_str()) != 0) return runtime::ErrnoError("remove " + link, errno);
  }
  return {};
}

CommandResult InitScript::RunAction(const std::string& action, bool read_output) {
  if (flavor_ == Flavor::kSysv) return host_.runner->Run("service", read_output, {config_.Name, action});
  return host_.runner->Run(ScriptPath(), read_output, {action});
}

runtime::Result<service::Status> InitScript::Status() {
  CommandResult r = RunAction("status", true);
  // A non-zero exit is an answer ("Stopped" exits with 1); only a command
  // that could not run at all is an error.
  if (r.err && r.status == 0) return r.err;
  if (r.output.starts_with("Running")) return StatusRunning;
  if (r.output.starts_with("Stopped")) return StatusStopped;
  return ErrServiceNotInstalled();
}

runtime::Error InitScript::Start() { return RunAction("start", false).err; }
runtime::Error InitScript::Stop() { return RunAction("stop", false).err; }

runtime::Error InitScript::Restart() {
  if (auto err = Stop()) return err;
  host_.sleep(std::chrono::milliseconds(50));
  return Start();
}

runtime::Result<std::shared_ptr<Service>> NewSysv(std::shared_ptr<Interface> i, const std::string& platform,
                                                  const Config& c, Host host) {
  return std::shared_ptr<Service>(
      std::make_shared<InitScript>(InitScript::Flavor::kSysv, std::move(i), platform, c, std::move(host)));
}

runtime::Result<std::shared_ptr<Service>> NewRcs(std::shared_ptr<Interface> i, const std::string& platform,
                                                 const Config& c, Host host) {
  return std::shared_ptr<Service>(
      std::make_shared<InitScript>(InitScript::Flavor::kRcs, std::move(i), platform, c, std::move(host)));
}

}  // namespace service
