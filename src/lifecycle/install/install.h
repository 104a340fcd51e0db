// The `install` and `uninstall` subcommands, and what the running agent and
// the updater reuse of them: making sure a service is installed and
// running, and the start-of-run housekeeping.
//
// Installation writes the chosen options into the configuration, enrols a
// playbook runner with the management server, creates the agent's
// directories, puts the running executable in place and installs and
// starts the agent service. Both subcommands log to the console and, with
// an intake key, report their beginning and end to the intake as single
// log events (best effort: one POST each, no retry, no spool).
//
// A step that the subcommand cannot go on from writes its line at level
// fatal and returns an error; the caller ends the process with status 1.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "delivery/shipper/log_line.h"
#include "delivery/shipper/shipper.h"
#include "kit/json/value.h"
#include "kit/runtime/error.h"
#include "service/service.h"

namespace config {
class Store;
}

namespace install {

// The install options of the command line.
struct InstallOptions {
  std::string IntakeKey;
  std::string Token;
  bool DisableAutoUpdate = false;
  bool PlaybookRunner = false;
  bool EventCollector = false;
  bool ComplianceCollector = false;
  bool RemoteOptimizationRules = false;
  std::string AgentName;
  std::string Region;
};

// What the playbook runner's enrolment is given.
struct EnrollRequest {
  std::string server_url;
  std::string intake_key;
  std::string token;
};
using Enroller = std::function<runtime::Error(const EnrollRequest&)>;

struct Collaborators {
  // The configuration read and written (required: the program's store).
  config::Store* store = nullptr;
  // Builds the agent's service (the program's NewService).
  std::function<runtime::Result<std::shared_ptr<service::Service>>()> new_service;
  // Enrols a playbook runner (default: the C&C client's enrolment).
  Enroller enroll;
  // The running executable's path (default: /proc/self/exe).
  std::function<runtime::Result<std::string>()> executable_path;
  // Where the agent executable is installed.
  std::string install_path;
  // The intake's transport for the log events (default: the server
  // transport of the store's HTTP settings).
  std::shared_ptr<shipper::Transport> transport;
  // Sets the logger up for the console only (default: nothing).
  std::function<void()> console_logger;
};

// Sends the install log events at level info. The settings are read once,
// by the subcommand, after the options are written: without an intake key
// each event is only noted in the local log.
class LogSender {
 public:
  LogSender(const shipper::LogLineSettings& settings, std::shared_ptr<shipper::Transport> transport);
  // `properties` null: the event carries no action.properties.
  void Send(const std::string& message, const json::Value* properties = nullptr);

 private:
  std::unique_ptr<shipper::LogLineSender> sender_;  // null without a key or a usable URL
  bool has_key_;
};

// What the install log events take from the configuration.
shipper::LogLineSettings LogSenderSettings(const config::Store& store);

// The `install` subcommand's steps; returns the agent's service.
runtime::Result<std::shared_ptr<service::Service>> Install(const InstallOptions& opts, Collaborators with);

// The `uninstall` subcommand: both services stopped and removed, the five
// directories deleted.
runtime::Error Uninstall(service::Service& agent, service::Service& watchdog, Collaborators with);

// Installs the service when it is not installed, then starts it unless it
// runs already.
runtime::Error InstallAndStartService(service::Service& svc);

// Applies the install options to the store (the option table's rules).
void ApplyInstallOptions(const InstallOptions& opts, config::Store& store);

// Stops the service when it runs; a status or stop failure other than "not
// installed" is fatal.
runtime::Error StopServiceIfNeeded(service::Service& svc);

// A configuration write that failed: for lack of permission the two
// administrator lines, else a fatal line. Returns the error to end with.
runtime::Error ManagePermissionError(const runtime::Error& err);

// True unless the status says the service is not installed.
bool IsServiceInstalled(service::Service& svc);

// Start-of-run housekeeping: every "*.old" file beside the installed
// executable, the temporary files of replacements (".new-*") written
// before `run_started` (a crash's leftovers; a later one may belong to a
// replacement in progress), and everything in "downloads" of the data
// directory, is removed. True when everything went well.
bool RemoveOldBinaries(const std::string& install_dir, std::chrono::system_clock::time_point run_started);
bool CleanDownloadDir(const std::string& data_dir);

// The C&C client's enrolment of a playbook runner, with the rest of its
// settings from `store`.
runtime::Error DefaultEnroll(const EnrollRequest& req, const config::Store& store);

}  // namespace install
