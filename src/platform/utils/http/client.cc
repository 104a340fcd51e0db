#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "kit/text/ascii.h"
#include "platform/logging/log.h"
#include "platform/utils/http/embedded_roots.h"
#include "platform/utils/http/http.h"
#include "platform/utils/url.h"

namespace utils {

namespace {

constexpr long kConnectTimeoutMs = 30'000;
constexpr long kTcpKeepAliveSecs = 30;
constexpr long kContinueTimeoutMs = 1'000;
constexpr long kIdleConnMaxAgeSecs = 90;
constexpr long kMaxRedirects = 10;
constexpr size_t kMaxIdleHandles = 100;  // idle connections in all (one per handle)
constexpr int kMaxConnsPerHost = 100;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

std::string OpName(const std::string& method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    op += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                   : std::tolower(static_cast<unsigned char>(method[i])));
  }
  return op;
}

// The URL for messages: a password in it is masked, as credentials never
// belong in a log line or an error text.
std::string RedactURL(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

const char* GetEnvEither(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v != nullptr && *v != '\0') return v;
  v = std::getenv(lower);
  if (v != nullptr && *v != '\0') return v;
  return nullptr;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// Parses every certificate of a PEM text; returns how many were added.
size_t AppendPEM(std::string_view pem, std::vector<X509*>& out) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  size_t added = 0;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  if (infos != nullptr) {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 != nullptr) {
        X509_up_ref(info->x509);
        out.push_back(info->x509);
        ++added;
      }
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  BIO_free(bio);
  ERR_clear_error();
  return added;
}

runtime::Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return runtime::ErrnoError("open " + path, errno ? errno : ENOENT);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return runtime::ErrnoError("read " + path, errno ? errno : EIO);
  return ss.str();
}

}  // namespace

// ---- Roots ----

class RootStore {
 public:
  ~RootStore() {
    for (X509* x : certs) X509_free(x);
  }
  std::vector<X509*> certs;
  // The shared roots these certificates start with: kept alive so that
  // the next client finds them parsed.
  std::shared_ptr<const RootStore> base;
};

size_t TLSConfig::Count() const { return roots ? roots->certs.size() : 0; }

bool TLSConfig::SharesSystemRootsWithForTest(const TLSConfig& other) const {
  return roots && other.roots && roots->base && roots->base == other.roots->base;
}

namespace {

// The system and embedded roots, parsed once per process and shared by
// every client while the system file stays the same: each parse holds
// ~0.7 MiB of certificates, and the agent runs several clients.
class baseRoots {
 public:
  // The certificates of `path` (nothing when unreadable) and the embedded
  // ones; `embedded_ok` is false when none of the embedded ones parsed.
  std::shared_ptr<const RootStore> Get(const std::string& path, bool& embedded_ok) {
    // An unreadable file leaves `st` all zero, which no readable one matches.
    struct stat st {};
    (void)::stat(path.c_str(), &st);
    std::lock_guard<std::mutex> lk(mu_);
    const bool same = path == path_ && st.st_dev == st_.st_dev && st.st_ino == st_.st_ino &&
                      st.st_size == st_.st_size && st.st_mtim.tv_sec == st_.st_mtim.tv_sec &&
                      st.st_mtim.tv_nsec == st_.st_mtim.tv_nsec;
    if (same) {
      if (auto roots = roots_.lock()) {
        embedded_ok = embedded_ok_;
        return roots;
      }
    }
    auto store = std::make_shared<RootStore>();
    if (auto text = ReadWholeFile(path); text.ok()) AppendPEM(*text, store->certs);
    embedded_ok_ = AppendPEM(EmbeddedRootsPEM(), store->certs) != 0;
    embedded_ok = embedded_ok_;
    path_ = path;
    st_ = st;
    roots_ = store;
    return store;
  }

 private:
  std::mutex mu_;
  std::string path_;
  struct stat st_ {};
  bool embedded_ok_ = false;
  std::weak_ptr<const RootStore> roots_;
};

}  // namespace

