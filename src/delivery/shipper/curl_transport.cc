#include "delivery/shipper/curl_transport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

namespace shipper {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* body;
  size_t max;
};

size_t OnData(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* s = static_cast<Sink*>(userdata);
  size_t n = size * nmemb;
  if (s->body->size() < s->max) s->body->append(ptr, std::min(n, s->max - s->body->size()));
  return n;  // the rest is read and dropped, so the connection stays usable
}

// Adds the extra roots to the system ones rather than replacing them.
CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* userdata) {
  const auto* file = static_cast<const std::string*>(userdata);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr || X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

int OnProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const runtime::Context*>(userdata)->Done() ? 1 : 0;
}

// One easy handle per thread and transport keeps its connection alive
// between batches.
struct Handle {
  CURL* h = nullptr;
  const void* owner = nullptr;
  ~Handle() {
    if (h) curl_easy_cleanup(h);
  }
};

class CurlTransport : public Transport {
 public:
  explicit CurlTransport(CurlOptions o) : o_(std::move(o)) { GlobalInit(); }

  PostResult Post(const runtime::Context& ctx, const std::string& url, const Headers& headers,
                  std::string_view body, size_t max_body) override {
    PostResult r;
    if (ctx.Done()) {
      r.err = ctx.Err();
      return r;
    }
    thread_local Handle th;
    if (th.h == nullptr || th.owner != this) {
      if (th.h) curl_easy_cleanup(th.h);
      th.h = curl_easy_init();
      th.owner = this;
    }
    CURL* h = th.h;
    if (h == nullptr) {
      r.err = runtime::Error::New("cannot create an HTTP handle");
      r.request_error = true;
      return r;
    }
    curl_easy_reset(h);
    CURLU* u = curl_url();
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) {
      r.err = runtime::Error::New(std::string("invalid URL: ") + curl_url_strerror(uc));
      r.request_error = true;
      return r;
    }
    struct curl_slist* hl = nullptr;
    for (const auto& [k, v] : headers) hl = curl_slist_append(hl, (k + ": " + v).c_str());
    hl = curl_slist_append(hl, "Expect:");
    Sink sink{&r.body, max_body};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o_.timeout.count() * 1000));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
    if (!o_.ca_file.empty()) {
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslCtx);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &o_.ca_file);
    }
    if (!o_.proxy.empty()) curl_easy_setopt(h, CURLOPT_PROXY, o_.proxy.c_str());
    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(hl);
    if (rc != CURLE_OK) {
      r.err = (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done())
                  ? runtime::Error::Wrap(ctx.Err(), "POST " + url)
                  : runtime::Error::New("POST " + url + ": " + curl_easy_strerror(rc));
      r.body.clear();
      return r;
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    r.status = static_cast<int>(status);
    return r;
  }

 private:
  CurlOptions o_;
};

}  // namespace

std::shared_ptr<Transport> NewCurlTransport(CurlOptions opts) { return std::make_shared<CurlTransport>(std::move(opts)); }

}  // namespace shipper
