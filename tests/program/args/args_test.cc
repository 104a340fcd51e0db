// The command line: subcommands, options, validation messages, statuses
// and the help and version texts, parsed without ending the process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/identity.h"
#include "program/args/args.h"

namespace args {
namespace {

Outcome P(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "/opt/endpoint-agent/agent");
  return ParseArgs(rest);
}

struct RefusedCase {
  std::vector<std::string> argv;
  std::string message;
};

TEST(ArgsTest, ValidationFailuresEndWith255UsageAndMessage) {
  const std::vector<RefusedCase> cases = {
      {{"install"}, "An intake key or a token must be specified"},
      {{"install", "--event-collector"}, "--intake-key must be specified when using --event-collector"},
      {{"install", "--playbook-runner"},
       "Either --intake-key or --token must be specified when using --playbook-runner"},
      {{"install", "--token", "t", "--compliance-collector"},
       "--intake-key must be specified when using --compliance-collector"},
      {{"install", "--intake-key", "k", "--region", "ab12"},
       "--region must be composed of 3 letters followed by 1 number"},
      {{"install", "--intake-key", "k", "--region", "fra1.evil.example"},
       "--region must be composed of 3 letters followed by 1 number"},
      {{"install", "--intake-key", "k", "--region", "xfra1"},
       "--region must be composed of 3 letters followed by 1 number"},
      {{"install", "--intake-key", "k", "--region", "fr1"},
       "--region must be composed of 3 letters followed by 1 number"},
      {{"install", "--intake-key", "k", "--region", "TEST"},
       "--region must be composed of 3 letters followed by 1 number"},
      {{"service", "reload"}, "Invalid action. Allowed actions are: start, stop, restart, install, uninstall"},
      {{"service", "Start"}, "Invalid action. Allowed actions are: start, stop, restart, install, uninstall"},
      {{"service", ""}, "Invalid action. Allowed actions are: start, stop, restart, install, uninstall"},
  };
  for (const auto& c : cases) {
    Outcome o = P(c.argv);
    std::string shown = c.argv.empty() ? "" : c.argv[0];
    ASSERT_TRUE(o.exit_status.has_value()) << shown;
    EXPECT_EQ(*o.exit_status, 255) << shown;
    EXPECT_EQ(o.out, "") << shown;
    // The usage comes first, the message last, on its own line.
    EXPECT_EQ(o.err.rfind("Usage: agent " + c.argv[0], 0), 0u) << o.err;
    const std::string tail = "\nerror: " + c.message + "\n";
    ASSERT_GE(o.err.size(), tail.size()) << o.err;
    EXPECT_EQ(o.err.substr(o.err.size() - tail.size()), tail) << o.err;
  }
}

TEST(ArgsTest, ParseErrorsEndWith255) {
  const std::vector<std::vector<std::string>> cases = {
      {"bogus"},
      {"--intake-key", "k"},                        // an install option without the subcommand
      {"install", "--nope"},                        // unknown option
      {"install", "--intake-key"},                  // missing value
      {"install", "--intake-key", "--token", "t"},  // the next word is an option
      {"install", "--disable-auto-update=maybe", "--intake-key", "k"},
      {"service"},  // missing action
      {"service", "start", "extra"},
      {"update", "now"},
      {"watchdog", "--token", "t"},
  };
  for (const auto& argv : cases) {
    Outcome o = P(argv);
    ASSERT_TRUE(o.exit_status.has_value()) << argv[0];
    EXPECT_EQ(*o.exit_status, 255) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "");
    EXPECT_NE(o.err.find("\nerror: "), std::string::npos) << o.err;
    EXPECT_EQ(o.err.rfind("Usage: agent", 0), 0u) << o.err;
  }
}

