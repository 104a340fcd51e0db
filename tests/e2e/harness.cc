#include "e2e/harness.h"

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "intake.h"
#include "kit/text/hex.h"
#include "libaudit/rule/loader.h"
#include "libaudit/rule/rule.h"
#include "support/wait.h"

namespace e2e {

namespace fs = std::filesystem;

std::string Marker() {
  std::random_device rd;
  std::mt19937_64 g((static_cast<uint64_t>(rd()) << 32) ^ rd() ^ static_cast<uint64_t>(::getpid()));
  char buf[32];
  std::snprintf(buf, sizeof buf, "e2e%016llx", static_cast<unsigned long long>(g()));
  return buf;
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  return testsupport::WaitFor(cond, timeout, 100ms);
}

const json* Field(const json& ev, std::string_view path) {
  if (!ev.is_object()) return nullptr;
  auto flat = ev.find(std::string(path));
  if (flat != ev.end()) return &*flat;
  size_t dot = path.find('.');
  while (dot != std::string_view::npos) {
    auto it = ev.find(std::string(path.substr(0, dot)));
    if (it != ev.end() && it->is_object()) {
      if (const json* v = Field(*it, path.substr(dot + 1))) return v;
    }
    dot = path.find('.', dot + 1);
  }
  return nullptr;
}

std::string Text(const json& ev, std::string_view path) {
  const json* v = Field(ev, path);
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

bool ListHas(const json& ev, std::string_view path, std::string_view want) {
  const json* v = Field(ev, path);
  if (v == nullptr || !v->is_array()) return false;
  for (const auto& e : *v) {
    if (e.is_string() && e.get<std::string>() == want) return true;
  }
  return false;
}

std::optional<double> ParseTimestamp(const std::string& text) {
  std::tm tm{};
  const char* rest = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return std::nullopt;
  double frac = 0;
  if (*rest == '.') {
    double scale = 0.1;
    ++rest;
    if (!std::isdigit(static_cast<unsigned char>(*rest))) return std::nullopt;
    while (std::isdigit(static_cast<unsigned char>(*rest))) {
      frac += (*rest - '0') * scale;
      scale /= 10;
      ++rest;
    }
  }
  if (std::string_view(rest) != "Z") return std::nullopt;
  return static_cast<double>(::timegm(&tm)) + frac;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

std::string Digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return text::HexEncode(out, n);
}

std::string Tail(const std::string& s, size_t n) { return s.size() <= n ? s : "..." + s.substr(s.size() - n); }

// Waits for a child; nullopt on time-out. The status is the exit code, or
// 128 + the signal.
std::optional<int> WaitChild(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

void WriteAll(int fd, const char* s) { (void)!::write(fd, s, std::strlen(s)); }

// In a forked child: reports a failed step on fd 2 and ends.
[[noreturn]] void ChildFail(const char* step) {
  WriteAll(2, "e2e launcher: ");
  WriteAll(2, step);
  WriteAll(2, ": ");
  WriteAll(2, std::strerror(errno));
  WriteAll(2, "\n");
  ::_exit(127);
}

}  // namespace

Digests FileDigests(const std::string& path) {
  std::string data = ReadFile(path);
  return Digests{Digest(EVP_md5(), data), Digest(EVP_sha1(), data), Digest(EVP_sha256(), data)};
}

// ---- Intake ----

Intake::Intake(std::vector<std::string> keep)
    : ca_(testsupport::TestCA::Create("e2e intake CA")), keep_(std::move(keep)) {
  server_ = testsupport::TestServer::StartHTTPS(ca_);
  server_->SetHandler([this](const testsupport::ServerRequest& r) {
    Handle(r);
    return testsupport::ServerReply::With(200, "ok");
  });
}

Intake::~Intake() { server_->Stop(); }

std::string Intake::BatchURL() const { return server_->URL() + "/batch"; }

void Intake::WriteCA(const std::string& path) const { ca_.WriteCertFile(path); }

void Intake::AddKeep(const std::string& k) {
  std::lock_guard<std::mutex> lk(mu_);
  keep_.push_back(k);
}

void Intake::Handle(const testsupport::ServerRequest& r) {
  // Read as local-intake reads it: one decoder of the intake body.
  localintake::Decoded batch = localintake::DecodeBatch(r.body);
  std::lock_guard<std::mutex> lk(mu_);
  ++batches_;
  if (!batch.error.empty()) {
    malformed_.push_back(batch.error + ": " + Tail(r.body, 2000));
    return;
  }
  for (const std::string& text : batch.events) {
    bool wanted = false;
    for (const auto& k : keep_) {
      if (text.find(k) != std::string::npos) {
        wanted = true;
        break;
      }
    }
    if (!wanted) continue;
    json ev = json::parse(text, nullptr, false);
    if (!ev.is_object()) {
      malformed_.push_back("event is not a JSON object: " + Tail(text, 2000));
      continue;
    }
    events_.push_back(std::move(ev));
  }
}

std::vector<json> Intake::Events() const {
  std::lock_guard<std::mutex> lk(mu_);
  return events_;
}

std::vector<json> Intake::Matching(const std::function<bool(const json&)>& pred) const {
  std::vector<json> out;
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& e : events_) {
    if (pred(e)) out.push_back(e);
  }
  return out;
}

bool Intake::WaitFor(const std::function<bool(const json&)>& pred, size_t n, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Matching(pred).size() >= n; }, timeout);
}

