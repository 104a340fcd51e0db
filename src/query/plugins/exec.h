// The "exec" plugin: runs a program with exact arguments (no shell) and
// reports its captured output.
//
// Safety rules: the program is looked up on PATH only when its name holds
// no "/"; standard input is /dev/null; the child leads a process group of
// its own, killed as a group when the call's context ends or the calling
// scope closes; once the child has exited, its output pipes are read for
// at most `pipe_wait` (a grandchild that keeps them open cannot hang the
// call); each stream is capped (`max_output`), beyond which the group is
// killed and the row says "output too large"; an argument holding NUL
// fails the call, and `env` entries whose name is empty or holds "=" or
// NUL, or whose value is not a text (or holds NUL), are skipped and logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "query/plugins/plugins.h"
#include "query/vql/plugin.h"

namespace plugins {

struct ExecResult {
  bool Failed = false;
  std::string Error;
  std::string Stdout;
  std::string Stderr;
  int64_t ReturnCode = 0;

  vql::Row ToRow() const;
};

class ExecPlugin : public vql::Plugin {
 public:
  struct Options {
    size_t max_output = size_t{64} << 20;  // per stream
    std::chrono::milliseconds pipe_wait{2000};
  };
  ExecPlugin() = default;
  explicit ExecPlugin(Options opts) : opts_(opts) {}

  vql::PluginInfo Info() const override;
  vql::RowStream Call(runtime::Context ctx, std::shared_ptr<vql::Scope> scope, vql::CallArgs args) override;

 private:
  Options opts_;
  Calls calls_;
};

// The command's environment: `base` ("NAME=value" entries) followed by
// the text entries of `env` (an ordered dict), one entry per name, a
// later one replacing an earlier one in place. Entries that cannot be
// passed faithfully are skipped and logged.
std::vector<std::string> ExecEnvironment(const std::vector<std::string>& base, const vql::Value& env);

}  // namespace plugins
