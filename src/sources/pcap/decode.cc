#include "sources/pcap/decode.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

namespace pcap {

namespace {

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherIPv6 = 0x86DD;
constexpr uint16_t kEtherVLAN = 0x8100;
constexpr uint16_t kEtherQinQ = 0x88A8;
constexpr uint8_t kProtoUDP = 17;
constexpr uint8_t kProtoTCP = 6;

inline uint16_t Get16(std::string_view d, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(d[at]) << 8) | static_cast<uint8_t>(d[at + 1]));
}
inline uint32_t Get32(std::string_view d, size_t at) {
  return (static_cast<uint32_t>(Get16(d, at)) << 16) | Get16(d, at + 2);
}

DecodeStatus Bad(const char** reason, const char* why) {
  if (reason) *reason = why;
  return DecodeStatus::kMalformed;
}
bool Fail(const char** reason, const char* why) {
  Bad(reason, why);
  return false;
}

// Dotted decimal without inet_ntop's overhead: A records are the most
// common answer.
void IPv4Text(const uint8_t* b, std::string& out) {
  char buf[16];
  char* p = buf;
  for (int i = 0; i < 4; ++i) {
    unsigned v = b[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
    if (i < 3) *p++ = '.';
  }
  out.assign(buf, static_cast<size_t>(p - buf));
}

std::string AddressText(const std::array<uint8_t, 16>& a, bool v4) {
  if (v4) {
    std::string s;
    IPv4Text(a.data(), s);
    return s;
  }
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(v4 ? AF_INET : AF_INET6, a.data(), buf, sizeof buf)) return "";
  return buf;
}

// Transport layer and DNS payloads.
DecodeStatus DecodeTransport(uint8_t proto, std::string_view d, Packet& out, const char** reason) {
  if (proto == kProtoUDP) {
    if (d.size() < 8) return Bad(reason, "UDP header truncated");
    uint16_t len = Get16(d, 4);
    if (len < 8) return Bad(reason, "UDP length below its header");
    out.HasUDP = true;
    out.SrcPort = Get16(d, 0);
    out.DstPort = Get16(d, 2);
    if (out.SrcPort != kDNSPort && out.DstPort != kDNSPort) return DecodeStatus::kNotDNS;
    // The datagram ends at its own length or at the end of the capture,
    // whichever comes first (a short capture leaves a short message).
    size_t end = std::min<size_t>(len, d.size());
    out.Messages.push_back(d.substr(8, end - 8));
    return DecodeStatus::kOk;
  }
  if (proto == kProtoTCP) {
    if (d.size() < 20) return Bad(reason, "TCP header truncated");
    size_t off = static_cast<size_t>(static_cast<uint8_t>(d[12]) >> 4) * 4;
    if (off < 20) return Bad(reason, "TCP data offset below 5");
    if (off > d.size()) return Bad(reason, "TCP header past the capture");
    out.HasTCP = true;
    out.SrcPort = Get16(d, 0);
    out.DstPort = Get16(d, 2);
    if (out.SrcPort != kDNSPort && out.DstPort != kDNSPort) return DecodeStatus::kNotDNS;
    std::string_view payload = d.substr(off);
    if (payload.empty()) return DecodeStatus::kNotDNS;  // handshake, acknowledgement, close
    // Each message has a two-byte length in front. Only messages complete
    // in this segment are taken.
    size_t at = 0;
    while (payload.size() - at >= 2) {
      size_t n = Get16(payload, at);
      if (payload.size() - at - 2 < n) break;
      out.Messages.push_back(payload.substr(at + 2, n));
      at += 2 + n;
    }
    if (at != payload.size()) out.Incomplete = true;
    return out.Messages.empty() ? DecodeStatus::kNotDNS : DecodeStatus::kOk;
  }
  return DecodeStatus::kNotDNS;
}

DecodeStatus DecodeIPv4(std::string_view d, Packet& out, const char** reason) {
  if (d.size() < 20) return Bad(reason, "IPv4 header truncated");
  uint8_t vihl = static_cast<uint8_t>(d[0]);
  if ((vihl >> 4) != 4) return Bad(reason, "IP version is not 4");
  size_t ihl = static_cast<size_t>(vihl & 0x0F) * 4;
  if (ihl < 20) return Bad(reason, "IPv4 header length below 5");
  if (ihl > d.size()) return Bad(reason, "IPv4 header past the capture");
  size_t total = Get16(d, 2);
  if (total < ihl) return Bad(reason, "IPv4 total length below its header");
  out.HasIPv4 = true;
  std::memcpy(out.Src.data(), d.data() + 12, 4);
  std::memcpy(out.Dst.data(), d.data() + 16, 4);
  // Later fragments carry no transport header of their own.
  if ((Get16(d, 6) & 0x1FFF) != 0) return DecodeStatus::kNotDNS;
  // Link padding after the datagram is not payload.
  size_t end = std::min(total, d.size());
  return DecodeTransport(static_cast<uint8_t>(d[9]), d.substr(ihl, end - ihl), out, reason);
}

