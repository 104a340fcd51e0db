#include "lifecycle/install/run_capped.h"

#include <string>

#include "platform/utils/spawn.h"

namespace install {

service::CommandResult RunCapped(const runtime::Context& ctx, const std::string& path,
                                 const std::vector<std::string>& args, const CappedRun& limits) {
  service::CommandResult r;
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());
  utils::RunOptions opts;
  // Its own process group, so a time-out ends whatever it started too.
  opts.new_process_group = true;
  opts.capture_stdout = true;
  opts.max_output = limits.max_output;
  opts.overflow = utils::RunOptions::Overflow::kDrop;
  // The time limit ends the run as a cancel would; which of the two it
  // was is told from the caller's context.
  auto [run_ctx, cancel] = runtime::WithTimeout(ctx, limits.timeout);
  utils::RunResult run = utils::RunProcess(run_ctx, path, argv, opts);
  cancel();
  if (run.failure != utils::RunResult::Failure::kNone) {
    r.err = std::move(run.err);
    return r;
  }
  r.output = std::move(run.out);
  if (run.killed) {
    r.status = -1;
    r.err =
        runtime::Error::New(ctx.Done() ? "killed: the update was cancelled" : "killed: no exit within the time limit");
    return r;
  }
  r.status = run.exited ? run.exit_code : -1;
  if (r.status != 0) r.err = runtime::Error::New("exit status " + std::to_string(r.status));
  return r;
}

}  // namespace install
