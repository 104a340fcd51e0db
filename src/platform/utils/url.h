// URL joining for server endpoints, and the https rule for URLs that
// carry a secret.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/runtime/error.h"

namespace utils {

// Slash-separated path cleaning: repeated "/" collapsed, "." and ".."
// resolved lexically, no trailing "/"; "" becomes ".".
std::string CleanPath(std::string_view path);

// base (all trailing "/" removed) + "/" + the segments joined with "/",
// cleaned, with leading "/" removed. With no (or only empty) segments:
// base + "/".
std::string JoinURL(std::string_view base, const std::vector<std::string>& segments);
template <typename... S>
std::string JoinURL(std::string_view base, const S&... segments) {
  return JoinURL(base, std::vector<std::string>{std::string(segments)...});
}

// Whether a host name or address (IPv6 without brackets) is this machine's
// loopback: 127.0.0.0/8, ::1, or "localhost" in any letter case, with or
// without the root's trailing dot. Names under it ("localhost.example")
// are not: a resolver may send them anywhere.
bool IsLoopbackHost(std::string_view host);

// A URL that carries a secret (an intake key, a token) must be https,
// unless its host is loopback, where plain http never leaves the machine.
// The URL is read as libcurl, which sends the requests, reads it (user
// information, numeric host forms). A URL that does not parse is refused.
// The error names the scheme and the host only: the URL may hold
// credentials.
runtime::Error RequireHTTPSUnlessLoopback(std::string_view url);

// The same for a request sent through `proxy` (a proxy URL as libcurl reads
// it, http when it names no scheme; empty: straight to the URL's host).
// Plain http through a proxy stays on the machine only when the proxy's
// host is loopback too: any other proxy reads the request, secret
// included (an https:// proxy URL protects only the way to the proxy), and
// the loopback it goes on to is its own. An https URL goes through a proxy
// in a CONNECT tunnel and stays protected end to end. The error names the
// hosts only: a proxy URL may hold credentials too.
runtime::Error RequireHTTPSUnlessLoopback(std::string_view url, std::string_view proxy);

// Whether `proxy` (as above, not empty) parses and its host is loopback.
bool IsLoopbackProxy(std::string_view proxy);

}  // namespace utils
