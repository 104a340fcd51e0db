#include "sources/pcap/decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sources/pcap/dns_builder.h"

namespace {

using namespace dnstest;
using pcap::DecodeStatus;

// ---- link, network and transport ----

struct LinkCase {
  const char* label;
  int link;
  std::string frame;
  DecodeStatus want;
  bool v4, v6, udp, tcp;
  const char* src;
  uint16_t sport;
  size_t messages;
};

std::string SLL(const std::string& payload, uint16_t proto) {
  std::string s(14, '\0');
  Put16(s, proto);
  return s + payload;
}
std::string SLL2(const std::string& payload, uint16_t proto) {
  std::string s;
  Put16(s, proto);
  return s + std::string(18, '\0') + payload;
}

TEST(DecodePacket, LinkNetworkAndTransportLayers) {
  std::string q = Query("www.example.org");
  std::vector<LinkCase> cases = {
      {"ethernet ipv4 udp", pcap::kLinkEthernet, Ethernet(IPv4(17, UDP(q))), DecodeStatus::kOk, true, false, true,
       false, "198.18.53.2", 40000, 1},
      {"one vlan tag", pcap::kLinkEthernet, Ethernet(IPv4(17, UDP(q)), 0x0800, {0x8100}), DecodeStatus::kOk, true,
       false, true, false, "198.18.53.2", 40000, 1},
      {"qinq tags", pcap::kLinkEthernet, Ethernet(IPv4(17, UDP(q)), 0x0800, {0x88A8, 0x8100}), DecodeStatus::kOk, true,
       false, true, false, "198.18.53.2", 40000, 1},
      {"three tags are past the bound", pcap::kLinkEthernet,
       Ethernet(IPv4(17, UDP(q)), 0x0800, {0x88A8, 0x8100, 0x8100}), DecodeStatus::kNotDNS, false, false, false, false,
       "", 0, 0},
      {"ethernet ipv6 udp", pcap::kLinkEthernet, Ethernet(IPv6(17, UDP(q)), 0x86DD), DecodeStatus::kOk, false, true,
       true, false, "fd53::2", 40000, 1},
      {"ipv6 behind a hop-by-hop header", pcap::kLinkEthernet,
       Ethernet(IPv6(0, std::string("\x11\x00", 2) + std::string(6, '\0') + UDP(q)), 0x86DD), DecodeStatus::kOk, false,
       true, true, false, "fd53::2", 40000, 1},
      {"ipv6 first fragment", pcap::kLinkEthernet,
       Ethernet(IPv6(44, std::string("\x11\x00\x00\x01", 4) + std::string(4, '\0') + UDP(q)), 0x86DD),
       DecodeStatus::kOk, false, true, true, false, "fd53::2", 40000, 1},
      {"ipv6 later fragment", pcap::kLinkEthernet,
       Ethernet(IPv6(44, std::string("\x11\x00\x00\x08", 4) + std::string(4, '\0') + UDP(q)), 0x86DD),
       DecodeStatus::kNotDNS, false, true, false, false, "fd53::2", 0, 0},
      {"ipv4 later fragment", pcap::kLinkEthernet, Ethernet(IPv4(17, UDP(q), "198.18.53.2", "198.18.53.1", 0x0010)),
       DecodeStatus::kNotDNS, true, false, false, false, "198.18.53.2", 0, 0},
      {"ipv4 first fragment with more to come", pcap::kLinkEthernet,
       Ethernet(IPv4(17, UDP(q), "198.18.53.2", "198.18.53.1", 0x2000)), DecodeStatus::kOk, true, false, true, false,
       "198.18.53.2", 40000, 1},
      {"tcp with two messages", pcap::kLinkEthernet, Ethernet(IPv4(6, TCP(TCPMessages({q, Query("b.example.org")})))),
       DecodeStatus::kOk, true, false, false, true, "198.18.53.2", 40001, 2},
      {"tcp without payload", pcap::kLinkEthernet, Ethernet(IPv4(6, TCP(""))), DecodeStatus::kNotDNS, true, false,
       false, true, "198.18.53.2", 40001, 0},
      {"other port", pcap::kLinkEthernet, Ethernet(IPv4(17, UDP(q, 40000, 5353))), DecodeStatus::kNotDNS, true, false,
       true, false, "198.18.53.2", 40000, 0},
      {"arp", pcap::kLinkEthernet, Ethernet(std::string(28, '\0'), 0x0806), DecodeStatus::kNotDNS, false, false, false,
       false, "", 0, 0},
      {"icmp", pcap::kLinkEthernet, Ethernet(IPv4(1, std::string(8, '\0'))), DecodeStatus::kNotDNS, true, false, false,
       false, "198.18.53.2", 0, 0},
      {"linux cooked", pcap::kLinkLinuxSLL, SLL(IPv4(17, UDP(q)), 0x0800), DecodeStatus::kOk, true, false, true, false,
       "198.18.53.2", 40000, 1},
      {"linux cooked v2", pcap::kLinkLinuxSLL2, SLL2(IPv6(17, UDP(q)), 0x86DD), DecodeStatus::kOk, false, true, true,
       false, "fd53::2", 40000, 1},
      {"raw ipv4", pcap::kLinkRaw, IPv4(17, UDP(q)), DecodeStatus::kOk, true, false, true, false, "198.18.53.2", 40000,
       1},
      {"raw ipv6 from a file", pcap::kLinkRawFile, IPv6(17, UDP(q)), DecodeStatus::kOk, false, true, true, false,
       "fd53::2", 40000, 1},
      {"unknown link type", 147, IPv4(17, UDP(q)), DecodeStatus::kNotDNS, false, false, false, false, "", 0, 0},
  };
  pcap::Packet p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(pcap::DecodePacket(c.link, c.frame, p), c.want);
    EXPECT_EQ(p.HasIPv4, c.v4);
    EXPECT_EQ(p.HasIPv6, c.v6);
    if (c.want == DecodeStatus::kOk) {
      EXPECT_EQ(p.HasUDP, c.udp);
      EXPECT_EQ(p.HasTCP, c.tcp);
      EXPECT_EQ(p.SrcPort, c.sport);
      EXPECT_EQ(p.DstPort, 53);
    }
    EXPECT_EQ(p.SrcIP(), c.src);
    ASSERT_EQ(p.Messages.size(), c.messages);
    if (c.messages > 0) {
      EXPECT_EQ(p.Messages[0], q);
    }
  }
}