TEST(ArgsTest, InstallOptionsAndImpliedRoles) {
  Outcome o = P({"install", "--intake-key", "KEY", "--token=TOK", "--disable-auto-update", "--compliance-collector",
                 "--remote-optimization-rules", "--name", "web 1", "--region", "ABC1"});
  ASSERT_FALSE(o.exit_status.has_value()) << o.err;
  ASSERT_TRUE(o.args.Install.has_value());
  const InstallCmd& c = *o.args.Install;
  EXPECT_EQ(c.IntakeKey, "KEY");
  EXPECT_EQ(c.Token, "TOK");
  EXPECT_TRUE(c.DisableAutoUpdate);
  EXPECT_TRUE(c.EventCollector);  // implied by the intake key
  EXPECT_TRUE(c.PlaybookRunner);  // implied by the token
  EXPECT_TRUE(c.ComplianceCollector);
  EXPECT_TRUE(c.RemoteOptimizationRules);
  EXPECT_EQ(c.AgentName, "web 1");
  EXPECT_EQ(c.Region, "abc1");  // stored in lower case
  EXPECT_FALSE(o.args.Service || o.args.Update || o.args.Uninstall || o.args.Watchdog);

  Outcome token_only = P({"install", "--token", "t"});
  ASSERT_FALSE(token_only.exit_status.has_value()) << token_only.err;
  EXPECT_TRUE(token_only.args.Install->PlaybookRunner);
  EXPECT_FALSE(token_only.args.Install->EventCollector);

  Outcome flag_false = P({"install", "--intake-key", "k", "--disable-auto-update=false"});
  ASSERT_FALSE(flag_false.exit_status.has_value()) << flag_false.err;
  EXPECT_FALSE(flag_false.args.Install->DisableAutoUpdate);
}

TEST(ArgsTest, RegionForms) {
  struct Case {
    std::string region;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},       {"abc1", true},  {"ABC9", true},   {"test", true},    {"ab12", false}, {"abcd", false},
      {"abc12", false}, {"1abc", false}, {"xabc1", false}, {"abc1\n", false}, {"a-c1", false}, {"ábc1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRegionValid(c.region), c.valid) << "'" << c.region << "'";
}

TEST(ArgsTest, DefaultRegionSlugIsStoredEmpty) {
  // Checked directly: the slug of the compiled-in default region need not
  // have the three-letters-one-digit form.
  class Recorder : public Failable {
   public:
    void Fail(const std::string& m) override { failures.push_back(m); }
    std::vector<std::string> failures;
  };
  Recorder r;
  InstallCmd c;
  c.IntakeKey = "k";
  c.Region = "Abc1";
  ValidateInstall(r, c);
  EXPECT_TRUE(r.failures.empty());
  EXPECT_EQ(c.Region, "abc1");
  // A failing check stops at its first message.
  InstallCmd none;
  none.Region = "zz";
  ValidateInstall(r, none);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0], "An intake key or a token must be specified");
}

TEST(ArgsTest, ServiceActionsAndPlainSubcommands) {
  for (const char* action : {"start", "stop", "restart", "install", "uninstall"}) {
    Outcome o = P({"service", action});
    ASSERT_FALSE(o.exit_status.has_value()) << o.err;
    ASSERT_TRUE(o.args.Service.has_value());
    EXPECT_EQ(o.args.Service->Action, action);
  }
  EXPECT_TRUE(P({"update"}).args.Update);
  EXPECT_TRUE(P({"uninstall"}).args.Uninstall);
  EXPECT_TRUE(P({"watchdog"}).args.Watchdog);
  Outcome none = P({});
  EXPECT_FALSE(none.exit_status.has_value());
  EXPECT_FALSE(none.args.Install || none.args.Service || none.args.Update || none.args.Uninstall || none.args.Watchdog);
}

TEST(ArgsTest, VersionAndHelp) {
  const std::string version = "Version: " + config::AgentVersion() + "\nAgent ID: " + config::AgentID() + "\n";
  for (const auto& argv : std::vector<std::vector<std::string>>{{"--version"}, {"service", "--version"}}) {
    Outcome o = P(argv);
    ASSERT_TRUE(o.exit_status.has_value());
    EXPECT_EQ(*o.exit_status, 0);
    EXPECT_EQ(o.out, version);
    EXPECT_EQ(o.err, "");
  }

  Outcome top = P({"-h"});
  ASSERT_TRUE(top.exit_status.has_value());
  EXPECT_EQ(*top.exit_status, 0);
  EXPECT_EQ(top.out.rfind("Queltaio Endpoint agent\nUsage: agent", 0), 0u) << top.out;
  for (const char* text : {"install the agent", "update the agent", "uninstall the agent", "control the service",
                           "Run the watchdog service"}) {
    EXPECT_NE(top.out.find(text), std::string::npos) << text;
  }

  Outcome install = P({"install", "--help"});
  ASSERT_TRUE(install.exit_status.has_value());
  EXPECT_EQ(*install.exit_status, 0);
  for (const char* text :
       {"--intake-key INTAKE-KEY", "intake key to send events", "Token for the playbook runner", "disable auto-update",
        "declare the agent as a playbook runner", "declare the agent as an event collector",
        "declare the agent as a compliance collector", "fetch optimization rules remotely from the platform",
        "Set the name of the agent", "Set the region the agent will communicate with"}) {
    EXPECT_NE(install.out.find(text), std::string::npos) << text;
  }
  // Help wins over the checks that would refuse the same command line.
  EXPECT_EQ(*P({"service", "-h"}).exit_status, 0);
}

