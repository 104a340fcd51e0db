#include "lifecycle/install/setup_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "config/identity.h"
#include "platform/logging/log.h"

namespace install {

std::string ServiceSetupLockPath(const std::string& data_dir) { return data_dir + "/service-setup.lock"; }

std::string DefaultServiceSetupLockPath() { return ServiceSetupLockPath(config::DataDir()); }

ServiceSetupLock::ServiceSetupLock(const std::string& path, std::chrono::milliseconds wait) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  constexpr auto kStep = std::chrono::milliseconds(50);
  for (auto waited = std::chrono::milliseconds(0); fd_ >= 0; waited += kStep) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      held_ = true;
      return;
    }
    if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= wait) break;
    std::this_thread::sleep_for(kStep);
  }
  logging::Warn().Str("path", path).Msg("Going on without the service set-up lock");
}

ServiceSetupLock::~ServiceSetupLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

runtime::Error RegisterService(service::Service& svc, const std::string& lock_path) {
  ServiceSetupLock lock(lock_path);
  if (auto err = svc.Install()) return err;
  return svc.Start();
}

runtime::Error RestartService(service::Service& svc, const std::string& lock_path) {
  ServiceSetupLock lock(lock_path);
  return svc.Restart();
}

}  // namespace install
