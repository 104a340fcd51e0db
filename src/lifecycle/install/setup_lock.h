// The service set-up lock: held by every process while it looks at a
// service and installs, starts or restarts it. The installer, the agent's
// start-of-run housekeeping, the watchdog's self-registration (the version
// test of a new executable run by the installed agent) and the updater's
// restarts all touch the watchdog service; without one lock two of them
// can each find it stopped under System V and start two watchdogs.
#pragma once

#include <chrono>
#include <string>

#include "kit/runtime/error.h"
#include "service/service.h"

namespace install {

// "service-setup.lock" in the data directory.
std::string ServiceSetupLockPath(const std::string& data_dir);
// The lock of the agent's own data directory (config::DataDir()).
std::string DefaultServiceSetupLockPath();

// An exclusive flock on the lock file, held until destruction. Best
// effort: without the directory, or after `wait` spent behind a stuck
// holder, the caller goes on unlocked (a warning says so).
class ServiceSetupLock {
 public:
  explicit ServiceSetupLock(const std::string& path = DefaultServiceSetupLockPath(),
                            std::chrono::milliseconds wait = std::chrono::seconds(30));
  ~ServiceSetupLock();
  ServiceSetupLock(const ServiceSetupLock&) = delete;
  ServiceSetupLock& operator=(const ServiceSetupLock&) = delete;

  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// The watchdog self-registration's step: install the service and, when
// that succeeded, start it, under the lock at `lock_path`.
runtime::Error RegisterService(service::Service& svc, const std::string& lock_path = DefaultServiceSetupLockPath());

// Restarts the service under the lock at `lock_path`.
runtime::Error RestartService(service::Service& svc, const std::string& lock_path);

}  // namespace install