TEST(DecodePacket, DatagramEndsAtItsLengthNotAtThePadding) {
  std::string q = Query("pad.example.org");
  pcap::Packet p;
  const std::string frame = Ethernet(IPv4(17, UDP(q))) + std::string(18, '\0');
  ASSERT_EQ(pcap::DecodePacket(pcap::kLinkEthernet, frame, p), DecodeStatus::kOk);
  ASSERT_EQ(p.Messages.size(), 1u);
  EXPECT_EQ(p.Messages[0], q);
}

TEST(DecodePacket, AddressesInTheirStandardTextForms) {
  pcap::Packet p;
  const std::string frame = IPv6(17, UDP(Query("x")), "2001:db8:0:0:1:0:0:1", "::ffff:1.2.3.4");
  ASSERT_EQ(pcap::DecodePacket(pcap::kLinkRaw, frame, p), DecodeStatus::kOk);
  EXPECT_EQ(p.SrcIP(), "2001:db8::1:0:0:1");  // RFC 5952: the first longest run of zeros
  EXPECT_EQ(p.DstIP(), "::ffff:1.2.3.4");
}

TEST(DecodePacket, TCPSegmentEndingInsideAMessageIsMarked) {
  std::string q = Query("a.example.org");
  std::string partial = TCPMessages({q}) + std::string("\x00\x40\x12", 3);
  pcap::Packet p;
  const std::string frame = Ethernet(IPv4(6, TCP(partial)));
  ASSERT_EQ(pcap::DecodePacket(pcap::kLinkEthernet, frame, p), DecodeStatus::kOk);
  EXPECT_EQ(p.Messages.size(), 1u);
  EXPECT_TRUE(p.Incomplete);
  std::string huge;
  Put16(huge, 0xFFFF);
  huge += q;
  const std::string frame2 = Ethernet(IPv4(6, TCP(huge)));
  EXPECT_EQ(pcap::DecodePacket(pcap::kLinkEthernet, frame2, p), DecodeStatus::kNotDNS);
  EXPECT_TRUE(p.Incomplete);
  EXPECT_TRUE(p.Messages.empty());
}

