#include "event/shipper/curl_transport.h"

namespace shipper {

std::string DefaultUserAgent() { return "QUELTAEndpointAgent"; }

runtime::Result<std::shared_ptr<Transport>> NewServerTransport() { return NewCurlTransport(CurlOptions{}); }

}  // namespace shipper