DecodeStatus DecodeIPv6(std::string_view d, Packet& out, const char** reason) {
  if (d.size() < 40) return Bad(reason, "IPv6 header truncated");
  if ((static_cast<uint8_t>(d[0]) >> 4) != 6) return Bad(reason, "IP version is not 6");
  size_t plen = Get16(d, 4);
  out.HasIPv6 = true;
  std::memcpy(out.Src.data(), d.data() + 8, 16);
  std::memcpy(out.Dst.data(), d.data() + 24, 16);
  std::string_view rest = d.substr(40, std::min(plen, d.size() - 40));
  uint8_t next = static_cast<uint8_t>(d[6]);
  for (int i = 0;; ++i) {
    switch (next) {
      case 0:     // hop-by-hop options
      case 43:    // routing
      case 60:    // destination options
      case 44:    // fragment
      case 51: {  // authentication header
        if (i == kMaxIPv6ExtensionHeaders) return Bad(reason, "too many IPv6 extension headers");
        if (rest.size() < 8) return Bad(reason, "IPv6 extension header past the capture");
        size_t len;
        if (next == 44) {
          len = 8;
          if ((Get16(rest, 2) & 0xFFF8) != 0) return DecodeStatus::kNotDNS;  // a later fragment
        } else if (next == 51) {
          len = (static_cast<size_t>(static_cast<uint8_t>(rest[1])) + 2) * 4;
        } else {
          len = (static_cast<size_t>(static_cast<uint8_t>(rest[1])) + 1) * 8;
        }
        if (len > rest.size()) return Bad(reason, "IPv6 extension header past the capture");
        next = static_cast<uint8_t>(rest[0]);
        rest.remove_prefix(len);
        continue;
      }
      default:
        return DecodeTransport(next, rest, out, reason);
    }
  }
}

DecodeStatus DecodeByEtherType(uint16_t type, std::string_view d, Packet& out, const char** reason) {
  if (type == kEtherIPv4) return DecodeIPv4(d, out, reason);
  if (type == kEtherIPv6) return DecodeIPv6(d, out, reason);
  return DecodeStatus::kNotDNS;
}

DecodeStatus DecodeRawIP(std::string_view d, Packet& out, const char** reason) {
  if (d.empty()) return Bad(reason, "empty IP packet");
  switch (static_cast<uint8_t>(d[0]) >> 4) {
    case 4:
      return DecodeIPv4(d, out, reason);
    case 6:
      return DecodeIPv6(d, out, reason);
    default:
      return Bad(reason, "unknown IP version");
  }
}

}  // namespace

void Packet::Clear() {
  HasIPv4 = HasIPv6 = HasUDP = HasTCP = false;
  SrcPort = DstPort = 0;
  Messages.clear();
  Incomplete = false;
}

std::string Packet::SrcIP() const {
  if (!HasIPv4 && !HasIPv6) return "";
  return AddressText(Src, HasIPv4);
}

std::string Packet::DstIP() const {
  if (!HasIPv4 && !HasIPv6) return "";
  return AddressText(Dst, HasIPv4);
}

DecodeStatus DecodePacket(int link, std::string_view d, Packet& out, const char** reason) {
  out.Clear();
  switch (link) {
    case kLinkEthernet: {
      if (d.size() < 14) return Bad(reason, "Ethernet header truncated");
      uint16_t type = Get16(d, 12);
      size_t at = 14;
      for (int tags = 0; type == kEtherVLAN || type == kEtherQinQ; ++tags) {
        if (tags == kMaxVLANTags) return DecodeStatus::kNotDNS;
        if (d.size() < at + 4) return Bad(reason, "VLAN tag truncated");
        type = Get16(d, at + 2);
        at += 4;
      }
      return DecodeByEtherType(type, d.substr(at), out, reason);
    }
    case kLinkLinuxSLL:
      if (d.size() < 16) return Bad(reason, "Linux cooked header truncated");
      return DecodeByEtherType(Get16(d, 14), d.substr(16), out, reason);
    case kLinkLinuxSLL2:
      if (d.size() < 20) return Bad(reason, "Linux cooked v2 header truncated");
      return DecodeByEtherType(Get16(d, 0), d.substr(20), out, reason);
    case kLinkRaw:
    case kLinkRawFile:
      return DecodeRawIP(d, out, reason);
    case kLinkIPv4:
      return DecodeIPv4(d, out, reason);
    case kLinkIPv6:
      return DecodeIPv6(d, out, reason);
    default:
      return DecodeStatus::kNotDNS;
  }
}

