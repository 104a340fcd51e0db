// Test helpers: a child process with its output on a pipe, and a private
// message bus with the stand-in firewall service on it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/scoped_env.h"

extern char** environ;

namespace compliance {

// A child process with its standard output on a pipe; killed at the end.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  bool ok() const { return pid_ > 0; }
  // Reads standard output until `text` shows (or the child closes it).
  bool WaitFor(const std::string& text) {
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(out_, buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<size_t>(n));
      if (got.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// A dbus-daemon on a socket of `dir`, named by DBUS_SYSTEM_BUS_ADDRESS while
// this object lives, optionally with the stand-in firewall ("answer",
// "error" or "hang").
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& dir) : address_("unix:path=" + dir + "/bus") {
    bus_ = std::make_unique<Child>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                            "--address=" + address_, "--print-address=1"});
    ok_ = bus_->ok() && bus_->WaitFor("unix:");
    env_ = std::make_unique<testsupport::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str());
  }
  bool ok() const { return ok_; }
  bool StartFirewall(const std::string& mode) {
    firewall_ = std::make_unique<Child>(std::vector<std::string>{FAKE_FIREWALLD, mode});
    return firewall_->ok() && firewall_->WaitFor("ready");
  }

 private:
  std::string address_;
  bool ok_ = false;
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> firewall_;
  std::unique_ptr<testsupport::ScopedEnv> env_;
};

}  // namespace compliance
