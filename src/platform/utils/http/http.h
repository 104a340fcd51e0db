// The HTTPS client for every request the agent makes to its servers.
//
// Two variants come from one factory: a pooled client that keeps idle
// connections alive for reuse (NewHTTPClient) and one that opens a new
// connection per request (NewHTTPClientNoKeepAlive, for the updater). Both
// trust the system roots, the roots compiled into the agent and the PEM
// file named by "CABundlePath"; both send every request through
// "HTTPProxyURL" when it is a valid URL (whatever NO_PROXY says), else
// through the proxy the environment names (HTTPS_PROXY, HTTP_PROXY,
// NO_PROXY, either letter case). Response bodies are decompressed
// transparently; redirects are followed (at most 10).
//
//   auto client = utils::NewHTTPClient();
//   utils::HTTPRequest req;
//   req.method = "POST";
//   req.url = url;
//   req.body = json;
//   req.headers = {{"Content-Type", "application/json"}};
//   auto resp = client->Do(ctx, req);
//   if (!resp.ok()) ... resp.error() ...; else resp->status, resp->body
//
// A request ends with an error when its context is cancelled (at once,
// even in the middle of a transfer) or when the client's time limit for
// the whole exchange (180 s unless changed) passes. Clients are safe for
// concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/runtime/context.h"
#include "kit/runtime/error.h"

namespace utils {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  // Sent with canonical names ("quelta-agent-id" goes out as
  // "Quelta-Agent-Id"). A value holding CR, LF or NUL, or a name that is not
  // an HTTP token, fails the request before anything is sent.
  HTTPHeaders headers;
  std::string body;
  // Largest response body accepted (after decompression); 0: no limit.
  // A larger body fails the request with ErrResponseTooLarge().
  size_t max_response_body = 0;
};

struct HTTPResponse {
  int status = 0;
  // Headers of the final response, canonical names, in arrival order.
  HTTPHeaders headers;
  std::string body;

  // The first value of a header (any letter case), "" when absent.
  std::string Header(std::string_view name) const;
};

// The trust roots of a client (opaque; shared by the connections it makes).
class RootStore;
struct TLSConfig {
  std::shared_ptr<const RootStore> roots;
  // Certificates in the store (system + compiled-in + bundle).
  size_t Count() const;
};

struct HTTPClientSettings {
  bool keep_alive = true;
  // Fixed proxy for every request; empty or unparsable: the environment's.
  std::string proxy_url;
  TLSConfig tls;
  std::chrono::nanoseconds timeout = std::chrono::seconds(180);
};

class HTTPClient {
 public:
  // Prefer the factories below; this one takes the settings as given
  // (an unparsable proxy_url is logged, without its text, and ignored).
  explicit HTTPClient(HTTPClientSettings settings);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Performs one exchange. Errors: the request's own faults (bad header,
  // bad URL), transport and TLS failures, runtime::Canceled() or
  // runtime::DeadlineExceeded() (wrapped, test with err.Is) when the
  // context ends or the time limit passes, ErrResponseTooLarge().
  runtime::Result<HTTPResponse> Do(const runtime::Context& ctx, const HTTPRequest& req);

  // The limit for a whole exchange (the updater raises it for downloads).
  void SetTimeout(std::chrono::nanoseconds t);
  std::chrono::nanoseconds Timeout() const;
  bool KeepAlive() const;
  // True when a fixed proxy is in use (else the environment decides).
  bool HasFixedProxy() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Reads "HTTPProxyURL" and "CABundlePath" now, so the client reflects the
// configuration at its creation. Never fails: a bad proxy value or an
// unreadable or empty CA bundle is logged and the rest still applies.
std::shared_ptr<HTTPClient> newHTTPClient(bool disable_keep_alive);
std::shared_ptr<HTTPClient> NewHTTPClient();
std::shared_ptr<HTTPClient> NewHTTPClientNoKeepAlive();

// System roots (an empty set when they cannot be loaded), the compiled-in
// roots and the certificates of the "CABundlePath" file when set.
TLSConfig loadTLSConfig();
// The same with the bundle path given; `system_roots_file` empty means the
// platform's default bundle (SSL_CERT_FILE, else OpenSSL's default file).
TLSConfig LoadTLSConfigFrom(const std::string& ca_bundle_path, const std::string& system_roots_file = "");

// "content-type" -> "Content-Type". Names that are not HTTP tokens come
// back unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// Empty when the header may be sent. The text never holds the value.
runtime::Error ValidateHeader(std::string_view name, std::string_view value);

const runtime::Error& ErrResponseTooLarge();  // "response body too large"
const runtime::Error& ErrInvalidHeader();     // "invalid header"

}  // namespace utils