std::vector<std::string> Intake::Malformed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return malformed_;
}

size_t Intake::Batches() const {
  std::lock_guard<std::mutex> lk(mu_);
  return batches_;
}

// ---- AgentDirs ----

AgentDirs::AgentDirs() {
  char tmpl[] = "/tmp/agent-e2e-XXXXXX";
  if (::mkdtemp(tmpl) != nullptr) root_ = tmpl;
  for (const auto& d : {Config(), Data(), Log(), Work(), Watched(), Layers()}) ::mkdir(d.c_str(), 0755);
  ::chmod(Config().c_str(), 0700);
}

AgentDirs::~AgentDirs() {
  if (root_.empty()) return;
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// ---- AgentRun ----

AgentRun::AgentRun(const AgentDirs& dirs, const std::string& config_yaml, const AgentOptions& options) : dirs_(dirs) {
  if (dirs.root().empty()) {
    error_ = "no temporary folder";
    return;
  }
  {
    std::string cfg = dirs.Config() + "/config.yaml";
    std::ofstream out(cfg, std::ios::trunc);
    out << config_yaml;
    if (!out) {
      error_ = "cannot write " + cfg;
      return;
    }
    ::chmod(cfg.c_str(), 0600);
  }
  output_path_ = dirs.root() + "/agent-output-" + std::to_string(::time(nullptr)) + "-" + Marker() + ".txt";

  // Everything the child needs is prepared here: after fork only plain
  // system calls run (the test process has threads).
  const char* agent = AGENT_BINARY;

  int out_fd = ::open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int cwd_fd = ::open(dirs.Work().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  auto close_all = [&] {
    for (int fd : {out_fd, null_fd, cwd_fd}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (out_fd < 0 || null_fd < 0 || cwd_fd < 0) {
    error_ = std::string("cannot open the run's files: ") + std::strerror(errno);
    close_all();
    return;
  }
  // The agent's view of the host. Overlays over the folders the agent (or
  // what it starts, such as its watchdog's init script) may write, their
  // upper layers on a tmpfs that lives as long as the namespace; then the
  // test-owned folders bound over the fixed ones, their mount points made
  // in the overlays. The kernel resolves the agent's watch rules in this
  // namespace: the watched audit log folder is a test-owned one, which the
  // probes write through the same namespace. (A socket seen through an
  // overlay refuses connections: the agent, interactive here, logs to its
  // console and needs none under /run.)
  struct Overlay {
    std::string target, dir, upper, work, options;
  };
  std::vector<Overlay> overlays;
  for (const char* target : {"/etc", "/opt", "/run", "/var/lib", "/var/log"}) {
    Overlay o;
    o.target = target;
    std::string name = target + 1;  // "var/lib" -> "var_lib"
    std::replace(name.begin(), name.end(), '/', '_');
    o.dir = dirs.Layers() + "/" + name;
    o.upper = o.dir + "/upper";
    o.work = o.dir + "/work";
    o.options = "lowerdir=" + o.target + ",upperdir=" + o.upper + ",workdir=" + o.work;
    overlays.push_back(std::move(o));
  }
  const std::string layers = dirs.Layers();
  const std::pair<std::string, const char*> binds[] = {{dirs.Config(), "/etc/endpoint-agent"},
                                                       {dirs.Data(), "/var/lib/endpoint-agent"},
                                                       {dirs.Log(), "/var/log/endpoint-agent"},
                                                       {dirs.Watched(), "/var/log/audit"}};
  const char* const argv[] = {agent, nullptr};
  const char* const envp[] = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root",
                              "LANG=C.UTF-8", nullptr};
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    close_all();
    return;
  }
  if (pid == 0) {
    // The agent must not outlive a test that crashed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    if (::dup2(out_fd, 1) < 0 || ::dup2(out_fd, 2) < 0 || ::dup2(null_fd, 0) < 0) ::_exit(127);
    // A private mount namespace only: audit control needs the initial PID
    // namespace, multicast records the initial network namespace.
    if (::unshare(CLONE_NEWNS) != 0) ChildFail("unshare(CLONE_NEWNS)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ChildFail("make / private");
    if (::mount("e2e-layers", layers.c_str(), "tmpfs", 0, "mode=0700") != 0) ChildFail("mount the layers' tmpfs");
    for (const auto& o : overlays) {
      if (::mkdir(o.dir.c_str(), 0700) != 0 || ::mkdir(o.upper.c_str(), 0755) != 0 ||
          ::mkdir(o.work.c_str(), 0700) != 0) {
        ChildFail("make an overlay's layers");
      }
      if (::mount("overlay", o.target.c_str(), "overlay", 0, o.options.c_str()) != 0) ChildFail(o.target.c_str());
    }
    for (const auto& [from, to] : binds) {
      if (::mkdir(to, 0755) != 0 && errno != EEXIST) ChildFail(to);
      if (::mount(from.c_str(), to, nullptr, MS_BIND, nullptr) != 0) ChildFail(to);
    }
    if (::fchdir(cwd_fd) != 0) ChildFail("chdir");
    if (options.open_files && ::setrlimit(RLIMIT_NOFILE, &*options.open_files) != 0) ChildFail("setrlimit");
    ::execve(agent, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    ChildFail("exec agent");
  }
  pid_ = pid;
  close_all();
}

AgentRun::~AgentRun() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    (void)WaitChild(pid_, 30s);
  }
  // E2E_KEEP_OUTPUT=<folder> keeps each run's whole output for study.
  if (const char* keep = std::getenv("E2E_KEEP_OUTPUT"); keep != nullptr && *keep != '\0' && pid_ > 0) {
    std::ofstream(std::string(keep) + "/agent-" + std::to_string(pid_) + ".txt") << Output();
  }
}

bool AgentRun::Running() {
  if (pid_ <= 0 || status_) return false;
  auto st = WaitChild(pid_, 0ms);
  if (st) status_ = *st;
  return !status_;
}

std::optional<int> AgentRun::WaitExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  if (status_) return status_;
  status_ = WaitChild(pid_, timeout);
  return status_;
}

std::optional<int> AgentRun::Stop(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  if (status_) return status_;
  ::kill(pid_, SIGTERM);
  status_ = WaitChild(pid_, timeout);
  if (!status_) {
    ::kill(pid_, SIGKILL);
    (void)WaitChild(pid_, 30s);
    status_ = 128 + SIGKILL;
    return std::nullopt;
  }
  return status_;
}

std::string AgentRun::Output() const { return ReadFile(output_path_); }

std::string AgentRun::Log() const { return ReadFile(dirs_.Log() + "/agent.log"); }

std::string AgentRun::Diagnostics() const {
  // The periodic flush lines of the delivery buffer say nothing here.
  std::istringstream in(Output());
  std::string line, kept;
  size_t dropped = 0;
  while (std::getline(in, line)) {
    if (line.find("Interval reached") != std::string::npos || line.find("No event to flush") != std::string::npos) {
      ++dropped;
      continue;
    }
    kept += line + "\n";
  }
  std::string text = kept.size() <= 12000 ? kept : kept.substr(0, 4000) + "\n...\n" + kept.substr(kept.size() - 8000);
  return "\n--- agent output (" + std::to_string(dropped) + " flush lines left out) ---\n" + text +
         "--- end of agent output ---";
}

// ---- AuditdRun ----

AuditdRun::AuditdRun() {
  for (const char* p : {"/usr/sbin/auditd", "/sbin/auditd"}) {
    if (::access(p, X_OK) == 0) {
      binary_ = p;
      break;
    }
  }
  if (binary_.empty()) why_ = "auditd is not installed (package auditd)";
  if (!binary_.empty() && ::access("/usr/bin/unshare", X_OK) != 0) {
    binary_.clear();
    why_ = "unshare is not installed";
  }
}

AuditdRun::~AuditdRun() { (void)Stop(15s); }

bool AuditdRun::Start(libaudit::AuditClient& client, std::chrono::milliseconds timeout) {
  const std::string conf_dir = dir_.path() + "/conf";
  ::mkdir(conf_dir.c_str(), 0750);
  ::mkdir((conf_dir + "/plugins.d").c_str(), 0750);
  ::mkdir((dir_.path() + "/log").c_str(), 0700);
  std::ofstream conf(conf_dir + "/auditd.conf", std::ios::trunc);
  conf << "local_events = yes\n"
          "write_logs = yes\n"
          "log_file = "
       << dir_.path()
       << "/log/audit.log\n"
          "log_group = root\n"
          "log_format = RAW\n"
          "flush = INCREMENTAL_ASYNC\n"
          "freq = 50\n"
          "max_log_file = 8\n"
          "num_logs = 2\n"
          "priority_boost = 0\n"
          "name_format = NONE\n"
          "max_log_file_action = ROTATE\n"
          "space_left = 2\n"
          "space_left_action = IGNORE\n"
          "admin_space_left = 1\n"
          "admin_space_left_action = IGNORE\n"
          "disk_full_action = IGNORE\n"
          "disk_error_action = IGNORE\n"
          "tcp_listen_queue = 5\n"
          "tcp_max_per_addr = 1\n"
          "tcp_client_max_idle = 0\n"
          "distribute_network = no\n"
          "q_depth = 2000\n"
          "overflow_action = IGNORE\n"
          "max_restarts = 10\n"
          "plugin_dir = "
       << conf_dir << "/plugins.d\n";
  conf.close();
  ::chmod((conf_dir + "/auditd.conf").c_str(), 0640);

  // Its own mount namespace with a private /run, so its PID and state
  // files never land on the host.
  const std::string script = "mount -t tmpfs e2e-run /run && exec " + binary_ + " -f -c " + conf_dir;
  const std::string out = dir_.path() + "/auditd-output.txt";
  int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out_fd < 0 || null_fd < 0) {
    if (out_fd >= 0) ::close(out_fd);
    if (null_fd >= 0) ::close(null_fd);
    return false;
  }
  const char* const argv[] = {"/usr/bin/unshare", "--mount", "--propagation", "private",
                              "/bin/sh",          "-c",      script.c_str(),  nullptr};
  const char* const envp[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    if (::dup2(out_fd, 1) < 0 || ::dup2(out_fd, 2) < 0 || ::dup2(null_fd, 0) < 0) ::_exit(127);
    ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    ChildFail("exec unshare");
  }
  ::close(out_fd);
  ::close(null_fd);
  if (pid < 0) return false;
  pid_ = pid;
  // unshare and sh exec in place, and -f keeps auditd in the foreground
  // (its messages and records then go to standard error):
  // the kernel must show this very PID.
  return WaitUntil(
      [&] {
        auto st = client.GetStatus();
        return st.ok() && st->PID == static_cast<uint32_t>(pid_);
      },
      timeout);
}

