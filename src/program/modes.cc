#include "program/modes.h"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>

#include "config/config.h"
#include "config/identity.h"
#include "config/service_definition.h"
#include "kit/runtime/supervisor.h"
#include "kit/runtime/task.h"
#include "lifecycle/install/install.h"
#include "lifecycle/install/updater.h"
#include "lifecycle/watchdog/watchdog.h"
#include "platform/utils/descriptors.h"
#include "platform/utils/recover.h"
#include "program/args/args.h"
#include "program/program.h"
#include "program/settings.h"
#include "service/command.h"

namespace program {

namespace {

// The lifecycle tools' settings, with the installed executable's path.
watchdog::Settings WatchdogSettings() {
  auto s = watchdog::Settings::From(config::Store::Process());
  s.executable = config::GetExecutableFullPath();
  return s;
}

install::UpdaterSettings UpdaterSettings() {
  auto s = install::UpdaterSettings::From(config::Store::Process());
  s.executable_path = config::GetExecutableFullPath();
  return s;
}

// Hands the service's logger to the logging set-up.
class ServiceLoggerAdapter : public logging::ServiceLogger {
 public:
  explicit ServiceLoggerAdapter(service::Service& s) : s_(s) {}
  runtime::Result<std::shared_ptr<logging::SystemLogger>> Logger(runtime::Channel<runtime::Error>* errs) override {
    // The queue lives as long as the process; the shared handle must not own it.
    service::ErrorQueue q(errs, [](runtime::Channel<runtime::Error>*) {});
    auto l = s_.Logger(q);
    if (!l) return l.error();
    return std::shared_ptr<logging::SystemLogger>(*l);
  }

