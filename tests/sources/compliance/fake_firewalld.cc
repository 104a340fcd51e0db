// A stand-in firewall service on the bus named by DBUS_SYSTEM_BUS_ADDRESS:
// owns the firewall's well-known name and answers getDefaultZone with a
// zone ("answer"), an error reply ("error") or never ("hang"). Prints
// "ready" once the name is owned.
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string g_mode;

int GetDefaultZone(sd_bus_message* m, void*, sd_bus_error* err) {
  if (g_mode == "error") {
    sd_bus_error_set(err, "org.fedoraproject.FirewallD1.Exception", "NOT_RUNNING");
    return -EIO;
  }
  if (g_mode == "hang") {
    sd_bus_message_ref(m);  // kept, never answered
    return 1;
  }
  return sd_bus_reply_method_return(m, "s", "public");
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("getDefaultZone", "", "s", GetDefaultZone, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  g_mode = argc > 1 ? argv[1] : "answer";
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r >= 0)
    r = sd_bus_add_object_vtable(bus, nullptr, "/org/fedoraproject/FirewallD1", "org.fedoraproject.FirewallD1", kVtable,
                                 nullptr);
  if (r >= 0) r = sd_bus_request_name(bus, "org.fedoraproject.FirewallD1", 0);
  if (r < 0) {
    std::fprintf(stderr, "fake_firewalld: %s\n", std::strerror(-r));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return 1;
    if (r > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
  }
}
