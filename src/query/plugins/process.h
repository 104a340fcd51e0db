// The process plugins that read and signal the host's processes through
// /proc: "list_processes" and "kill_process".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/runtime/error.h"
#include "query/plugins/plugins.h"
#include "query/vql/plugin.h"

namespace plugins {

// What list_processes reports of one process. Fields that could not be
// read (the process may exit while it is read) stay empty or zero; the
// lists stay unset.
struct ProcessResult {
  bool Failed = false;
  std::string Error;
  std::string Name;
  std::string CommandLine;
  std::string Status;
  std::optional<std::vector<uint32_t>> UIDs;
  std::optional<std::vector<uint32_t>> GIDs;
  std::optional<std::vector<uint32_t>> Groups;
  int64_t CreateTime = 0;  // ms since the Unix epoch
  int32_t Pid = 0;
  int32_t Parent = 0;
  int32_t NumThreads = 0;

  // The row: fields in this order, Pid as "pid", unset lists as null.
  vql::Row ToRow() const;
};

// The word for a state letter of /proc/<pid>/stat ("Zombie " for Z, with
// its trailing blank); "" for letters without one (D, t, X, ...).
std::string ProcessStatusWord(char state);

// Reads the facts of one process under `proc_root`; `boot_time_s` is the
// "btime" of <proc_root>/stat. Never fails: what cannot be read stays
// empty.
ProcessResult ReadProcess(const std::string& proc_root, int32_t pid, int64_t boot_time_s);

// The numeric entries of `proc_root`, ascending.
runtime::Result<std::vector<int32_t>> ListPids(const std::string& proc_root);
// "btime" of <proc_root>/stat.
runtime::Result<int64_t> BootTime(const std::string& proc_root);

// The largest PID the kernel hands out (/proc/sys/kernel/pid_max, less
// one); the kernel's own limit when that cannot be read.
int64_t MaxPid();

class ListProcessesPlugin : public vql::Plugin {
 public:
  explicit ListProcessesPlugin(std::string proc_root = "/proc") : proc_root_(std::move(proc_root)) {}
  vql::PluginInfo Info() const override;
  vql::RowStream Call(runtime::Context ctx, std::shared_ptr<vql::Scope> scope, vql::CallArgs args) override;

 private:
  std::string proc_root_;
  Calls calls_;
};

// A process found through its /proc directory, for hosts where no pidfd
// can be had: the directory stays open and the start time is kept, so a
// PID that another process took meanwhile is recognised and left alone.
class LookedUpProcess {
 public:
  // "process does not exist" when <proc_root>/<pid> cannot be read.
  static runtime::Result<std::unique_ptr<LookedUpProcess>> Find(const std::string& proc_root, pid_t pid);
  ~LookedUpProcess();
  LookedUpProcess(const LookedUpProcess&) = delete;
  LookedUpProcess& operator=(const LookedUpProcess&) = delete;

  // kill(2), only after reading again that the process found still holds
  // the PID (same directory, same start time); else "process does not
  // exist".
  runtime::Error Signal(int sig) const;
  uint64_t StartTicks() const { return start_ticks_; }

 private:
  LookedUpProcess(pid_t pid, int dir_fd) : pid_(pid), dir_fd_(dir_fd) {}
  pid_t pid_;
  int dir_fd_;
  uint64_t start_ticks_ = 0;
};

// Signals one process through a pidfd (pidfd_open, pidfd_send_signal), so
// a PID reused between the look-up and the signal is never hit. Where the
// kernel or a seccomp filter refuses those calls (ENOSYS, EPERM), the
// process is found under `proc_root` and signalled with kill(2) once its
// start time has been checked (LookedUpProcess). A process that is gone
// gives "process does not exist".
runtime::Error KillProcess(const std::string& proc_root, pid_t pid, int sig);

// Kills one process with SIGKILL (KillProcess). A PID outside
// 1..MaxPid() is refused ("invalid pid <n>"): 0 and -1 would reach the
// agent's own process group or every process.
class KillProcessPlugin : public vql::Plugin {
 public:
  vql::PluginInfo Info() const override;
  vql::RowStream Call(runtime::Context ctx, std::shared_ptr<vql::Scope> scope, vql::CallArgs args) override;

 private:
  Calls calls_;
};

}  // namespace plugins
