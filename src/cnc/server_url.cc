#include "cnc/server_url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "kit/text/ascii.h"
#include "platform/utils/url.h"

namespace cnc {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(char c) { return c != '\0' && std::strchr("!$&'()*+,;=", c) != nullptr; }

// The URL text with the password of its user information replaced by
// "xxxxx", for error texts: the raw text may not even parse.
std::string RedactRaw(std::string_view raw) {
  size_t start = raw.find("://");
  if (start == std::string_view::npos) return std::string(raw);
  start += 3;
  size_t end = raw.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = raw.size();
  std::string_view authority = raw.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  std::string_view userinfo = authority.substr(0, at);
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, start));
  out.append(userinfo.substr(0, colon));
  out.append(":xxxxx");
  out.append(raw.substr(start + at));
  return out;
}

runtime::Error ParseError(std::string_view raw, std::string_view reason) {
  return runtime::Error::New("parse \"" + RedactRaw(raw) + "\": " + std::string(reason));
}

// Every "%" starts a two-digit hexadecimal escape.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '%' || c == '@') continue;
    return false;
  }
  return true;
}

bool ValidRegName(std::string_view s) {
  for (char c : s) {
    if (IsUnreserved(c) || IsSubDelim(c) || c == '%') continue;
    return false;
  }
  return true;
}

// Escapes what may not stand in a path as it is; escapes already present
// stay as they are.
std::string EscapePath(std::string_view p) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (char c : p) {
    if (IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '%') {
      out.push_back(c);
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

}  // namespace

std::string ServerURL::String(bool redact) const {
  std::string out;
  if (!scheme.empty()) out = scheme + ":";
  if (HasAuthority()) {
    out += "//";
    if (!userinfo.empty()) {
      size_t colon = userinfo.find(':');
      if (redact && colon != std::string::npos) {
        out += userinfo.substr(0, colon) + ":xxxxx";
      } else {
        out += userinfo;
      }
      out += "@";
    }
    out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (!port.empty()) out += ":" + port;
    if (!path.empty() && path[0] != '/') out += "/";
  }
  out += EscapePath(path);
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

ServerURL ServerURL::WithJoinedPath(std::string_view extra) const {
  ServerURL u = *this;
  std::string joined;
  if (!path.empty()) joined = path;
  if (!extra.empty()) {
    if (!joined.empty()) joined += "/";
    joined += extra;
  }
  u.path = joined.empty() ? std::string() : utils::CleanPath(joined);
  return u;
}

runtime::Result<ServerURL> ParseRequestURI(std::string_view raw) {
  if (raw.empty()) return ParseError(raw, "empty url");
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return ParseError(raw, "invalid control character in URL");
  }
  ServerURL u;
  std::string_view rest = raw;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return ParseError(raw, "missing protocol scheme");
      u.scheme = text::AsciiLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (u.scheme.empty()) return ParseError(raw, "invalid URI for request");
    // A rootless form ("host:port"): opaque, with no host.
    u.path = std::string(rest);
    return u;
  }
  if (!u.scheme.empty() && rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view hostport = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo) || !ValidEscapes(userinfo)) return ParseError(raw, "invalid userinfo");
      u.userinfo = std::string(userinfo);
      hostport = authority.substr(at + 1);
    }
    std::string_view port_part;
    if (!hostport.empty() && hostport[0] == '[') {
      size_t close = hostport.find(']');
      if (close == std::string_view::npos) return ParseError(raw, "missing ']' in host");
      u.host = std::string(hostport.substr(1, close - 1));
      port_part = hostport.substr(close + 1);
      in6_addr a6{};
      std::string zone_free = u.host.substr(0, u.host.find('%'));
      if (inet_pton(AF_INET6, zone_free.c_str(), &a6) != 1) return ParseError(raw, "invalid IPv6 host");
    } else {
      size_t colon = hostport.rfind(':');
      u.host = std::string(hostport.substr(0, colon));
      if (colon != std::string_view::npos) port_part = hostport.substr(colon);
      if (!ValidRegName(u.host) || !ValidEscapes(u.host)) return ParseError(raw, "invalid character in host name");
    }
    if (!port_part.empty()) {
      if (port_part[0] != ':') return ParseError(raw, "invalid port after host");
      for (char c : port_part.substr(1)) {
        if (!IsDigit(c)) return ParseError(raw, "invalid port after host");
      }
      u.port = std::string(port_part.substr(1));
    }
  }
  if (!ValidEscapes(rest)) return ParseError(raw, "invalid URL escape");
  u.path = std::string(rest);
  return u;
}

runtime::Error RequireSecureTransport(const ServerURL& url, std::string_view proxy) {
  const bool https = url.scheme == "https";
  const bool local_http =
      url.scheme == "http" && utils::IsLoopbackHost(url.host) && (proxy.empty() || utils::IsLoopbackProxy(proxy));
  if (!https && !local_http) return runtime::Error::New("server URL must use https");
  if (url.host.empty()) return runtime::Error::New("server URL has no host");
  return {};
}

}  // namespace cnc
