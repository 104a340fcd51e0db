#include "query/plugins/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "kit/text/number.h"
#include "platform/logging/log.h"
#include "query/plugins/plugins.h"

namespace plugins {
namespace {

// The kernel's own ceiling for pid_max (PID_MAX_LIMIT on 64-bit hosts).
constexpr int64_t kPidMaxLimit = 4194304;

// Reads a small /proc file whole; false when it cannot be opened or read.
bool ReadProcFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ok = n == 0;
    break;
  }
  ::close(fd);
  return ok;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Whitespace-separated unsigned 32-bit numbers; nullopt when one is not.
std::optional<std::vector<uint32_t>> ParseIDs(std::string_view s) {
  std::vector<uint32_t> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) {
      uint64_t v = 0;
      if (text::ParseDigits(s.substr(i, j - i), 10, UINT32_MAX, v) != text::NumberStatus::kOk) return std::nullopt;
      out.push_back(static_cast<uint32_t>(v));
    }
    i = j;
  }
  return out;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  if (text::ParseSigned(TrimSpace(s), 10, 64, v) != text::NumberStatus::kOk) return std::nullopt;
  return v;
}

// Fills the fields of /proc/<pid>/status that the row carries.
void ApplyStatus(std::string_view status, ProcessResult& r) {
  size_t start = 0;
  while (start < status.size()) {
    size_t nl = status.find('\n', start);
    std::string_view line = status.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? status.size() : nl + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (key == "Name") {
      // The name keeps inner blanks; only the tab after the colon goes.
      while (!value.empty() && value.front() == '\t') value.remove_prefix(1);
      r.Name = std::string(value);
    } else if (key == "PPid") {
      if (auto v = ParseInt(value)) r.Parent = static_cast<int32_t>(*v);
    } else if (key == "Threads") {
      if (auto v = ParseInt(value)) r.NumThreads = static_cast<int32_t>(*v);
    } else if (key == "Uid") {
      r.UIDs = ParseIDs(TrimSpace(value));
    } else if (key == "Gid") {
      r.GIDs = ParseIDs(TrimSpace(value));
    } else if (key == "Groups") {
      r.Groups = ParseIDs(TrimSpace(value));
    }
  }
}

// The state letter and start time (clock ticks after boot) of
// /proc/<pid>/stat; the name field may hold blanks and parentheses, so
// the fields are counted from its last ")".
bool ParseStat(std::string_view stat, char& state, uint64_t& start_ticks) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return false;
  std::string_view rest = stat.substr(close + 2);  // field 3 onwards
  state = rest[0];
  // starttime is field 22, the 20th after the state.
  size_t pos = 0;
  for (int field = 3; field < 22; ++field) {
    pos = rest.find(' ', pos);
    if (pos == std::string_view::npos) return false;
    ++pos;
  }
  size_t end = rest.find(' ', pos);
  uint64_t v = 0;
  if (text::ParseDigits(rest.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos), 10,
                        UINT64_MAX, v) != text::NumberStatus::kOk)
    return false;
  start_ticks = v;
  return true;
}

int64_t ClockTicks() {
  static const int64_t ticks = [] {
    long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? static_cast<int64_t>(t) : int64_t{100};
  }();
  return ticks;
}

// The kernel (before 5.3) or a seccomp filter refuses the pidfd calls.
bool PidfdRefused(int err) { return err == ENOSYS || err == EPERM; }

runtime::Error NoSuchProcess() { return runtime::Error::New("process does not exist"); }

// The start time of the process whose /proc directory `dir_fd` is. Once
// that process has ended, the kernel refuses reads through its directory,
// even when its PID now belongs to another process.
runtime::Result<uint64_t> StartTicksAt(int dir_fd) {
  int fd = ::openat(dir_fd, "stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NoSuchProcess();
  std::string stat;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) stat.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  char state = 0;
  uint64_t start = 0;
  if (n < 0 || !ParseStat(stat, state, start)) return NoSuchProcess();
  return start;
}

vql::Row KillRow(bool failed, const std::string& error, bool success) {
  vql::Row row = vql::Row::object();
  row["Failed"] = failed;
  row["Error"] = error;
  row["Success"] = success;
  return row;
}