TLSConfig LoadTLSConfigFrom(const std::string& ca_bundle_path, const std::string& system_roots_file) {
  auto store = std::make_shared<RootStore>();
  // System roots; an unreadable store simply contributes nothing.
  std::string sys = system_roots_file;
  if (sys.empty()) {
    const char* env = std::getenv(X509_get_default_cert_file_env());
    sys = env != nullptr && *env != '\0' ? env : X509_get_default_cert_file();
  }
  static baseRoots shared;
  bool embedded_ok = false;
  auto base = shared.Get(sys, embedded_ok);
  store->base = base;
  for (X509* x : base->certs) {
    X509_up_ref(x);
    store->certs.push_back(x);
  }
  if (!embedded_ok) {
    logging::Error().Msg("Failed to add embedded CA certificates");
  }
  if (!ca_bundle_path.empty()) {
    auto text = ReadWholeFile(ca_bundle_path);
    if (!text.ok()) {
      logging::Error().Err(text.error()).Msg("unable to read CA bundle file");
    } else if (AppendPEM(*text, store->certs) == 0) {
      logging::Error().Msg("unable to parse CA bundle file");
    }
  }
  return TLSConfig{std::move(store)};
}

runtime::Result<TLSConfig> LoadTLSConfigOnly(const std::string& ca_file) {
  auto text = ReadWholeFile(ca_file);
  if (!text.ok()) return text.error();
  auto store = std::make_shared<RootStore>();
  if (AppendPEM(*text, store->certs) == 0) return runtime::Error::New("no certificate in " + ca_file);
  return TLSConfig{std::move(store)};
}

// ---- Client certificates ----

class ClientCertificate {
 public:
  ClientCertificate() = default;
  ~ClientCertificate() {
    for (X509* x : certs) X509_free(x);
    EVP_PKEY_free(key);
  }
  ClientCertificate(const ClientCertificate&) = delete;
  ClientCertificate& operator=(const ClientCertificate&) = delete;

  std::vector<X509*> certs;  // the leaf, then its chain
  EVP_PKEY* key = nullptr;
};

namespace {

// A key file that asks for a password is refused rather than prompted for.
int NoPassword(char*, int, int, void*) { return 0; }

}  // namespace

runtime::Result<std::shared_ptr<const ClientCertificate>> LoadClientCertificate(const std::string& cert_file,
                                                                                const std::string& key_file) {
  auto cert_text = ReadWholeFile(cert_file);
  if (!cert_text.ok()) return cert_text.error();
  auto out = std::make_shared<ClientCertificate>();
  if (AppendPEM(*cert_text, out->certs) == 0) return runtime::Error::New("no certificate in " + cert_file);

  auto key_text = ReadWholeFile(key_file);
  if (!key_text.ok()) return key_text.error();
  BIO* bio = BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size()));
  if (bio != nullptr) {
    out->key = PEM_read_bio_PrivateKey(bio, nullptr, NoPassword, nullptr);
    BIO_free(bio);
  }
  OPENSSL_cleanse(key_text->data(), key_text->size());
  ERR_clear_error();
  if (out->key == nullptr) return runtime::Error::New("no usable private key in " + key_file);
  if (X509_check_private_key(out->certs.front(), out->key) != 1) {
    ERR_clear_error();
    return runtime::Error::New("the private key in " + key_file + " is not the key of the certificate in " + cert_file);
  }
  return std::shared_ptr<const ClientCertificate>(std::move(out));
}

// ---- Cookies ----

// A libcurl share of the cookie data. libcurl calls the lock hooks around
// every use of shared data, from whichever connection touches it.
struct CookieJar::Impl {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* ud) {
    static_cast<Impl*>(ud)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* ud) { static_cast<Impl*>(ud)->locks[data].unlock(); }
};

CookieJar::CookieJar() : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->share = curl_share_init();
  if (impl_->share == nullptr) throw std::runtime_error("libcurl initialisation failed");
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

// Every handle has left the share by now: a request detaches it before its
// handle goes back to the pool, and holds the jar while it runs.
CookieJar::~CookieJar() { curl_share_cleanup(impl_->share); }

// ---- Headers ----

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

const runtime::Error& ErrResponseTooLarge() {
  static const runtime::Error e = runtime::Error::New("response body too large");
  return e;
}

const runtime::Error& ErrInvalidHeader() {
  static const runtime::Error e = runtime::Error::New("invalid header");
  return e;
}

