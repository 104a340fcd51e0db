// The registry of init systems in detection order.
#include "service/detect.h"
#include "service/openrc.h"
#include "service/service.h"
#include "service/systemd.h"
#include "service/sysv.h"
#include "service/upstart.h"

namespace service {

std::vector<std::shared_ptr<System>> DefaultSystems() {
  auto probes = std::make_shared<Probes>(HostProbes());
  auto interactive = [probes] { return IsInteractive(*probes); };
  auto real = [](auto ctor) -> Constructor {
    return [ctor](std::shared_ptr<Interface> i, const std::string& platform, const Config& c) {
      return ctor(std::move(i), platform, c, DefaultHost());
    };
  };
  return {
      std::make_shared<LinuxSystemService>(
          "linux-systemd", [probes] { return DetectSystemd(*probes); }, interactive, real(NewSystemd)),
      std::make_shared<LinuxSystemService>(
          "linux-upstart", [probes] { return DetectUpstart(*probes); }, interactive, real(NewUpstart)),
      std::make_shared<LinuxSystemService>(
          "linux-openrc", [probes] { return DetectOpenRC(*probes); }, interactive, real(NewOpenRC)),
      std::make_shared<LinuxSystemService>(
          "linux-rcs", [probes] { return DetectRcS(*probes); }, interactive, real(NewRcs)),
      std::make_shared<LinuxSystemService>(
          "unix-systemv", [] { return true; }, interactive, real(NewSysv)),
  };
}

}  // namespace service
