// The DNS collector on a real interface: a network namespace joined to the
// host by a veth pair whose host end is named like an Ethernet interface, a
// DNS server (dnsmasq) in the namespace, queries with dig over UDP, TCP and
// IPv6, hostile frames sent into the link. Root only; everything made here
// is removed at the end, also when a check fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "kit/runtime/task.h"
#include "sources/pcap/collector.h"
#include "sources/pcap/rig.h"
#include "support/log_capture.h"
#include "support/test_server.h"

namespace {

using dnstest::Rig;
using dnstest::Run;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr auto kBound = 30s;

// The collector, capturing only the rig's interface.
class Capture {
 public:
  Capture(const Rig& rig, std::chrono::nanoseconds refresh) : out_(100000) {
    std::string link = dir_.File(rig.Interface());
    if (symlink(("/sys/class/net/" + rig.Interface()).c_str(), link.c_str()) != 0) throw std::runtime_error("symlink");
    pcap::Collaborators with;
    with.InterfaceDir = dir_.path();
    with.Devices = []() -> runtime::Result<std::vector<std::string>> { return std::vector<std::string>{}; };
    with.RefreshPeriod = refresh;
    auto c = pcap::NewCollector(std::move(with));
    if (!c.ok()) throw std::runtime_error(c.error().message());
    collector_ = std::move(*c);
    std::tie(ctx_, cancel_) = runtime::WithCancel(runtime::Context::Background());
    tasks_.Go([this] { (void)collector_->Run(ctx_, out_); });
  }
  ~Capture() { Stop(); }

  // Waits until the events match `done`; returns all events so far.
  std::vector<Json> WaitFor(const std::function<bool(const std::vector<Json>&)>& done,
                            std::chrono::nanoseconds bound = kBound) {
    auto until = runtime::SteadyClock::now() + bound;
    event::RawEvent raw;
    while (!done(events_) && out_.Recv(raw, runtime::Context(), until) == runtime::ChanStatus::kOk) {
      events_.push_back(Json::parse(raw.bytes()));
    }
    return events_;
  }
  std::vector<Json> Stop() {
    if (!stopped_) {
      stopped_ = true;
      cancel_();
      tasks_.Wait();
      event::RawEvent raw;
      while (out_.TryRecv(raw) == runtime::ChanStatus::kOk) events_.push_back(Json::parse(raw.bytes()));
    }
    return events_;
  }
  pcap::Collector& collector() { return *collector_; }

 private:
  testsupport::TempDir dir_;
  event::EventQueue out_;
  std::unique_ptr<pcap::Collector> collector_;
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  runtime::TaskGroup tasks_;
  std::vector<Json> events_;
  bool stopped_ = false;
};

std::vector<Json> Named(const std::vector<Json>& events, const std::string& name, const std::string& action) {
  std::vector<Json> out;
  for (const auto& e : events) {
    if (e.contains("dns") && e["dns"].contains("question") && e["dns"]["question"].value("name", "") == name &&
        e["event"]["action"] == action && !(e.contains("queltaio") && e["queltaio"].contains("repeat"))) {
      out.push_back(e);
    }
  }
  return out;
}

auto HasBoth(const std::string& name) {
  return [name](const std::vector<Json>& ev) {
    return !Named(ev, name, "dns-query").empty() && !Named(ev, name, "dns-query-result").empty();
  };
}

// Captures start on their own threads: queries a marker name until both
// its events are seen.
bool WaitUntilCapturing(const Rig& rig, Capture& cap, const std::string& marker) {
  for (int i = 0; i < 60; ++i) {
    rig.Query(marker);
    if (HasBoth(marker)(cap.WaitFor(HasBoth(marker), 1s))) return true;
  }
  return false;
}

class LiveDNS : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    rig_ = std::make_unique<Rig>();
  }
  std::unique_ptr<Rig> rig_;
};