// The text with every run of blanks and line breaks made one space, so
// that a check does not depend on where the help wraps.
std::string Flat(const std::string& s) {
  std::string out;
  for (char c : s) {
    const bool blank = c == ' ' || c == '\n';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

TEST(ArgsTest, HelpSaysWhatTheProgramAndEachCommandDo) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> texts;  // each found in the help, wrapping aside
  };
  const std::vector<Case> cases = {
      {{"--help"},
       {"Usage: agent [--version] [<command> [<args>]]",
        "With no command, runs the agent service in the foreground until SIGTERM or SIGINT",
        "As root it takes over the kernel's audit system while it runs",
        "Run \"agent <command> --help\" for what a command does and its options."}},
      {{"install", "--help"},
       {"Usage: agent install [--intake-key INTAKE-KEY] [--token TOKEN] [--disable-auto-update]",
        "[--name NAME] [--region REGION]",
        "Writes the options into /etc/endpoint-agent/config.yaml, copies this executable to "
        "/opt/endpoint-agent/agent, and installs and starts the agent service and its watchdog."}},
      {{"update", "--help"},
       {"Usage: agent update",
        "Asks the management server for a newer release; when there is one, checks its "
        "signature and a test run, puts it in place of the installed executable"}},
      {{"uninstall", "--help"},
       {"Usage: agent uninstall",
        "Stops and removes the agent and watchdog services, then deletes "
        "/etc/endpoint-agent, /var/lib/endpoint-agent, /var/log/endpoint-agent and "
        "/opt/endpoint-agent."}},
      {{"service", "--help"},
       {"Usage: agent service ACTION", "Controls the agent service through the host's init system.",
        "ACTION what to do with the agent service, one of the actions below"}},
      {{"watchdog", "--help"},
       {"Usage: agent watchdog", "every 60 s it checks the agent service and starts it when it is not running"}},
  };
  for (const auto& c : cases) {
    Outcome o = P(c.argv);
    ASSERT_TRUE(o.exit_status.has_value()) << c.argv[0];
    EXPECT_EQ(*o.exit_status, 0);
    EXPECT_EQ(o.err, "");
    // The description stays the first line, the usage the second.
    EXPECT_EQ(o.out.rfind("Queltaio Endpoint agent\nUsage: agent", 0), 0u) << o.out;
    const std::string flat = Flat(o.out);
    for (const auto& t : c.texts) EXPECT_NE(flat.find(t), std::string::npos) << c.argv[0] << ": " << t << "\n" << o.out;
    // Help fits an 80-column terminal.
    for (const auto& line : Lines(o.out)) EXPECT_LE(line.size(), 79u) << c.argv[0] << ": " << line;
  }
}

TEST(ArgsTest, ServiceHelpListsTheFiveActionsInOrder) {
  Outcome o = P({"service", "--help"});
  ASSERT_TRUE(o.exit_status.has_value());
  const std::vector<std::pair<std::string, std::string>> actions = {
      {"start", "start the agent service"},
      {"stop", "stop the agent service"},
      {"restart", "stop the agent service, then start it"},
      {"install", "register the agent service with the init system (not started)"},
      {"uninstall", "remove the agent service from the init system"},
  };
  const auto lines = Lines(o.out);
  size_t at = 0;
  for (const auto& [name, help] : actions) {
    // A row: the action in the left column, its help beside it.
    const std::string row = "  " + name + std::string(23 - name.size(), ' ');
    size_t i = at;
    while (i < lines.size() && lines[i].rfind(row, 0) != 0) ++i;
    ASSERT_LT(i, lines.size()) << "no row for " << name << " after line " << at << "\n" << o.out;
    std::string text = lines[i].substr(row.size());
    for (size_t j = i + 1; j < lines.size() && lines[j].rfind(std::string(25, ' '), 0) == 0; ++j) {
      text += " " + lines[j].substr(25);
    }
    EXPECT_EQ(text, help) << name;
    at = i + 1;
  }
  // Every listed action passes the check; the list and the check agree.
  for (const auto& a : actions) EXPECT_FALSE(P({"service", a.first}).exit_status.has_value()) << a.first;
}

}  // namespace
}  // namespace args
