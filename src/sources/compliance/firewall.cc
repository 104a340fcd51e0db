#include "sources/compliance/firewall.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>
#include <string>

namespace compliance {
namespace {

constexpr const char* kService = "org.fedoraproject.FirewallD1";
constexpr const char* kPath = "/org/fedoraproject/FirewallD1";
constexpr const char* kMethod = "getDefaultZone";
constexpr const char* kServiceUnknown = "org.freedesktop.DBus.Error.ServiceUnknown";

struct BusCloser {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Frees an sd_bus_error on every path.
struct BusError {
  sd_bus_error e{};  // all zero: what SD_BUS_ERROR_NULL spells as a C compound literal
  ~BusError() { sd_bus_error_free(&e); }
};

runtime::Error Errno(int r) { return runtime::Error::New(runtime::ErrnoText(-r)); }

}  // namespace

runtime::Result<bool> FirewallCollector::CheckFirewall() const {
  sd_bus* raw = nullptr;
  int r = sd_bus_open_system(&raw);
  Bus bus(raw);
  // The connection is made lazily: ask for our own name so that a missing
  // bus shows here, as a connection failure.
  const char* unique = nullptr;
  if (r >= 0) r = sd_bus_get_unique_name(bus.get(), &unique);
  if (r < 0) return runtime::Error::Wrap(Errno(r), "failed to connect to system D-Bus");

  sd_bus_message* m = nullptr;
  r = sd_bus_message_new_method_call(bus.get(), &m, kService, kPath, kService, kMethod);
  Message call(m);
  if (r < 0) return runtime::Error::Wrap(Errno(r), "firewalld not responding correctly");
  BusError err;
  sd_bus_message* rp = nullptr;
  r = sd_bus_call(bus.get(), call.get(), static_cast<uint64_t>(timeout_.count()), &err.e, &rp);
  Message reply(rp);
  if (r < 0) {
    if (err.e.name != nullptr && std::strcmp(err.e.name, kServiceUnknown) == 0) return false;
    std::string text = err.e.message != nullptr ? err.e.message
                       : err.e.name != nullptr  ? err.e.name
                                                : runtime::ErrnoText(-r);
    return runtime::Error::Wrap(runtime::Error::New(text), "firewalld not responding correctly");
  }
  const char* zone = nullptr;  // read, then ignored: the answer is what counts
  r = sd_bus_message_read(reply.get(), "s", &zone);
  if (r < 0) return runtime::Error::Wrap(Errno(r), "firewalld not responding correctly");
  return true;
}

runtime::Error FirewallCollector::Collect(ComplianceEvent& report) const {
  auto active = CheckFirewall();
  if (!active.ok()) return runtime::Error::Wrap(active.error(), "failed to check firewall status");
  report.firewall_enabled = *active;
  return runtime::Error();
}

}  // namespace compliance
