// The decoders and the mapping against an independent decoder: Debian's
// dnspython generates DNS traffic and, from its own reading of the bytes,
// the events the mapping's tables give (differential.py). Every field of
// every event must be equal, and nothing may be missing or extra.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sources/pcap/capture.h"
#include "sources/pcap/collector.h"
#include "support/test_server.h"

namespace {

using Json = nlohmann::ordered_json;

// Every field the mapping sets, in one order, absent ones at their zero.
Json Normalize(const Json& e) {
  auto obj = [](const Json& parent, const char* key) { return parent.contains(key) ? parent[key] : Json::object(); };
  Json ev = obj(e, "event"), dns = obj(e, "dns"), q = obj(dns, "question");
  Json answers = Json::array();
  for (const auto& a : dns.value("answers", Json::array())) {
    answers.push_back(Json{{"data", a.value("data", "")},
                           {"name", a.value("name", "")},
                           {"type", a.value("type", "")},
                           {"ttl", a.value("ttl", 0)}});
  }
  return Json{
      {"@timestamp", e.value("@timestamp", "")},
      {"event",
       {{"action", ev.value("action", "")},
        {"outcome", ev.value("outcome", "")},
        {"provider", ev.value("provider", "")},
        {"category", ev.value("category", Json::array())},
        {"type", ev.value("type", Json::array())},
        {"code", ev.value("code", 0)}}},
      {"dns",
       {{"response_code", dns.value("response_code", "")},
        {"op_code", dns.value("op_code", "")},
        {"id", dns.value("id", 0)},
        {"type", dns.value("type", "")},
        {"header_flags", dns.value("header_flags", Json::array())},
        {"answers", answers},
        {"resolved_ip", dns.value("resolved_ip", Json::array())},
        {"question", {{"name", q.value("name", "")}, {"type", q.value("type", "")}, {"class", q.value("class", "")}}}}},
      {"source", {{"ip", obj(e, "source").value("ip", "")}, {"port", obj(e, "source").value("port", 0)}}},
      {"destination",
       {{"ip", obj(e, "destination").value("ip", "")}, {"port", obj(e, "destination").value("port", 0)}}},
      {"network", {{"transport", obj(e, "network").value("transport", "")}}},
  };
}

TEST(DNSDifferential, EveryFieldEqualsDnspythonsReading) {
  testsupport::TempDir dir;
  std::string cmd = "/usr/bin/python3 " + std::string(PCAP_TESTS) + "/differential.py " + dir.path() + " 3000 26";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd << " (is python3-dnspython installed?)";

  std::vector<Json> want;
  std::ifstream in(dir.File("expected.jsonl"));
  for (std::string line; std::getline(in, line);) want.push_back(Normalize(Json::parse(line)));
  ASSERT_GT(want.size(), 3000u);

  std::vector<Json> got;
  pcap::NameFilter none;
  pcap::Mapper mapper(none, nullptr, [&](event::ECSEvent* ev) {
    auto text = event::Marshal(*ev);
    ev->Reset();
    if (!text.ok()) return text.error();
    got.push_back(Normalize(Json::parse(*text)));
    return runtime::Error();
  });
  pcap::Stats stats;
  pcap::PacketHandler handler(mapper, stats, "replay");
  auto src = pcap::OpenOffline(dir.File("traffic.pcap"));
  ASSERT_TRUE(src.ok()) << src.error().message();
  std::string_view data;
  std::chrono::system_clock::time_point ts;
  std::string err;
  while ((*src)->Next(&data, &ts, &err) == pcap::PacketSource::Read::kPacket)
    handler.Handle((*src)->LinkType(), data, ts);

  EXPECT_EQ(stats.Packets.load(), 3000u);
  EXPECT_EQ(stats.Messages.load(), 3000u);
  EXPECT_EQ(stats.Malformed.load(), 0u);
  EXPECT_EQ(stats.Failures.load(), 0u);
  ASSERT_EQ(got.size(), want.size());
  size_t mismatches = 0;
  for (size_t i = 0; i < want.size() && mismatches < 5; ++i) {
    if (got[i] != want[i]) {
      ++mismatches;
      ADD_FAILURE() << "event " << i << "\n got: " << got[i].dump() << "\nwant: " << want[i].dump();
    }
  }
}

}  // namespace