bool ReadName(std::string_view msg, size_t* pos, std::string& out, const char** reason) {
  out.clear();
  size_t at = *pos;
  size_t resume = 0;  // where the name's own bytes end, once a pointer was followed
  bool jumped = false;
  size_t wire = 0;
  int hops = 0;
  for (;;) {
    if (at >= msg.size()) return Fail(reason, "name past the end of the message");
    uint8_t len = static_cast<uint8_t>(msg[at]);
    if (len == 0) {
      wire += 1;
      if (wire > kMaxNameWireLength) return Fail(reason, "name longer than 255 bytes");
      *pos = jumped ? resume : at + 1;
      return true;
    }
    switch (len & 0xC0) {
      case 0xC0: {
        if (at + 1 >= msg.size()) return Fail(reason, "compression pointer truncated");
        size_t target = static_cast<size_t>(Get16(msg, at) & 0x3FFF);
        // Only earlier bytes: no loop can form, and the hop limit bounds
        // chains of pointers to pointers.
        if (target >= at) return Fail(reason, "compression pointer not backwards");
        if (++hops > kMaxPointerHops) return Fail(reason, "too many compression pointers");
        if (!jumped) {
          resume = at + 2;
          jumped = true;
        }
        at = target;
        continue;
      }
      case 0x00:
        break;
      default:
        return Fail(reason, "reserved label type");
    }
    if (len > kMaxLabelLength) return Fail(reason, "label longer than 63 bytes");
    if (msg.size() - at - 1 < len) return Fail(reason, "label past the end of the message");
    wire += 1 + len;
    if (wire + 1 > kMaxNameWireLength) return Fail(reason, "name longer than 255 bytes");
    if (!out.empty()) out.push_back('.');
    out.append(msg.data() + at + 1, len);
    at += 1 + len;
  }
}

DNSQuestion& DNSMessage::NextQuestion() {
  if (nQuestions_ == questions_.size()) questions_.emplace_back();
  return questions_[nQuestions_++];
}

DNSRecord& DNSMessage::NextAnswer() {
  if (nAnswers_ == answers_.size()) answers_.emplace_back();
  DNSRecord& r = answers_[nAnswers_++];
  r.Address.clear();
  r.Target.clear();
  r.Mailbox.clear();
  r.Text.clear();
  r.Preference = r.Priority = r.Weight = r.Port = 0;
  r.Serial = r.Refresh = r.Retry = r.Expire = r.Minimum = 0;
  r.OptionCount = 0;
  return r;
}

namespace {

// The type-specific data of a record in msg[at, end).
bool ReadRData(std::string_view msg, size_t at, size_t end, DNSRecord& r, const char** reason) {
  std::string_view rdata = msg.substr(0, end);  // names may point anywhere before
  auto name = [&](std::string& out) {
    if (!ReadName(rdata, &at, out, reason)) return false;
    return true;
  };
  auto need = [&](size_t n) {
    if (end - at < n) return Fail(reason, "record data shorter than its type needs");
    return true;
  };
  switch (r.Type) {
    case 1:     // A
    case 28: {  // AAAA
      size_t n = r.Type == 1 ? 4 : 16;
      if (end - at != n) return Fail(reason, "address of the wrong length");
      if (n == 4) {
        IPv4Text(reinterpret_cast<const uint8_t*>(msg.data() + at), r.Address);
      } else {
        char buf[INET6_ADDRSTRLEN];
        if (!inet_ntop(AF_INET6, msg.data() + at, buf, sizeof buf)) return Fail(reason, "address not printable");
        r.Address = buf;
      }
      at = end;
      break;
    }
    case 2:   // NS
    case 5:   // CNAME
    case 12:  // PTR
      if (!name(r.Target)) return false;
      break;
    case 15:  // MX
      if (!need(2)) return false;
      r.Preference = Get16(msg, at);
      at += 2;
      if (!name(r.Target)) return false;
      break;
    case 6:  // SOA
      if (!name(r.Target) || !name(r.Mailbox) || !need(20)) return false;
      r.Serial = Get32(msg, at);
      r.Refresh = Get32(msg, at + 4);
      r.Retry = Get32(msg, at + 8);
      r.Expire = Get32(msg, at + 12);
      r.Minimum = Get32(msg, at + 16);
      at += 20;
      break;
    case 16: {  // TXT: kept raw, but each string must fit
      size_t p = at;
      while (p < end) {
        size_t n = static_cast<uint8_t>(msg[p]);
        if (end - p - 1 < n) return Fail(reason, "TXT string past the record data");
        p += 1 + n;
      }
      r.Text.assign(msg.data() + at, end - at);
      at = end;
      break;
    }
    case 33:  // SRV
      if (!need(6)) return false;
      r.Priority = Get16(msg, at);
      r.Weight = Get16(msg, at + 2);
      r.Port = Get16(msg, at + 4);
      at += 6;
      if (!name(r.Target)) return false;
      break;
    case 256:  // URI: the target is the rest of the data
      if (!need(4)) return false;
      r.Priority = Get16(msg, at);
      r.Weight = Get16(msg, at + 2);
      r.Target.assign(msg.data() + at + 4, end - at - 4);
      at = end;
      break;
    case 41:  // OPT
      while (at < end) {
        if (!need(4)) return false;
        uint16_t code = Get16(msg, at);
        size_t n = Get16(msg, at + 2);
        at += 4;
        if (end - at < n) return Fail(reason, "OPT option past the record data");
        if (r.OptionCount == r.Options.size()) r.Options.emplace_back();
        DNSOption& o = r.Options[r.OptionCount++];
        o.Code = code;
        o.Data.assign(msg.data() + at, n);
        at += n;
      }
      break;
    default:
      at = end;
      break;
  }
  if (at != end) return Fail(reason, "record data longer than its content");
  return true;
}

}  // namespace