 private:
  service::Service& s_;
};

// When this process started: temporary files of replacements older than
// this are an earlier run's leftovers.
std::chrono::system_clock::time_point RunStarted() {
  static const std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
  return started;
}

// Start-of-run housekeeping, on a task of its own, each result ignored.
// The downloads folder is emptied before it (CleanEarlierDownloads).
void Housekeeping(std::shared_ptr<service::Service> svc, std::shared_ptr<service::Service> watchdog) {
  (void)install::InstallAndStartService(*watchdog);  // logged inside
  config::UpdateServiceDefinition(svc->Platform(), config::AgentUnitPath(), [] {
    return service::DefaultRunner()->Run("systemctl", false, {"daemon-reload"}).err;
  });
  // Best effort: what is left is removed at the next start.
  (void)install::RemoveOldBinaries(config::InstallDir(), RunStarted());
}

// Empties the downloads folder before any worker runs: the update
// watcher's first check downloads into it at once, and the housekeeping
// thread, slowed by the watchdog's set-up, would otherwise remove that
// download before it is put in place. (Old executables can wait for the
// housekeeping: it keeps the temporary file of a replacement of this run,
// and the backup of one goes at the restart that follows it anyway.)
void CleanEarlierDownloads() {
  // Best effort: what is left is removed at the next start.
  runtime::RunGuarded([] { (void)install::CleanDownloadDir(config::DataDir()); },
                      utils::LoggedRecovery("Housekeeping exited"));
}

void ConsoleLogger() { logging::ConfigureLogger(true, false, LoggingSettingsFrom(config::Store::Process())); }

// Ends a mode whose failure was logged at level fatal.
int FatalExit() {
  logging::FlushAll();
  return 1;
}

install::InstallOptions OptionsFrom(const args::InstallCmd& c) {
  install::InstallOptions o;
  o.IntakeKey = c.IntakeKey;
  o.Token = c.Token;
  o.DisableAutoUpdate = c.DisableAutoUpdate;
  o.PlaybookRunner = c.PlaybookRunner;
  o.EventCollector = c.EventCollector;
  o.ComplianceCollector = c.ComplianceCollector;
  o.RemoteOptimizationRules = c.RemoteOptimizationRules;
  o.AgentName = c.AgentName;
  o.Region = c.Region;
  return o;
}

int InstallMode(const args::InstallCmd& cmd) {
  install::Collaborators with;
  with.store = &config::Store::Process();
  with.install_path = config::GetExecutableFullPath();
  with.new_service = [] { return NewService(); };
  with.console_logger = ConsoleLogger;
  auto svc = install::Install(OptionsFrom(cmd), with);
  if (!svc.ok()) return FatalExit();
  auto watchdog = watchdog::NewWatchdog(*svc, WatchdogSettings());
  if (auto err = install::InstallAndStartService(*watchdog)) {
    logging::Error().Err(err).Msg("Failed to install the watchdog but agent was installed successfully");
  }
  logging::FlushAll();
  return 0;
}

int RunAgent(const std::shared_ptr<service::Service>& svc, const std::shared_ptr<service::Service>& watchdog) {
  SetupLoggers(*svc);
  RaiseOpenFileLimit();
  // Never destroyed: the process ends without waiting for housekeeping.
  auto* background = new runtime::Supervisor();
  runtime::RunGuarded(
      [&] {
        // Threads started from here on inherit the mask, so only the
        // service manager's wait takes SIGTERM and SIGINT.
        service::BlockStopSignals();
        CleanEarlierDownloads();
        if (auto err = background->Go(
                "housekeeping", [svc, watchdog] { Housekeeping(svc, watchdog); },
                utils::LoggedRecovery("Housekeeping exited"))) {
          throw std::runtime_error(err.message());
        }
        if (auto err = svc->Run()) logging::Error().Err(err).Msg("error while running the service");
      },
      utils::LoggedPanic("Service exited because of panic error"));
  // The housekeeping task is not awaited: end without running exit-time
  // destructors under it (the supervisor is never destroyed).
  logging::FlushAll();
  std::fflush(stdout);
  runtime::ExitProcess(0, "");
}

}  // namespace

void GenerateUserErrorMessage(const std::string& action, service::Status status, const runtime::Error& err) {
  if (action == "stop" && status == service::StatusStopped) {
    logging::Info().Msg("Service is already stopped.");
  } else if (action == "start" && status == service::StatusRunning) {
    logging::Info().Msg("Service is already running.");
  } else if (action == "install" && (status == service::StatusStopped || status == service::StatusRunning)) {
    logging::Info().Msg("Service is already install.");
  } else if (action == "restart" && status == service::StatusStopped) {
    logging::Info().Msg("Service is stopped; use 'start' to restart it.");
  } else {
    logging::Error().Err(err).Msg("Exiting with error");
  }
}

runtime::Error ControlService(const std::string& action, service::Service& svc) {
  logging::ConfigureLogger(true, false, LoggingSettingsFrom(config::Store::Process()));
  auto err = service::Control(svc, action);
  if (!err) return {};
  auto status = svc.Status();
  if (!status) {
    logging::Error().Err(err).Msg("Exiting with error");
    return err;
  }
  GenerateUserErrorMessage(action, *status, err);
  return err;
}

void SetupLoggers(service::Service& svc) {
  ServiceLoggerAdapter adapter(svc);
  SetSystemLogger(logging::ConfigureServiceLogger(adapter));
  auto sys = service::ChosenSystem();
  bool interactive = !sys || sys->Interactive();
  logging::ConfigureLogger(interactive, true, LoggingSettingsFrom(config::Store::Process()));
}

void RaiseOpenFileLimit() {
  auto raised = utils::RaiseOpenFileLimit();
  if (!raised.ok()) {
    // The watched log files then share what there is (the watcher keeps a
    // reserve for the rest of the agent).
    logging::Warn().Err(raised.error()).Msg("Could not raise the open-file limit");
  }
}

int Main(int argc, char** argv) {
  // Two malloc arenas instead of one per thread: the agent's threads mostly
  // sleep, and each arena of its own keeps what its thread once used. This
  // holds the agent's resident memory after a burst of events to about
  // two-thirds, for no measurable CPU (the event road runs on few threads).
  mallopt(M_ARENA_MAX, kMallocArenas);
  // Reads the start time now, the first thing of the run.
  (void)RunStarted();
  // Environment overrides apply in every mode, before anything reads the store.
  config::BindEnvironment();
  // The agent ID comes before the command line: the version text shows it.
  try {
    config::InitIdentity();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  args::Args a = args::Parse(argc, argv);
  if (a.Install) {
    try {
      return InstallMode(*a.Install);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 2;
    }
  }

  config::RestoreOldConfIfNeeded();
  if (auto err = config::ReadConfig(config::Store::Process())) {
    logging::ConfigureLogger(true, true, LoggingSettingsFrom(config::Store::Process()));
    logging::Error().Err(err).Msg("Impossible to read the configuration file. Is the agent installed?");
    logging::FlushAll();
    return 1;
  }
  config::UpgradeConfigFile(config::Store::Process());

  std::shared_ptr<service::Service> svc;
  std::shared_ptr<service::Service> watchdog;
  try {
    auto made = NewService();
    if (!made.ok()) {
      std::fprintf(stderr, "%s\n", made.error().message().c_str());
      return 2;
    }
    svc = std::move(*made);
    watchdog = watchdog::NewWatchdog(svc, WatchdogSettings());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  if (a.Service) {
    // A failure was logged with its explanation for the user.
    (void)ControlService(a.Service->Action, *svc);
    return 0;
  }
  if (a.Uninstall) {
    install::Collaborators with;
    with.store = &config::Store::Process();
    with.install_path = config::GetExecutableFullPath();
    with.console_logger = ConsoleLogger;
    if (install::Uninstall(*svc, *watchdog, with)) return FatalExit();
    logging::FlushAll();
    return 0;
  }
  if (a.Update) {
    ConsoleLogger();
    auto updater = install::NewUpdater(svc, UpdaterSettings());
    updater->ManualUpdate();
    logging::FlushAll();
    return 0;
  }
  if (a.Watchdog) {
    (void)watchdog->Run();  // its result is not looked at
    logging::FlushAll();
    return 0;
  }
  return RunAgent(svc, watchdog);
}

}  // namespace program
