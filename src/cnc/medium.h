// The transport of the command-and-control client: one operation that
// sends a body to a path of the management server's API and gives back the
// response body. The HTTP medium is its only production implementation;
// tests put in their own.
#pragma once

#include <string>
#include <string_view>

#include "kit/runtime/error.h"

namespace cnc {

class Medium {
 public:
  virtual ~Medium() = default;
  // Sends `body` with `method` ("GET", "POST") to `path` (such as
  // "/v1/xdr-agent/cert") and returns the body of a 2xx response. Every
  // other outcome is an error; the medium's own context bounds the call.
  virtual runtime::Result<std::string> SendBytes(std::string_view path, std::string_view method,
                                                 std::string_view body) = 0;
};

}  // namespace cnc