TEST(DecodePacket, HostilePacketsAreMalformed) {
  std::string q = Query("bad.example.org");
  std::string ipv4ihl4 = IPv4(17, UDP(q));
  ipv4ihl4[0] = 0x44;
  std::string ipv4ihl15 = IPv4(17, UDP(q));
  ipv4ihl15[0] = 0x4F;  // 60 bytes of header, more than the packet holds after truncation below
  ipv4ihl15.resize(40);
  std::string totalShort = IPv4(17, UDP(q));
  totalShort[2] = 0;
  totalShort[3] = 10;
  std::string tcpOffset4 = IPv4(6, TCP(q));
  tcpOffset4[20 + 12] = 0x40;
  std::string udpLen4 = IPv4(17, UDP(q));
  udpLen4[20 + 4] = 0;
  udpLen4[20 + 5] = 4;
  std::string chain;
  for (int i = 0; i < 9; ++i) {
    chain.push_back(i < 8 ? 60 : 17);
    chain.append(7, '\0');
  }
  struct Case {
    const char* label;
    int link;
    std::string frame;
  } cases[] = {
      {"empty frame", pcap::kLinkEthernet, ""},
      {"ethernet header truncated", pcap::kLinkEthernet, std::string(13, '\0')},
      {"vlan tag truncated", pcap::kLinkEthernet, Ethernet("", 0x8100).substr(0, 14) + "\x00"},
      {"linux cooked truncated", pcap::kLinkLinuxSLL, std::string(15, '\0')},
      {"linux cooked v2 truncated", pcap::kLinkLinuxSLL2, std::string(19, '\0')},
      {"raw empty", pcap::kLinkRaw, ""},
      {"raw version 5", pcap::kLinkRaw, std::string("\x50", 1) + std::string(40, '\0')},
      {"ipv4 header length below 5", pcap::kLinkRaw, ipv4ihl4},
      {"ipv4 header past the capture", pcap::kLinkRaw, ipv4ihl15},
      {"ipv4 total length below its header", pcap::kLinkRaw, totalShort},
      {"ipv4 truncated", pcap::kLinkEthernet, Ethernet(IPv4(17, UDP(q)).substr(0, 19))},
      {"ipv6 truncated", pcap::kLinkEthernet, Ethernet(IPv6(17, UDP(q)).substr(0, 39), 0x86DD)},
      {"ipv6 extension past the capture", pcap::kLinkRaw,
       IPv6(0, std::string("\x11\xff", 2) + std::string(6, '\0') + UDP(q))},
      {"ipv6 extension header cut short", pcap::kLinkRaw, IPv6(60, std::string("\x11\x00\x00", 3))},
      {"ipv6 nine extension headers", pcap::kLinkRaw, IPv6(60, chain + UDP(q))},
      {"udp header truncated", pcap::kLinkRaw, IPv4(17, "\x9c\x40\x00\x35")},
      {"udp length below its header", pcap::kLinkRaw, udpLen4},
      {"tcp header truncated", pcap::kLinkRaw, IPv4(6, std::string(19, '\0'))},
      {"tcp data offset below 5", pcap::kLinkRaw, tcpOffset4},
  };
  pcap::Packet p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const char* reason = nullptr;
    EXPECT_EQ(pcap::DecodePacket(c.link, c.frame, p, &reason), DecodeStatus::kMalformed);
    ASSERT_NE(reason, nullptr);
    EXPECT_NE(std::string(reason), "");
    EXPECT_TRUE(p.Messages.empty());
  }
}

// ---- DNS ----