runtime::Error ValidateHeader(std::string_view name, std::string_view value) {
  bool name_ok = !name.empty();
  for (unsigned char c : name) name_ok = name_ok && IsTokenChar(c);
  if (!name_ok) return runtime::Error::Wrap(ErrInvalidHeader(), "invalid header field name");
  for (char c : value) {
    // A line break or NUL would let the value start a new header or end
    // the request early.
    if (c == '\r' || c == '\n' || c == '\0') {
      return runtime::Error::Wrap(ErrInvalidHeader(),
                                  "invalid header field value for \"" + CanonicalHeaderKey(name) + "\"");
    }
  }
  return runtime::Error();
}

runtime::Error ValidateKeyedRequest(const HTTPRequest& req, const HTTPClient& client) {
  if (auto err = RequireHTTPSUnlessLoopback(req.url, client.ProxyFor(req.url))) return err;
  for (const auto& [name, value] : req.headers) {
    if (auto err = ValidateHeader(name, value)) return err;
  }
  return runtime::Error();
}

std::string HTTPResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return "";
}

// ---- Client ----

namespace {

// One easy handle driven by its own multi handle. The multi keeps at most
// one idle connection, so a pooled handle is a pooled connection; handles
// are reused one request at a time.
struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::thread::id last_thread;  // the thread of its latest request
  Handle() {
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (easy == nullptr || multi == nullptr) throw std::runtime_error("libcurl initialisation failed");
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Handle() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

struct Transfer {
  HTTPResponse resp;
  size_t cap = 0;  // never 0: every body has a cap
  bool truncate = false;
  bool too_large = false;
  const std::function<runtime::Error(std::string_view)>* sink = nullptr;
  size_t sunk = 0;
  runtime::Error sink_err;
};

size_t WriteCb(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->sink != nullptr) {
    if (len > t->cap - t->sunk) {
      t->too_large = true;
      return 0;
    }
    t->sunk += len;
    t->sink_err = (*t->sink)(std::string_view(p, len));
    return t->sink_err ? 0 : len;
  }
  if (len > t->cap - t->resp.body.size()) {
    if (t->truncate) {
      // Keep what fits; the rest is read and dropped so the connection
      // stays usable for the next request.
      t->resp.body.append(p, t->cap - t->resp.body.size());
      t->resp.truncated = true;
      return len;
    }
    t->too_large = true;
    return 0;  // makes libcurl abort the transfer
  }
  t->resp.body.append(p, len);
  return len;
}

size_t HeaderCb(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    t->resp.headers.clear();  // a new response (interim, redirect or final)
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->resp.headers.emplace_back(CanonicalHeaderKey(line.substr(0, colon)), std::string(value));
  return len;
}

// What a connection's TLS set-up takes from its client.
struct TLSMaterial {
  const RootStore* roots = nullptr;
  const ClientCertificate* certificate = nullptr;  // may be null
};

CURLcode SslCtxCb(CURL*, void* ssl_ctx, void* ud) {
  const auto* m = static_cast<const TLSMaterial*>(ud);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (store == nullptr) return CURLE_SSL_CERTPROBLEM;
  for (X509* x : m->roots->certs) X509_STORE_add_cert(store, x);  // duplicates are ignored
  if (const ClientCertificate* c = m->certificate) {
    // Each call takes its own reference: the context may outlive nothing of ours.
    bool ok = SSL_CTX_use_certificate(ctx, c->certs.front()) == 1 && SSL_CTX_use_PrivateKey(ctx, c->key) == 1;
    for (size_t i = 1; ok && i < c->certs.size(); ++i) ok = SSL_CTX_add1_chain_cert(ctx, c->certs[i]) == 1;
    if (!ok) {
      ERR_clear_error();
      return CURLE_SSL_CERTPROBLEM;
    }
  }
  ERR_clear_error();
  return CURLE_OK;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The request's header lines; `out` is untouched when a header is invalid.
runtime::Error HeaderList(const HTTPHeaders& headers, std::unique_ptr<curl_slist, SlistFree>& out) {
  std::unique_ptr<curl_slist, SlistFree> list(curl_slist_append(nullptr, "Expect:"));  // no 100-continue round trip
  for (const auto& [name, value] : headers) {
    if (auto err = ValidateHeader(name, value)) return err;
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = CanonicalHeaderKey(name) + (value.empty() ? ";" : ": " + value);
    list.reset(curl_slist_append(list.release(), line.c_str()));
  }
  out = std::move(list);
  return runtime::Error();
}

// How one transfer ended.
struct Outcome {
  runtime::Error loop_err;  // the multi interface failed
  bool cancelled = false;   // the context ended first
  bool finished = false;    // libcurl reported the transfer done, with `rc`
  CURLcode rc = CURLE_OK;
  long status = 0;
  long redirects = 0;
  // The peer check's own verdict (unknown issuer, expired, name mismatch):
  // curl's text alone does not tell an operator which.
  long verify = X509_V_OK;
};

// Drives the handle's transfer until it ends or `ctx` does, then takes the
// easy handle off its multi.
Outcome Perform(const runtime::Context& ctx, Handle& h) {
  CURL* e = h.easy;
  // Cancellation wakes the poll below at once, even mid-transfer.
  struct Waker {
    std::mutex mu;
    CURLM* multi = nullptr;
  };
  auto waker = std::make_shared<Waker>();
  waker->multi = h.multi;
  curl_multi_add_handle(h.multi, e);
  uint64_t cb_id = ctx.OnCancel([waker] {
    std::lock_guard<std::mutex> lk(waker->mu);
    if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
  });

  Outcome out;
  for (;;) {
    if (ctx.Done()) {
      out.cancelled = true;
      break;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(h.multi, &running);
    if (mc != CURLM_OK) {
      out.loop_err = runtime::Error::New(std::string("transfer failed: ") + curl_multi_strerror(mc));
      break;
    }
    if (running == 0) break;
    // libcurl shortens the wait to its own next timer; a cancellation
    // wakes it at once, so no periodic check is needed.
    mc = curl_multi_poll(h.multi, nullptr, 0, 60000, nullptr);
    if (mc != CURLM_OK) {
      out.loop_err = runtime::Error::New(std::string("transfer failed: ") + curl_multi_strerror(mc));
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lk(waker->mu);
    waker->multi = nullptr;
  }
  if (cb_id != 0) ctx.RemoveCallback(cb_id);

  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      out.rc = msg->data.result;
      out.finished = true;
    }
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_getinfo(e, CURLINFO_REDIRECT_COUNT, &out.redirects);
  curl_easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &out.verify);
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(h.multi, e);
  return out;
}

// Nothing of a request may outlive it inside the reused handle.
void ForgetRequest(CURL* e, bool shared_jar) {
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  if (shared_jar) {
    // Drops the handle's list of cookie files, which a reset would leak;
    // with the share still attached the jar's cookies stay.
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, nullptr);
    curl_easy_setopt(e, CURLOPT_SHARE, nullptr);
  }
}

// The response, or the error that tells an operator what went wrong.
runtime::Result<HTTPResponse> Finish(const runtime::Context& ctx, const std::string& what, const Outcome& out,
                                     Transfer t, const char* errbuf) {
  auto fail = [&](const runtime::Error& cause) { return runtime::Error::Wrap(cause, what); };
  if (out.cancelled || (!out.finished && ctx.Done())) return fail(ctx.Err());
  if (out.loop_err) return fail(out.loop_err);
  if (!out.finished) return fail(runtime::Error::New("transfer did not complete"));
  if (out.rc != CURLE_OK) {
    if (t.too_large) return fail(ErrResponseTooLarge());
    if (t.sink_err) return fail(t.sink_err);
    if (out.rc == CURLE_OPERATION_TIMEDOUT) {
      return runtime::Error::WrapText(runtime::DeadlineExceeded(),
                                      what + ": context deadline exceeded (Client.Timeout exceeded)");
    }
    if (out.rc == CURLE_UNSUPPORTED_PROTOCOL && out.redirects > 0) {
      return fail(runtime::Error::New("redirect to a URL that is not https refused"));
    }
    std::string text = curl_easy_strerror(out.rc);
    if (errbuf[0] != '\0') text += std::string(" (") + errbuf + ")";
    if (out.verify != X509_V_OK)
      text += std::string(": certificate verify result: ") + X509_verify_cert_error_string(out.verify);
    return fail(runtime::Error::New(text));
  }
  t.resp.status = static_cast<int>(out.status);
  return std::move(t.resp);
}

// host:port of a URL, for the per-host connection limit.
std::string HostKey(const std::string& url) {
  CURLU* u = curl_url();
  std::string key;
  if (u != nullptr && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    key = std::string(host ? host : "") + ":" + (port ? port : "");
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return key;
}

// The host of a URL as libcurl connects to it (IPv6 in brackets, IPv4
// normalised); empty when the URL does not parse.
std::string UrlHost(std::string_view url) {
  CURLU* u = curl_url();
  std::string host;
  if (u != nullptr && curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h != nullptr) host = h;
    curl_free(h);
  }
  curl_url_cleanup(u);
  return host;
}

// Whether the NO_PROXY list `list` covers `host` (a URL's host as libcurl
// gives it: IPv6 in brackets, IPv4 normalised), in libcurl's reading of the
// list: "*" alone covers every host; else the entries, separated by commas
// or blanks, are host names, each covering itself and the names under it
// (letter case, one leading and one trailing dot ignored), or IP addresses,
// alone or with a prefix length, covering the addresses in them. A name
// never covers an address, nor an address a name; an entry that is neither
// (a port, a malformed prefix) covers nothing.
bool NoProxyCovers(std::string_view list, std::string_view host) {
  if (host.empty()) return false;
  if (list == "*") return true;
  std::string name(host);
  int family = 0;
  unsigned char addr[16] = {};
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
    if (::inet_pton(AF_INET6, name.c_str(), addr) != 1) return false;
    family = AF_INET6;
  } else if (::inet_pton(AF_INET, name.c_str(), addr) == 1) {
    family = AF_INET;
  } else if (name.back() == '.') {
    name.pop_back();
  }
  const size_t max_bits = family == AF_INET6 ? 128 : 32;
  size_t i = 0;
  while (i < list.size()) {
    size_t end = list.find_first_of(", \t", i);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(i, end - i);
    i = end + 1;
    if (entry.empty()) continue;
    if (family != 0) {
      // address[/bits]; no prefix length (or 0) means the address alone.
      size_t bits = max_bits;
      const size_t slash = entry.find('/');
      if (slash != std::string_view::npos) {
        std::string_view digits = entry.substr(slash + 1);
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
          continue;
        }
        bits = static_cast<size_t>(std::stoi(std::string(digits)));
        if (bits > max_bits) continue;
        if (bits == 0) bits = max_bits;
        entry = entry.substr(0, slash);
      }
      unsigned char net[16] = {};
      if (::inet_pton(family, std::string(entry).c_str(), net) != 1) continue;
      bool match = std::memcmp(addr, net, bits / 8) == 0;
      if (match && bits % 8 != 0) {
        const auto mask = static_cast<unsigned char>(0xFF << (8 - bits % 8));
        match = (addr[bits / 8] & mask) == (net[bits / 8] & mask);
      }
      if (match) return true;
      continue;
    }
    if (entry.back() == '.') entry.remove_suffix(1);
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty()) continue;
    if (entry.size() == name.size() && text::EqualFold(entry, name)) return true;
    if (entry.size() < name.size() && name[name.size() - entry.size() - 1] == '.' &&
        text::EqualFold(entry, std::string_view(name).substr(name.size() - entry.size()))) {
      return true;
    }
  }
  return false;
}

