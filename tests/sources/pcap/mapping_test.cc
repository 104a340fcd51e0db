#include "sources/pcap/mapping.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sources/pcap/dns_builder.h"

namespace {

using namespace dnstest;
using Json = nlohmann::ordered_json;

// What the sink received: each event's aggregation key and JSON.
struct Captured {
  std::vector<std::string> keys;
  std::vector<Json> events;
};

class FixedIgnorer : public pcap::EventIgnorer {
 public:
  explicit FixedIgnorer(std::string name) : name_(std::move(name)) {}
  bool ShouldIgnore(const event::ECSEvent& ev) override { return ev.DNS->Question->Name == name_; }

 private:
  std::string name_;
};

class MappingTest : public ::testing::Test {
 protected:
  // Excludes "blocked.example.org" and anything ending in ".ads.example".
  pcap::NameFilter filter_ = {
      utils::ValueFilter{{},
                         {utils::Condition{"blocked.example.org", utils::kConditionEquals},
                          utils::Condition{".ads.example", utils::kConditionEndsWith}}},
  };
  Captured got_;
  pcap::PcapEventAggregation agg_;

  pcap::Mapper MakeMapper(std::shared_ptr<pcap::EventIgnorer> ignorer = nullptr) {
    return pcap::Mapper(filter_, std::move(ignorer), [this](event::ECSEvent* ev) {
      EXPECT_TRUE(agg_.CanBeAggregated(*ev));
      got_.keys.push_back(agg_.AggregationKey(*ev));
      auto text = event::Marshal(*ev);
      ev->Reset();
      if (!text.ok()) return text.error();
      got_.events.push_back(Json::parse(*text));
      return runtime::Error();
    });
  }

  // Maps one message carried over UDP/IPv4 from 198.18.53.2:40000 to port 53.
  void Map(const std::string& msg, std::shared_ptr<pcap::EventIgnorer> ignorer = nullptr,
           const std::string& frame = "") {
    pcap::Packet p;
    std::string f = frame.empty() ? Ethernet(IPv4(17, UDP(msg))) : frame;
    ASSERT_EQ(pcap::DecodePacket(pcap::kLinkEthernet, f, p), pcap::DecodeStatus::kOk);
    p.Time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(120));
    pcap::DNSMessage m;
    ASSERT_EQ(m.Decode(p.Messages.at(0)), pcap::DecodeStatus::kOk);
    auto mapper = MakeMapper(std::move(ignorer));
    ASSERT_FALSE(mapper.ManageSourcePacket(m, p));
  }
};

std::string CnameAndTwoA(uint16_t id = 0x1234, uint32_t ttl = 300) {
  return Header(id, 0x8180, 1, 3) + Question("www.example.org") +
         Record("www.example.org", 5, Name("edge.example.net"), ttl) +
         Record("edge.example.net", 1, V4("192.0.2.1"), ttl) + Record("edge.example.net", 1, V4("192.0.2.2"), ttl);
}

TEST_F(MappingTest, QueryGivesOneEventWithTheFieldsAndTheSixValueKey) {
  Map(Query("N"));
  ASSERT_EQ(got_.events.size(), 1u);
  EXPECT_EQ(got_.keys[0], "[RD]:Query:N:A:IN:No Error");
  const Json& e = got_.events[0];
  EXPECT_EQ(e["@timestamp"], "2023-11-14T22:13:20.00000012Z");
  EXPECT_EQ(e["event"]["provider"], "QUELTA-IO-Endpoint");
  EXPECT_EQ(e["event"]["category"], Json::array({"network"}));
  EXPECT_EQ(e["event"]["type"], Json::array({"connection", "protocol"}));
  EXPECT_EQ(e["event"]["code"], 22);
  EXPECT_EQ(e["event"]["action"], "dns-query");
  EXPECT_EQ(e["event"]["outcome"], "success");
  EXPECT_EQ(e["dns"]["type"], "query");
  EXPECT_EQ(e["dns"]["response_code"], "No Error");
  EXPECT_EQ(e["dns"]["op_code"], "Query");
  EXPECT_EQ(e["dns"]["id"], 0x1234);
  EXPECT_EQ(e["dns"]["header_flags"], Json::array({"RD"}));
  EXPECT_EQ(e["dns"]["question"], (Json{{"name", "N"}, {"type", "A"}, {"class", "IN"}}));
  EXPECT_FALSE(e["dns"].contains("answers"));
  EXPECT_FALSE(e["dns"].contains("resolved_ip"));
  EXPECT_EQ(e["source"], (Json{{"ip", "198.18.53.2"}, {"port", 40000}}));
  EXPECT_EQ(e["destination"], (Json{{"ip", "198.18.53.1"}, {"port", 53}}));
  EXPECT_EQ(e["network"], (Json{{"transport", "udp"}}));
  EXPECT_FALSE(e["event"].contains("start"));
  EXPECT_FALSE(e.contains("network") && e["network"].contains("direction"));
}

