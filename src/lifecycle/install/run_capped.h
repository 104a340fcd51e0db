// Running a downloaded executable for its version text without letting it
// hang or flood the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "kit/runtime/context.h"
#include "service/command.h"

namespace install {

struct CappedRun {
  size_t max_output = 64 * 1024;  // bytes of standard output kept; the rest is read and dropped
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
};

// Runs `path` with `args`: no standard input, standard error to /dev/null,
// standard output kept up to the cap. The process (and its process group)
// is killed when the time limit passes or `ctx` ends, which is an error.
// A non-zero exit is an error "exit status N" with the output kept.
service::CommandResult RunCapped(const runtime::Context& ctx, const std::string& path,
                                 const std::vector<std::string>& args, const CappedRun& limits = {});

}  // namespace install
