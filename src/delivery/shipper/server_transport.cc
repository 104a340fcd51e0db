#include "config/config.h"
#include "config/identity.h"
#include "delivery/shipper/curl_transport.h"

namespace shipper {

std::string DefaultUserAgent() { return config::UserAgent(); }

runtime::Result<std::shared_ptr<Transport>> NewServerTransport() {
  // The intake client trusts what the server client trusts and goes
  // through the same proxy, but never follows a redirect and caps the
  // error bodies it reads, which that client does not offer.
  CurlOptions o;
  o.ca_file = config::GetString("CABundlePath");
  o.proxy = config::GetString("HTTPProxyURL");
  return NewCurlTransport(std::move(o));
}

}  // namespace shipper
