#include "query/plugins/docker.h"

#include <cctype>
#include <cstdlib>
#include <utility>

#include "kit/text/ascii.h"
#include "platform/logging/log.h"
#include "query/plugins/plugins.h"

namespace plugins {
namespace {

// Engine requests run under the call's context; this only keeps the
// HTTP client's own limit out of the way of a long pull or command.
constexpr auto kEngineRequestLimit = std::chrono::hours(24);

// Proxy and CA variables the container inherits from the agent.
constexpr const char* kInheritedVariables[] = {"http_proxy",    "https_proxy",    "all_proxy",         "no_proxy",
                                               "ssl_cert_file", "curl_ca_bundle", "requests_ca_bundle"};

// Adds name=value unless `env` holds the name in lower or upper case.
void SetEnvIfNotExists(vql::Value& env, const std::string& name, const std::string& value) {
  if (env.contains(text::AsciiLower(name)) || env.contains(text::AsciiUpper(name))) return;
  env[name] = value;
}

runtime::Result<std::shared_ptr<docker::Client>> ClientFromEnvironment() {
  auto opts = docker::OptionsFromEnvironment();
  if (!opts.ok()) return opts.error();
  opts->timeout = kEngineRequestLimit;
  return docker::Client::New(std::move(*opts));
}

// The call's steps; the clean-ups run in reverse order when it goes.
class ContainerRun {
 public:
  ContainerRun(const runtime::Context& ctx, const vql::RowStream& out, const DockerSettings& settings,
               const DockerPlugin::Options& opts)
      : ctx_(ctx), out_(out), settings_(settings), opts_(opts) {}
  ~ContainerRun() {
    for (auto it = cleanups_.rbegin(); it != cleanups_.rend(); ++it) (*it)();
  }

  void Run(const std::string& image, const std::vector<std::string>& cmd, const vql::Value& env) {
    std::shared_ptr<docker::Client> client = opts_.client;
    if (!client) {
      auto made = opts_.factory ? opts_.factory() : ClientFromEnvironment();
      if (!made.ok()) return PushError("Error creating client", made.error());
      client = std::move(*made);
    }
    // A ping that fails keeps the default version: a missing engine shows
    // at the pull.
    (void)client->NegotiateAPIVersion(ctx_);
    cleanups_.push_back([client] { client->Close(); });

    if (auto err = client->ImagePull(ctx_, image)) return PushError("Error pulling the image", err);

    docker::ContainerConfig config;
    config.image = image;
    config.cmd = cmd;
    config.env = DockerEnvironment(settings_, env, opts_.getenv);
    config.tty = false;
    if (!settings_.ca_bundle_path.empty()) {
      // Read-only: an image must not rewrite the roots the agent trusts.
      config.binds.push_back(settings_.ca_bundle_path + ":" + kContainerCABundlePath + ":ro");
    }
    auto id = client->ContainerCreate(ctx_, config);
    if (!id.ok()) return PushError("Error creating the container", id.error());
    cleanups_.push_back([this, client, id = *id] { Remove(*client, id); });

    if (auto err = client->ContainerStart(ctx_, *id)) return PushError("Error starting the container", err);
    auto waited = client->ContainerWait(ctx_, *id, "not-running");
    if (!waited.ok()) return PushError("Error waiting for the container to finish", waited.error());

    // The multiplexed stream holds both outputs and a header per frame.
    const size_t raw_cap = 2 * opts_.max_output + (size_t{8} << 20);
    auto raw = client->ContainerLogs(ctx_, *id, raw_cap);
    if (!raw.ok()) return LogsError(raw.error());
    auto logs = docker::Demultiplex(*raw, opts_.max_output);
    if (!logs.ok()) return LogsError(logs.error());

    logging::Debug().Str("Stdout", logs->stdout_text).Str("StdErr", logs->stderr_text).Msg("Result");
    DockerResult r;
    r.Stdout = std::move(logs->stdout_text);
    r.Stderr = std::move(logs->stderr_text);
    PushResult(ctx_, out_, r.ToRow());
  }

 private:
  void PushError(const std::string& step, const runtime::Error& err) {
    logging::Error().Err(err).Msg("Docker: " + step);
    DockerResult r;
    r.Failed = true;
    r.Error = "Docker: " + step;
    r.Stderr = step + ": " + err.message();
    PushResult(ctx_, out_, r.ToRow());
  }

