// Test doubles shared by the service tests.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "service/backend.h"
#include "service/command.h"

namespace service::testing {

// Records every command and answers from a table keyed by the command line.
class FakeRunner : public CommandRunner {
 public:
  struct Call {
    std::string name;
    bool read_output;
    std::vector<std::string> args;
    std::string Line() const {
      std::string l = name;
      for (const auto& a : args) l += " " + a;
      return l;
    }
  };

  CommandResult Run(const std::string& name, bool read_output, const std::vector<std::string>& args) override {
    Call c{name, read_output, args};
    calls.push_back(c);
    if (answer) return answer(c);
    return {};
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.Line());
    return out;
  }

  std::function<CommandResult(const Call&)> answer;
  std::vector<Call> calls;
};

inline CommandResult Exit(int status, std::string output = "") {
  CommandResult r;
  r.status = status;
  r.output = std::move(output);
  if (status != 0) r.err = runtime::Error::New("exit status " + std::to_string(status));
  return r;
}

inline CommandResult CannotRun(const std::string& name) {
  CommandResult r;
  r.err = runtime::Error::New("\"" + name + "\" failed: exec: \"" + name + "\": executable file not found in $PATH");
  return r;
}

// A host whose commands go to `runner` and whose files live under `root`.
inline Host FakeHost(std::shared_ptr<FakeRunner> runner, std::string root, std::vector<int>* sleeps = nullptr) {
  Host h;
  h.runner = std::move(runner);
  h.root = std::move(root);
  h.home_dir = []() -> runtime::Result<std::string> { return std::string("/home/tester"); };
  h.sleep = [sleeps](std::chrono::milliseconds d) {
    if (sleeps) sleeps->push_back(static_cast<int>(d.count()));
  };
  h.interactive = [] { return true; };
  return h;
}

}  // namespace service::testing