TEST_F(MappingTest, ResponseWithCnameAndTwoAddresses) {
  Map(CnameAndTwoA());
  ASSERT_EQ(got_.events.size(), 1u);
  const Json& e = got_.events[0];
  EXPECT_EQ(e["event"]["action"], "dns-query-result");
  EXPECT_EQ(e["dns"]["type"], "answer");
  EXPECT_EQ(e["dns"]["header_flags"], Json::array({"RD", "RA"}));
  EXPECT_EQ(e["dns"]["answers"],
            Json::parse(R"([{"data":"edge.example.net","name":"www.example.org","type":"CNAME","ttl":300},
                            {"data":"192.0.2.1","name":"edge.example.net","type":"A","ttl":300},
                            {"data":"192.0.2.2","name":"edge.example.net","type":"A","ttl":300}])"));
  EXPECT_EQ(e["dns"]["resolved_ip"], Json::array({"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(got_.keys[0],
            "[RD RA]:Query:www.example.org:A:IN:edge.example.net192.0.2.1192.0.2.2:"
            "www.example.orgedge.example.netedge.example.net:CNAMEAA:No Error");
}

TEST_F(MappingTest, IdenticalResponsesFromTwoClientsShareOneKey) {
  Map(CnameAndTwoA(1, 300));
  std::string other =
      Ethernet(IPv6(6, TCP(TCPMessages({CnameAndTwoA(2, 17)}), 53, 50000), "fd53::1", "fd53::9"), 0x86DD);
  Map(CnameAndTwoA(2, 17), nullptr, other);
  ASSERT_EQ(got_.keys.size(), 2u);
  EXPECT_EQ(got_.keys[0], got_.keys[1]);
  const Json& e = got_.events[1];
  EXPECT_EQ(e["source"], (Json{{"ip", "fd53::1"}, {"port", 53}}));
  EXPECT_EQ(e["destination"], (Json{{"ip", "fd53::9"}, {"port", 50000}}));
  EXPECT_EQ(e["network"]["transport"], "tcp");
}

TEST_F(MappingTest, ZeroTTLAndZeroIdentifierAreLeftOut) {
  Map(Header(0, 0x8180, 1, 1) + Question("z.example.org") + Record("z.example.org", 1, V4("192.0.2.9"), 0));
  ASSERT_EQ(got_.events.size(), 1u);
  const Json& e = got_.events[0];
  EXPECT_FALSE(e["dns"].contains("id"));
  EXPECT_EQ(e["dns"]["answers"][0], (Json{{"data", "192.0.2.9"}, {"name", "z.example.org"}, {"type", "A"}}));
}

TEST_F(MappingTest, QuestionsAndAnswersThroughTheNameFilter) {
  struct Case {
    const char* label;
    std::string msg;
    std::vector<std::string> questions;  // the question name of each event
    std::vector<size_t> answers;         // answers per event
  } cases[] = {
      {"two questions, the first rejected",
       Header(7, 0x0100, 2, 0) + Question("blocked.example.org") + Question("ok.example.org"),
       {"ok.example.org"},
       {0}},
      {"two questions, both kept, same answers",
       Header(7, 0x8180, 2, 1) + Question("a.example.org") + Question("b.example.org") +
           Record("a.example.org", 1, V4("192.0.2.3")),
       {"a.example.org", "b.example.org"},
       {1, 1}},
      {"answers without questions, all rejected",
       Header(7, 0x8180, 0, 2) + Record("x.ads.example", 1, V4("192.0.2.4")) +
           Record("blocked.example.org", 1, V4("192.0.2.5")),
       {},
       {}},
      {"answers without questions, one kept",
       Header(7, 0x8180, 0, 2) + Record("x.ads.example", 1, V4("192.0.2.4")) +
           Record("kept.example.org", 1, V4("192.0.2.5")),
       {""},
       {1}},
      {"an answer rejected inside a kept question",
       Header(7, 0x8180, 1, 2) + Question("q.example.org") + Record("q.example.org", 5, Name("cdn.ads.example")) +
           Record("cdn.ads.example", 1, V4("192.0.2.6")),
       {"q.example.org"},
       {1}},
      {"upper case passes", Query("BLOCKED.EXAMPLE.ORG"), {"BLOCKED.EXAMPLE.ORG"}, {0}},
      {"neither questions nor answers", Header(7, 0x8180, 0, 0), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    got_ = {};
    Map(c.msg);
    ASSERT_EQ(got_.events.size(), c.questions.size());
    for (size_t i = 0; i < c.questions.size(); ++i) {
      const Json& e = got_.events[i];
      if (c.questions[i].empty()) {
        EXPECT_FALSE(e["dns"].contains("question"));
        EXPECT_EQ(got_.keys[i], "[RD RA]:Query::::192.0.2.5:kept.example.org:A:No Error");
      } else {
        EXPECT_EQ(e["dns"]["question"]["name"], c.questions[i]);
      }
      size_t n = e["dns"].contains("answers") ? e["dns"]["answers"].size() : 0;
      EXPECT_EQ(n, c.answers[i]);
    }
  }
}

TEST_F(MappingTest, IgnoredEventsAreDroppedAndCounted) {
  auto mapper = MakeMapper(std::make_shared<FixedIgnorer>("a.example.org"));
  pcap::Packet p;
  std::string msg = Header(7, 0x0100, 2, 0) + Question("a.example.org") + Question("b.example.org");
  const std::string frame = Ethernet(IPv4(17, UDP(msg)));
  ASSERT_EQ(pcap::DecodePacket(pcap::kLinkEthernet, frame, p), pcap::DecodeStatus::kOk);
  pcap::DNSMessage m;
  ASSERT_EQ(m.Decode(p.Messages[0]), pcap::DecodeStatus::kOk);
  ASSERT_FALSE(mapper.ManageSourcePacket(m, p));
  ASSERT_EQ(got_.events.size(), 1u);
  EXPECT_EQ(got_.events[0]["dns"]["question"]["name"], "b.example.org");
  EXPECT_EQ(mapper.Events(), 1u);
  EXPECT_EQ(mapper.Ignored(), 1u);
}

TEST_F(MappingTest, HeaderCodesAndOutcomes) {
  struct Case {
    uint16_t flags;
    const char* action;
    const char* outcome;
    const char* rcode;
    const char* opcode;
    std::vector<std::string> hflags;
  } cases[] = {
      {0x8183, "dns-query-result", "failure", "Non-Existent Domain", "Query", {"RD", "RA"}},
      {0x8582, "dns-query-result", "failure", "Server Failure ", "Query", {"AA", "RD", "RA"}},
      {0x0200, "dns-query", "success", "No Error", "Query", {"TC"}},
      {0x0000, "dns-query", "success", "No Error", "Query", {}},
      {0x0800, "dns-query", "success", "No Error", "Inverse Query", {}},
      {0x2000, "dns-query", "success", "No Error", "Notify", {}},
      {0x2800, "dns-query", "success", "No Error", "Update", {}},
      {0x1800, "dns-query", "success", "No Error", "Unknown", {}},
      {0x870F, "dns-query-result", "failure", "Unknown", "Query", {"AA", "TC", "RD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rcode);
    got_ = {};
    Map(Header(1, c.flags, 1, 0) + Question("h.example.org"));
    ASSERT_EQ(got_.events.size(), 1u);
    const Json& e = got_.events[0];
    EXPECT_EQ(e["event"]["action"], c.action);
    EXPECT_EQ(e["event"]["outcome"], c.outcome);
    EXPECT_EQ(e["dns"]["response_code"], c.rcode);
    EXPECT_EQ(e["dns"]["op_code"], c.opcode);
    if (c.hflags.empty()) {
      EXPECT_FALSE(e["dns"].contains("header_flags"));
    } else {
      EXPECT_EQ(e["dns"]["header_flags"], Json(c.hflags));
    }
    std::string flags;
    for (const auto& f : c.hflags) flags += (flags.empty() ? "" : " ") + f;
    std::string key = "[" + flags + "]:" + c.opcode + ":h.example.org:A:IN:";
    if (std::string(c.action) == "dns-query-result") key += ":::";
    EXPECT_EQ(got_.keys[0], key + c.rcode);
  }
}

TEST(Names, ResponseCodes) {
  const char* want[] = {"No Error",
                        "Format Error",
                        "Server Failure ",
                        "Non-Existent Domain",
                        "Not Implemented",
                        "Query Refused",
                        "Name Exists when it should not",
                        "RR Set Exists when it should not",
                        "RR Set that should exist does not",
                        "Server Not Authoritative for zone",
                        "Name not contained in zone",
                        "Unknown",
                        "Unknown",
                        "Unknown",
                        "Unknown",
                        "Unknown",
                        "Bad OPT Version",
                        "Key not recognized",
                        "Signature out of time window",
                        "Bad TKEY Mode",
                        "Duplicate key name",
                        "Algorithm not supported",
                        "Bad Truncation",
                        "Bad Cookie",
                        "Unknown"};
  for (unsigned i = 0; i < std::size(want); ++i) EXPECT_EQ(pcap::ResponseCodeName(i), want[i]) << i;
  EXPECT_EQ(pcap::ResponseCodeName(4095), "Unknown");
}

TEST(Names, TypesAndClasses) {
  std::map<unsigned, std::string> types = {
      {1, "A"},       {2, "NS"},       {3, "MD"},       {4, "MF"},        {5, "CNAME"},
      {6, "SOA"},     {7, "MB"},       {8, "MG"},       {9, "MR"},        {10, "NULL"},
      {11, "WKS"},    {12, "PTR"},     {13, "HINFO"},   {14, "MINFO"},    {15, "MX"},
      {16, "TXT"},    {28, "AAAA"},    {33, "SRV"},     {41, "OPT"},      {256, "URI"},
      {0, "Unknown"}, {17, "Unknown"}, {65, "Unknown"}, {255, "Unknown"}, {65535, "Unknown"}};
  for (const auto& [v, name] : types) EXPECT_EQ(pcap::TypeName(v), name) << v;
  std::map<unsigned, std::string> classes = {{1, "IN"},    {2, "CS"},      {3, "CH"},      {4, "HS"},
                                             {255, "Any"}, {0, "Unknown"}, {5, "Unknown"}, {254, "Unknown"}};
  for (const auto& [v, name] : classes) EXPECT_EQ(pcap::ClassName(v), name) << v;
  std::map<unsigned, std::string> ops = {{0, "Query"},  {1, "Inverse Query"}, {2, "Status"},  {3, "Unknown"},
                                         {4, "Notify"}, {5, "Update"},        {6, "Unknown"}, {15, "Unknown"}};
  for (const auto& [v, name] : ops) EXPECT_EQ(pcap::OpCodeName(v), name) << v;
}

TEST(FormatData, TextPerRecordType) {
  auto rec = [](uint16_t type) {
    pcap::DNSRecord r;
    r.Type = type;
    return r;
  };
  pcap::DNSRecord a = rec(1), mx = rec(15), txt = rec(16), soa = rec(6), srv = rec(33), uri = rec(256), opt = rec(41),
                  other = rec(99), ns = rec(2);
  a.Address = "192.0.2.1";
  mx.Preference = 10;
  mx.Target = "mail.example.org";
  txt.Text = std::string(
      "\x05hello\x03"
      "abc",
      10);
  soa.Target = "ns1.example.org";
  soa.Mailbox = "hostmaster.example.org";
  soa.Serial = 1;
  soa.Refresh = 2;
  soa.Retry = 3;
  soa.Expire = 4;
  soa.Minimum = 4294967295u;
  srv.Priority = 1;
  srv.Weight = 2;
  srv.Port = 5060;
  srv.Target = "sip.example.org";
  uri.Priority = 3;
  uri.Weight = 4;
  uri.Target = "https://example.org/";
  opt.Options = {{10, "cookie"}, {12, ""}, {99, "stale"}};
  opt.OptionCount = 2;  // the third is left over from an earlier message
  other.Target = "not shown";
  ns.Target = "ns.example.org";
  EXPECT_EQ(pcap::FormatData(a), "192.0.2.1");
  EXPECT_EQ(pcap::FormatData(mx), "mail.example.org");
  EXPECT_EQ(pcap::FormatData(txt), std::string("\x05hello\x03"
                                               "abc",
                                               10));
  EXPECT_EQ(pcap::FormatData(soa), "ns1.example.org hostmaster.example.org 1 2 3 4 4294967295");
  EXPECT_EQ(pcap::FormatData(srv), "1 2 5060 sip.example.org");
  EXPECT_EQ(pcap::FormatData(uri), "3 4 https://example.org/");
  EXPECT_EQ(pcap::FormatData(opt), "10, cookie; 12, ");
  EXPECT_EQ(pcap::FormatData(other), "");
  EXPECT_EQ(pcap::FormatData(ns), "ns.example.org");
}

}  // namespace
