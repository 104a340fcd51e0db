// The facts about a live process that the process tracker reads: whether
// it exists, its command line, executable, parent, working directory and
// creation time. The default source reads a proc file system; tests point
// it at a directory of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kit/runtime/error.h"

namespace collectors {

class ProcessFacts {
 public:
  virtual ~ProcessFacts() = default;
  // Fails when no process has this PID.
  virtual runtime::Error Open(int64_t pid) = 0;
  // The arguments joined with single spaces.
  virtual runtime::Result<std::string> CommandLine(int64_t pid) = 0;
  virtual runtime::Result<std::string> Executable(int64_t pid) = 0;
  // Fails when the parent PID cannot be read or no longer names a process.
  virtual runtime::Result<int64_t> ParentPID(int64_t pid) = 0;
  virtual runtime::Result<std::string> WorkingDirectory(int64_t pid) = 0;
  // Milliseconds since the Unix epoch.
  virtual runtime::Result<int64_t> CreateTimeMillis(int64_t pid) = 0;
};

// Reads `root`/<pid>/{stat,cmdline,exe,cwd} and `root`/stat (boot time).
std::shared_ptr<ProcessFacts> NewProcFS(std::string root = "/proc");

}  // namespace collectors
