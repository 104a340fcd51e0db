#include "service/command.h"

#include "kit/runtime/context.h"
#include "platform/utils/quote.h"
#include "platform/utils/spawn.h"

namespace service {

std::string Quote(const std::string& s) { return utils::GoQuote(s); }

namespace {

// The command's outcome from how it ended: a non-zero exit or a signal is
// an error, with the status the back-ends report.
void SetExitOutcome(const utils::RunResult& run, CommandResult& res) {
  if (run.exited && run.exit_code != 0) {
    res.status = run.exit_code;
    res.err = runtime::Error::New("exit status " + std::to_string(res.status));
  } else if (!run.exited && run.term_signal != 0) {
    res.status = -1;
    res.err = runtime::Error::New("signal: " + utils::SignalText(run.term_signal));
  }
}

}  // namespace

CommandResult ExecRunner::Run(const std::string& name, bool read_output, const std::vector<std::string>& args) {
  CommandResult res;
  const std::string q = Quote(name);
  auto path = LookPath(name);
  if (!path) {
    res.err = runtime::Error::Wrap(path.error(), q + " failed");
    return res;
  }

  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(name);
  argv.insert(argv.end(), args.begin(), args.end());
  utils::RunOptions opts;
  opts.capture_stdout = read_output;
  // Init-system commands run to their end: nothing cancels them.
  utils::RunResult run = utils::RunProcess(runtime::Context::Background(), *path, argv, opts);
  using Failure = utils::RunResult::Failure;
  switch (run.failure) {
    case Failure::kNone:
      break;
    case Failure::kPipe:
      res.err = runtime::Error::Wrap(run.err, q + " failed to connect stdout pipe");
      return res;
    case Failure::kStart:
      res.err = runtime::Error::Wrap(run.err, q + " failed");
      return res;
    case Failure::kPoll:
      res.err = runtime::Error::Wrap(run.err, q + " failed while attempting to read stdout");
      return res;
    case Failure::kWait:
      if (run.read_err) break;  // the read failure is the one reported
      res.err = runtime::Error::Wrap(run.err, q + " failed");
      return res;
  }
  if (run.read_err) {
    res.err = runtime::Error::Wrap(run.read_err, q + " failed while attempting to read stdout");
    return res;
  }
  res.output = std::move(run.out);
  SetExitOutcome(run, res);
  return res;
}

std::shared_ptr<CommandRunner> DefaultRunner() {
  static const std::shared_ptr<CommandRunner> runner = std::make_shared<ExecRunner>();
  return runner;
}

}  // namespace service