bool AuditdRun::Stop(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return true;
  ::kill(pid_, SIGTERM);
  auto st = WaitChild(pid_, timeout);
  if (!st) {
    ::kill(pid_, SIGKILL);
    (void)WaitChild(pid_, 30s);
  }
  pid_ = -1;
  return st.has_value() && *st == 0;
}

std::string AuditdRun::Output() const { return ReadFile(dir_.path() + "/auditd-output.txt"); }
std::string AuditdRun::AuditLog() const { return ReadFile(dir_.path() + "/log/audit.log") + Output(); }

// ---- KernelRulesGuard ----

KernelRulesGuard::KernelRulesGuard(libaudit::AuditClient& client) : client_(client) {
  auto rules = client_.GetRules();
  if (!rules.ok()) {
    error_ = "cannot list the kernel's audit rules: " + rules.error().message();
    return;
  }
  saved_ = *rules;
  ok_ = true;
}

KernelRulesGuard::~KernelRulesGuard() {
  if (ok_ && !restored_) {
    std::string err = Restore();
    if (!err.empty()) std::fprintf(stderr, "e2e: restoring the kernel audit rules: %s\n", err.c_str());
  }
}

std::string KernelRulesGuard::Restore() {
  restored_ = true;
  auto now = client_.GetRules();
  if (!now.ok()) return "cannot list the kernel's audit rules: " + now.error().message();
  if (*now == saved_) return "";
  std::string first;
  for (const auto& r : *now) {
    auto err = client_.DeleteRule(r);
    if (err && err.sys_errno() != ENOENT && first.empty()) first = "delete: " + err.message();
  }
  for (const auto& r : saved_) {
    auto err = client_.AddRule(r);
    if (err && first.empty()) first = "add back: " + err.message();
  }
  return first;
}

