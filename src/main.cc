// The agent's entry point.
#include <cstdio>
#include <exception>
#include <string>

#include "config/config.h"
#include "config/identity.h"

int main(int argc, char** argv) {
  // Environment overrides apply in every mode, before anything reads the store.
  config::BindEnvironment();
  // The agent ID comes first: every later step may report it.
  try {
    config::InitIdentity();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }

  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("Version: %s\nAgent ID: %s\n", config::AgentVersion().c_str(), config::AgentID().c_str());
    return 0;
  }

  std::fprintf(stderr,
               "agent: this build only answers --version; the full command line (running as a service, "
               "install, uninstall, update, service, watchdog) lands with a later issue\n");
  return 1;
}
