#include "support/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "kit/runtime/task.h"

namespace testsupport {

namespace {

// Tests that count a component's threads leave the server's out by name.
void NameServerThread() { (void)pthread_setname_np(pthread_self(), kTestServerThreadName); }

[[noreturn]] void Fail(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  throw std::runtime_error("test support: " + what + (e ? std::string(": ") + buf : ""));
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string ToPEM(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string ToPEM(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

EVP_PKEY* KeyFromPEM(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (k == nullptr) Fail("read key");
  return k;
}

X509* CertFromPEM(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (x == nullptr) Fail("read certificate");
  return x;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Fail("extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const std::string& cn, long serial) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return x;
}

long RandomSerial() {
  unsigned char b[4];
  static std::atomic<long> counter{1};
  std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(b), sizeof b);
  return ((static_cast<long>(b[0]) << 16 | b[1] << 8 | b[2]) << 8) + counter++;
}

// A connection: a plain socket, or TLS over it.
struct Stream {
  int fd = -1;
  SSL* ssl = nullptr;
  ssize_t Read(char* p, size_t n) {
    if (ssl != nullptr) {
      int r = SSL_read(ssl, p, static_cast<int>(n));
      return r > 0 ? r : -1;
    }
    for (;;) {
      ssize_t r = ::recv(fd, p, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 ? r : -1;
    }
  }
  bool WriteAll(std::string_view s) {
    while (!s.empty()) {
      ssize_t w;
      if (ssl != nullptr) {
        int r = SSL_write(ssl, s.data(), static_cast<int>(s.size()));
        w = r > 0 ? r : -1;
      } else {
        w = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
      }
      if (w <= 0) return false;
      s.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
};

// Reads until `buf` holds "\r\n\r\n"; returns its end offset or npos.
size_t ReadHead(Stream& s, std::string& buf) {
  for (;;) {
    auto pos = buf.find("\r\n\r\n");
    if (pos != std::string::npos) return pos + 4;
    if (buf.size() > (1 << 20)) return std::string::npos;
    char tmp[16384];
    ssize_t n = s.Read(tmp, sizeof tmp);
    if (n <= 0) return std::string::npos;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

bool ReadExact(Stream& s, std::string& buf, size_t n) {
  while (buf.size() < n) {
    char tmp[16384];
    ssize_t r = s.Read(tmp, sizeof tmp);
    if (r <= 0) return false;
    buf.append(tmp, static_cast<size_t>(r));
  }
  return true;
}

bool ReadLine(Stream& s, std::string& buf, std::string& line) {
  for (;;) {
    auto pos = buf.find("\r\n");
    if (pos != std::string::npos) {
      line = buf.substr(0, pos);
      buf.erase(0, pos + 2);
      return true;
    }
    char tmp[4096];
    ssize_t r = s.Read(tmp, sizeof tmp);
    if (r <= 0) return false;
    buf.append(tmp, static_cast<size_t>(r));
  }
}

const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Content Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

bool ParseHead(std::string_view head, std::string& line, Headers& headers) {
  size_t pos = head.find("\r\n");
  if (pos == std::string_view::npos) return false;
  line = std::string(head.substr(0, pos));
  head.remove_prefix(pos + 2);
  while (!head.empty()) {
    pos = head.find("\r\n");
    std::string_view h = head.substr(0, pos);
    head.remove_prefix(pos == std::string_view::npos ? head.size() : pos + 2);
    if (h.empty()) break;
    auto colon = h.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view v = h.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    headers.emplace_back(std::string(h.substr(0, colon)), std::string(v));
  }
  return true;
}

int Listener(const std::string& unix_path, uint16_t* port, uint16_t want_port = 0) {
  // A peer that hangs up must not kill the test with SIGPIPE (TLS writes
  // go through write(2), which cannot be told MSG_NOSIGNAL).
  static const bool ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignored;
  int fd;
  if (!unix_path.empty()) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (unix_path.size() >= sizeof addr.sun_path) throw std::runtime_error("test support: socket path too long");
    std::strncpy(addr.sun_path, unix_path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(unix_path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("test support: bind unix");
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(want_port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int e = errno;
      ::close(fd);
      throw std::runtime_error(std::string("test support: bind: ") + std::strerror(e));
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
  }
  if (::listen(fd, 128) != 0) throw std::runtime_error("test support: listen");
  return fd;
}

// Waits for a connection or the wake pipe; -1 when woken or failed.
int AcceptOrWake(int listen_fd, int wake_fd) {
  pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) return -1;
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return c;
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return -1;
    }
  }
}

}  // namespace

std::string FindHeader(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// ---- TestCA ----

TestCA TestCA::Create(const std::string& common_name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Fail("CA key");
  X509* x = NewCert(key, common_name, RandomSerial());
  X509_set_issuer_name(x, X509_get_subject_name(x));
  AddExt(x, x, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(x, x, NID_subject_key_identifier, "hash");
  if (X509_sign(x, key, EVP_sha256()) == 0) Fail("sign CA");
  TestCA ca;
  ca.cert_pem_ = ToPEM(x);
  ca.key_pem_ = ToPEM(key);
  X509_free(x);
  EVP_PKEY_free(key);
  return ca;
}

TestCA::Leaf TestCA::Issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) const {
  EVP_PKEY* ca_key = KeyFromPEM(key_pem_);
  X509* ca_cert = CertFromPEM(cert_pem_);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Fail("leaf key");
  X509* x = NewCert(key, dns_names.empty() ? "server" : dns_names[0], RandomSerial());
  X509_set_issuer_name(x, X509_get_subject_name(ca_cert));
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  AddExt(x, ca_cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(x, ca_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExt(x, ca_cert, NID_ext_key_usage, "serverAuth");
  AddExt(x, ca_cert, NID_authority_key_identifier, "keyid");
  if (!san.empty()) AddExt(x, ca_cert, NID_subject_alt_name, san);
  if (X509_sign(x, ca_key, EVP_sha256()) == 0) Fail("sign leaf");
  Leaf leaf{ToPEM(x), ToPEM(key)};
  X509_free(x);
  X509_free(ca_cert);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return leaf;
}

TestCA::Leaf TestCA::IssueClient(const std::string& common_name) const {
  EVP_PKEY* ca_key = KeyFromPEM(key_pem_);
  X509* ca_cert = CertFromPEM(cert_pem_);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Fail("client key");
  X509* x = NewCert(key, common_name, RandomSerial());
  X509_set_issuer_name(x, X509_get_subject_name(ca_cert));
  AddExt(x, ca_cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(x, ca_cert, NID_key_usage, "critical,digitalSignature");
  AddExt(x, ca_cert, NID_ext_key_usage, "clientAuth");
  AddExt(x, ca_cert, NID_authority_key_identifier, "keyid");
  if (X509_sign(x, ca_key, EVP_sha256()) == 0) Fail("sign client");
  Leaf leaf{ToPEM(x), ToPEM(key)};
  X509_free(x);
  X509_free(ca_cert);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return leaf;
}

void TestCA::WriteCertFile(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << cert_pem_;
  if (!out) throw std::runtime_error("test support: write " + path);
}

// ---- TestServer ----

struct TestServer::Conn {
  Stream s;
};

ServerReply ServerReply::Redirect(int status, const std::string& location) {
  ServerReply r;
  r.status = status;
  r.headers = {{"Location", location}};
  return r;
}

ServerReply ServerReply::With(int status, std::string body, Headers headers) {
  ServerReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

ServerReply ServerReply::Endless(int status, std::string piece, Headers headers) {
  ServerReply r = With(status, std::move(piece), std::move(headers));
  r.endless = true;
  r.close = true;  // the body ends only with the connection
  return r;
}

ServerReply ServerReply::Hang() {
  ServerReply r;
  r.hang = true;
  return r;
}

ServerReply ServerReply::Drop() {
  ServerReply r;
  r.drop = true;
  return r;
}

std::unique_ptr<TestServer> TestServer::StartHTTPS(const TestCA& ca) {
  std::unique_ptr<TestServer> s(new TestServer());
  s->Listen(true, &ca, "");
  return s;
}

std::unique_ptr<TestServer> TestServer::StartHTTPS(const TestCA& ca, Options opt) {
  std::unique_ptr<TestServer> s(new TestServer());
  s->record_ = opt.record_requests;
  s->no_delay_ = opt.no_delay;
  s->Listen(true, &ca, "", opt.port, opt.client_ca);
  return s;
}

std::unique_ptr<TestServer> TestServer::StartHTTP() {
  std::unique_ptr<TestServer> s(new TestServer());
  s->Listen(false, nullptr, "");
  return s;
}

std::unique_ptr<TestServer> TestServer::StartUnix(const std::string& path) {
  std::unique_ptr<TestServer> s(new TestServer());
  s->Listen(false, nullptr, path);
  return s;
}

void TestServer::Listen(bool tls, const TestCA* ca, const std::string& unix_path, uint16_t port,
                        const TestCA* client_ca) {
  tls_ = tls;
  unix_path_ = unix_path;
  if (tls) {
    TestCA::Leaf leaf = ca->Issue({"localhost"}, {"127.0.0.1"});
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    X509* cert = CertFromPEM(leaf.cert_pem);
    EVP_PKEY* key = KeyFromPEM(leaf.key_pem);
    if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) Fail("server key");
    X509_free(cert);
    EVP_PKEY_free(key);
    if (client_ca != nullptr) {
      X509* client_root = CertFromPEM(client_ca->CertPEM());
      if (X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), client_root) != 1 ||
          SSL_CTX_add_client_CA(ctx, client_root) != 1)
        Fail("client CA");
      X509_free(client_root);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    ssl_ctx_ = ctx;
  }
  listen_fd_ = Listener(unix_path, &port_, port);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("test support: pipe");
  acceptor_ = runtime::Spawn([this] { AcceptLoop(); });
}

TestServer::~TestServer() {
  Stop();
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

void TestServer::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (wake_pipe_[1] >= 0) (void)!::write(wake_pipe_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lk(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int& fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  listen_fd_ = -1;
  if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
}

std::string TestServer::URL() const {
  if (!unix_path_.empty()) return "http://localhost";
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void TestServer::Enqueue(ServerReply r) {
  std::lock_guard<std::mutex> lk(mu_);
  script_.push_back(std::move(r));
}

void TestServer::SetHandler(ServerHandler h) {
  std::lock_guard<std::mutex> lk(mu_);
  handler_ = std::move(h);
}

std::vector<ServerRequest> TestServer::Requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

size_t TestServer::RequestCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_.size();
}

size_t TestServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<size_t>(connections_);
}

bool TestServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

bool TestServer::WaitStop(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(mu_);
  if (d.count() < 0) {
    cv_.wait(lk, [&] { return stopping_; });
    return true;
  }
  return cv_.wait_for(lk, d, [&] { return stopping_; });
}

ServerReply TestServer::NextReply(const ServerRequest& r) {
  ServerHandler h;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!script_.empty()) {
      ServerReply reply = std::move(script_.front());
      script_.pop_front();
      return reply;
    }
    h = handler_;
  }
  if (h) return h(r);
  ServerReply ok;
  ok.body = "ok";
  return ok;
}

void TestServer::AcceptLoop() {
  NameServerThread();
  for (;;) {
    int fd = AcceptOrWake(listen_fd_, wake_pipe_[0]);
    if (fd < 0) return;
    if (no_delay_ && unix_path_.empty()) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    int number = ++connections_;
    open_fds_.insert(fd);
    auto c = std::make_shared<Conn>();
    c->s.fd = fd;
    workers_.push_back(runtime::Spawn([this, c, number] { Serve(c, number); }));
  }
}

void TestServer::Serve(std::shared_ptr<Conn> c, int number) {
  NameServerThread();
  Stream& s = c->s;
  auto finish = [&] {
    if (s.ssl != nullptr) {
      SSL_shutdown(s.ssl);
      SSL_free(s.ssl);
      s.ssl = nullptr;
    }
    std::lock_guard<std::mutex> lk(mu_);
    open_fds_.erase(s.fd);
    ::close(s.fd);
  };
  std::string client_cn;
  if (tls_) {
    s.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(s.ssl, s.fd);
    if (SSL_accept(s.ssl) != 1) {
      ERR_clear_error();
      finish();
      return;
    }
    if (X509* peer = SSL_get1_peer_certificate(s.ssl)) {
      char cn[256] = {0};
      if (X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn) > 0) client_cn = cn;
      X509_free(peer);
    }
  }
  std::string buf;
  for (;;) {
    size_t head_end = ReadHead(s, buf);
    if (head_end == std::string::npos) break;
    ServerRequest req;
    req.connection = number;
    req.client_cn = client_cn;
    std::string line;
    if (!ParseHead(std::string_view(buf).substr(0, head_end), line, req.headers)) break;
    buf.erase(0, head_end);
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) break;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = line.substr(sp2 + 1);
    req.path = req.target.substr(0, req.target.find('?'));
    if (EqualFold(req.Header("Expect"), "100-continue") && !s.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) break;
    bool ok = true;
    if (EqualFold(req.Header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        std::string size_line;
        if (!ReadLine(s, buf, size_line)) {
          ok = false;
          break;
        }
        size_t size = std::strtoul(size_line.c_str(), nullptr, 16);
        if (size == 0) {
          std::string trailer;
          while ((ok = ReadLine(s, buf, trailer)) && !trailer.empty()) {
          }
          break;
        }
        if (!ReadExact(s, buf, size + 2)) {
          ok = false;
          break;
        }
        req.body.append(buf, 0, size);
        buf.erase(0, size + 2);
      }
    } else if (auto cl = req.Header("Content-Length"); !cl.empty()) {
      size_t n = std::strtoul(cl.c_str(), nullptr, 10);
      ok = ReadExact(s, buf, n);
      if (ok) {
        req.body = buf.substr(0, n);
        buf.erase(0, n);
      }
    }
    if (!ok) break;
    bool client_close = EqualFold(req.Header("Connection"), "close") || req.version == "HTTP/1.0";
    // The reply is chosen before the request is published, so a test that
    // saw the request and then changes what its handler answers cannot
    // change this request's answer.
    ServerReply reply = NextReply(req);
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (record_) requests_.push_back(req);
    }
    cv_.notify_all();

    if (reply.hang) {
      WaitStop(std::chrono::milliseconds(-1));
      break;
    }
    if (reply.delay.count() > 0 && WaitStop(reply.delay)) break;
    if (reply.drop) break;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : reply.headers) {
      out += k + ": " + v + "\r\n";
      // A reply that frames its own body (chunked) gets no length.
      has_length = has_length || EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding");
    }
    if (!has_length && !reply.endless) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (reply.close) out += "Connection: close\r\n";
    out += "\r\n";
    bool sent = true;
    if (reply.endless && req.method != "HEAD") {
      // Whole pieces in writes of 64 KiB or more: one write per small piece
      // would be slower than any reader.
      std::string chunk;
      while (!reply.body.empty() && chunk.size() < (64u << 10)) chunk += reply.body;
      sent = s.WriteAll(out);
      while (sent && !chunk.empty() && !WaitStop(std::chrono::milliseconds(0))) sent = s.WriteAll(chunk);
    } else if (reply.trickle.count() > 0 && req.method != "HEAD") {
      sent = s.WriteAll(out);
      for (size_t i = 0; sent && i < reply.body.size(); ++i) {
        if (WaitStop(reply.trickle)) {
          sent = false;
          break;
        }
        sent = s.WriteAll(std::string_view(reply.body).substr(i, 1));
      }
    } else {
      if (req.method != "HEAD") out += reply.body;
      sent = s.WriteAll(out);
    }
    if (!sent || reply.close || client_close) break;
  }
  finish();
}

// ---- ConnectProxy ----

std::unique_ptr<ConnectProxy> ConnectProxy::Start() {
  std::unique_ptr<ConnectProxy> p(new ConnectProxy());
  p->listen_fd_ = Listener("", &p->port_);
  if (::pipe2(p->wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("test support: pipe");
  ConnectProxy* raw = p.get();
  p->acceptor_ = runtime::Spawn([raw] { raw->AcceptLoop(); });
  return p;
}

ConnectProxy::~ConnectProxy() { Stop(); }

void ConnectProxy::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  if (wake_pipe_[1] >= 0) (void)!::write(wake_pipe_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lk(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int& fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  listen_fd_ = -1;
}

std::string ConnectProxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::RequestLines() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lines_;
}

std::vector<std::string> ConnectProxy::ProxyAuthorizations() const {
  std::lock_guard<std::mutex> lk(mu_);
  return auths_;
}

void ConnectProxy::AcceptLoop() {
  for (;;) {
    int fd = AcceptOrWake(listen_fd_, wake_pipe_[0]);
    if (fd < 0) return;
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.insert(fd);
    workers_.push_back(runtime::Spawn([this, fd] { Serve(fd); }));
  }
}

void ConnectProxy::Serve(int fd) {
  Stream client{fd, nullptr};
  int upstream = -1;
  auto finish = [&] {
    std::lock_guard<std::mutex> lk(mu_);
    open_fds_.erase(fd);
    ::close(fd);
    if (upstream >= 0) {
      open_fds_.erase(upstream);
      ::close(upstream);
    }
  };
  std::string buf;
  size_t head_end = ReadHead(client, buf);
  std::string line;
  Headers headers;
  if (head_end == std::string::npos || !ParseHead(std::string_view(buf).substr(0, head_end), line, headers)) {
    finish();
    return;
  }
  buf.erase(0, head_end);
  {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(line);
    auths_.push_back(FindHeader(headers, "Proxy-Authorization"));
  }
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  std::string method = line.substr(0, sp1);
  std::string target = sp1 == std::string::npos || sp2 == sp1 ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (method != "CONNECT") {
    client.WriteAll("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    finish();
    return;
  }
  auto colon = target.rfind(':');
  std::string host = target.substr(0, colon);
  std::string port = colon == std::string::npos ? "443" : target.substr(colon + 1);
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  bool loopback = false;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) {
    for (addrinfo* a = res; a != nullptr && upstream < 0; a = a->ai_next) {
      // Only loopback: this proxy must never reach beyond the machine.
      if (a->ai_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
        loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
      } else if (a->ai_family == AF_INET6) {
        loopback = IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
      }
      if (!loopback) continue;
      int u = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (u >= 0 && ::connect(u, a->ai_addr, a->ai_addrlen) == 0) {
        upstream = u;
      } else if (u >= 0) {
        ::close(u);
      }
    }
    ::freeaddrinfo(res);
  }
  if (upstream < 0) {
    client.WriteAll(std::string("HTTP/1.1 ") + (loopback ? "502 Bad Gateway" : "403 Forbidden") +
                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    finish();
    return;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_) {
      ::close(upstream);
      upstream = -1;
      finish();
      return;
    }
    open_fds_.insert(upstream);
  }
  Stream up{upstream, nullptr};
  if (!client.WriteAll("HTTP/1.1 200 Connection established\r\n\r\n") || (!buf.empty() && !up.WriteAll(buf))) {
    finish();
    return;
  }
  pollfd fds[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
  char tmp[16384];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(fds[i].fd, tmp, sizeof tmp, 0);
        Stream out{fds[1 - i].fd, nullptr};
        if (n <= 0 || !out.WriteAll(std::string_view(tmp, static_cast<size_t>(n)))) done = true;
      }
    }
    if (done) break;
  }
  finish();
}

// ---- TempDir ----

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/agent-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("test support: mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, std::string_view content) const {
  std::string p = File(name);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("test support: write " + p);
  return p;
}

uint16_t UnusedLoopbackPort() {
  uint16_t port = 0;
  int fd = Listener("", &port);
  ::close(fd);
  return port;
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("test support: deflateInit2");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("test support: deflate");
  out.resize(zs.total_out);
  return out;
}

std::string GzipInflating(std::string_view prefix, size_t mib, char fill, std::string_view suffix) {
  // A raw deflate stream in a gzip frame written here: each part ends with
  // a full flush, after which nothing refers back, so the compressed MiB
  // can be repeated as it is.
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("test support: deflateInit2");
  }
  auto feed = [&zs](std::string_view in, int flush) {
    std::string out;
    char buf[1 << 16];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      if (deflate(&zs, flush) == Z_STREAM_ERROR) throw std::runtime_error("test support: deflate");
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
    return out;
  };
  const std::string one_mib(size_t{1} << 20, fill);
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  out += feed(prefix, Z_FULL_FLUSH);
  const std::string block = feed(one_mib, Z_FULL_FLUSH);
  out.reserve(out.size() + block.size() * mib + 64);
  for (size_t i = 0; i < mib; ++i) out += block;
  out += feed(suffix, Z_FINISH);
  deflateEnd(&zs);

  auto bytes = [](std::string_view v) { return reinterpret_cast<const Bytef*>(v.data()); };
  uLong crc = crc32(0L, bytes(prefix), static_cast<uInt>(prefix.size()));
  const uLong block_crc = crc32(0L, bytes(one_mib), static_cast<uInt>(one_mib.size()));
  for (size_t i = 0; i < mib; ++i) crc = crc32_combine(crc, block_crc, static_cast<z_off_t>(one_mib.size()));
  crc = crc32(crc, bytes(suffix), static_cast<uInt>(suffix.size()));
  const uint64_t size = prefix.size() + (uint64_t{mib} << 20) + suffix.size();
  for (uint64_t v : {uint64_t{crc}, size}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  return out;
}

}  // namespace testsupport
