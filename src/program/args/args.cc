#include "program/args/args.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "config/identity.h"
#include "kit/text/ascii.h"
#include "lifecycle/install/setup_lock.h"
#include "lifecycle/watchdog/watchdog.h"
#include "platform/logging/log.h"

namespace args {

namespace {

// A declared option: its flag, value placeholder (empty for a flag), help
// text and where it lands in the install record.
struct Option {
  const char* flag;
  const char* placeholder;
  const char* help;
  std::function<void(InstallCmd&, const std::string&)> set_text;
  bool InstallCmd::*set_flag;
};

const std::vector<Option>& InstallOptions() {
  static const std::vector<Option> opts = {
      {"--intake-key", "INTAKE-KEY", "intake key to send events",
       [](InstallCmd& c, const std::string& v) { c.IntakeKey = v; }, nullptr},
      {"--token", "TOKEN", "Token for the playbook runner", [](InstallCmd& c, const std::string& v) { c.Token = v; },
       nullptr},
      {"--disable-auto-update", "", "disable auto-update", nullptr, &InstallCmd::DisableAutoUpdate},
      {"--playbook-runner", "", "declare the agent as a playbook runner", nullptr, &InstallCmd::PlaybookRunner},
      {"--event-collector", "", "declare the agent as an event collector", nullptr, &InstallCmd::EventCollector},
      {"--compliance-collector", "", "declare the agent as a compliance collector", nullptr,
       &InstallCmd::ComplianceCollector},
      {"--remote-optimization-rules", "", "fetch optimization rules remotely from the platform", nullptr,
       &InstallCmd::RemoteOptimizationRules},
      {"--name", "NAME", "Set the name of the agent", [](InstallCmd& c, const std::string& v) { c.AgentName = v; },
       nullptr},
      {"--region", "REGION", "Set the region the agent will communicate with",
       [](InstallCmd& c, const std::string& v) { c.Region = v; }, nullptr},
  };
  return opts;
}

struct Command {
  const char* name;
  const char* help;         // the row in the top-level list
  const char* description;  // the paragraph of the command's own help
};

const std::vector<Command>& Commands() {
  static const std::vector<Command> cmds = {
      {"install", "install the agent",
       "Writes the options into /etc/endpoint-agent/config.yaml, copies this executable to "
       "/opt/endpoint-agent/agent, and installs and starts the agent service and its watchdog."},
      {"update", "update the agent",
       "Asks the management server for a newer release; when there is one, checks its signature and a test "
       "run, puts it in place of the installed executable and restarts the services."},
      {"uninstall", "uninstall the agent",
       "Stops and removes the agent and watchdog services, then deletes /etc/endpoint-agent, "
       "/var/lib/endpoint-agent, /var/log/endpoint-agent and /opt/endpoint-agent."},
      {"service", "control the service", "Controls the agent service through the host's init system."},
      {"watchdog", "Run the watchdog service",
       "Runs the watchdog service in the foreground: every 60 s it checks the agent service and starts it "
       "when it is not running (the watchdog's init-system entry runs this)."},
  };
  return cmds;
}

// The actions of `service`, in the order of the validation message.
struct Action {
  const char* name;
  const char* help;
};
const std::vector<Action>& ServiceActions() {
  static const std::vector<Action> actions = {
      {"start", "start the agent service"},
      {"stop", "stop the agent service"},
      {"restart", "stop the agent service, then start it"},
      {"install", "register the agent service with the init system (not started)"},
      {"uninstall", "remove the agent service from the init system"},
  };
  return actions;
}

// What the program does without a command.
constexpr const char* kNoCommand =
    "With no command, runs the agent service in the foreground until SIGTERM or SIGINT (this is how the "
    "init system starts it once \"install\" has set it up). As root it takes over the kernel's audit system "
    "while it runs: it loads its audit rules and registers as the audit daemon.";

constexpr size_t kWidth = 79;

// `text` wrapped at word boundaries to lines of at most `width`
// characters, each line after `indent` spaces.
std::string Wrap(std::string_view text, size_t indent = 0, size_t width = kWidth) {
  const std::string pad(indent, ' ');
  std::string out, line;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(pos, end - pos);
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
      out += pad + line + "\n";
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
    pos = end + 1;
  }
  if (!line.empty()) out += pad + line + "\n";
  return out;
}

// One help row: the left column padded to 25 characters, or on a line of
// its own when it is longer; the help wrapped in the right column.
void Row(std::string& out, const std::string& left, const std::string& help) {
  constexpr size_t kColumn = 25;
  std::string l = "  " + left;
  std::string right = Wrap(help, kColumn);
  if (right.empty()) right = "\n";
  if (l.size() >= kColumn) {
    out += l + "\n" + right;
  } else {
    out += l + right.substr(l.size());
  }
}

void GlobalRows(std::string& out) {
  Row(out, "--help, -h", "display this help and exit");
  Row(out, "--version", "display version and exit");
}

std::string Usage(const std::string& prog, const std::string& cmd) {
  std::string u = "Usage: " + prog;
  if (cmd.empty()) return u + " [--version] [<command> [<args>]]\n";
  u += " " + cmd;
  if (cmd == "install") {
    // The options continue under the first one.
    const size_t indent = u.size() + 1;
    std::string line = u;
    u.clear();
    for (const auto& o : InstallOptions()) {
      std::string item = std::string("[") + o.flag + (o.placeholder[0] ? std::string(" ") + o.placeholder : "") + "]";
      if (line.size() + 1 + item.size() > kWidth && line.size() > indent) {
        u += line + "\n";
        line = std::string(indent - 1, ' ');
      }
      line += " " + item;
    }
    return u + line + "\n";
  }
  if (cmd == "service") u += " ACTION";
  return u + "\n";
}

std::string Help(const std::string& prog, const std::string& cmd) {
  std::string h = Args::Description() + "\n" + Usage(prog, cmd);
  if (cmd.empty()) {
    h += "\n" + Wrap(kNoCommand);
    h += "\nOptions:\n";
    GlobalRows(h);
    h += "\nCommands:\n";
    for (const auto& c : Commands()) Row(h, c.name, c.help);
    h += "\nRun \"" + prog + " <command> --help\" for what a command does and its options.\n";
    return h;
  }
  for (const auto& c : Commands()) {
    if (cmd == c.name) h += "\n" + Wrap(c.description);
  }
  if (cmd == "service") {
    h += "\nPositional arguments:\n";
    Row(h, "ACTION", "what to do with the agent service, one of the actions below");
    h += "\nActions:\n";
    for (const auto& a : ServiceActions()) Row(h, a.name, a.help);
  }
  if (cmd == "install") {
    h += "\nOptions:\n";
    for (const auto& o : InstallOptions()) {
      std::string left = o.flag;
      if (o.placeholder[0]) left += std::string(" ") + o.placeholder;
      Row(h, left, o.help);
    }
  }
  h += "\nGlobal options:\n";
  GlobalRows(h);
  return h;
}

// Raised by the parser's Failable to unwind to ParseArgs.
struct Refused {
  std::string message;
};

class ThrowingFailable : public Failable {
 public:
  void Fail(const std::string& message) override { throw Refused{message}; }
};

std::optional<bool> ParseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Run by the installed agent (the updater's version test of a new
// executable), any start installs and starts the watchdog service first,
// under the set-up lock that the installer and the running agent take for
// the same service. Errors are ignored: the mode that follows is what was
// asked for.
void registerWatchdog() {
  std::string parent = GetParentExecutable();
  if (parent.empty() || parent != config::GetExecutableFullPath()) return;
  try {
    watchdog::Settings settings;
    settings.executable = config::GetExecutableFullPath();
    auto watchdog = watchdog::NewWatchdog(nullptr, std::move(settings));
    // Errors are ignored: the mode that follows is what was asked for.
    (void)install::RegisterService(*watchdog);
  } catch (const std::exception&) {
    // The service object cannot be made on this host: nothing to register.
  }
}

}  // namespace

std::string Args::Description() { return "Queltaio Endpoint agent"; }

std::string Args::Version() const {
  registerWatchdog();
  return "Version: " + config::AgentVersion() + "\nAgent ID: " + config::AgentID();
}

std::string GetParentExecutable() {
  std::string link = "/proc/" + std::to_string(::getppid()) + "/exe";
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

bool IsRegionValid(std::string_view region) {
  if (region.empty() || region == kTestRegion) return true;
  // The whole text must have the form: it becomes part of a host name.
  return region.size() == 4 && IsAsciiLetter(region[0]) && IsAsciiLetter(region[1]) && IsAsciiLetter(region[2]) &&
         region[3] >= '0' && region[3] <= '9';
}

void ValidateInstall(Failable& p, InstallCmd& cmd) {
  if (!cmd.IntakeKey.empty()) cmd.EventCollector = true;
  if (!cmd.Token.empty()) cmd.PlaybookRunner = true;
  if (cmd.EventCollector && cmd.IntakeKey.empty()) {
    return p.Fail("--intake-key must be specified when using --event-collector");
  }
  if (cmd.PlaybookRunner && cmd.IntakeKey.empty() && cmd.Token.empty()) {
    return p.Fail("Either --intake-key or --token must be specified when using --playbook-runner");
  }
  if (!cmd.EventCollector && !cmd.PlaybookRunner) return p.Fail("An intake key or a token must be specified");
  if (!IsRegionValid(cmd.Region)) return p.Fail("--region must be composed of 3 letters followed by 1 number");
  cmd.Region = text::AsciiLower(cmd.Region);
  if (cmd.Region == config::kDefaultRegion) cmd.Region.clear();
  if (cmd.ComplianceCollector && cmd.IntakeKey.empty()) {
    return p.Fail("--intake-key must be specified when using --compliance-collector");
  }
}

void ValidateService(Failable& p, const ServiceCmd& cmd) {
  for (const auto& a : ServiceActions()) {
    if (cmd.Action == a.name) return;
  }
  p.Fail("Invalid action. Allowed actions are: start, stop, restart, install, uninstall");
}

namespace {

// The base name of argv[0], as the usage shows it.
std::string ProgramName(const std::vector<std::string>& argv) {
  if (argv.empty()) return "agent";
  size_t slash = argv[0].rfind('/');
  return slash == std::string::npos ? argv[0] : argv[0].substr(slash + 1);
}

// Applies the install option at argv[i] ("--name", "--name=value", or
// "--name value", which moves `i` past the value). Returns the refusal's
// text, if any.
std::optional<std::string> ParseInstallOption(const std::vector<std::string>& argv, size_t& i, InstallCmd& install) {
  const std::string& a = argv[i];
  std::string name = a;
  std::optional<std::string> inline_value;
  if (size_t eq = a.find('='); eq != std::string::npos) {
    name = a.substr(0, eq);
    inline_value = a.substr(eq + 1);
  }
  const Option* opt = nullptr;
  for (const auto& op : InstallOptions()) {
    if (name == op.flag) opt = &op;
  }
  if (opt == nullptr) return "unknown argument " + a;
  if (opt->set_flag != nullptr) {
    bool value = true;
    if (inline_value) {
      auto b = ParseBool(*inline_value);
      if (!b) return "error processing " + name + ": invalid boolean value '" + *inline_value + "'";
      value = *b;
    }
    install.*(opt->set_flag) = value;
    return std::nullopt;
  }
  std::string value;
  if (inline_value) {
    value = *inline_value;
  } else {
    if (i + 1 >= argv.size() || (argv[i + 1].size() > 1 && argv[i + 1][0] == '-')) {
      return "missing value for " + name;
    }
    value = argv[++i];
  }
  opt->set_text(install, value);
  return std::nullopt;
}

// Marks the subcommand `name` as chosen; false when there is none of that
// name.
bool ChooseSubcommand(const std::string& name, Args& args) {
  if (name == "install")
    args.Install.emplace();
  else if (name == "update")
    args.Update = true;
  else if (name == "uninstall")
    args.Uninstall = true;
  else if (name == "service")
    args.Service.emplace();
  else if (name == "watchdog")
    args.Watchdog = true;
  else
    return false;
  return true;
}

}  // namespace

Outcome ParseArgs(const std::vector<std::string>& argv) {
  Outcome o;
  const std::string prog = ProgramName(argv);
  std::string cmd;  // the subcommand seen so far
  // The parser builds the version text up front, whatever the mode.
  const std::string version = o.args.Version();
  auto fail = [&](const std::string& message) {
    o.exit_status = 255;
    o.err = Usage(prog, cmd) + "error: " + message + "\n";
    return o;
  };
  bool have_action = false;
  // The service's action, or "too many" for any other positional argument.
  auto positional = [&](const std::string& a) -> std::optional<std::string> {
    if (cmd == "service" && !have_action) {
      o.args.Service->Action = a;
      have_action = true;
      return std::nullopt;
    }
    return "too many positional arguments at '" + a + "'";
  };
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") {
      // Everything after is positional.
      for (++i; i < argv.size(); ++i) {
        if (auto refused = positional(argv[i])) return fail(*refused);
      }
      break;
    }
    if (a == "-h" || a == "--help") {
      o.exit_status = 0;
      o.out = Help(prog, cmd);
      return o;
    }
    if (a == "--version") {
      o.exit_status = 0;
      o.out = version + "\n";
      return o;
    }
    if (a.size() > 1 && a[0] == '-') {
      if (cmd != "install") return fail("unknown argument " + a);
      if (auto refused = ParseInstallOption(argv, i, *o.args.Install)) return fail(*refused);
      continue;
    }
    if (cmd.empty()) {
      if (!ChooseSubcommand(a, o.args)) return fail("invalid subcommand: " + a);
      cmd = a;
      continue;
    }
    if (auto refused = positional(a)) return fail(*refused);
  }
  if (cmd == "service" && !have_action) return fail("ACTION is required");

  ThrowingFailable p;
  try {
    if (o.args.Install) ValidateInstall(p, *o.args.Install);
    if (o.args.Service) ValidateService(p, *o.args.Service);
  } catch (const Refused& r) {
    return fail(r.message);
  }
  return o;
}

Args Parse(int argc, char** argv) {
  std::vector<std::string> v(argv, argv + argc);
  Outcome o = ParseArgs(v);
  if (o.exit_status) {
    std::fputs(o.out.c_str(), stdout);
    std::fputs(o.err.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(*o.exit_status);
  }
  return o.args;
}

}  // namespace args