std::optional<std::string> RuleBytes(const std::string& line) {
  auto r = audit::BuildRule(line);
  if (!r.ok() || !*r) return std::nullopt;
  auto bytes = rule::Build(**r);
  if (!bytes.ok()) return std::nullopt;
  return *bytes;
}

// ---- probes ----

namespace {

// The mount namespace of `pid` to join in a forked child (-1 for none;
// -2 when it cannot be opened).
int OpenMountNamespace(pid_t pid) {
  if (pid <= 0) return -1;
  int fd = ::open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
  return fd >= 0 ? fd : -2;
}

// In a forked (single-threaded) child: joins the namespace, or ends.
void JoinMountNamespace(int fd) {
  if (fd == -1) return;
  if (fd < 0 || ::setns(fd, CLONE_NEWNS) != 0) ChildFail("join the agent's mount namespace");
}

}  // namespace

ProbeResult RunProbe(const std::vector<std::string>& args, std::chrono::milliseconds timeout, pid_t mount_ns_of) {
  ProbeResult res;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return res;
  const int ns = OpenMountNamespace(mount_ns_of);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    JoinMountNamespace(ns);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (ns >= 0) ::close(ns);
  ::close(pipefd[1]);
  if (pid < 0) {
    ::close(pipefd[0]);
    return res;
  }
  res.pid = pid;
  // Read until EOF in a helper so a chatty probe cannot block on a full pipe.
  std::thread reader([&res, fd = pipefd[0]] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0 && res.output.size() < 65536) res.output.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  });
  auto st = WaitChild(pid, timeout);
  if (!st) {
    ::kill(pid, SIGKILL);
    (void)WaitChild(pid, 10s);
  }
  reader.join();
  res.status = st ? *st : -1;
  return res;
}

