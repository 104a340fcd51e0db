// Detection tests of the init systems and the interactivity rule, written
// against injectable probes of the host so that tests can stage any host.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "service/command.h"

namespace service {

struct Probes {
  // True when the path can be examined (links followed).
  std::function<bool(const std::string&)> exists;
  // True when the name resolves to an executable through PATH.
  std::function<bool(const std::string&)> on_path;
  // The whole file, or nothing when it cannot be opened or read.
  std::function<std::optional<std::string>(const std::string&)> read_file;
  // At most the first `n` lines of a file (line ends removed), or nothing
  // when it cannot be opened or a read fails before its end.
  std::function<std::optional<std::vector<std::string>>(const std::string&, size_t)> read_lines;
  // Runs a command reading its output.
  std::function<CommandResult(const std::string&, const std::vector<std::string>&)> run;
  std::function<int()> parent_pid;
};

// Probes of the real host.
Probes HostProbes();

bool DetectSystemd(const Probes& p);
bool DetectUpstart(const Probes& p);
bool DetectOpenRC(const Probes& p);
bool DetectRcS(const Probes& p);

// True inside a docker or lxc container (seen in the first six lines of
// /proc/1/cgroup); else false when the parent is PID 1, a shell running an
// init script (/etc/init.d or a run-level folder) or a process named
// "systemd"; else true.
bool IsInteractive(const Probes& p);

}  // namespace service