DecodeStatus DNSMessage::Decode(std::string_view msg, const char** reason) {
  DecodeStatus st = DecodeSections(msg, reason);
  if (st == DecodeStatus::kMalformed) nQuestions_ = nAnswers_ = 0;  // nothing half-decoded is shown
  return st;
}

DecodeStatus DNSMessage::DecodeSections(std::string_view msg, const char** reason) {
  nQuestions_ = 0;
  nAnswers_ = 0;
  cut_ = false;
  skipped_ = 0;
  if (msg.size() < 12) return Bad(reason, "DNS header truncated");
  ID = Get16(msg, 0);
  uint8_t b2 = static_cast<uint8_t>(msg[2]), b3 = static_cast<uint8_t>(msg[3]);
  QR = (b2 & 0x80) != 0;
  OpCode = (b2 >> 3) & 0x0F;
  AA = (b2 & 0x04) != 0;
  TC = (b2 & 0x02) != 0;
  RD = (b2 & 0x01) != 0;
  RA = (b3 & 0x80) != 0;
  ResponseCode = b3 & 0x0F;
  size_t qd = Get16(msg, 4), an = Get16(msg, 6);
  size_t at = 12;
  // What is complete before a cut is kept; the element being read when
  // the bytes end (or stop making sense) is dropped with everything after.
  auto cut = [&](const char* why) {
    cut_ = true;
    if (reason) *reason = why;
    return nQuestions_ + nAnswers_ > 0 ? DecodeStatus::kPartial : DecodeStatus::kMalformed;
  };
  const char* why = "";
  for (size_t i = 0; i < qd; ++i) {
    DNSQuestion& q = NextQuestion();
    bool whole = ReadName(msg, &at, q.Name, &why);
    if (whole && msg.size() - at < 4) {
      whole = false;
      why = "question past the end of the message";
    }
    if (!whole) {
      --nQuestions_;
      return cut(why);
    }
    q.Type = Get16(msg, at);
    q.Class = Get16(msg, at + 2);
    at += 4;
  }
  for (size_t i = 0; i < an; ++i) {
    DNSRecord& r = NextAnswer();
    if (!ReadName(msg, &at, r.Name, &why)) {
      --nAnswers_;
      return cut(why);
    }
    if (msg.size() - at < 10) {
      --nAnswers_;
      return cut("record header past the end of the message");
    }
    r.Type = Get16(msg, at);
    r.Class = Get16(msg, at + 2);
    r.TTL = Get32(msg, at + 4);
    size_t rdlength = Get16(msg, at + 8);
    at += 10;
    if (msg.size() - at < rdlength) {
      --nAnswers_;
      return cut("record data past the end of the message");
    }
    if (!ReadRData(msg, at, at + rdlength, r, &why)) {
      // Its length frames it: the records after it are still readable.
      --nAnswers_;
      ++skipped_;
      if (reason) *reason = why;
    }
    at += rdlength;
  }
  if (skipped_ == 0) return DecodeStatus::kOk;
  return nQuestions_ + nAnswers_ > 0 ? DecodeStatus::kPartial : DecodeStatus::kMalformed;
}

}  // namespace pcap