// The environment's proxy for `url`: HTTPS_PROXY for an https URL, else
// HTTP_PROXY (either letter case); empty when it names none or NO_PROXY
// covers the URL's host.
std::string EnvironmentProxy(std::string_view url) {
  const bool https = url.size() >= 8 && strncasecmp(url.data(), "https://", 8) == 0;
  const char* proxy = https ? GetEnvEither("HTTPS_PROXY", "https_proxy") : GetEnvEither("HTTP_PROXY", "http_proxy");
  if (proxy == nullptr) return "";
  const char* no_proxy = GetEnvEither("NO_PROXY", "no_proxy");
  if (no_proxy != nullptr && NoProxyCovers(no_proxy, UrlHost(url))) return "";
  return proxy;
}

// Whether a proxy value parses as a URL (the reason, never the text, on failure).
runtime::Error CheckProxyURL(const std::string& text) {
  CURLU* u = curl_url();
  if (u == nullptr) return runtime::Error::New("out of memory");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME);
  runtime::Error err;
  if (rc != CURLUE_OK) {
    err = runtime::Error::New(std::string("parse proxy URL: ") + curl_url_strerror(rc));
  } else {
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr || *host == '\0') {
      err = runtime::Error::New("parse proxy URL: missing host");
    }
    curl_free(host);
  }
  curl_url_cleanup(u);
  return err;
}

}  // namespace