TEST(DNSMessage, HeaderQuestionsAndEveryAnswerType) {
  std::string opt;
  Put16(opt, 10);
  Put16(opt, 8);
  opt += "cookie!!";
  Put16(opt, 12);
  Put16(opt, 0);
  std::string soa = Name("ns1.example.org") + Name("hostmaster.example.org");
  for (uint32_t v : {2024010101u, 7200u, 3600u, 1209600u, 300u}) Put32(soa, v);
  std::string mx, srv, uri;
  Put16(mx, 10);
  mx += Name("mail.example.org");
  Put16(srv, 1);
  Put16(srv, 2);
  Put16(srv, 5060);
  srv += Name("sip.example.org");
  Put16(uri, 3);
  Put16(uri, 4);
  uri += "https://example.org/x";
  std::string msg =
      Header(0xBEEF, 0x8580 | (2 << 11), 1, 12) + Question("www.example.org", 1) +
      // The CNAME owner points back at the question's name (offset 12).
      RecordRaw(std::string("\xc0\x0c", 2), 5, Name("edge.example.net"), 60) +
      Record("edge.example.net", 1, V4("192.0.2.1"), 0) + Record("edge.example.net", 28, V6("2001:db8::1")) +
      Record("example.org", 2, Name("ns1.example.org")) +
      Record("1.2.0.192.in-addr.arpa", 12, Name("host.example.org")) + Record("example.org", 15, mx) +
      Record("example.org", 16,
             std::string("\x05hello\x00\x03"
                         "abc",
                         11)) +
      Record("example.org", 6, soa) + Record("_sip._udp.example.org", 33, srv) + Record("_http.example.org", 256, uri) +
      RecordRaw(std::string(1, '\0'), 41, opt) + Record("example.org", 99, "whatever");
  pcap::DNSMessage m;
  ASSERT_EQ(m.Decode(msg), DecodeStatus::kOk);
  EXPECT_EQ(m.ID, 0xBEEF);
  EXPECT_TRUE(m.QR);
  EXPECT_EQ(m.OpCode, 2);
  EXPECT_TRUE(m.AA);
  EXPECT_FALSE(m.TC);
  EXPECT_TRUE(m.RD);
  EXPECT_TRUE(m.RA);
  EXPECT_EQ(m.ResponseCode, 0);
  ASSERT_EQ(m.QuestionCount(), 1u);
  EXPECT_EQ(m.Question(0).Name, "www.example.org");
  ASSERT_EQ(m.AnswerCount(), 12u);
  EXPECT_EQ(m.Answer(0).Name, "www.example.org");
  EXPECT_EQ(m.Answer(0).Target, "edge.example.net");
  EXPECT_EQ(m.Answer(0).TTL, 60u);
  EXPECT_EQ(m.Answer(1).Address, "192.0.2.1");
  EXPECT_EQ(m.Answer(2).Address, "2001:db8::1");
  EXPECT_EQ(m.Answer(3).Target, "ns1.example.org");
  EXPECT_EQ(m.Answer(4).Target, "host.example.org");
  EXPECT_EQ(m.Answer(5).Preference, 10);
  EXPECT_EQ(m.Answer(5).Target, "mail.example.org");
  EXPECT_EQ(m.Answer(6).Text, std::string("\x05hello\x00\x03"
                                          "abc",
                                          11));
  EXPECT_EQ(m.Answer(7).Target, "ns1.example.org");
  EXPECT_EQ(m.Answer(7).Mailbox, "hostmaster.example.org");
  EXPECT_EQ(m.Answer(7).Serial, 2024010101u);
  EXPECT_EQ(m.Answer(7).Minimum, 300u);
  EXPECT_EQ(m.Answer(8).Port, 5060);
  EXPECT_EQ(m.Answer(8).Target, "sip.example.org");
  EXPECT_EQ(m.Answer(9).Priority, 3);
  EXPECT_EQ(m.Answer(9).Target, "https://example.org/x");
  EXPECT_EQ(m.Answer(10).Name, "");
  ASSERT_EQ(m.Answer(10).OptionCount, 2u);
  EXPECT_EQ(m.Answer(10).Options[0].Code, 10);
  EXPECT_EQ(m.Answer(10).Options[0].Data, "cookie!!");
  EXPECT_EQ(m.Answer(10).Options[1].Data, "");
  EXPECT_EQ(m.Answer(11).Type, 99);
}

