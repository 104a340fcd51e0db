// The threads of this process as the kernel lists them, for tests that
// check that a component leaves none behind.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace testsupport {

// With `but_named`, threads of that name (a test double's) are left out.
inline size_t ProcessThreads(std::string_view but_named = {}) {
  // A sanitizer (TSan) starts a thread of its own with the first thread the
  // process makes: make one before the first count, so that a count taken
  // before a component starts is comparable with one taken after it ends.
  static const bool kSanitizerThreadStarted = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)kSanitizerThreadStarted;  // only its initialisation matters
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (!but_named.empty()) {
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      // A thread that ended meanwhile has no name left: it is not counted.
      if (!std::getline(f, name) || name == but_named) continue;
    }
    ++n;
  }
  closedir(d);
  return n;
}

// The threads' names, for failure messages.
inline std::string ProcessThreadNames() {
  std::string out;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(f, name);
    out += (out.empty() ? "" : ", ") + name;
  }
  closedir(d);
  return out;
}

// The process's address space in KiB (VmSize): a thread that ended and was
// never joined leaves no task in the list above, but its stack stays mapped.
inline size_t ProcessVmSizeKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7));
  }
  return 0;
}

// Waits (bounded, 5 s) until the process has at most `want` threads: a
// joined thread leaves the kernel's list a moment after its join returns.
inline bool ThreadsSettleAtMost(size_t want) {
  for (int i = 0; i < 500; ++i) {
    if (ProcessThreads() <= want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace testsupport