struct HTTPClient::Impl {
  bool keep_alive = true;
  bool direct = false;
  std::string fixed_proxy;
  std::string unix_socket_path;
  RedirectPolicy redirects = RedirectPolicy::kHttpsOnly;
  TLSConfig tls;
  std::shared_ptr<const ClientCertificate> client_certificate;
  TLSMaterial tls_material;  // points into tls and client_certificate
  std::atomic<int64_t> timeout_ns{0};
  size_t max_response_body = kDefaultMaxResponseBody;

  std::shared_ptr<CookieJar> jar;  // guarded by mu

  std::mutex mu;
  std::condition_variable host_cv;
  std::vector<std::unique_ptr<Handle>> idle;
  std::map<std::string, int> active_per_host;

  ~Impl() = default;

  // What one request holds: a pooled handle, the cookie jar in force when
  // it started, and (pooled variant) a connection slot to its host.
  struct Lease {
    std::unique_ptr<Handle> handle;
    std::shared_ptr<CookieJar> jar;
  };

  // One lock each way per request, as every request of the client passes here.
  runtime::Error Checkout(const runtime::Context& ctx, const std::string* host, Lease& out) {
    {
      std::unique_lock<std::mutex> lk(mu);
      if (host != nullptr) {
        // Entries stay when their count drops to zero: a client talks to
        // few hosts, and the request path then allocates nothing here.
        int* active = &active_per_host[*host];
        while (*active >= kMaxConnsPerHost) {
          if (ctx.Done()) return ctx.Err();
          host_cv.wait_for(lk, std::chrono::milliseconds(50));
        }
        ++*active;
      }
      out.jar = jar;
      if (!idle.empty()) {
        // The handle this thread used last, when idle: a thread that keeps
        // its connection keeps the scheduler's pairing of the two ends,
        // which a connection passed around the threads loses.
        const auto self = std::this_thread::get_id();
        size_t pick = idle.size() - 1;
        for (size_t i = idle.size(); i-- > 0;) {
          if (idle[i]->last_thread == self) {
            pick = i;
            break;
          }
        }
        std::swap(idle[pick], idle.back());
        out.handle = std::move(idle.back());
        idle.pop_back();
      }
    }
    if (!out.handle) {
      try {
        out.handle = std::make_unique<Handle>();
      } catch (...) {
        Checkin(host, nullptr);
        throw;
      }
    }
    return runtime::Error();
  }