TEST(DNSMessage, AddressTextsOfARecords) {
  for (const char* a : {"0.0.0.0", "1.2.3.4", "10.0.100.9", "99.100.199.200", "255.255.255.255", "100.20.3.0"}) {
    pcap::DNSMessage m;
    ASSERT_EQ(m.Decode(Header(1, 0x8180, 0, 1) + Record("a.example.org", 1, V4(a))), DecodeStatus::kOk);
    EXPECT_EQ(m.Answer(0).Address, a);
    pcap::Packet p;
    const std::string frame = IPv4(17, UDP(Query("x")), a, a);
    ASSERT_EQ(pcap::DecodePacket(pcap::kLinkRaw, frame, p), DecodeStatus::kOk);
    EXPECT_EQ(p.SrcIP(), a);
  }
}

TEST(DNSMessage, NameBounds) {
  std::string l63(63, 'a');
  std::string max = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');  // 255 bytes on the wire
  ASSERT_EQ(Name(max).size(), 255u);
  struct Case {
    const char* label;
    std::string wire;
    bool ok;
    std::string text;
  } cases[] = {
      {"root", std::string(1, '\0'), true, ""},
      {"label of 63", Name(l63 + ".org"), true, l63 + ".org"},
      {"label of 64", Name(l63 + "a.org"), false, ""},
      {"255 bytes", Name(max), true, max},
      {"256 bytes", Name(max + "b"), false, ""},
      {"reserved label type 0x40", std::string("\x41x\x00", 3), false, ""},
      {"reserved label type 0x80", std::string("\x81x\x00", 3), false, ""},
      {"label past the end",
       std::string("\x05"
                   "abc",
                   4),
       false, ""},
      {"no end",
       std::string("\x03"
                   "abc",
                   4),
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string msg = Header(1, 0x0100, 1, 0) + c.wire + std::string("\x00\x01\x00\x01", 4);
    pcap::DNSMessage m;
    const char* reason = nullptr;
    ASSERT_EQ(m.Decode(msg, &reason) == DecodeStatus::kOk, c.ok) << (reason ? reason : "");
    if (c.ok) {
      EXPECT_EQ(m.Question(0).Name, c.text);
    }
  }
}

TEST(DNSMessage, PointerChainsAreBounded) {
  // A first record owned by "a" (at 12) whose data of an unknown type holds
  // pointers, each to the one before; the second record's owner points to
  // the last of them: a chain of hops + 1 pointers.
  auto chain = [](int hops) {
    std::string msg = Header(1, 0x8180, 0, 2) + Name("a");
    Put16(msg, 99);
    Put16(msg, 1);
    Put32(msg, 60);
    Put16(msg, static_cast<uint16_t>(2 * hops));
    size_t prev = 12;
    for (int i = 0; i < hops; ++i) {
      size_t here = msg.size();
      Put16(msg, static_cast<uint16_t>(0xC000 | prev));
      prev = here;
    }
    std::string owner;
    Put16(owner, static_cast<uint16_t>(0xC000 | prev));
    return msg + RecordRaw(owner, 1, V4("192.0.2.1"));
  };
  pcap::DNSMessage m;
  ASSERT_EQ(m.Decode(chain(pcap::kMaxPointerHops - 1)), DecodeStatus::kOk);
  EXPECT_EQ(m.Answer(1).Name, "a");
  // One hop too many: the chain is not followed, and the walk ends at that
  // record; the complete first one is kept.
  const char* reason = nullptr;
  EXPECT_EQ(m.Decode(chain(pcap::kMaxPointerHops), &reason), DecodeStatus::kPartial);
  EXPECT_STREQ(reason, "too many compression pointers");
  EXPECT_TRUE(m.Cut());
  ASSERT_EQ(m.AnswerCount(), 1u);
  EXPECT_EQ(m.Answer(0).Type, 99);
}

TEST(DNSMessage, HostileMessagesAreMalformedAndTheNextValidOneDecodes) {
  std::string hdr = Header(1, 0x0100, 1, 0);
  std::string qtail("\x00\x01\x00\x01", 4);
  std::string an = Header(1, 0x8180, 0, 1);
  std::string optPast;
  Put16(optPast, 10);
  Put16(optPast, 40);
  optPast += "abcd";
  std::string optHalf;
  Put16(optHalf, 10);
  optHalf += "\x00";
  std::string rdPast = Name("r.example.org");
  Put16(rdPast, 1);
  Put16(rdPast, 1);
  Put32(rdPast, 60);
  Put16(rdPast, 200);
  rdPast += "\x01\x02";
  std::string cnameExtra = Name("x.example.org") + "zz";
  struct Case {
    const char* label;
    std::string msg;
  } cases[] = {
      {"empty", ""},
      {"short header", "\x12\x34\x01\x00\x00"},
      {"qdcount 65535 in 12 bytes", Header(1, 0x0100, 65535, 0)},
      {"pointer to itself", hdr + std::string("\xc0\x0c", 2) + qtail},
      {"forward pointer", hdr + std::string("\xc0\x10\x00\x00", 4) + Name("x") + qtail},
      {"pointer after a label to itself", hdr +
                                              std::string("\x01"
                                                          "a\xc0\x0e",
                                                          4) +
                                              qtail},
      {"pointer truncated", hdr + std::string("\xc0", 1)},
      {"question cut short", hdr + Name("a.example.org") + std::string("\x00\x01", 2)},
      {"record header cut short", an + Name("a.example.org") + std::string(6, '\0')},
      {"rdlength past the end", an + rdPast},
      {"A record of 3 bytes", an + Record("r.example.org", 1, "\x01\x02\x03")},
      {"AAAA record of 4 bytes", an + Record("r.example.org", 28, V4("192.0.2.1"))},
      {"TXT length past rdlength", an + Record("t.example.org", 16,
                                               "\x10"
                                               "abc")},
      {"OPT length past rdlength", an + RecordRaw(std::string(1, '\0'), 41, optPast)},
      {"OPT option header cut", an + RecordRaw(std::string(1, '\0'), 41, optHalf)},
      {"MX without its name", an + Record("m.example.org", 15, "\x00")},
      {"SOA without its numbers", an + Record("s.example.org", 6, Name("a") + Name("b") + "\x00\x00")},
      {"SRV cut short", an + Record("s.example.org", 33, "\x00\x01\x00")},
      {"URI cut short", an + Record("u.example.org", 256, "\x00\x01")},
      {"CNAME with bytes after its name", an + Record("c.example.org", 5, cnameExtra)},
      {"CNAME name past rdlength", an + Record("c.example.org", 5, Name("x.example.org").substr(0, 5))},
  };
  pcap::DNSMessage m;
  std::string valid = Query("valid.example.org");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const char* reason = nullptr;
    EXPECT_EQ(m.Decode(c.msg, &reason), DecodeStatus::kMalformed);
    EXPECT_NE(reason, nullptr);
    // Nothing half-decoded is shown.
    EXPECT_EQ(m.QuestionCount(), 0u);
    EXPECT_EQ(m.AnswerCount(), 0u);
    ASSERT_EQ(m.Decode(valid), DecodeStatus::kOk);
    ASSERT_EQ(m.QuestionCount(), 1u);
    EXPECT_EQ(m.Question(0).Name, "valid.example.org");
  }
}

