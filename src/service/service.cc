#include "service/service.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "service/backend.h"
#include "service/detect.h"
#include "service/logger.h"

namespace service {

const runtime::Error& ErrServiceNotInstalled() {
  static const runtime::Error err = runtime::Error::New("the service is not installed");
  return err;
}

// ---- Options ----

bool KeyValue::GetBool(const std::string& key, bool def) const {
  auto it = m_.find(key);
  if (it == m_.end()) return def;
  const bool* v = it->second.get<bool>();
  return v ? *v : def;
}

int KeyValue::GetInt(const std::string& key, int def) const {
  auto it = m_.find(key);
  if (it == m_.end()) return def;
  const int* v = it->second.get<int>();
  return v ? *v : def;
}

std::string KeyValue::GetString(const std::string& key, const std::string& def) const {
  auto it = m_.find(key);
  if (it == m_.end()) return def;
  const std::string* v = it->second.get<std::string>();
  return v ? *v : def;
}

FuncSingle KeyValue::GetFuncSingle(const std::string& key, FuncSingle def) const {
  auto it = m_.find(key);
  if (it == m_.end()) return def;
  const FuncSingle* v = it->second.get<FuncSingle>();
  return v && *v ? *v : def;
}

// ---- Executable path ----

namespace {

// Lexical clean of an absolute path: no "." or "..", no doubled or
// trailing separators.
std::string CleanAbs(const std::string& p) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t e = p.find('/', i);
    std::string part = p.substr(i, e == std::string::npos ? std::string::npos : e - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (e == std::string::npos) break;
    i = e + 1;
  }
  std::string out;
  for (const auto& s : parts) out += "/" + s;
  return out.empty() ? "/" : out;
}

runtime::Result<std::string> SelfExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return runtime::ErrnoError("readlink /proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

runtime::Result<std::string> Config::ExecPath() const {
  if (Executable.empty()) return SelfExecutable();
  if (!Executable.empty() && Executable[0] == '/') return CleanAbs(Executable);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return runtime::ErrnoError("getwd", errno);
  return CleanAbs(std::string(buf) + "/" + Executable);
}

// ---- Registry ----

namespace {
std::mutex g_mu;
bool g_chosen_once = false;
std::vector<std::shared_ptr<System>> g_systems;
std::shared_ptr<System> g_chosen;

void ChooseLocked(std::vector<std::shared_ptr<System>> systems) {
  g_systems = std::move(systems);
  g_chosen = nullptr;
  for (const auto& s : g_systems) {
    if (s->Detect()) {
      g_chosen = s;
      break;
    }
  }
  g_chosen_once = true;
}

void EnsureChosen() {
  std::unique_lock<std::mutex> lk(g_mu);
  if (g_chosen_once) return;
  lk.unlock();
  // The detection tests may run commands; they run outside the lock.
  auto systems = DefaultSystems();
  lk.lock();
  if (!g_chosen_once) ChooseLocked(std::move(systems));
}
}  // namespace

void ChooseSystem(std::vector<std::shared_ptr<System>> systems) {
  std::lock_guard<std::mutex> lk(g_mu);
  ChooseLocked(std::move(systems));
}

std::shared_ptr<System> ChosenSystem() {
  EnsureChosen();
  std::lock_guard<std::mutex> lk(g_mu);
  return g_chosen;
}

std::vector<std::shared_ptr<System>> AvailableSystems() {
  EnsureChosen();
  std::lock_guard<std::mutex> lk(g_mu);
  return g_systems;
}

bool Interactive() {
  auto s = ChosenSystem();
  return s ? s->Interactive() : false;
}

runtime::Result<std::shared_ptr<Service>> New(std::shared_ptr<Interface> i, const Config& c) {
  if (c.Name.empty()) return runtime::Error::New("Config.Name field is required.");
  auto s = ChosenSystem();
  if (!s) return runtime::Error::New("no init system detected");
  return s->New(std::move(i), c);
}

runtime::Error Control(Service& s, const std::string& action) {
  runtime::Error err;
  if (action == "start")
    err = s.Start();
  else if (action == "stop")
    err = s.Stop();
  else if (action == "restart")
    err = s.Restart();
  else if (action == "install")
    err = s.Install();
  else if (action == "uninstall")
    err = s.Uninstall();
  else
    err = runtime::Error::New("Unknown action " + action);
  if (err) return runtime::Error::Wrap(err, "Failed to " + action + " " + s.String());
  return {};
}

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// ---- Host and template helpers ----

Host DefaultHost() {
  Host h;
  h.runner = DefaultRunner();
  h.home_dir = []() -> runtime::Result<std::string> {
    struct passwd pw {};
    struct passwd* out = nullptr;
    char buf[4096];
    int rc = getpwuid_r(::getuid(), &pw, buf, sizeof buf, &out);
    if (rc != 0) return runtime::ErrnoError("user: lookup current user", rc);
    if (out == nullptr || out->pw_dir == nullptr) return runtime::Error::New("user: current user not found");
    return std::string(out->pw_dir);
  };
  h.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  h.interactive = [] { return service::Interactive(); };
  h.syslog_paths = SyslogConn::DefaultPaths();
  return h;
}

std::string CmdQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string CmdEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ' ')
      out += "\\x20";
    else
      out += c;
  }
  return out;
}