  // `h` null: the handle is not reused (a request that ended by an exception).
  void Checkin(const std::string* host, std::unique_ptr<Handle> h) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (h && idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
      if (host != nullptr) --active_per_host[*host];
    }
    if (host != nullptr) host_cv.notify_one();
  }

  // Sets the pooled easy handle up for one request: every option is set
  // again after a reset, so nothing of an earlier request stays.
  void SetUp(CURL* e, const HTTPRequest& req, std::string_view body, curl_slist* headers, CURLSH* share, Transfer& t,
             char* errbuf) const {
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    if (redirects == RedirectPolicy::kHttpsOnly) {
      // A redirect off https would carry the request, and what it reveals,
      // over an unprotected connection.
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    } else {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (!unix_socket_path.empty()) {
      curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, unix_socket_path.c_str());
    }
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // A transfer ended while its name lookup runs leaves the lookup to end
    // on its own thread: without this, ending it waits for the resolver's
    // own time limit (seconds, when the name server does not answer), and
    // so does every stop that cancels it.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout_ns.load() / 1'000'000)));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kTcpKeepAliveSecs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kTcpKeepAliveSecs);
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, kContinueTimeoutMs);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // every coding libcurl can decode
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnMaxAgeSecs);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteCb);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, HeaderCb);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);

    // Trust exactly the client's roots: no default file, no directory.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, SslCtxCb);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &tls_material);

    if (!keep_alive) {
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }

    // Proxy: none for a direct client, the fixed one for every destination,
    // else the environment's. The choice is made here, not left to
    // libcurl, so the request goes exactly where ProxyFor says: the check
    // of a request that carries a secret relies on it.
    if (direct) {
      curl_easy_setopt(e, CURLOPT_PROXY, "");
    } else if (!fixed_proxy.empty()) {
      curl_easy_setopt(e, CURLOPT_PROXY, fixed_proxy.c_str());
      curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    } else {
      const std::string proxy = EnvironmentProxy(req.url);
      curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
      curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    }

    if (share != nullptr) {
      curl_easy_setopt(e, CURLOPT_SHARE, share);
      curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // the cookie engine, no file
    }

    if (req.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (req.method == "POST" || !body.empty()) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      }
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  }
};

