// Crash handlers for tasks: log an unexpected error that escapes a task's
// body, then either go on (LoggedRecovery) or pass it on (LoggedPanic).
//
//   runtime::Spawn(body, utils::LoggedRecovery("Update watcher exited"));
//   group.Go(body, utils::LoggedPanic("Cleaner crashed"));
//   runtime::RunGuarded(body, utils::LoggedRecovery("..."));  // inline
#pragma once

#include <exception>
#include <string>

#include "kit/runtime/task.h"

namespace utils {

// Logs the error and returns: the task ends normally.
runtime::CrashHandler LoggedRecovery(std::string message);
// Logs the error and throws it again, so the task's own guard (which ends
// the process with status 2 when nothing else handles it) still sees it.
runtime::CrashHandler LoggedPanic(std::string message);

// Logs at error level with `message`: an error (any exception object) puts
// "stack" and then its text under "error"; a thrown text puts the text
// under "error"; any other value adds no field. The stack is the one a
// logging::PanicError captured where it was raised; for other exceptions,
// whose raise site is gone by the time a handler runs, it is the stack of
// the handler.
void LogPanicError(std::exception_ptr e, std::string_view message);

}  // namespace utils