const tmpl::FuncMap& TemplateFuncs() {
  static const tmpl::FuncMap funcs = {{"cmd", CmdQuote}, {"cmdEscape", CmdEscape}};
  return funcs;
}

std::map<std::string, tmpl::Value> ConfigFields(const Config& c) {
  return {
      {"Name", c.Name},
      {"DisplayName", c.DisplayName},
      {"Description", c.Description},
      {"UserName", c.UserName},
      {"Arguments", tmpl::Value(c.Arguments)},
      {"Executable", c.Executable},
      {"Dependencies", tmpl::Value(c.Dependencies)},
      {"WorkingDirectory", c.WorkingDirectory},
      {"ChRoot", c.ChRoot},
      {"EnvVars", tmpl::Value(c.EnvVars)},
  };
}

mode_t CurrentUmask() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Umask:")) {
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
  }
  return 022;
}

// ---- Backend ----

runtime::Error Backend::Run() {
  FuncSingle wait = config_.Option.GetFuncSingle("RunWait", nullptr);
  // Block before Start so that the threads it starts inherit the mask and
  // the stop signals reach only the wait below.
  if (!wait) BlockStopSignals();
  if (auto err = i_->Start(*this)) return err;
  if (wait) {
    wait();
  } else {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
  }
  return i_->Stop(*this);
}

runtime::Result<std::shared_ptr<service::Logger>> Backend::Logger(ErrorQueue errs) {
  if (host_.interactive && host_.interactive()) return std::shared_ptr<service::Logger>(SharedConsoleLogger());
  return SystemLogger(std::move(errs));
}

runtime::Result<std::shared_ptr<service::Logger>> Backend::SystemLogger(ErrorQueue errs) {
  return NewSysLogger(config_.Name, std::move(errs), host_.syslog_paths);
}

runtime::Error Backend::RunCmd(const std::string& name, const std::vector<std::string>& args) {
  return host_.runner->Run(name, false, args).err;
}

CommandResult Backend::RunWithOutput(const std::string& name, const std::vector<std::string>& args) {
  return host_.runner->Run(name, true, args);
}

runtime::Result<tmpl::Template> Backend::ParseTemplate(const std::string& option, std::string_view builtin) const {
  std::string custom = config_.Option.GetString(option, "");
  if (!custom.empty()) return tmpl::Template::Parse("", custom, TemplateFuncs());
  return tmpl::Template::Parse("", builtin, TemplateFuncs());
}

runtime::Error Backend::WriteDefinition(const std::string& path, mode_t mode,
                                        const std::function<runtime::Result<std::string>()>& render) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return runtime::Error::New("Init already exists: " + path);

  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = dir + "/." + base + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return runtime::ErrnoError("open " + path, errno);
  bool placed = false;
  auto cleanup = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!placed) ::unlink(tmp.c_str());
  };

  auto text = render();
  if (!text) {
    cleanup();
    return text.error();
  }
  size_t off = 0;
  while (off < text->size()) {
    ssize_t n = ::write(fd, text->data() + off, text->size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = runtime::ErrnoError("write " + path, errno);
      cleanup();
      return err;
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    auto err = runtime::ErrnoError("chmod " + path, errno);
    cleanup();
    return err;
  }
  // link() refuses an existing target, so a definition created meanwhile
  // is never overwritten.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    cleanup();
    if (e == EEXIST) return runtime::Error::New("Init already exists: " + path);
    return runtime::ErrnoError("open " + path, e);
  }
  cleanup();
  return {};
}

}  // namespace service
