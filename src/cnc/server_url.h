// The management server's API URL: parsed as an HTTP request URI, checked
// for a transport that cannot be read or altered on the path, and joined
// with the path of each exchange.
#pragma once

#include <string>
#include <string_view>

#include "kit/runtime/error.h"

namespace cnc {

struct ServerURL {
  std::string scheme;    // lower case; empty for a bare path
  std::string userinfo;  // "user[:password]", as given
  std::string host;      // without brackets for IPv6
  std::string port;      // digits, or empty
  std::string path;      // as given (escaped form); may be empty
  std::string raw_query;

  bool HasAuthority() const { return !host.empty() || !port.empty() || !userinfo.empty(); }

  // The URL text; `redact` replaces the password of the user information
  // by "xxxxx" (for log lines and errors).
  std::string String(bool redact = false) const;
  // A copy whose path is the cleaned join of this path and `extra`
  // (repeated "/" collapsed, "." and ".." resolved, no trailing "/").
  ServerURL WithJoinedPath(std::string_view extra) const;
};

// Parses `text` as an HTTP request URI: an absolute URL with a scheme, or
// a path that starts with "/". Errors read `parse "<url>": <reason>`, the
// password masked.
runtime::Result<ServerURL> ParseRequestURI(std::string_view text);

// Empty when the URL may carry the agent's credentials when sent through
// `proxy` (a proxy URL; empty: straight to the URL's host): https, or
// plain http to a loopback host (utils::IsLoopbackHost) sent straight
// there or through a proxy on a loopback host. Anything else gives "server
// URL must use https": over plain http anyone on the path, a proxy off the
// machine included, could read the credentials and answer with their own
// signing key.
runtime::Error RequireSecureTransport(const ServerURL& url, std::string_view proxy = {});

}  // namespace cnc