vql::Value IDList(const std::optional<std::vector<uint32_t>>& ids) {
  if (!ids) return nullptr;
  vql::Value a = vql::Value::array();
  for (uint32_t v : *ids) a.push_back(v);
  return a;
}

}  // namespace

vql::Row ProcessResult::ToRow() const {
  vql::Row row = vql::Row::object();
  row["Failed"] = Failed;
  row["Error"] = Error;
  row["Name"] = Name;
  row["CommandLine"] = CommandLine;
  row["Status"] = Status;
  row["UIDs"] = IDList(UIDs);
  row["GIDs"] = IDList(GIDs);
  row["Groups"] = IDList(Groups);
  row["CreateTime"] = CreateTime;
  row["pid"] = Pid;
  row["Parent"] = Parent;
  row["NumThreads"] = NumThreads;
  return row;
}

std::string ProcessStatusWord(char state) {
  switch (state) {
    case 'R':
      return "Running";
    case 'S':
      return "Sleep";
    case 'T':
      return "Stop";
    case 'I':
      return "Idle";
    case 'Z':
      return "Zombie ";
    case 'W':
      return "Wait";
    case 'L':
      return "Lock";
    default:
      return "";
  }
}

ProcessResult ReadProcess(const std::string& proc_root, int32_t pid, int64_t boot_time_s) {
  ProcessResult r;
  r.Pid = pid;
  const std::string dir = proc_root + "/" + std::to_string(pid);
  std::string buf;
  if (ReadProcFile(dir + "/status", buf)) ApplyStatus(buf, r);
  if (ReadProcFile(dir + "/stat", buf)) {
    char state = 0;
    uint64_t start = 0;
    if (ParseStat(buf, state, start)) {
      r.Status = ProcessStatusWord(state);
      const int64_t ticks = ClockTicks();
      r.CreateTime = boot_time_s * 1000 + static_cast<int64_t>(start / ticks) * 1000 +
                     static_cast<int64_t>(start % ticks) * 1000 / ticks;
    }
  }
  if (ReadProcFile(dir + "/cmdline", buf)) {
    // Words are NUL-terminated; empty words are not kept.
    std::string line;
    std::string first;
    size_t start = 0;
    while (start < buf.size()) {
      size_t end = buf.find('\0', start);
      if (end == std::string::npos) end = buf.size();
      if (end > start) {
        std::string_view word(buf.data() + start, end - start);
        if (first.empty() && line.empty()) first = std::string(word);
        if (!line.empty()) line += ' ';
        line.append(word);
      }
      start = end + 1;
    }
    r.CommandLine = std::move(line);
    // The kernel cuts the name to 15 characters; the program's own base
    // name is the full one when it starts with the cut name.
    if (r.Name.size() == 15 && !first.empty()) {
      size_t slash = first.rfind('/');
      std::string base = slash == std::string::npos ? first : first.substr(slash + 1);
      if (base.starts_with(r.Name)) r.Name = base;
    }
  }
  return r;
}

runtime::Result<std::vector<int32_t>> ListPids(const std::string& proc_root) {
  DIR* d = ::opendir(proc_root.c_str());
  if (!d) return runtime::ErrnoError("open " + proc_root, errno);
  std::vector<int32_t> pids;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    uint64_t v = 0;
    if (text::ParseDigits(e->d_name, 10, INT32_MAX, v) == text::NumberStatus::kOk && v > 0)
      pids.push_back(static_cast<int32_t>(v));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return runtime::ErrnoError("readdir " + proc_root, err);
  std::sort(pids.begin(), pids.end());
  return pids;
}

runtime::Result<int64_t> BootTime(const std::string& proc_root) {
  std::string stat;
  if (!ReadProcFile(proc_root + "/stat", stat)) return runtime::ErrnoError("read " + proc_root + "/stat", errno);
  size_t pos = stat.find("\nbtime ");
  if (pos == std::string::npos) return runtime::Error::New("no btime in " + proc_root + "/stat");
  size_t end = stat.find('\n', pos + 7);
  auto v =
      ParseInt(std::string_view(stat).substr(pos + 7, end == std::string::npos ? std::string::npos : end - pos - 7));
  if (!v) return runtime::Error::New("invalid btime in " + proc_root + "/stat");
  return *v;
}

int64_t MaxPid() {
  std::string text;
  if (ReadProcFile("/proc/sys/kernel/pid_max", text)) {
    if (auto v = ParseInt(text); v && *v > 1 && *v <= kPidMaxLimit) return *v - 1;
  }
  return kPidMaxLimit - 1;
}