TEST_F(LiveDNS, FieldsOverUDPTCPAndIPv6) {
  Capture cap(*rig_, 60s);
  ASSERT_TRUE(WaitUntilCapturing(*rig_, cap, "ready.rig.test"));

  struct Case {
    const char* label;
    std::string name, type, opts;
    bool v6;
    std::string transport;
    Json answers;
    Json resolved;
  };
  std::string www4 = rig_->Prefix() + "20", www6 = rig_->Prefix6() + "20";
  std::vector<Case> cases = {
      {"udp ipv4 A", "www.rig.test", "A", "", false, "udp",
       Json::array({{{"data", www4}, {"name", "www.rig.test"}, {"type", "A"}, {"ttl", 60}}}), Json::array({www4})},
      {"tcp TXT", "txt.rig.test", "TXT", "+tcp", false, "tcp",
       Json::array({{{"data", "\x0bhello world"}, {"name", "txt.rig.test"}, {"type", "TXT"}, {"ttl", 60}}}), nullptr},
      {"udp ipv6 AAAA", "www.rig.test", "AAAA", "", true, "udp",
       Json::array({{{"data", www6}, {"name", "www.rig.test"}, {"type", "AAAA"}, {"ttl", 60}}}), Json::array({www6})},
      {"CNAME chain", "alias2.rig.test", "A", "", false, "udp",
       Json::array({{{"data", "alias.rig.test"}, {"name", "alias2.rig.test"}, {"type", "CNAME"}, {"ttl", 60}},
                    {{"data", "www.rig.test"}, {"name", "alias.rig.test"}, {"type", "CNAME"}, {"ttl", 60}},
                    {{"data", www4}, {"name", "www.rig.test"}, {"type", "A"}, {"ttl", 60}}}),
       Json::array({www4})},
      {"SRV over tcp ipv6", "_sip._udp.rig.test", "SRV", "+tcp", true, "tcp",
       Json::array({{{"data", "1 2 5060 sip.rig.test"}, {"name", "_sip._udp.rig.test"}, {"type", "SRV"}, {"ttl", 60}}}),
       nullptr},
      {"MX", "rig.test", "MX", "", false, "udp",
       Json::array({{{"data", "mail.rig.test"}, {"name", "rig.test"}, {"type", "MX"}, {"ttl", 60}}}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    size_t before =
        Named(cap.WaitFor([](const std::vector<Json>&) { return true; }), c.name, "dns-query-result").size();
    rig_->Query(c.name, c.type, c.opts + " +norecurse", c.v6);
    auto events =
        cap.WaitFor([&](const std::vector<Json>& ev) { return Named(ev, c.name, "dns-query-result").size() > before; });
    auto queries = Named(events, c.name, "dns-query");
    auto results = Named(events, c.name, "dns-query-result");
    ASSERT_GT(results.size(), before);
    ASSERT_FALSE(queries.empty());
    const Json& q = queries.back();
    const Json& r = results.back();
    std::string client = c.v6 ? rig_->HostIP6() : rig_->HostIP();
    std::string server = c.v6 ? rig_->ServerIP6() : rig_->ServerIP();
    EXPECT_EQ(q["dns"]["question"]["type"], c.type);
    EXPECT_EQ(q["dns"]["question"]["class"], "IN");
    EXPECT_EQ(q["dns"]["type"], "query");
    EXPECT_FALSE(q["dns"].contains("header_flags"));  // +norecurse: no flag set
    EXPECT_EQ(q["source"]["ip"], client);
    EXPECT_EQ(q["destination"]["ip"], server);
    EXPECT_EQ(q["destination"]["port"], 53);
    EXPECT_EQ(q["network"]["transport"], c.transport);
    EXPECT_EQ(q["event"]["provider"], "QUELTA-IO-Endpoint");
    EXPECT_EQ(q["event"]["code"], 22);
    EXPECT_EQ(r["dns"]["type"], "answer");
    EXPECT_EQ(r["event"]["outcome"], "success");
    EXPECT_EQ(r["dns"]["response_code"], "No Error");
    EXPECT_EQ(r["dns"]["header_flags"], Json::array({"AA", "RA"}));
    EXPECT_EQ(r["dns"]["id"], q["dns"]["id"]);
    EXPECT_EQ(r["source"]["ip"], server);
    EXPECT_EQ(r["source"]["port"], 53);
    EXPECT_EQ(r["destination"]["ip"], client);
    EXPECT_EQ(r["destination"]["port"], q["source"]["port"]);
    EXPECT_EQ(r["network"]["transport"], c.transport);
    EXPECT_EQ(r["dns"]["answers"], c.answers);
    if (c.resolved.is_null()) {
      EXPECT_FALSE(r["dns"].contains("resolved_ip"));
    } else {
      EXPECT_EQ(r["dns"]["resolved_ip"], c.resolved);
    }
  }

  // A name the server does not have.
  rig_->Query("missing.rig.test");
  auto events = cap.WaitFor(HasBoth("missing.rig.test"));
  auto nx = Named(events, "missing.rig.test", "dns-query-result");
  ASSERT_FALSE(nx.empty());
  EXPECT_EQ(nx[0]["event"]["outcome"], "failure");
  EXPECT_EQ(nx[0]["dns"]["response_code"], "Non-Existent Domain");
}

TEST_F(LiveDNS, RepeatsFoldIntoOneSummaryEachWayAndTheNameFilterHolds) {
  Capture cap(*rig_, 60s);
  ASSERT_TRUE(WaitUntilCapturing(*rig_, cap, "ready.rig.test"));
  for (int i = 0; i < 5; ++i) rig_->Query("five.rig.test");
  // Excluded: an equals value, an ends-with value; the same in upper case passes.
  rig_->Query("localhost");
  rig_->Query("7.53.18.198.in-addr.arpa", "PTR");
  rig_->Query("LOCALHOST");
  rig_->Query("last.rig.test");
  cap.WaitFor(HasBoth("last.rig.test"));
  auto all = cap.Stop();
  EXPECT_EQ(Named(all, "five.rig.test", "dns-query").size(), 1u);
  EXPECT_EQ(Named(all, "five.rig.test", "dns-query-result").size(), 1u);
  std::vector<Json> summaries;
  for (const auto& e : all) {
    if (e.contains("queltaio") && e["queltaio"].contains("repeat") &&
        e["dns"]["question"].value("name", "") == "five.rig.test") {
      summaries.push_back(e);
    }
  }
  ASSERT_EQ(summaries.size(), 2u);
  for (const auto& s : summaries) EXPECT_EQ(s["queltaio"]["repeat"]["count"], 4);
  EXPECT_NE(summaries[0]["event"]["action"], summaries[1]["event"]["action"]);
  for (const auto& e : all) {
    std::string name = e.contains("dns") && e["dns"].contains("question") ? e["dns"]["question"].value("name", "") : "";
    EXPECT_NE(name, "localhost");
    EXPECT_NE(name, "7.53.18.198.in-addr.arpa");
  }
  EXPECT_FALSE(Named(all, "LOCALHOST", "dns-query").empty());
}

TEST_F(LiveDNS, HostileFramesNeverStopTheCapture) {
  Capture cap(*rig_, 60s);
  ASSERT_TRUE(WaitUntilCapturing(*rig_, cap, "ready.rig.test"));
  // Sent from the namespace's end, so the host's end receives them.
  Rig::Sh("ip netns exec " + rig_->Namespace() + " /usr/bin/python3 " + std::string(PCAP_TESTS) +
          "/testdata/dns_frames.py send ethpeer");
  constexpr int kHostile = 18;
  auto events = cap.WaitFor([](const std::vector<Json>& ev) {
    return !Named(ev, "valid-" + std::to_string(kHostile - 1) + ".example.org", "dns-query").empty();
  });
  for (int i = 0; i < kHostile; ++i) {
    EXPECT_EQ(Named(events, "valid-" + std::to_string(i) + ".example.org", "dns-query").size(), 1u) << i;
  }
  // The kernel's filter drops part of them; what passes is counted.
  EXPECT_GT(cap.collector().StatsForTest().Malformed.load(), 0u);
  rig_->Query("after.rig.test");
  EXPECT_TRUE(HasBoth("after.rig.test")(cap.WaitFor(HasBoth("after.rig.test"))));
}

TEST_F(LiveDNS, CaptureComesBackAfterALinkFlap) {
  auto logs = testsupport::LogCapture::Install(logging::Level::kInfo);
  Capture cap(*rig_, 200ms);
  ASSERT_TRUE(WaitUntilCapturing(*rig_, cap, "before.rig.test"));
  Rig::Sh("ip link set " + rig_->Interface() + " down");
  // Until the refresh saw it down (or its capture ended on it).
  std::this_thread::sleep_for(500ms);
  Rig::Sh("ip link set " + rig_->Interface() + " up");
  EXPECT_TRUE(WaitUntilCapturing(*rig_, cap, "after-flap.rig.test"));
}

}  // namespace
