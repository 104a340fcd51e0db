// Starting a program without a shell: the PATH look-up, and posix_spawn
// with the child's standard descriptors, signal state and process group
// set up the way every caller in the agent needs them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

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
// blocks or ignores does not leak into it. Returns the child's PID, or the
// errno of the failure (never 0).
runtime::Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& argv, const SpawnOptions& opts);

// The text of a signal as a wait status reports it, first letter in lower
// case: "killed" for SIGKILL, "terminated" for SIGTERM.
std::string SignalText(int sig);

}  // namespace utils
