// The agent's command line: subcommands, their options, help and version
// texts, and the checks that run before any configuration is read.
//
// A parse or validation failure prints the usage and "error: <message>" on
// standard error and ends the process with status 255; -h/--help prints
// the help of the current command and --version the version text, both on
// standard output with status 0.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace args {

struct InstallCmd {
  std::string IntakeKey;                 // --intake-key
  std::string Token;                     // --token
  bool DisableAutoUpdate = false;        // --disable-auto-update
  bool PlaybookRunner = false;           // --playbook-runner
  bool EventCollector = false;           // --event-collector
  bool ComplianceCollector = false;      // --compliance-collector
  bool RemoteOptimizationRules = false;  // --remote-optimization-rules
  std::string AgentName;                 // --name
  std::string Region;                    // --region
};

struct ServiceCmd {
  std::string Action;  // required positional argument
};

// One field per subcommand, set when that subcommand is on the command line.
struct Args {
  std::optional<InstallCmd> Install;
  bool Update = false;
  bool Uninstall = false;
  std::optional<ServiceCmd> Service;
  bool Watchdog = false;

  // First line of the help.
  static std::string Description();
  // "Version: <version>\nAgent ID: <id>". Computing it also runs the
  // watchdog self-registration check (see registerWatchdog).
  std::string Version() const;
};

// What a check calls to refuse the command line. The process's Failable
// prints the usage and "error: " + message and exits with status 255.
class Failable {
 public:
  virtual ~Failable() = default;
  virtual void Fail(const std::string& message) = 0;
};

// The install options' rules: roles implied by the key and the token,
// required companions, the region's form (lower-cased; the default
// region's slug becomes "").
void ValidateInstall(Failable& p, InstallCmd& cmd);
// The service action must be one of start, stop, restart, install, uninstall.
void ValidateService(Failable& p, const ServiceCmd& cmd);
// Empty, exactly three ASCII letters then one decimal digit, or the test
// region name.
bool IsRegionValid(std::string_view region);

// The region accepted besides the three-letters-one-digit form.
inline constexpr const char* kTestRegion = "test";

// The outcome of parsing without touching the process: `exit_status` is
// set when the process must end (help, version, error) with `out` for
// standard output and `err` for standard error.
struct Outcome {
  Args args;
  std::optional<int> exit_status;
  std::string out;
  std::string err;
};

// Parses `argv` (argv[0] is the program path, whose base name appears in
// the usage) and runs the checks.
Outcome ParseArgs(const std::vector<std::string>& argv);

// Parses the process's arguments; prints and exits as described above.
Args Parse(int argc, char** argv);

// The executable of the parent process ("" when unreadable).
std::string GetParentExecutable();

}  // namespace args
