#include "service/upstart.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include <re2/re2.h>

#include "service/templates.h"

namespace service {

namespace {
// A non-empty run of ASCII digits that fits an int.
std::optional<int> Decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > INT_MAX) return std::nullopt;
  }
  return static_cast<int>(v);
}

// True when `v` is known and newer than `limit`.
bool After(const std::optional<UpstartVersion>& v, const UpstartVersion& limit) { return !v || *v > limit; }
}  // namespace

std::optional<UpstartVersion> ParseUpstartVersion(const std::string& output) {
  // The dots are not escaped: any character between the numbers matches,
  // and the split below then finds fewer pieces (or one that is no number).
  static const RE2 re(R"(initctl \(upstart (\d+.\d+.\d+)\))");
  std::string text;
  if (!RE2::PartialMatch(output, re, &text)) return std::nullopt;
  UpstartVersion v{0, 0, 0};
  size_t start = 0;
  for (size_t i = 0;; ++i) {
    size_t dot = text.find('.', start);
    std::string_view piece = std::string_view(text).substr(start, dot == std::string::npos ? dot : dot - start);
    auto n = Decimal(piece);
    if (!n) return std::nullopt;
    // The pattern allows at most three pieces.
    if (i < v.size()) v[i] = *n;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return v;
}

runtime::Result<std::string> Upstart::ConfigPath() const {
  if (config_.Option.GetBool("UserService", false)) {
    return runtime::Error::New("User services are not supported on Upstart.");
  }
  return host_.root + "/etc/init/" + config_.Name + ".conf";
}

std::optional<UpstartVersion> Upstart::GetUpstartVersion() {
  CommandResult r = RunWithOutput("/sbin/initctl", {"--version"});
  if (r.err) return std::nullopt;
  return ParseUpstartVersion(r.output);
}

bool Upstart::HasKillStanza() { return After(GetUpstartVersion(), {0, 6, 5}); }
bool Upstart::HasSetUIDStanza() { return After(GetUpstartVersion(), {1, 4, 0}); }

runtime::Result<std::string> Upstart::Render() {
  auto path = config_.ExecPath();
  if (!path) return path.error();
  auto fields = ConfigFields(config_);
  fields["Path"] = *path;
  fields["HasKillStanza"] = HasKillStanza();
  fields["HasSetUIDStanza"] = HasSetUIDStanza();
  fields["LogOutput"] = config_.Option.GetBool("LogOutput", false);
  fields["LogDirectory"] = config_.Option.GetString("LogDirectory", "/var/log");
  auto t = ParseTemplate("UpstartScript", kUpstartJobTemplate);
  if (!t) return t.error();
  return t->Execute(tmpl::Value::Record(std::move(fields)));
}

runtime::Error Upstart::Install() {
  auto path = ConfigPath();
  if (!path) return path.error();
  // Upstart reads the job file when it appears: it is written whole. No
  // command is run; the job is known to Upstart from its file.
  return WriteDefinition(*path, 0666 & ~CurrentUmask(), [this] { return Render(); });
}

runtime::Error Upstart::Uninstall() {
  auto path = ConfigPath();
  if (!path) return path.error();
  if (::unlink(path->c_str()) != 0) return runtime::ErrnoError("remove " + *path, errno);
  return {};
}

runtime::Result<service::Status> Upstart::Status() {
  CommandResult r = RunWithOutput("initctl", {"status", config_.Name});
  // A non-zero exit is an answer; only a command that could not run is an
  // error.
  if (r.err && r.status == 0) return r.err;
  if (r.output.rfind(config_.Name + " start/running", 0) == 0) return StatusRunning;
  if (r.output.rfind(config_.Name + " stop/waiting", 0) == 0) return StatusStopped;
  return ErrServiceNotInstalled();
}

runtime::Error Upstart::Start() { return RunCtl("start"); }
runtime::Error Upstart::Stop() { return RunCtl("stop"); }
runtime::Error Upstart::Restart() { return RunCtl("restart"); }

runtime::Result<std::shared_ptr<Service>> NewUpstart(std::shared_ptr<Interface> i, const std::string& platform,
                                                     const Config& c, Host host) {
  return std::shared_ptr<Service>(std::make_shared<Upstart>(std::move(i), platform, c, std::move(host)));
}

}  // namespace service
