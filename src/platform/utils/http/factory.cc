// The server client factory: settings handed down by the program.
#include "platform/utils/http/http.h"

namespace utils {

HTTPClientSettings ServerClientSettings(const HTTPSettings& settings, bool keep_alive) {
  HTTPClientSettings s;
  s.keep_alive = keep_alive;
  s.tls = LoadTLSConfigFrom(settings.ca_bundle_path);
  s.proxy_url = settings.proxy_url;
  return s;
}

std::shared_ptr<HTTPClient> NewHTTPClient(const HTTPSettings& settings) {
  return std::make_shared<HTTPClient>(ServerClientSettings(settings, true));
}

std::shared_ptr<HTTPClient> NewHTTPClientNoKeepAlive(const HTTPSettings& settings) {
  return std::make_shared<HTTPClient>(ServerClientSettings(settings, false));
}

}  // namespace utils
