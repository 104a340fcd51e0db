// Starting a program without a shell: the PATH look-up, a start (vfork
// and exec) with the child's standard descriptors, signal state, process
// group and open-file limit set up the way every caller in the agent needs
// them, and the one run-and-wait loop every caller shares (outputs
// captured under a cap, a cancel that kills, the child reaped once).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kit/runtime/context.h"
#include "kit/runtime/error.h"

namespace utils {

// The path `name` resolves to through PATH (a name holding "/" is taken as
// is; empty PATH elements are skipped, never read as the working
// directory), or an error "exec: %q: executable file not found in $PATH".
runtime::Result<std::string> LookPath(const std::string& name);

struct SpawnOptions {
  // Descriptors that become the child's standard output and error; -1:
  // /dev/null. Standard input is always /dev/null.
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The child leads a process group of its own, so it and whatever it
  // starts can be signalled together (kill(-pid, ...)).
  bool new_process_group = false;
  // "NAME=value" entries; nullptr: the agent's own environment.
  const std::vector<std::string>* env = nullptr;
};

// Starts `path` with `argv` (argv[0] included). The child starts with
// default signal dispositions and an empty signal mask, so what the agent
// blocks or ignores does not leak into it, and with the soft open-file
// limit the agent was started with when the agent raised its own
// (OriginalSoftFileLimit in descriptors.h). Returns the child's PID, or the
// errno of the failure (never 0), the exec's included.
runtime::Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& argv, const SpawnOptions& opts);

struct RunOptions {
  // "NAME=value" entries; nullptr: the agent's own environment.
  const std::vector<std::string>* env = nullptr;
  // The child leads a process group of its own and a kill ends the whole
  // group: whatever the command started goes with it.
  bool new_process_group = false;
  // Captured outputs; the others go to /dev/null (so a chatty command can
  // never fill an unread pipe and hang).
  bool capture_stdout = false;
  bool capture_stderr = false;
  // Bytes kept of each captured output.
  size_t max_output = std::numeric_limits<size_t>::max();
  // More output than the cap: kill the command (`too_large`), or read on
  // and drop the rest.
  enum class Overflow { kKill, kDrop };
  Overflow overflow = Overflow::kKill;
  // How long the outputs are still read once the command has exited (a
  // process it left behind may hold them open); nullopt: until they close.
  std::optional<runtime::Duration> pipe_wait;
};

struct RunResult {
  // The step that failed, with `err`; kNone when the command ran to its end.
  enum class Failure { kNone, kPipe, kStart, kPoll, kWait };
  Failure failure = Failure::kNone;
  runtime::Error err;
  // A read of a captured output failed (what was read before is kept).
  runtime::Error read_err;
  std::string out;
  std::string err_out;
  bool too_large = false;  // an output passed the cap
  bool killed = false;     // the context ended first and the command was killed
  // From the wait status, when the child was reaped.
  bool exited = false;  // exit_code holds the status
  int exit_code = -1;
  int term_signal = 0;  // the signal that ended it, when not exited
};

// Runs `path` with `argv` to its end: standard input /dev/null, the
// outputs captured as asked. When `ctx` ends first the command (its group,
// with `new_process_group`) is killed with SIGKILL; the child is reaped
// before returning, whatever happened. The exit is awaited through a
// pidfd; where the kernel or a seccomp filter refuses one, through waitid.
RunResult RunProcess(const runtime::Context& ctx, const std::string& path, const std::vector<std::string>& argv,
                     const RunOptions& opts);

// The text of a signal as a wait status reports it, first letter in lower
// case: "killed" for SIGKILL, "terminated" for SIGTERM.
std::string SignalText(int sig);

}  // namespace utils
