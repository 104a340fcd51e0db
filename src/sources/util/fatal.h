// The file-tail component's fatal exit, for the few faults after which no
// tail can work (a contradictory setting, no change notification at all).
#pragma once

#include <string>

namespace util {

// Writes "<local date and time> FATAL -- <message>", a line end and the
// calling thread's stack to standard error, then ends the process with
// status 1 (after flushing the log outputs). The agent's crash handlers do
// not see it.
[[noreturn]] void Fatal(const std::string& message);

// The text Fatal writes, without the stack: the date and time prefix
// ("2006/01/02 15:04:05 ") and "FATAL -- <message>".
std::string FatalLine(const std::string& message);

}  // namespace util
