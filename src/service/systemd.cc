#include "service/systemd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <re2/re2.h>

#include "service/templates.h"

namespace service {

namespace {
// mkdir -p with the given mode (reduced by the umask).
runtime::Error MkdirAll(const std::string& path, mode_t mode) {
  std::string cur;
  size_t i = 0;
  while (i < path.size()) {
    size_t e = path.find('/', i + 1);
    cur = path.substr(0, e);
    i = e == std::string::npos ? path.size() : e;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return runtime::ErrnoError("mkdir " + cur, errno);
  }
  return {};
}
}  // namespace

runtime::Result<std::string> Systemd::ConfigPath() const {
  if (!IsUserService()) return host_.root + "/etc/systemd/system/" + UnitName();
  auto home = host_.home_dir();
  if (!home) return home.error();
  std::string dir = host_.root + *home + "/.config/systemd/user";
  if (auto err = MkdirAll(dir, 0777)) return err;
  return dir + "/" + UnitName();
}

runtime::Error Systemd::RunCtl(const std::string& action, const std::vector<std::string>& args) {
  std::vector<std::string> full{action};
  if (IsUserService()) full.push_back("--user");
  full.insert(full.end(), args.begin(), args.end());
  return RunCmd("systemctl", full);
}

CommandResult Systemd::RunCtlWithOutput(const std::vector<std::string>& args) {
  std::vector<std::string> full = args;
  if (IsUserService()) full.push_back("--user");
  return RunWithOutput("systemctl", full);
}

int Systemd::GetSystemdVersion() {
  CommandResult r = RunCtlWithOutput({"--version"});
  if (r.err) return -1;
  static const RE2 re("systemd ([0-9]+)");
  std::string digits;
  if (!RE2::PartialMatch(r.output, re, &digits)) return -1;
  try {
    size_t used = 0;
    long long v = std::stoll(digits, &used, 10);
    if (used != digits.size() || v > INT32_MAX) return -1;
    return static_cast<int>(v);
  } catch (...) {
    return -1;
  }
}

bool Systemd::HasOutputFileSupport() {
  int v = GetSystemdVersion();
  return v == -1 || v >= 236;
}

runtime::Result<tmpl::Value> Systemd::TemplateData() {
  auto path = config_.ExecPath();
  if (!path) return path.error();
  bool output_files = HasOutputFileSupport();
  const KeyValue& o = config_.Option;
  auto fields = ConfigFields(config_);
  fields["Path"] = *path;
  fields["HasOutputFileSupport"] = output_files;
  fields["ReloadSignal"] = o.GetString("ReloadSignal", "");
  fields["PIDFile"] = o.GetString("PIDFile", "");
  fields["LimitNOFILE"] = o.GetInt("LimitNOFILE", -1);
  fields["Restart"] = o.GetString("Restart", "always");
  fields["SuccessExitStatus"] = o.GetString("SuccessExitStatus", "");
  fields["LogOutput"] = o.GetBool("LogOutput", false);
  fields["LogDirectory"] = o.GetString("LogDirectory", "/var/log");
  fields["RestartSec"] = o.GetString("RestartSec", "120s");
  fields["StartLimitInterval"] = o.GetString("StartLimitInterval", "5");
  fields["StartLimitBurst"] = o.GetInt("StartLimitBurst", 10);
  return tmpl::Value::Record(std::move(fields));
}

runtime::Result<std::string> Systemd::Render() {
  auto data = TemplateData();
  if (!data) return data.error();
  auto t = ParseTemplate("SystemdScript", kSystemdUnitTemplate);
  if (!t) return t.error();
  return t->Execute(*data);
}

runtime::Error Systemd::Install() {
  auto path = ConfigPath();
  if (!path) return path.error();
  if (auto err = WriteDefinition(*path, 0644 & ~CurrentUmask(), [this] { return Render(); })) return err;
  if (auto err = RunCtl("enable", {UnitName()})) return err;
  return RunCtl("daemon-reload", {});
}

runtime::Error Systemd::Uninstall() {
  if (auto err = RunCtl("disable", {UnitName()})) return err;
  auto path = ConfigPath();
  if (!path) return path.error();
  if (::unlink(path->c_str()) != 0) return runtime::ErrnoError("remove " + *path, errno);
  return RunCtl("daemon-reload", {});
}

runtime::Result<service::Status> Systemd::Status() {
  CommandResult r = RunCtlWithOutput({"is-active", UnitName()});
  if (r.err && r.status == 0) return r.err;
  const std::string& out = r.output;
  if (out.starts_with("active")) return StatusRunning;
  if (out.starts_with("inactive")) {
    CommandResult l = RunCtlWithOutput({"list-unit-files", "-t", "service", UnitName()});
    if (l.err && l.status == 0) return l.err;
    if (l.output.find(config_.Name) != std::string::npos) return StatusStopped;
    return ErrServiceNotInstalled();
  }
  if (out.starts_with("activating")) return StatusRunning;
  if (out.starts_with("failed")) return runtime::Error::New("service in failed state");
  return ErrServiceNotInstalled();
}

runtime::Error Systemd::Start() { return RunCtl("start", {UnitName()}); }
runtime::Error Systemd::Stop() { return RunCtl("stop", {UnitName()}); }
runtime::Error Systemd::Restart() { return RunCtl("restart", {UnitName()}); }

runtime::Result<std::shared_ptr<Service>> NewSystemd(std::shared_ptr<Interface> i, const std::string& platform,
                                                     const Config& c, Host host) {
  return std::shared_ptr<Service>(std::make_shared<Systemd>(std::move(i), platform, c, std::move(host)));
}

}  // namespace service
