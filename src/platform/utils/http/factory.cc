// The client factory: settings from the configuration store.
#include "config/config.h"
#include "platform/utils/http/http.h"

namespace utils {

TLSConfig loadTLSConfig() { return LoadTLSConfigFrom(config::GetString("CABundlePath")); }

std::shared_ptr<HTTPClient> newHTTPClient(bool disable_keep_alive) {
  HTTPClientSettings s;
  s.keep_alive = !disable_keep_alive;
  s.tls = loadTLSConfig();
  s.proxy_url = config::GetString("HTTPProxyURL");
  return std::make_shared<HTTPClient>(std::move(s));
}

std::shared_ptr<HTTPClient> NewHTTPClient() { return newHTTPClient(false); }
std::shared_ptr<HTTPClient> NewHTTPClientNoKeepAlive() { return newHTTPClient(true); }

}  // namespace utils
