// Test doubles for anything that speaks HTTP with the agent: a local HTTPS
// (or plain HTTP, or Unix-socket) server that records every request and
// answers from a script, a throw-away certificate authority made at test
// time, a loopback CONNECT proxy and a temporary directory.
//
// Typical use:
//
//   auto ca = testsupport::TestCA::Create("test CA");
//   auto server = testsupport::TestServer::StartHTTPS(ca);
//   server->Enqueue(testsupport::ServerReply::With(503));        // first request
//   server->Enqueue(testsupport::ServerReply::With(200, "ok"));  // second request
//   ... point the client at server->URL() + "/path", trust ca.CertPEM() ...
//   auto reqs = server->Requests();                   // method, path, headers, body
//
// Replies come from the script queue first (one per request, in order),
// then from the handler (SetHandler), then 200 "ok"; a request is recorded
// once its reply is chosen. The server serves keep-alive and concurrent
// connections (one thread per connection, each named "test server", so a
// test that counts a component's threads can leave them out) and counts
// the connections it accepted. Everything listens on loopback or a
// Unix socket only. Stop() (or the destructor) ends every connection,
// including those held by a "hang" reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The name of the server's threads (its acceptor and one per connection).
inline constexpr const char* kTestServerThreadName = "test server";

// First value of a header, any letter case; "" when absent.
std::string FindHeader(const Headers& h, std::string_view name);

// A certificate authority created in memory for one test run. Keys never
// touch the repository; WriteCertFile puts only the public certificate on
// disk (for a CA bundle file).
class TestCA {
 public:
  static TestCA Create(const std::string& common_name);
  const std::string& CertPEM() const { return cert_pem_; }
  // A server certificate for the given DNS names and IP addresses.
  struct Leaf {
    std::string cert_pem;
    std::string key_pem;
  };
  Leaf Issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) const;
  // A client certificate (TLS client authentication) for `common_name`.
  Leaf IssueClient(const std::string& common_name) const;
  void WriteCertFile(const std::string& path) const;

 private:
  std::string cert_pem_;
  std::string key_pem_;
};

struct ServerRequest {
  int connection = 0;  // 1-based number of the connection it came on
  std::string method;
  std::string target;     // as sent: path and query
  std::string path;       // target without the query
  std::string version;    // "HTTP/1.1"
  Headers headers;        // names as sent
  std::string body;       // de-chunked when sent chunked
  std::string client_cn;  // common name of the client's certificate ("" when none)
  std::string Header(std::string_view name) const { return FindHeader(headers, name); }
};

struct ServerReply {
  int status = 200;
  Headers headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering
  bool hang = false;                   // never answer (until the server stops)
  bool drop = false;                   // close the connection without answering
  bool close = false;                  // answer with "Connection: close", then close
  // Send the body one byte at a time with this pause between bytes (a
  // slow server whose data keeps arriving).
  std::chrono::milliseconds trickle{0};
  // Send the body again and again, without a length, until the peer goes
  // away or the server stops (an answer that never ends).
  bool endless = false;

  static ServerReply Redirect(int status, const std::string& location);
  static ServerReply With(int status, std::string body = "", Headers headers = {});
  static ServerReply Hang();
  static ServerReply Drop();
  // `piece` over and over (see `endless`), then the connection closes.
  static ServerReply Endless(int status, std::string piece, Headers headers = {});
};

using ServerHandler = std::function<ServerReply(const ServerRequest&)>;

class TestServer {
 public:
  struct Options {
    uint16_t port = 0;            // 0: a free port
    bool record_requests = true;  // false: Requests() stays empty (long runs)
    // HTTPS only: a client certificate issued by this CA is required; a
    // handshake without one fails.
    const TestCA* client_ca = nullptr;
    // TCP_NODELAY on accepted connections. TLS writes its handshake and
    // session tickets in several small records, so without it each new
    // connection waits for the peer's delayed ACK (~40 ms): benchmarks
    // that open connections set it.
    bool no_delay = false;
  };
  // HTTPS on 127.0.0.1, free port, certificate for "localhost" and
  // 127.0.0.1 issued by `ca`.
  static std::unique_ptr<TestServer> StartHTTPS(const TestCA& ca);
  static std::unique_ptr<TestServer> StartHTTPS(const TestCA& ca, Options opt);
  // Plain HTTP on 127.0.0.1, free port.
  static std::unique_ptr<TestServer> StartHTTP();
  // Plain HTTP on a Unix socket (created at `path`, removed at stop).
  static std::unique_ptr<TestServer> StartUnix(const std::string& path);

  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  void Stop();

  // "https://127.0.0.1:<port>" or "http://127.0.0.1:<port>" (no trailing
  // slash); for a Unix socket "http://localhost".
  std::string URL() const;
  uint16_t Port() const { return port_; }
  const std::string& SocketPath() const { return unix_path_; }

  void Enqueue(ServerReply r);
  void SetHandler(ServerHandler h);

  std::vector<ServerRequest> Requests() const;
  size_t RequestCount() const;
  size_t ConnectionCount() const;
  // True when at least n requests arrived within the time.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Conn;
  TestServer() = default;
  void Listen(bool tls, const TestCA* ca, const std::string& unix_path, uint16_t port = 0,
              const TestCA* client_ca = nullptr);
  void AcceptLoop();
  void Serve(std::shared_ptr<Conn> c, int number);
  ServerReply NextReply(const ServerRequest& r);
  bool WaitStop(std::chrono::milliseconds d);  // true when stopping

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::string unix_path_;
  bool tls_ = false;
  bool record_ = true;
  bool no_delay_ = false;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<ServerReply> script_;
  ServerHandler handler_;
  std::vector<ServerRequest> requests_;
  int connections_ = 0;
  std::set<int> open_fds_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// A loopback HTTP proxy that tunnels CONNECT requests to loopback targets
// (anything else gets 403) and records each request line it receives.
class ConnectProxy {
 public:
  static std::unique_ptr<ConnectProxy> Start();
  ~ConnectProxy();
  void Stop();
  std::string URL() const;  // "http://127.0.0.1:<port>"
  uint16_t Port() const { return port_; }
  // Request lines received, e.g. "CONNECT 127.0.0.1:4431 HTTP/1.1".
  std::vector<std::string> RequestLines() const;
  // Proxy-Authorization values received, in order ("" when absent).
  std::vector<std::string> ProxyAuthorizations() const;

 private:
  ConnectProxy() = default;
  void AcceptLoop();
  void Serve(int fd);

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::string> lines_;
  std::vector<std::string> auths_;
  std::set<int> open_fds_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// A fresh directory under $TMPDIR (or /tmp), removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to name (relative to the directory); returns the path.
  std::string Write(const std::string& name, std::string_view content) const;

 private:
  std::string path_;
};

// A loopback TCP port on which nothing listens right now (for "connection
// refused" cases).
uint16_t UnusedLoopbackPort();

// gzip of `data` (for decompression tests).
std::string Gzip(std::string_view data);

// gzip of `prefix`, then `mib` MiB of `fill`, then `suffix`: an answer that
// inflates far beyond its size. One compressed MiB is repeated, so even
// 2 GiB cost about 2 MB and no time to make.
std::string GzipInflating(std::string_view prefix, size_t mib, char fill, std::string_view suffix);

}  // namespace testsupport
