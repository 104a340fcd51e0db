// A process-facts source held in memory, for tracker tests that need
// processes with chosen (or failing) facts.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "sources/collectors/process_facts.h"

namespace testfacts {

struct FakeProcess {
  std::optional<std::string> cmdline = "cmd";
  std::optional<std::string> exe = "";
  std::optional<int64_t> ppid = 1;
  std::optional<std::string> cwd = "/";
  std::optional<int64_t> create_ms = 1714644000500;  // 2024-05-02T10:00:00.5Z
};

class FakeFacts : public collectors::ProcessFacts {
 public:
  void Put(int64_t pid, FakeProcess p) {
    std::lock_guard<std::mutex> lk(mu_);
    procs_[pid] = std::move(p);
  }
  int opens() const {
    std::lock_guard<std::mutex> lk(mu_);
    return opens_;
  }

  runtime::Error Open(int64_t pid) override {
    std::lock_guard<std::mutex> lk(mu_);
    ++opens_;
    return procs_.count(pid) ? runtime::Error() : runtime::Error::New("process does not exist");
  }
  runtime::Result<std::string> CommandLine(int64_t pid) override { return Field(pid, &FakeProcess::cmdline); }
  runtime::Result<std::string> Executable(int64_t pid) override { return Field(pid, &FakeProcess::exe); }
  runtime::Result<int64_t> ParentPID(int64_t pid) override { return Field(pid, &FakeProcess::ppid); }
  runtime::Result<std::string> WorkingDirectory(int64_t pid) override { return Field(pid, &FakeProcess::cwd); }
  runtime::Result<int64_t> CreateTimeMillis(int64_t pid) override { return Field(pid, &FakeProcess::create_ms); }

 private:
  template <class T>
  runtime::Result<T> Field(int64_t pid, std::optional<T> FakeProcess::*m) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = procs_.find(pid);
    if (it == procs_.end() || !(it->second.*m)) return runtime::Error::New("unreadable");
    return *(it->second.*m);
  }
  mutable std::mutex mu_;
  std::map<int64_t, FakeProcess> procs_;
  int opens_ = 0;
};

}  // namespace testfacts
