// The entry point's modes: parse the command line, read the
// configuration, then control the service, run one of the other modes, or
// run the agent under the service manager.
#pragma once

#include <string>

#include "kit/runtime/error.h"
#include "platform/logging/log.h"
#include "service/service.h"

namespace program {

// Malloc arenas the process keeps (set first thing in Main).
inline constexpr int kMallocArenas = 2;

// The whole entry point; returns the process's exit status (some paths end
// the process themselves: help, version, parse errors, crashes, restarts).
int Main(int argc, char** argv);

// `service <action>`: console logging, the action, and on failure an
// explanation chosen from the service's status.
runtime::Error ControlService(const std::string& action, service::Service& svc);

// The log line that explains a failed action, given the service's status.
void GenerateUserErrorMessage(const std::string& action, service::Status status, const runtime::Error& err);

// Keeps the service manager's system logger for the stop sequence, then
// logs to the file, and to the console too when interactive.
void SetupLoggers(service::Service& svc);

// Raises the soft open-file limit to the hard one, once the loggers are
// set up in the run mode: each watched log file keeps a descriptor, and
// service managers mostly give a soft limit of 1,024. Logs one warning
// when the limit cannot be raised.
void RaiseOpenFileLimit();

}  // namespace program