LookedUpProcess::~LookedUpProcess() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

runtime::Result<std::unique_ptr<LookedUpProcess>> LookedUpProcess::Find(const std::string& proc_root, pid_t pid) {
  const std::string dir = proc_root + "/" + std::to_string(pid);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return NoSuchProcess();
  std::unique_ptr<LookedUpProcess> p(new LookedUpProcess(pid, fd));
  auto start = StartTicksAt(fd);
  if (!start.ok()) return start.error();
  p->start_ticks_ = *start;
  return p;
}

runtime::Error LookedUpProcess::Signal(int sig) const {
  // The same process still holds the PID: its directory still reads and
  // its start time is unchanged. Only then is the PID signalled.
  auto start = StartTicksAt(dir_fd_);
  if (!start.ok()) return start.error();
  if (*start != start_ticks_) return NoSuchProcess();
  if (::kill(pid_, sig) != 0) {
    if (errno == ESRCH) return NoSuchProcess();
    return runtime::ErrnoError("kill", errno);
  }
  return {};
}

runtime::Error KillProcess(const std::string& proc_root, pid_t pid, int sig) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    int rc = static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
    int err = errno;
    ::close(fd);
    if (rc == 0) return {};
    if (err == ESRCH) return NoSuchProcess();
    if (!PidfdRefused(err)) return runtime::ErrnoError("kill", err);
  } else if (errno == ESRCH) {
    return NoSuchProcess();
  } else if (!PidfdRefused(errno)) {
    return runtime::ErrnoError("pidfd_open", errno);
  }
  // No pidfd on this host: the classic calls, with the start time checked.
  auto p = LookedUpProcess::Find(proc_root, pid);
  if (!p.ok()) return p.error();
  return (*p)->Signal(sig);
}

vql::PluginInfo ListProcessesPlugin::Info() const { return {"list_processes", "List processes on the host.", {}}; }

vql::RowStream ListProcessesPlugin::Call(runtime::Context ctx, std::shared_ptr<vql::Scope> /*scope*/,
                                         vql::CallArgs /*args*/) {
  return calls_.Run(ctx, [root = proc_root_](const runtime::Context& ctx, const vql::RowStream& out) {
    logging::Info().Msg("Listing processes");
    auto pids = ListPids(root);
    runtime::Result<int64_t> boot = pids.ok() ? BootTime(root) : runtime::Result<int64_t>(pids.error());
    if (!boot.ok()) {
      logging::Error().Err(boot.error()).Msg("Impossible to list processes");
      ProcessResult failed;
      failed.Failed = true;
      failed.Error = boot.error().message();
      PushResult(ctx, out, failed.ToRow());
      return;
    }
    for (int32_t pid : *pids) {
      if (ctx.Done()) return;
      PushResult(ctx, out, ReadProcess(root, pid, *boot).ToRow());
    }
  });
}

vql::PluginInfo KillProcessPlugin::Info() const {
  return {"kill_process", "Kill the given process", {{"pid", vql::ArgKind::kInt64, true, "Process ID to kill."}}};
}

vql::RowStream KillProcessPlugin::Call(runtime::Context ctx, std::shared_ptr<vql::Scope> /*scope*/,
                                       vql::CallArgs args) {
  auto info = Info();
  return calls_.Run(
      ctx, [info = std::move(info), args = std::move(args)](const runtime::Context& ctx, const vql::RowStream& out) {
        auto parsed = vql::ExtractArgs(info, args);
        if (!parsed.ok()) {
          logging::Error().Err(parsed.error()).Msg("Exec: Error extracting args");
          PushResult(ctx, out, KillRow(true, "Error extracting args", false));
          return;
        }
        const int64_t pid = parsed->Int("pid");
        logging::Info().Int("pid", pid).Msg("Killing process");
        if (pid <= 0 || pid > MaxPid()) {
          PushResult(ctx, out, KillRow(true, "invalid pid " + std::to_string(pid), false));
          return;
        }
        runtime::Error err = KillProcess("/proc", static_cast<pid_t>(pid), SIGKILL);
        PushResult(ctx, out, err ? KillRow(true, err.message(), false) : KillRow(false, "", true));
      });
}

}  // namespace plugins
