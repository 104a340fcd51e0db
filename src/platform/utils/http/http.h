// The one HTTP client for every request the agent makes: its servers, the
// intake and the local container engine.
//
// A server client comes from one factory in two variants: a pooled client
// that keeps idle connections alive for reuse (NewHTTPClient) and one that
// opens a new connection per request (NewHTTPClientNoKeepAlive, for the
// updater). Both take the typed settings the program read from the
// configuration (HTTPSettings); the client itself reads no configuration.
// Both trust the system roots, the roots compiled into the agent and the
// PEM file named by the settings; both send every request through the
// settings' proxy when it is a valid URL (whatever NO_PROXY says), else
// through the proxy the environment names (HTTPS_PROXY, HTTP_PROXY,
// NO_PROXY, either letter case). ProxyFor tells which, for the request's
// URL; its redirects go the same way. Response bodies are decompressed
// transparently; redirects are followed (at most 10) to https URLs only.
//
//   auto client = utils::NewHTTPClient(settings);
//   utils::HTTPRequest req;
//   req.method = "POST";
//   req.url = url;
//   req.body = json;
//   req.headers = {{"Content-Type", "application/json"}};
//   auto resp = client->Do(ctx, req);
//   if (!resp.ok()) ... resp.error() ...; else resp->status, resp->body
//
// Other callers build HTTPClientSettings themselves: no redirects (the
// intake), a Unix socket and no proxy (the container engine), roots of a
// peer's own CA and a client certificate (the container engine over TLS),
// a cookie jar (SetCookieJar). No header is added on the caller's behalf (no
// User-Agent); a password in a URL never appears in an error text.
//
// A request ends with an error when its context is cancelled (at once,
// even in the middle of a transfer) or when the client's time limit for
// the whole exchange (180 s unless changed) passes. Every response body is
// capped: by the request's own cap, else by its client's (16 MiB unless
// changed). Clients are safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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
  // Largest response body accepted, counted after decompression as it
  // arrives; 0: the client's cap (HTTPClientSettings::max_response_body).
  // A larger body fails the request with ErrResponseTooLarge(), unless
  // `truncate_body`: then the first max_response_body bytes are kept and
  // the rest is read and dropped, so the connection stays usable.
  size_t max_response_body = 0;
  bool truncate_body = false;
  // When set, the body goes to the sink piece by piece as it arrives
  // (after decompression; whatever the status) instead of into
  // HTTPResponse::body, which stays empty: a large body never sits in
  // memory. max_response_body still bounds the total (truncate_body does
  // not apply); an error the sink returns ends the request with it.
  std::function<runtime::Error(std::string_view piece)> body_sink;
};

struct HTTPResponse {
  int status = 0;
  // Headers of the final response, canonical names, in arrival order.
  HTTPHeaders headers;
  std::string body;
  bool truncated = false;  // the body was cut at max_response_body

  // The first value of a header (any letter case), "" when absent.
  std::string Header(std::string_view name) const;
};

// The trust roots of a client (opaque; shared by the connections it makes).
class RootStore;
struct TLSConfig {
  std::shared_ptr<const RootStore> roots;
  // Certificates in the store (system + compiled-in + bundle).
  size_t Count() const;
  // Whether both were built on the same parse of the system and
  // compiled-in roots.
  bool SharesSystemRootsWithForTest(const TLSConfig& other) const;
};

// A certificate that a client presents when the server asks for one (the
// container engine's TLS): the leaf, the chain certificates that follow it
// in its file, and its private key. Opaque; shared by the connections of
// the clients that hold it.
class ClientCertificate;

// Reads a PEM certificate file (the leaf first, then any chain) and a PEM
// private key file (not encrypted: nothing may ask for a password). Fails
// when a file cannot be read, holds no certificate or no key, or when the
// key is not the certificate's.
runtime::Result<std::shared_ptr<const ClientCertificate>> LoadClientCertificate(const std::string& cert_file,
                                                                                const std::string& key_file);

// Trust roots made of exactly the certificates of one PEM file, without the
// system's or the compiled-in ones: for a peer with a CA of its own. Fails
// when the file cannot be read or holds no certificate.
runtime::Result<TLSConfig> LoadTLSConfigOnly(const std::string& ca_file);

// What the configuration says about every server client. The program
// reads it ("HTTPProxyURL", "CABundlePath") and hands it down.
struct HTTPSettings {
  std::string proxy_url;       // empty: the environment's proxy
  std::string ca_bundle_path;  // empty: no roots beyond the system's and ours
};

