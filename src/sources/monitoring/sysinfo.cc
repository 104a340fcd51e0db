#include "sources/monitoring/sysinfo.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <vector>

#include "platform/utils/file.h"

namespace monitoring {

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool ParseU64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The value of a "Key:   123 kB" line of a /proc status-style file.
bool FindKeyValue(std::string_view text, std::string_view key, uint64_t& out) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      auto f = Fields(line.substr(key.size() + 1));
      return !f.empty() && ParseU64(f[0], out);
    }
  }
  return false;
}

uint64_t ClockTicksPerSecond() {
  static const uint64_t ticks = [] {
    long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? static_cast<uint64_t>(t) : uint64_t{100};
  }();
  return ticks;
}

// Lines longer than this end the reading of an os-release file.
constexpr size_t kMaxOsReleaseLine = 64 * 1024 - 1;

}  // namespace

// ---- operating-system identity ----

void SetKernelVersion(event::OSFields& os, const std::string& proc) {
  auto text = utils::ReadFile(proc + "/sys/kernel/osrelease");
  if (!text) return;
  os.Kernel = std::string(TrimSpace(*text));
}

void SetOsReleaseInfo(event::OSFields& os, const std::string& path) {
  auto text = utils::ReadFile(path);
  if (!text) return;
  std::string_view rest = *text;
  struct Key {
    std::string_view prefix;
    std::string event::OSFields::*field;
  };
  static const Key kKeys[] = {
      {"NAME=", &event::OSFields::Name},          {"ID=", &event::OSFields::Platform},
      {"VERSION_ID=", &event::OSFields::Version}, {"ID_LIKE=", &event::OSFields::Family},
      {"PRETTY_NAME=", &event::OSFields::Full},
  };
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    if (line.size() > kMaxOsReleaseLine) break;  // keep what was found so far
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (const auto& k : kKeys) {
      if (line.substr(0, k.prefix.size()) == k.prefix) {
        os.*k.field = std::string(TrimQuotes(line.substr(k.prefix.size())));
        break;
      }
    }
  }
  if (os.Family.empty()) os.Family = os.Platform;
}

event::OSFields GetOSInfo(const SystemPaths& paths) {
  event::OSFields os;
  os.Type = "linux";
  SetKernelVersion(os, paths.Proc);
  SetOsReleaseInfo(os, paths.OsRelease);
  return os;
}

const char* BuildArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// ---- host figures ----

runtime::Result<HostCPUTimes> ReadHostCPUTimes(const std::string& proc) {
  auto text = utils::ReadFile(proc + "/stat");
  if (!text) return text.error();
  std::string_view s = *text;
  std::string_view line = s.substr(0, s.find('\n'));
  auto f = Fields(line);
  if (f.size() < 5 || f[0] != "cpu") return runtime::Error::New("no host CPU line in " + proc + "/stat");
  // user nice system idle iowait irq softirq steal; guest time is already
  // counted in user and nice.
  uint64_t v[8] = {};
  for (size_t i = 1; i < f.size() && i <= 8; ++i) {
    if (!ParseU64(f[i], v[i - 1])) return runtime::Error::New("bad host CPU counter in " + proc + "/stat");
  }
  HostCPUTimes t;
  for (uint64_t x : v) t.total += x;
  t.busy = t.total - v[3] - v[4];
  return t;
}

std::optional<float> HostCPUPercent(const HostCPUTimes& prev, const HostCPUTimes& cur) {
  if (cur.total <= prev.total || cur.busy < prev.busy) return std::nullopt;
  double busy = static_cast<double>(cur.busy - prev.busy);
  double total = static_cast<double>(cur.total - prev.total);
  double pct = busy / total * 100.0;
  if (pct > 100.0) pct = 100.0;
  return static_cast<float>(pct);
}

runtime::Result<HostMemory> ReadHostMemory(const std::string& proc) {
  auto text = utils::ReadFile(proc + "/meminfo");
  if (!text) return text.error();
  uint64_t total_kb = 0, avail_kb = 0;
  if (!FindKeyValue(*text, "MemTotal", total_kb) || total_kb == 0) {
    return runtime::Error::New("no MemTotal in " + proc + "/meminfo");
  }
  if (!FindKeyValue(*text, "MemAvailable", avail_kb)) {
    return runtime::Error::New("no MemAvailable in " + proc + "/meminfo");
  }
  if (avail_kb > total_kb) avail_kb = total_kb;
  HostMemory m;
  m.total = total_kb * 1024;
  m.available = avail_kb * 1024;
  m.used_percent = static_cast<float>(static_cast<double>(total_kb - avail_kb) / static_cast<double>(total_kb) * 100.0);
  return m;
}

