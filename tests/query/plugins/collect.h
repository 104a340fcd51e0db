// Helpers of the plugin tests: draining a row stream with a generous
// bound, and the test process's own children.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit/runtime/context.h"
#include "query/vql/plugin.h"
#include "support/wait.h"

namespace plugintest {

struct Drained {
  std::vector<vql::Row> rows;
  bool closed = false;  // the plugin closed its stream within the bound
};

inline Drained Drain(const vql::RowStream& s, std::chrono::seconds bound = std::chrono::seconds(60)) {
  Drained d;
  const auto deadline = runtime::SteadyClock::now() + bound;
  for (;;) {
    vql::Row row;
    auto st = s->Recv(row, runtime::Context::Background(), deadline);
    if (st == runtime::ChanStatus::kOk) {
      d.rows.push_back(std::move(row));
      continue;
    }
    d.closed = st == runtime::ChanStatus::kClosed;
    return d;
  }
}

inline std::vector<std::string> Keys(const vql::Row& row) {
  std::vector<std::string> k;
  for (auto it = row.begin(); it != row.end(); ++it) k.push_back(it.key());
  return k;
}

// A /proc file's text, "" when the process went away meanwhile (a read then
// fails with ESRCH, which the standard streams turn into an exception).
inline std::string ReadProcText(const std::string& path) {
  std::string s;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n < 0 ? std::string() : s;
}

// The state letter of a process ('\0' when it is gone).
inline char StateOf(pid_t pid) {
  std::string s = ReadProcText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return '\0';
  return s[close + 2];
}

// Children of this process that are not zombies.
inline std::vector<pid_t> LiveChildren() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  const std::string me = std::to_string(::getpid());
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string s = ReadProcText("/proc/" + name + "/stat");
    size_t close = s.rfind(')');
    if (close == std::string::npos || close + 2 >= s.size()) continue;
    std::istringstream rest(s.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && state != "Z") out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  ::closedir(d);
  return out;
}

// Waits (generously) until `pred` holds.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::seconds bound = std::chrono::seconds(30)) {
  return testsupport::WaitFor(pred, bound);
}

}  // namespace plugintest