// The cap of a response body when neither the request nor its client sets
// one: every answer the agent reads is bounded, so a server, a proxy or an
// on-path host cannot make it hold more than this.
inline constexpr size_t kDefaultMaxResponseBody = size_t{16} << 20;

enum class RedirectPolicy {
  kHttpsOnly,  // followed (at most 10) to https URLs; a redirect off https fails the request
  kNone,       // never followed: the 3xx answer is the response
};

// Cookies kept in memory and shared by every connection of the clients
// that use it: what a response sets goes out with later requests to
// matching URLs. Safe for concurrent use; it may outlive or be outlived by
// its clients.
class CookieJar {
 public:
  CookieJar();
  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

 private:
  friend class HTTPClient;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct HTTPClientSettings {
  bool keep_alive = true;
  // Fixed proxy for every request; empty or unparsable: the environment's.
  std::string proxy_url;
  // Never through a proxy, neither the fixed one nor the environment's
  // (a local endpoint such as the container engine).
  bool direct = false;
  // Connect to this Unix socket instead of the URL's host and port (the
  // URL still gives the path and the Host header).
  std::string unix_socket_path;
  RedirectPolicy redirects = RedirectPolicy::kHttpsOnly;
  TLSConfig tls;
  // Presented when a server asks for a client certificate; none: the
  // client has none to present.
  std::shared_ptr<const ClientCertificate> client_certificate;
  std::chrono::nanoseconds timeout = std::chrono::seconds(180);
  // Cap of a response body for the requests that set none of their own
  // (0 is taken as kDefaultMaxResponseBody: there is no unbounded read).
  size_t max_response_body = kDefaultMaxResponseBody;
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
  // The same with the body given apart (req.body is not used), for a
  // caller that holds a large body elsewhere and need not copy it.
  runtime::Result<HTTPResponse> Do(const runtime::Context& ctx, const HTTPRequest& req, std::string_view body);

  // The limit for a whole exchange (the updater raises it for downloads).
  void SetTimeout(std::chrono::nanoseconds t);
  std::chrono::nanoseconds Timeout() const;
  bool KeepAlive() const;
  // The roots this client trusts.
  const TLSConfig& TLS() const;
  // True when a fixed proxy is in use (else the environment decides).
  bool HasFixedProxy() const;
  // The proxy a request to `url` goes through, as the request chooses it:
  // none for a direct client; the fixed proxy, whatever the URL; else the
  // environment's for the URL's scheme unless NO_PROXY covers its host.
  // Empty: straight to the URL's host. The text may hold the proxy's
  // credentials: never log it.
  std::string ProxyFor(std::string_view url) const;
  // Requests that start from now on keep and send cookies in `jar`
  // (nullptr: no cookies at all, the default).
  void SetCookieJar(std::shared_ptr<CookieJar> jar);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The settings of a server client: roots from LoadTLSConfigFrom(the
// settings' bundle), the settings' proxy, redirects to https only, 180 s.
// Never fails: an unreadable or empty CA bundle is logged here (once per
// call), a bad proxy value when the client is made; the rest still applies.
HTTPClientSettings ServerClientSettings(const HTTPSettings& settings, bool keep_alive = true);
std::shared_ptr<HTTPClient> NewHTTPClient(const HTTPSettings& settings);
std::shared_ptr<HTTPClient> NewHTTPClientNoKeepAlive(const HTTPSettings& settings);

// System roots (an empty set when they cannot be loaded), the compiled-in
// roots and the certificates of the bundle file when a path is given;
// `system_roots_file` empty means the platform's default bundle
// (SSL_CERT_FILE, else OpenSSL's default file).
TLSConfig LoadTLSConfigFrom(const std::string& ca_bundle_path, const std::string& system_roots_file = "");

// "content-type" -> "Content-Type". Names that are not HTTP tokens come
// back unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// Empty when the header may be sent. The text never holds the value.
runtime::Error ValidateHeader(std::string_view name, std::string_view value);
// Empty when `req`, which carries a secret (an intake key), may be sent by
// `client`: its URL is https unless the host is loopback, and so is the
// proxy the client sends it through (RequireHTTPSUnlessLoopback with
// ProxyFor), and every header may be sent. No error text holds a value.
runtime::Error ValidateKeyedRequest(const HTTPRequest& req, const HTTPClient& client);

const runtime::Error& ErrResponseTooLarge();  // "response body too large"
const runtime::Error& ErrInvalidHeader();     // "invalid header"

}  // namespace utils
