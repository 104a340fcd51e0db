#include "service/sysv.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string_view>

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

std::vector<std::pair<std::string, std::string>> InitScript::Links() const {
  const std::string& name = config_.Name;
  if (flavor_ == Flavor::kRcs) return {{host_.root + "/etc/rc.d", "S50" + name}};
  std::vector<std::pair<std::string, std::string>> links;
  for (const char* level : {"2", "3", "4", "5"}) {
    links.emplace_back(host_.root + "/etc/rc" + level + ".d", "S50" + name);
  }
  for (const char* level : {"0", "1", "6"}) {
    links.emplace_back(host_.root + "/etc/rc" + level + ".d", "K02" + name);
  }
  return links;
}

runtime::Error InitScript::Install() {
  auto path = ConfigPath();
  if (!path) return path.error();
  if (auto err = WriteDefinition(*path, 0755, [this] { return Render(); })) return err;
  for (const auto& [dir, file] : Links()) {
    std::string link = dir + "/" + file;
    if (::symlink(path->c_str(), link.c_str()) != 0 && flavor_ == Flavor::kRcs) {
      return runtime::ErrnoError("symlink " + *path + " " + link, errno);
    }
    // System V: a missing run-level directory is not an error; its link is
    // skipped.
  }
  return {};
}

namespace {

// Whether `dir` holds a start or kill link of the service, whatever its
// sequence number ("S50name", "K01name", ...). A directory that cannot be
// read counts as having one: nothing is made there.
bool HasLevelLink(const std::string& dir, const std::string& name) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return true;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n.size() == name.size() + 3 && (n[0] == 'S' || n[0] == 'K') && std::isdigit(static_cast<unsigned char>(n[1])) &&
        std::isdigit(static_cast<unsigned char>(n[2])) && n.substr(3) == name) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

void InitScript::CompleteLinks() const {
  if (config_.Option.GetBool("UserService", false)) return;
  const std::string script = ScriptPath();
  struct stat st;
  if (::stat(script.c_str(), &st) != 0) return;
  // A level with any link of the service is left as it is: an administrator
  // who disabled it there (its start link turned into a kill link) keeps
  // that choice.
  for (const auto& [dir, file] : Links()) {
    if (HasLevelLink(dir, config_.Name)) continue;
    std::string link = dir + "/" + file;
    // Best effort: a missing run-level link leaves the service runnable by hand.
    (void)::symlink(script.c_str(), link.c_str());
  }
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
  service::Status st;
  if (r.output.starts_with("Running")) {
    st = StatusRunning;
  } else if (r.output.starts_with("Stopped")) {
    st = StatusStopped;
  } else {
    return ErrServiceNotInstalled();
  }
  // An installation cut off between its script and its links (the process
  // ended) leaves a service that reports itself installed, so nothing would
  // ever install it again: its missing links are made here.
  CompleteLinks();
  return st;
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