ProbeResult FailedSu(pid_t mount_ns_of, std::chrono::milliseconds timeout) {
  ProbeResult res;
  const char* su = nullptr;
  for (const char* p : {"/usr/bin/su", "/bin/su"}) {
    if (::access(p, X_OK) == 0) {
      su = p;
      break;
    }
  }
  if (su == nullptr) {
    res.output = "su is not installed";
    return res;
  }
  struct passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) {
    res.output = "there is no user nobody";
    return res;
  }
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  int master = -1;
  const int ns = OpenMountNamespace(mount_ns_of);
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    res.output = std::string("forkpty: ") + std::strerror(errno);
    if (ns >= 0) ::close(ns);
    return res;
  }
  if (pid == 0) {
    const char* const argv[] = {su, "root", "-c", "true", nullptr};
    const char* const envp[] = {"PATH=/usr/bin:/bin", "LANG=C", "TERM=dumb", nullptr};
    JoinMountNamespace(ns);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    ::execve(su, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    ::_exit(127);
  }
  if (ns >= 0) ::close(ns);
  res.pid = pid;
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool answered = false;
  std::optional<int> st;
  char buf[1024];
  while (std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) res.output.append(buf, static_cast<size_t>(n));
    if (!answered && res.output.find("assword") != std::string::npos) {
      const char wrong[] = "not-the-password-e2e\n";
      (void)!::write(master, wrong, sizeof wrong - 1);
      answered = true;
    }
    st = WaitChild(pid, 0ms);
    if (st) break;
    std::this_thread::sleep_for(50ms);
  }
  if (!st) {
    ::kill(pid, SIGKILL);
    (void)WaitChild(pid, 10s);
    res.output += "\n(su did not end in time)";
  }
  ::close(master);
  res.status = st ? *st : -1;
  if (!answered) res.output += "\n(no password prompt seen)";
  return res;
}

}  // namespace e2e
