// Running init-system commands without a shell.
//
// A command name without "/" is looked up on PATH; standard input is empty
// and standard error is discarded (sent to /dev/null, so a chatty command
// can never fill an unread pipe and hang). Standard output is read to its
// end when asked for, else discarded the same way.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kit/runtime/error.h"
#include "platform/utils/spawn.h"

namespace service {

// The outcome of one command. `err` is empty on success. A command that ran
// and exited non-zero gives its status (-1 when a signal ended it), its
// output and an error "exit status N"; a command that could not be run
// gives status 0 and an error naming the step that failed.
struct CommandResult {
  int status = 0;
  std::string output;
  runtime::Error err;
};

// The seam the back-ends run commands through; tests inject their own.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandResult Run(const std::string& name, bool read_output, const std::vector<std::string>& args) = 0;
};

// Runs real processes.
class ExecRunner : public CommandRunner {
 public:
  CommandResult Run(const std::string& name, bool read_output, const std::vector<std::string>& args) override;
};

// The process-wide real runner.
std::shared_ptr<CommandRunner> DefaultRunner();

// The command name quoted as Go's %q would: double quotes, backslash escapes.
std::string Quote(const std::string& s);

// The path `name` resolves to through PATH (a name holding "/" is taken as
// is), or an error "exec: %q: executable file not found in $PATH".
// (utils::LookPath; the name its callers in this component use.)
inline runtime::Result<std::string> LookPath(const std::string& name) { return utils::LookPath(name); }

}  // namespace service
