// The "docker" plugin: runs a command in a fresh container on the host's
// container engine and reports its output as one row.
//
// Safety rules: the agent's CA bundle is bound into the container
// read-only; the engine is reached directly (its socket, or TCP, where TLS
// asked for is never dropped and the engine is always verified); the logs are
// capped (64 MiB per stream, "output too large" beyond); the container is
// removed at the end of every call that created one, with a fresh 30 s
// context when the call's own has ended, so a cancelled query leaves no
// container behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "kit/runtime/error.h"
#include "platform/docker/docker.h"
#include "query/plugins/plugins.h"
#include "query/vql/plugin.h"

namespace plugins {

// The path the agent's CA bundle has inside the container.
inline constexpr const char* kContainerCABundlePath = "/etc/ssl/certs/custom_bundle.crt";

// What the plugin takes from the agent's configuration.
struct DockerSettings {
  std::string http_proxy_url;                 // "HTTPProxyURL"
  std::vector<std::string> no_proxy_domains;  // "NoProxyDomains"
  std::string ca_bundle_path;                 // "CABundlePath"

  static DockerSettings From(const config::Store& store);
};

struct DockerResult {
  bool Failed = false;
  std::string Error;
  std::string Stdout;
  std::string Stderr;

  vql::Row ToRow() const;
};

using GetEnvFunc = std::function<const char*(const char*)>;

// The container's environment: the call's `env` (an ordered dict), then
// the agent's proxy and CA settings and the seven proxy and CA variables
// of the agent's own environment, each added only when `env` holds
// neither its lower- nor its upper-case form; one "name=value" entry per
// text value, in order.
std::vector<std::string> DockerEnvironment(const DockerSettings& settings, const vql::Value& env,
                                           const GetEnvFunc& getenv);

class DockerPlugin : public vql::Plugin {
 public:
  using ClientFactory = std::function<runtime::Result<std::shared_ptr<docker::Client>>()>;
  struct Options {
    // The client of every call; nullptr: each call makes its own from the
    // agent's environment (DOCKER_HOST, DOCKER_API_VERSION,
    // DOCKER_TLS_VERIFY, DOCKER_CERT_PATH).
    std::shared_ptr<docker::Client> client;
    // nullptr: the engine tools' environment variables.
    ClientFactory factory;
    GetEnvFunc getenv;                     // nullptr: the process environment
    size_t max_output = size_t{64} << 20;  // per stream
    std::chrono::milliseconds remove_timeout{30000};
  };

  explicit DockerPlugin(DockerSettings settings) : DockerPlugin(std::move(settings), Options()) {}
  DockerPlugin(DockerSettings settings, Options opts);

  vql::PluginInfo Info() const override;
  vql::RowStream Call(runtime::Context ctx, std::shared_ptr<vql::Scope> scope, vql::CallArgs args) override;

 private:
  DockerSettings settings_;
  Options opts_;
  Calls calls_;
};

}  // namespace plugins
