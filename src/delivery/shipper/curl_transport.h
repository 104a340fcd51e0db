// A libcurl-backed Transport: pooled connections per thread, no redirects,
// capped answer bodies, cancellation through the request's context.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "delivery/shipper/shipper.h"

namespace shipper {

struct CurlOptions {
  std::string ca_file;  // extra trusted roots (PEM), added to the system's
  std::string proxy;    // empty: the environment's (HTTPS_PROXY, NO_PROXY, ...)
  std::chrono::seconds timeout{180};
};

std::shared_ptr<Transport> NewCurlTransport(CurlOptions opts);

}  // namespace shipper