HTTPClient::HTTPClient(HTTPClientSettings s) : impl_(std::make_shared<Impl>()) {
  GlobalInit();
  impl_->keep_alive = s.keep_alive;
  impl_->direct = s.direct;
  impl_->unix_socket_path = s.unix_socket_path;
  impl_->redirects = s.redirects;
  impl_->tls = s.tls.roots ? s.tls : TLSConfig{std::make_shared<RootStore>()};
  impl_->client_certificate = s.client_certificate;
  impl_->tls_material = {impl_->tls.roots.get(), impl_->client_certificate.get()};
  impl_->timeout_ns = s.timeout.count();
  if (s.max_response_body != 0) impl_->max_response_body = s.max_response_body;
  if (!s.proxy_url.empty() && !s.direct) {
    if (auto err = CheckProxyURL(s.proxy_url)) {
      logging::Error().Err(err).Msg("invalid proxy URL provided, not using proxy");
    } else {
      impl_->fixed_proxy = s.proxy_url;
    }
  }
}

HTTPClient::~HTTPClient() = default;

void HTTPClient::SetTimeout(std::chrono::nanoseconds t) { impl_->timeout_ns = t.count(); }
std::chrono::nanoseconds HTTPClient::Timeout() const { return std::chrono::nanoseconds(impl_->timeout_ns.load()); }
bool HTTPClient::KeepAlive() const { return impl_->keep_alive; }
const TLSConfig& HTTPClient::TLS() const { return impl_->tls; }
bool HTTPClient::HasFixedProxy() const { return !impl_->fixed_proxy.empty(); }

std::string HTTPClient::ProxyFor(std::string_view url) const {
  if (impl_->direct) return "";
  if (!impl_->fixed_proxy.empty()) return impl_->fixed_proxy;
  return EnvironmentProxy(url);
}

void HTTPClient::SetCookieJar(std::shared_ptr<CookieJar> jar) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->jar.swap(jar);
}

runtime::Result<HTTPResponse> HTTPClient::Do(const runtime::Context& ctx, const HTTPRequest& req) {
  return Do(ctx, req, req.body);
}

runtime::Result<HTTPResponse> HTTPClient::Do(const runtime::Context& ctx, const HTTPRequest& req,
                                             std::string_view body) {
  const std::string what = OpName(req.method) + " \"" + RedactURL(req.url) + "\"";
  auto fail = [&](const runtime::Error& cause) { return runtime::Error::Wrap(cause, what); };

  std::unique_ptr<curl_slist, SlistFree> headers;
  if (auto err = HeaderList(req.headers, headers)) return fail(err);
  if (req.method.empty()) return fail(runtime::Error::New("missing method"));
  for (unsigned char c : req.method) {
    if (!IsTokenChar(c)) return fail(runtime::Error::New("invalid method"));
  }
  if (ctx.Done()) return fail(ctx.Err());

  std::string host_key;
  if (impl_->keep_alive) host_key = HostKey(req.url);
  const std::string* host = impl_->keep_alive ? &host_key : nullptr;
  Impl::Lease lease;
  if (auto err = impl_->Checkout(ctx, host, lease)) return fail(err);
  // Gives the slot back in every case; the handle goes back to the pool
  // only once nothing of this request is left in it.
  struct Return {
    Impl* impl;
    const std::string* host;
    Impl::Lease* lease;
    bool clean = false;
    ~Return() { impl->Checkin(host, clean ? std::move(lease->handle) : nullptr); }
  } back{impl_.get(), host, &lease};
  Handle* h = lease.handle.get();
  h->last_thread = std::this_thread::get_id();
  // The lease holds the jar for the whole request, so it outlives the
  // handle's use of it.
  CURLSH* share = lease.jar ? lease.jar->impl_->share : nullptr;
  Transfer t;
  t.cap = req.max_response_body != 0 ? req.max_response_body : impl_->max_response_body;
  t.truncate = req.truncate_body;
  if (req.body_sink) t.sink = &req.body_sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  impl_->SetUp(h->easy, req, body, headers.get(), share, t, errbuf);

  const Outcome out = Perform(ctx, *h);
  ForgetRequest(h->easy, share != nullptr);
  back.clean = true;
  return Finish(ctx, what, out, std::move(t), errbuf);
}

}  // namespace utils
