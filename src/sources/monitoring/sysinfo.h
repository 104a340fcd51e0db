// Readings of the host and of the agent's own process, from /proc and
// /etc/os-release. The paths are parameters so that tests can point them
// at a fixture tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "event/event.h"
#include "kit/runtime/context.h"
#include "kit/runtime/error.h"

namespace monitoring {

struct SystemPaths {
  std::string Proc = "/proc";
  std::string OsRelease = "/etc/os-release";
};

// ---- operating-system identity ----

// Kernel release from <proc>/sys/kernel/osrelease, white space trimmed;
// left empty when unreadable.
void SetKernelVersion(event::OSFields& os, const std::string& proc);
// NAME, ID, VERSION_ID, ID_LIKE and PRETTY_NAME of an os-release file,
// surrounding double quotes removed; family falls back to the ID. An
// unreadable file leaves every field as it is.
void SetOsReleaseInfo(event::OSFields& os, const std::string& path);
// type "linux", the kernel release and the os-release identity.
event::OSFields GetOSInfo(const SystemPaths& paths);

// The processor architecture the agent was built for ("amd64", ...).
const char* BuildArchitecture();

// ---- host figures ----

// Cumulative CPU time of the whole host, in clock ticks.
struct HostCPUTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};
runtime::Result<HostCPUTimes> ReadHostCPUTimes(const std::string& proc);
// Busy share between two readings in percent (0 to 100); no value when no
// time passed between them (or the counters went backwards).
std::optional<float> HostCPUPercent(const HostCPUTimes& prev, const HostCPUTimes& cur);

struct HostMemory {
  uint64_t total = 0;      // bytes
  uint64_t available = 0;  // bytes
  float used_percent = 0;  // (total - available) / total * 100
};
runtime::Result<HostMemory> ReadHostMemory(const std::string& proc);

// Whole seconds since the host booted.
runtime::Result<uint64_t> ReadHostUptime(const std::string& proc);

// ---- the agent's own process ----

// CPU used over wall time, in percent of one CPU; 0 when no wall time passed.
float ProcessCPUPercent(std::chrono::nanoseconds cpu, std::chrono::nanoseconds wall);

// A handle on the agent's own process (<proc>/self, opened once). Used by
// one thread.
class ProcessHandle {
 public:
  static runtime::Result<std::unique_ptr<ProcessHandle>> Open(const std::string& proc);
  ~ProcessHandle();
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // User plus system CPU time of the process so far.
  runtime::Result<std::chrono::nanoseconds> CPUTime() const;
  // Takes a reading that the next CPUPercent measures from.
  runtime::Error PrimeCPU();
  // CPU percent since the previous reading (or priming), then remembers
  // this reading. Without an earlier reading it primes and reports 0.
  runtime::Result<float> CPUPercent();
  // Resident set size in bytes.
  runtime::Result<uint64_t> RSS() const;
  // Bytes reserved for the process's stacks: the main stack segment plus
  // the default stack size for each further thread; 0 when unreadable.
  uint64_t StackBytes() const;

 private:
  explicit ProcessHandle(int dirfd) : dirfd_(dirfd) {}
  runtime::Result<std::string> Read(const char* name) const;

  int dirfd_;
  bool has_prev_ = false;
  std::chrono::nanoseconds prev_cpu_{0};
  std::chrono::steady_clock::time_point prev_wall_{};
};

// Bytes currently allocated on the heap (in-use arena bytes plus large
// blocks mapped separately).
uint64_t HeapBytes();

}  // namespace monitoring
