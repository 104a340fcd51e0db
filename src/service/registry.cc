// The registry of init systems in detection order.
#include "service/detect.h"
#include "service/service.h"
#include "service/systemd.h"
#include "service/sysv.h"

namespace service {

namespace {
// Upstart and OpenRC are detected like the others, but their back-ends are
// not part of this build yet: creating a service on such a host fails with
// a message that says so instead of acting on the wrong init system.
Constructor NotBuilt(const std::string& what) {
  return [what](std::shared_ptr<Interface>, const std::string& platform,
                const Config&) -> runtime::Result<std::shared_ptr<Service>> {
    return runtime::Error::New("the " + platform + " service back-end (" + what +
                               ") is not implemented in this build");
  };
}
}  // namespace

std::vector<std::shared_ptr<System>> DefaultSystems() {
  auto probes = std::make_shared<Probes>(HostProbes());
  auto interactive = [probes] { return IsInteractive(*probes); };
  auto real = [](auto ctor) -> Constructor {
    return [ctor](std::shared_ptr<Interface> i, const std::string& platform, const Config& c) {
      return ctor(std::move(i), platform, c, DefaultHost());
    };
  };
  return {
      std::make_shared<LinuxSystemService>("linux-systemd", [probes] { return DetectSystemd(*probes); },
                                           interactive, real(NewSystemd)),
      std::make_shared<LinuxSystemService>("linux-upstart", [probes] { return DetectUpstart(*probes); },
                                           interactive, NotBuilt("Upstart jobs")),
      std::make_shared<LinuxSystemService>("linux-openrc", [probes] { return DetectOpenRC(*probes); },
                                           interactive, NotBuilt("OpenRC scripts")),
      std::make_shared<LinuxSystemService>("linux-rcs", [probes] { return DetectRcS(*probes); }, interactive,
                                           real(NewRcs)),
      std::make_shared<LinuxSystemService>("unix-systemv", [] { return true; }, interactive, real(NewSysv)),
  };
}

}  // namespace service
