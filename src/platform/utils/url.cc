#include "platform/utils/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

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

}  // namespace utils

namespace utils {

namespace {

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsLoopbackHost(const std::string& host) {
  std::string h = LowerAscii(host);
  if (h == "localhost" || h == "localhost.") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace

runtime::Error RequireHTTPSUnlessLoopback(std::string_view url) {
  auto sep = url.find("://");
  std::string scheme = sep == std::string_view::npos ? "" : LowerAscii(url.substr(0, sep));
  if (scheme == "https") return runtime::Error();
  if (scheme != "http") {
    return runtime::Error::New("the URL scheme \"" + scheme + "\" is not https");
  }
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);  // credentials
  std::string host;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    host = std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  if (IsLoopbackHost(host)) return runtime::Error();
  return runtime::Error::New(
      "plain http to \"" + host +
      "\" refused: the URL must be https unless its host is loopback (127.0.0.0/8, ::1, localhost)");
}

}  // namespace utils