  void LogsError(const runtime::Error& err) {
    if (!err.Is(docker::ErrOutputTooLarge())) return PushError("Error retrieving container logs", err);
    logging::Error().Err(err).Msg("Docker: Error retrieving container logs");
    DockerResult r;
    r.Failed = true;
    r.Error = err.message();
    r.Stderr = "Error retrieving container logs: " + err.message();
    PushResult(ctx_, out_, r.ToRow());
  }

  // Forced removal. Once the call's context has ended (a cancelled query,
  // a stopping agent) a fresh bounded one is used, so the container does
  // not stay behind.
  void Remove(docker::Client& client, const std::string& id) {
    runtime::Error err;
    if (!ctx_.Done()) {
      err = client.ContainerRemove(ctx_, id, true);
    } else {
      auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), opts_.remove_timeout);
      err = client.ContainerRemove(ctx, id, true);
      cancel();
    }
    if (err) logging::Debug().Err(err).Str("id", id).Msg("Docker: container not removed");
  }

  runtime::Context ctx_;
  vql::RowStream out_;
  const DockerSettings& settings_;
  const DockerPlugin::Options& opts_;
  std::vector<std::function<void()>> cleanups_;
};

}  // namespace

DockerSettings DockerSettings::From(const config::Store& store) {
  DockerSettings s;
  s.http_proxy_url = store.GetString("HTTPProxyURL");
  s.no_proxy_domains = store.GetStringSlice("NoProxyDomains");
  s.ca_bundle_path = store.GetString("CABundlePath");
  return s;
}

vql::Row DockerResult::ToRow() const {
  vql::Row row = vql::Row::object();
  row["Failed"] = Failed;
  row["Error"] = Error;
  row["Stdout"] = Stdout;
  row["Stderr"] = Stderr;
  return row;
}

std::vector<std::string> DockerEnvironment(const DockerSettings& settings, const vql::Value& env,
                                           const GetEnvFunc& getenv) {
  vql::Value vars = env.is_object() ? env : vql::Value::object();
  if (!settings.http_proxy_url.empty()) {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy"})
      SetEnvIfNotExists(vars, name, settings.http_proxy_url);
  }
  if (!settings.no_proxy_domains.empty()) {
    std::string joined;
    for (const auto& d : settings.no_proxy_domains) joined += (joined.empty() ? "" : ",") + d;
    SetEnvIfNotExists(vars, "no_proxy", joined);
  }
  if (!settings.ca_bundle_path.empty()) {
    for (const char* name : {"REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "SSL_CERT_FILE"})
      SetEnvIfNotExists(vars, name, kContainerCABundlePath);
  }
  auto get = [&](const std::string& name) -> const char* {
    return getenv ? getenv(name.c_str()) : std::getenv(name.c_str());
  };
  for (const char* name : kInheritedVariables) {
    const std::string lower = name;
    if (const char* v = get(lower)) SetEnvIfNotExists(vars, lower, v);
    if (const char* v = get(text::AsciiUpper(lower))) SetEnvIfNotExists(vars, lower, v);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars.items()) {
    if (value.is_string()) out.push_back(name + "=" + value.get<std::string>());
  }
  return out;
}

DockerPlugin::DockerPlugin(DockerSettings settings, Options opts)
    : settings_(std::move(settings)), opts_(std::move(opts)) {}

vql::PluginInfo DockerPlugin::Info() const {
  return {"docker",
          "Runs a docker container",
          {
              {"env", vql::ArgKind::kDict, false, "Environment variables pass to the docker container."},
              {"image", vql::ArgKind::kString, true, "Image to use for the container."},
              {"cmd", vql::ArgKind::kStringList, false, "Command to run."},
          }};
}

vql::RowStream DockerPlugin::Call(runtime::Context ctx, std::shared_ptr<vql::Scope> /*scope*/, vql::CallArgs args) {
  auto info = Info();
  return calls_.Run(ctx, [info = std::move(info), args = std::move(args), settings = settings_, opts = opts_](
                             const runtime::Context& ctx, const vql::RowStream& out) {
    auto parsed = vql::ExtractArgs(info, args);
    if (!parsed.ok()) {
      logging::Error().Err(parsed.error()).Msg("Docker: Error extracting args");
      DockerResult r;
      r.Failed = true;
      r.Error = "Error parsing args";
      PushResult(ctx, out, r.ToRow());
      return;
    }
    const std::string image = parsed->String("image");
    const std::vector<std::string> cmd = parsed->StringList("cmd");
    logging::Info().Str("Image", image).Strs("cmd", cmd).Msg("Docker: Running container");
    ContainerRun run(ctx, out, settings, opts);
    run.Run(image, cmd, parsed->Dict("env"));
  });
}

}  // namespace plugins