// A message cut short (a response longer than the capture's snapshot
// length, counts larger than the bytes) or holding bad records keeps the
// questions and the answers that are complete; an answer whose data is bad
// but whose length frames it is left out and the walk goes on.
TEST(DNSMessage, CutOrBadRecordsKeepWhatIsComplete) {
  const std::string q = Question("www.example.org");
  const std::string a1 = Record("www.example.org", 1, V4("192.0.2.1"));
  const std::string a2 = Record("www.example.org", 1, V4("192.0.2.2"));
  const std::string cnameExtra = Record("www.example.org", 5, Name("web.example.org") + std::string(1, '\0'));
  std::string forward = Header(1, 0x8180, 1, 2) + q;
  forward += std::string("\xc0\xff", 2);  // an owner name pointing forward: nothing after it can be framed
  struct Case {
    const char* label;
    std::string msg;
    bool cut;
    size_t skipped;
    std::vector<std::string> questions;
    std::vector<std::string> answers;  // address or target of each kept answer
  } cases[] = {
      {"cut inside the third answer",
       (Header(1, 0x8180, 1, 3) + q + a1 + a2 + a1).substr(0, 12 + q.size() + 2 * a1.size() + 7),
       true,
       0,
       {"www.example.org"},
       {"192.0.2.1", "192.0.2.2"}},
      {"cut inside the first answer",
       (Header(1, 0x8180, 1, 1) + q + a1).substr(0, 12 + q.size() + 3),
       true,
       0,
       {"www.example.org"},
       {}},
      {"ancount 65535 after one question",
       Header(1, 0x8180, 1, 65535) + Question("a.example.org"),
       true,
       0,
       {"a.example.org"},
       {}},
      {"second question cut",
       (Header(1, 0x0100, 2, 0) + q + Question("two.example.org")).substr(0, 12 + q.size() + 6),
       true,
       0,
       {"www.example.org"},
       {}},
      {"CNAME with one extra byte",
       Header(1, 0x8180, 1, 2) + q + cnameExtra + a2,
       false,
       1,
       {"www.example.org"},
       {"192.0.2.2"}},
      {"A record of 3 bytes between good ones",
       Header(1, 0x8180, 0, 3) + a1 + Record("www.example.org", 1, "\x01\x02\x03") + a2,
       false,
       1,
       {},
       {"192.0.2.1", "192.0.2.2"}},
      {"bad record, then a cut",
       (Header(1, 0x8180, 1, 3) + q + cnameExtra + a1 + a2)
           .substr(0, 12 + q.size() + cnameExtra.size() + a1.size() + 5),
       true,
       1,
       {"www.example.org"},
       {"192.0.2.1"}},
      {"owner name pointing forward", forward, true, 0, {"www.example.org"}, {}},
  };
  pcap::DNSMessage m;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const char* reason = nullptr;
    ASSERT_EQ(m.Decode(c.msg, &reason), DecodeStatus::kPartial);
    EXPECT_NE(reason, nullptr);
    EXPECT_EQ(m.Cut(), c.cut);
    EXPECT_EQ(m.SkippedAnswers(), c.skipped);
    std::vector<std::string> questions, answers;
    for (size_t i = 0; i < m.QuestionCount(); ++i) questions.push_back(m.Question(i).Name);
    for (size_t i = 0; i < m.AnswerCount(); ++i) {
      answers.push_back(m.Answer(i).Address.empty() ? m.Answer(i).Target : m.Answer(i).Address);
    }
    EXPECT_EQ(questions, c.questions);
    EXPECT_EQ(answers, c.answers);
    // The next whole message says nothing of this one.
    ASSERT_EQ(m.Decode(Header(2, 0x8180, 1, 1) + q + a1), DecodeStatus::kOk);
    EXPECT_FALSE(m.Cut());
    EXPECT_EQ(m.SkippedAnswers(), 0u);
    EXPECT_EQ(m.AnswerCount(), 1u);
  }
}

TEST(DNSMessage, RecordsAreReusedWithoutStaleFields) {
  pcap::DNSMessage m;
  std::string mx;
  Put16(mx, 5);
  mx += Name("mail.example.org");
  ASSERT_EQ(m.Decode(Header(1, 0x8180, 0, 1) + Record("a.example.org", 15, mx)), DecodeStatus::kOk);
  ASSERT_EQ(m.Decode(Header(2, 0x8180, 0, 1) + Record("b.example.org", 1, V4("192.0.2.7"))), DecodeStatus::kOk);
  ASSERT_EQ(m.AnswerCount(), 1u);
  EXPECT_EQ(m.Answer(0).Name, "b.example.org");
  EXPECT_EQ(m.Answer(0).Target, "");
  EXPECT_EQ(m.Answer(0).Preference, 0);
  EXPECT_EQ(m.Answer(0).Address, "192.0.2.7");
}

}  // namespace