runtime::Result<uint64_t> ReadHostUptime(const std::string& proc) {
  auto text = utils::ReadFile(proc + "/uptime");
  if (!text) return text.error();
  auto f = Fields(*text);
  if (f.empty()) return runtime::Error::New("empty " + proc + "/uptime");
  std::string_view whole = f[0].substr(0, f[0].find('.'));
  uint64_t secs = 0;
  if (!ParseU64(whole, secs)) return runtime::Error::New("bad uptime in " + proc + "/uptime");
  return secs;
}

// ---- the agent's own process ----

float ProcessCPUPercent(std::chrono::nanoseconds cpu, std::chrono::nanoseconds wall) {
  if (wall <= std::chrono::nanoseconds::zero() || cpu < std::chrono::nanoseconds::zero()) return 0;
  return static_cast<float>(static_cast<double>(cpu.count()) / static_cast<double>(wall.count()) * 100.0);
}

runtime::Result<std::unique_ptr<ProcessHandle>> ProcessHandle::Open(const std::string& proc) {
  std::string path = proc + "/self";
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return runtime::ErrnoError("open " + path, errno);
  auto h = std::unique_ptr<ProcessHandle>(new ProcessHandle(fd));
  // A handle that cannot read the process's figures is of no use.
  if (auto r = h->Read("stat"); !r) return r.error();
  return h;
}

ProcessHandle::~ProcessHandle() { ::close(dirfd_); }

runtime::Result<std::string> ProcessHandle::Read(const char* name) const {
  int fd = ::openat(dirfd_, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return runtime::ErrnoError(std::string("open self/") + name, errno);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return runtime::ErrnoError(std::string("read self/") + name, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

runtime::Result<std::chrono::nanoseconds> ProcessHandle::CPUTime() const {
  auto text = Read("stat");
  if (!text) return text.error();
  // The command name is in parentheses and may itself hold spaces and
  // parentheses: the fields start after the last ')'.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return runtime::Error::New("malformed self/stat");
  auto f = Fields(std::string_view(*text).substr(close + 1));
  // f[0] is the state (field 3); utime and stime are fields 14 and 15.
  uint64_t utime = 0, stime = 0;
  if (f.size() < 13 || !ParseU64(f[11], utime) || !ParseU64(f[12], stime)) {
    return runtime::Error::New("malformed self/stat");
  }
  uint64_t ticks = utime + stime;
  uint64_t hz = ClockTicksPerSecond();
  return std::chrono::nanoseconds(static_cast<int64_t>(ticks / hz * 1000000000ull + ticks % hz * 1000000000ull / hz));
}

runtime::Error ProcessHandle::PrimeCPU() {
  auto cpu = CPUTime();
  if (!cpu) return cpu.error();
  prev_cpu_ = *cpu;
  prev_wall_ = std::chrono::steady_clock::now();
  has_prev_ = true;
  return runtime::Error();
}

runtime::Result<float> ProcessHandle::CPUPercent() {
  auto cpu = CPUTime();
  if (!cpu) return cpu.error();
  auto now = std::chrono::steady_clock::now();
  float pct = 0;
  if (has_prev_) pct = ProcessCPUPercent(*cpu - prev_cpu_, now - prev_wall_);
  prev_cpu_ = *cpu;
  prev_wall_ = now;
  has_prev_ = true;
  return pct;
}

runtime::Result<uint64_t> ProcessHandle::RSS() const {
  auto text = Read("statm");
  if (!text) return text.error();
  auto f = Fields(*text);
  uint64_t pages = 0;
  if (f.size() < 2 || !ParseU64(f[1], pages)) return runtime::Error::New("malformed self/statm");
  long page = ::sysconf(_SC_PAGESIZE);
  return pages * static_cast<uint64_t>(page > 0 ? page : 4096);
}

uint64_t ProcessHandle::StackBytes() const {
  auto text = Read("status");
  if (!text) return 0;
  uint64_t stack_kb = 0, threads = 0;
  FindKeyValue(*text, "VmStk", stack_kb);
  FindKeyValue(*text, "Threads", threads);
  uint64_t bytes = stack_kb * 1024;
  if (threads > 1) {
    size_t per_thread = 0;
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) == 0) {
      ::pthread_attr_getstacksize(&attr, &per_thread);
      ::pthread_attr_destroy(&attr);
    }
    bytes += (threads - 1) * per_thread;
  }
  return bytes;
}

uint64_t HeapBytes() {
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
}

}  // namespace monitoring
