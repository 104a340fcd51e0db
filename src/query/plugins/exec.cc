#include "query/plugins/exec.h"

#include <unistd.h>

#include <memory>
#include <string_view>
#include <unordered_map>

#include "platform/logging/log.h"
#include "platform/utils/spawn.h"
#include "query/plugins/plugins.h"

extern char** environ;

namespace plugins {
namespace {

struct RunOutcome {
  runtime::Error err;      // start or wait failure, a signal, output too large
  bool by_signal = false;  // err says how a signal ended the command
  std::string out;
  std::string err_text;
  int64_t code = 0;
};

// Runs argv to its end (or its kill) with its outputs captured.
RunOutcome RunCommand(const runtime::Context& ctx, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env, const ExecPlugin::Options& opts) {
  RunOutcome res;
  res.code = -1;
  if (ctx.Done()) {
    res.err = ctx.Err();
    return res;
  }
  auto path = utils::LookPath(argv[0]);
  if (!path.ok()) {
    res.err = path.error();
    return res;
  }
  utils::RunOptions ro;
  ro.env = &env;
  ro.new_process_group = true;
  ro.capture_stdout = true;
  ro.capture_stderr = true;
  ro.max_output = opts.max_output;
  ro.overflow = utils::RunOptions::Overflow::kKill;
  ro.pipe_wait = opts.pipe_wait;
  utils::RunResult run = utils::RunProcess(ctx, *path, argv, ro);
  using Failure = utils::RunResult::Failure;
  if (run.failure != Failure::kNone && run.failure != Failure::kWait) {
    res.err = std::move(run.err);
    return res;
  }
  if (run.too_large) {
    res.err = runtime::Error::New("output too large");
    return res;
  }
  if (run.err) {
    res.err = std::move(run.err);
    return res;
  }
  res.out = std::move(run.out);
  res.err_text = std::move(run.err_out);
  if (run.exited) {
    res.code = run.exit_code;
  } else if (run.term_signal != 0) {
    res.err = runtime::Error::New("signal: " + utils::SignalText(run.term_signal));
    res.by_signal = true;
  }
  return res;
}

bool HoldsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

void PushRow(const runtime::Context& ctx, const vql::RowStream& out, const ExecResult& r) {
  PushResult(ctx, out, r.ToRow());
}

ExecResult FailedRow(std::string error) {
  ExecResult r;
  r.Failed = true;
  r.Error = std::move(error);
  r.ReturnCode = -1;
  return r;
}

// Sends one row per non-empty piece of `text` split at `sep`.
void PushPieces(const runtime::Context& ctx, const vql::RowStream& out, const std::string& text, const std::string& sep,
                int64_t code, bool is_stdout) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      ExecResult r;
      (is_stdout ? r.Stdout : r.Stderr) = text.substr(start, end - start);
      r.ReturnCode = code;
      PushRow(ctx, out, r);
    }
    start = end + sep.size();
  }
}

}  // namespace

vql::Row ExecResult::ToRow() const {
  vql::Row row = vql::Row::object();
  row["Failed"] = Failed;
  row["Error"] = Error;
  row["Stdout"] = Stdout;
  row["Stderr"] = Stderr;
  row["ReturnCode"] = ReturnCode;
  return row;
}

std::vector<std::string> ExecEnvironment(const std::vector<std::string>& base, const vql::Value& env) {
  std::vector<std::string> out;
  std::unordered_map<std::string, size_t> at;  // name -> index in out
  auto put = [&](std::string_view name, std::string_view value) {
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append("=").append(value);
    auto [it, fresh] = at.try_emplace(std::string(name), out.size());
    if (fresh) {
      out.push_back(std::move(entry));
    } else {
      out[it->second] = std::move(entry);
    }
  };
  for (const auto& e : base) {
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    put(std::string_view(e).substr(0, eq), std::string_view(e).substr(eq + 1));
  }
  if (env.is_object()) {
    for (const auto& [name, value] : env.items()) {
      const char* why = nullptr;
      if (name.empty() || name.find('=') != std::string::npos || HoldsNul(name)) {
        why = "invalid name";
      } else if (!value.is_string()) {
        why = "value is not a text";
      } else if (HoldsNul(value.get_ref<const std::string&>())) {
        why = "value holds NUL";
      }
      if (why) {
        logging::Warn().Str("name", name).Str("reason", why).Msg("Exec: Environment variable skipped");
        continue;
      }
      put(name, value.get_ref<const std::string&>());
    }
  }
  return out;
}

vql::PluginInfo ExecPlugin::Info() const {
  return {"exec",
          "Execute the command given by arguments.",
          {
              {"env", vql::ArgKind::kDict, false, "Environment variables to launch with."},
              {"separator", vql::ArgKind::kString, false, "Separator used to split stdout into rows."},
              {"arguments", vql::ArgKind::kStringList, true, "Arguments to run the command with."},
          }};
}

vql::RowStream ExecPlugin::Call(runtime::Context ctx, std::shared_ptr<vql::Scope> scope, vql::CallArgs args) {
  auto info = Info();
  const Options opts = opts_;
  return calls_.Run(ctx, [scope, info = std::move(info), args = std::move(args), opts](const runtime::Context& ctx,
                                                                                       const vql::RowStream& out) {
    auto parsed = vql::ExtractArgs(info, args);
    if (!parsed.ok()) {
      logging::Error().Err(parsed.error()).Msg("Exec: Error extracting args");
      PushRow(ctx, out, FailedRow("Error parsing args"));
      return;
    }
    const std::vector<std::string> argv = parsed->StringList("arguments");
    if (argv.empty()) {
      logging::Error().Msg("Exec: No command to run");
      PushRow(ctx, out, FailedRow("Error parsing args"));
      return;
    }
    logging::Info().Strs("args", argv).Msg("Exec: Running external command");

    // The command: its own context, ended with the calling scope.
    auto [cmd_ctx, cancel] = runtime::WithCancel(ctx);
    if (scope) {
      scope->AddDestructor([cancel = cancel] { cancel(); });
    }
    for (const auto& a : argv) {
      if (HoldsNul(a)) {
        cancel();
        logging::Error().Err("an argument holds a NUL character").Strs("Args", argv).Msg("Error creating command");
        PushRow(ctx, out, FailedRow("Error creating command to execute"));
        return;
      }
    }
    std::vector<std::string> base;
    for (char** e = environ; e && *e; ++e) base.emplace_back(*e);
    const std::vector<std::string> env = ExecEnvironment(base, parsed->Dict("env"));

    RunOutcome run = RunCommand(cmd_ctx, argv, env, opts);
    cancel();
    if (run.err) {
      // A command that a signal ended ran; only a failure to start or to
      // wait for it is the agent's error.
      if (!run.by_signal) logging::Error().Err(run.err).Msg("Exec: Error while running command");
      PushRow(ctx, out, FailedRow(run.err.message()));
      return;
    }
    const std::string sep = parsed->String("separator");
    if (sep.empty()) {
      ExecResult r;
      r.Stdout = std::move(run.out);
      r.Stderr = std::move(run.err_text);
      r.ReturnCode = run.code;
      PushRow(ctx, out, r);
      return;
    }
    PushPieces(ctx, out, run.out, sep, run.code, true);
    PushPieces(ctx, out, run.err_text, sep, run.code, false);
  });
}

}  // namespace plugins
