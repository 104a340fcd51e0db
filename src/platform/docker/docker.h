// The one container-engine client: the Docker Engine API over the
// engine's Unix socket, or over TCP (plain, or TLS with a client
// certificate), on the agent's HTTP client. The audit enricher inspects
// containers with it; the query runner's docker plugin runs containers
// with it.
//
//   auto client = docker::Client::New(docker::ClientOptions{"unix:///var/run/docker.sock"});
//   (void)(*client)->NegotiateAPIVersion(ctx);  // a failed ping keeps the default version
//   auto id = (*client)->ContainerCreate(ctx, config);
//
// The engine is always reached directly (never through a proxy) and never
// by a redirect. Every answer is capped; container IDs are checked before
// they reach a request path.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/runtime/context.h"
#include "kit/runtime/error.h"
#include "kit/runtime/mutex.h"

#include "platform/utils/http/http.h"

namespace docker {

// The newest API version this client speaks; the engine's own, when
// older, is used.
inline constexpr const char* kClientAPIVersion = "1.43";
inline constexpr const char* kDefaultHost = "unix:///var/run/docker.sock";
// The engine's ports when a tcp:// address names none.
inline constexpr const char* kDefaultPort = "2375";
inline constexpr const char* kDefaultTLSPort = "2376";

struct ClientOptions {
  // "unix:///path", "tcp://host[:port]" or "http://host[:port]".
  std::string host = kDefaultHost;
  // A fixed API version (the engine tools' DOCKER_API_VERSION): no
  // negotiation. Empty: negotiated with the engine's ping.
  std::string api_version;
  // Limit of each whole request.
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
  // TLS to a tcp:// engine: the directory holding "ca.pem" (the engine's
  // certificate must chain to it and name the host; nothing else is
  // trusted), "cert.pem" and "key.pem" (the certificate the agent
  // presents). Empty: no TLS. A Unix socket is reached as it is.
  std::string tls_cert_path;
};

// The options the engine's own tools would use: DOCKER_HOST (default
// kDefaultHost), DOCKER_API_VERSION, and TLS when DOCKER_TLS_VERIFY or
// DOCKER_CERT_PATH is set, with the files of DOCKER_CERT_PATH (default
// $HOME/.docker). The engine's certificate is always verified, also when
// only DOCKER_CERT_PATH asks for TLS.
runtime::Result<ClientOptions> OptionsFromEnvironment(const std::function<const char*(const char*)>& getenv =
                                                          [](const char* n) { return std::getenv(n); });

// What is used of a container's description.
struct ContainerJSON {
  std::string ID;
  std::string Name;   // as the engine gives it, with its leading "/"
  std::string Image;  // the image named in the container's configuration
  std::map<std::string, std::string> Labels;
};

// A container to create: its configuration (nothing else is set) and the
// binds of its host configuration.
struct ContainerConfig {
  std::string image;
  std::vector<std::string> env;
  std::vector<std::string> cmd;  // empty: the image's own command
  bool tty = false;
  std::vector<std::string> binds;
};

struct WaitResult {
  int64_t status_code = 0;
  std::string error;  // the engine's "Error.Message", if any
};

// A container's output, split out of the engine's multiplexed stream.
struct Logs {
  std::string stdout_text;
  std::string stderr_text;
};

const runtime::Error& ErrOutputTooLarge();  // "output too large"

// Splits the engine's multiplexed log stream: frames of an 8-byte header
// (stream byte 0 stdin, 1 stdout, 2 stderr; three zero bytes; big-endian
// 32-bit length) and that many bytes. A frame cut short or of another
// stream is an error; a stream beyond `max_per_stream` is
// ErrOutputTooLarge().
runtime::Result<Logs> Demultiplex(std::string_view raw, size_t max_per_stream);

class Client {
 public:
  // Fails on an address it cannot parse and on TLS files that cannot
  // serve (unreadable, no certificate or key, a key of another
  // certificate), naming the file.
  static runtime::Result<std::shared_ptr<Client>> New(ClientOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Asks the engine's ping for its API version and keeps the older of it
  // and ours. Once it succeeded (or with a fixed version) it does nothing;
  // a failure leaves the default version in use and is tried again at the
  // next call.
  runtime::Error NegotiateAPIVersion(const runtime::Context& ctx);
  // The version the requests use now.
  std::string APIVersion() const;
  // Scheme, host and port the requests go to ("http://localhost" for a
  // Unix socket).
  const std::string& BaseURL() const { return base_url_; }

  runtime::Result<ContainerJSON> ContainerInspect(const runtime::Context& ctx, const std::string& id);
  // Pulls `ref` (the tag "latest" when it names none); the progress stream
  // is read to its end and dropped: a pull that fails inside it shows up
  // at the next step.
  runtime::Error ImagePull(const runtime::Context& ctx, const std::string& ref);
  // The new container's ID.
  runtime::Result<std::string> ContainerCreate(const runtime::Context& ctx, const ContainerConfig& config);
  runtime::Error ContainerStart(const runtime::Context& ctx, const std::string& id);
  runtime::Result<WaitResult> ContainerWait(const runtime::Context& ctx, const std::string& id,
                                            const std::string& condition);
  // Standard output and error, no timestamps, no follow, all lines: the
  // raw multiplexed stream, at most `max_bytes` (ErrOutputTooLarge()).
  runtime::Result<std::string> ContainerLogs(const runtime::Context& ctx, const std::string& id, size_t max_bytes);
  // Removes the container; volumes and links are kept.
  runtime::Error ContainerRemove(const runtime::Context& ctx, const std::string& id, bool force);
  // Drops the client's connections; later calls open new ones.
  void Close();

 private:
  struct Reply;
  Client(ClientOptions opts, std::string socket_path, std::string base_url, utils::TLSConfig tls,
         std::shared_ptr<const utils::ClientCertificate> certificate);
  runtime::Result<Reply> Do(const runtime::Context& ctx, const std::string& method, const std::string& path,
                            const std::string& body, size_t max_body, bool truncate);
  runtime::Result<Reply> Call(const runtime::Context& ctx, const std::string& method, const std::string& path,
                              const std::string& body = "", size_t max_body = kMaxAnswer);
  void MakeHTTP() REQUIRES(mu_);

  static constexpr size_t kMaxAnswer = 8u << 20;

  ClientOptions opts_;
  std::string socket_path_;
  std::string base_url_;
  utils::TLSConfig tls_;  // roots of "ca.pem" (TLS), else none
  std::shared_ptr<const utils::ClientCertificate> certificate_;
  mutable runtime::Mutex mu_;
  std::shared_ptr<utils::HTTPClient> http_ GUARDED_BY(mu_);
  std::string version_ GUARDED_BY(mu_);  // negotiated or fixed; empty: not yet
};

}  // namespace docker
