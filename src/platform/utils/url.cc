#include "platform/utils/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <memory>

#include "kit/text/ascii.h"

namespace utils {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out index where ".." can no longer backtrack
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous "/".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinURL(std::string_view base, const std::vector<std::string>& segments) {
  // Non-empty segments joined with "/" and cleaned; nothing when all empty.
  std::string joined;
  bool any = false;
  for (const auto& s : segments) {
    if (s.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(s);
    any = true;
  }
  std::string path = any ? CleanPath(joined) : std::string();
  size_t lead = path.find_first_not_of('/');
  std::string_view rest = lead == std::string::npos ? std::string_view() : std::string_view(path).substr(lead);
  size_t end = base.find_last_not_of('/');
  std::string out(end == std::string_view::npos ? std::string_view() : base.substr(0, end + 1));
  out.push_back('/');
  out.append(rest);
  return out;
}

namespace {

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// One part of a parsed URL; empty when it has none.
std::string Part(CURLU* u, CURLUPart what) {
  char* raw = nullptr;
  if (curl_url_get(u, what, &raw, 0) != CURLUE_OK || !raw) return "";
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

// The host of a URL as it will be connected to (user information, port and
// brackets apart, numeric forms normalised: "127.1" is 127.0.0.1).
std::string ConnectHost(CURLU* u) {
  std::string host = Part(u, CURLUPART_HOST);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// The host of a proxy URL, read as libcurl reads a proxy (no scheme: http);
// empty when it does not parse.
std::string ProxyHost(std::string_view proxy) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u) return "";
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(proxy).c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return "";
  }
  return ConnectHost(u.get());
}

constexpr const char* kLoopbackRule = "loopback (127.0.0.0/8, ::1, localhost)";

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string h = text::AsciiLower(host);
  // "localhost." is the same name written fully qualified.
  if (h == "localhost" || h == "localhost.") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool IsLoopbackProxy(std::string_view proxy) { return IsLoopbackHost(ProxyHost(proxy)); }

runtime::Error RequireHTTPSUnlessLoopback(std::string_view url) { return RequireHTTPSUnlessLoopback(url, ""); }

runtime::Error RequireHTTPSUnlessLoopback(std::string_view url, std::string_view proxy) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u) return runtime::Error::New("out of memory parsing a URL");
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    // Text without a scheme has the empty one.
    if (url.find("://") == std::string_view::npos) return runtime::Error::New("the URL scheme \"\" is not https");
    return runtime::Error::New(std::string("the URL cannot be parsed: ") + curl_url_strerror(rc));
  }
  const std::string scheme = text::AsciiLower(Part(u.get(), CURLUPART_SCHEME));
  if (scheme == "https") return runtime::Error();
  if (scheme != "http") {
    return runtime::Error::New("the URL scheme \"" + scheme + "\" is not https");
  }
  const std::string host = ConnectHost(u.get());
  if (!IsLoopbackHost(host)) {
    return runtime::Error::New("plain http to \"" + host + "\" refused: the URL must be https unless its host is " +
                               kLoopbackRule);
  }
  if (proxy.empty()) return runtime::Error();
  const std::string proxy_host = ProxyHost(proxy);
  if (IsLoopbackHost(proxy_host)) return runtime::Error();
  return runtime::Error::New("plain http to \"" + host + "\" through the proxy \"" + proxy_host +
                             "\" refused: the URL must be https unless its host and the proxy's are " + kLoopbackRule);
}

}  // namespace utils
