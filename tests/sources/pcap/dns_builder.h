// Builds DNS messages and the packets around them byte by byte, for the
// decoder and mapping tests and the benchmarks.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace dnstest {

inline void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xFF));
}
inline void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v >> 16));
  Put16(s, static_cast<uint16_t>(v & 0xFFFF));
}

// A name in wire form (no compression).
inline std::string Name(std::string_view dotted) {
  std::string out;
  while (!dotted.empty()) {
    size_t dot = dotted.find('.');
    std::string_view label = dotted.substr(0, dot);
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
    dotted.remove_prefix(dot == std::string_view::npos ? dotted.size() : dot + 1);
  }
  out.push_back('\0');
  return out;
}

inline std::string Header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
  std::string s;
  for (uint16_t v : {id, flags, qd, an, ns, ar}) Put16(s, v);
  return s;
}

inline std::string Question(std::string_view name, uint16_t type = 1, uint16_t cls = 1) {
  std::string s = Name(name);
  Put16(s, type);
  Put16(s, cls);
  return s;
}

// A record whose owner is given in wire form.
inline std::string RecordRaw(const std::string& owner, uint16_t type, const std::string& rdata, uint32_t ttl = 300,
                             uint16_t cls = 1) {
  std::string s = owner;
  Put16(s, type);
  Put16(s, cls);
  Put32(s, ttl);
  Put16(s, static_cast<uint16_t>(rdata.size()));
  return s + rdata;
}
inline std::string Record(std::string_view owner, uint16_t type, const std::string& rdata, uint32_t ttl = 300) {
  return RecordRaw(Name(owner), type, rdata, ttl);
}

inline std::string V4(const char* text) {
  std::string s(4, '\0');
  inet_pton(AF_INET, text, s.data());
  return s;
}
inline std::string V6(const char* text) {
  std::string s(16, '\0');
  inet_pton(AF_INET6, text, s.data());
  return s;
}

inline std::string Query(std::string_view name, uint16_t type = 1, uint16_t id = 0x1234) {
  return Header(id, 0x0100, 1, 0) + Question(name, type);
}

// Transport and network wrappers (checksums are left zero: nothing checks them).
inline std::string UDP(const std::string& payload, uint16_t sport = 40000, uint16_t dport = 53) {
  std::string s;
  Put16(s, sport);
  Put16(s, dport);
  Put16(s, static_cast<uint16_t>(8 + payload.size()));
  Put16(s, 0);
  return s + payload;
}
inline std::string TCP(const std::string& payload, uint16_t sport = 40001, uint16_t dport = 53) {
  std::string s;
  Put16(s, sport);
  Put16(s, dport);
  Put32(s, 1);
  Put32(s, 1);
  s.push_back(0x50);
  s.push_back(0x18);
  Put16(s, 65535);
  Put32(s, 0);
  return s + payload;
}
// A DNS-over-TCP stream piece: each message with its length in front.
inline std::string TCPMessages(std::initializer_list<std::string> msgs) {
  std::string s;
  for (const auto& m : msgs) {
    Put16(s, static_cast<uint16_t>(m.size()));
    s += m;
  }
  return s;
}
inline std::string IPv4(uint8_t proto, const std::string& payload, const char* src = "198.18.53.2",
                        const char* dst = "198.18.53.1", uint16_t frag = 0) {
  std::string s;
  s.push_back(0x45);
  s.push_back(0);
  Put16(s, static_cast<uint16_t>(20 + payload.size()));
  Put16(s, 1);
  Put16(s, frag);
  s.push_back(64);
  s.push_back(static_cast<char>(proto));
  Put16(s, 0);
  return s + V4(src) + V4(dst) + payload;
}
inline std::string IPv6(uint8_t next, const std::string& payload, const char* src = "fd53::2",
                        const char* dst = "fd53::1") {
  std::string s;
  Put32(s, 0x60000000);
  Put16(s, static_cast<uint16_t>(payload.size()));
  s.push_back(static_cast<char>(next));
  s.push_back(64);
  return s + V6(src) + V6(dst) + payload;
}
inline std::string Ethernet(const std::string& payload, uint16_t type = 0x0800,
                            std::initializer_list<uint16_t> tags = {}) {
  std::string s = std::string("\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01", 12);
  for (uint16_t t : tags) {
    Put16(s, t);
    Put16(s, 10);
  }
  Put16(s, type);
  return s + payload;
}

}  // namespace dnstest
