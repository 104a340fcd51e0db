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
#include "support/log_capture.h"
#include "support/test_server.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr auto kBound = 30s;

// Runs a command; its standard output and exit status.
std::pair<std::string, int> Run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return {"", -1};
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  int st = pclose(f);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

// The namespace, the veth pair, the addresses and the DNS server.
class Rig {
 public:
  Rig() {
    std::string tag = std::to_string(getpid() % 100000);
    ns_ = "dnsrig" + tag;
    host_ = "ethdns" + tag;  // matches the capture's name pattern
    // A /24 of the benchmarking range that nothing on this host routes
    // specially (this host already uses 192.0.2.0/24): the route to it must
    // be the default one, through a gateway, or none at all.
    for (int net = 53; net < 80 && prefix_.empty(); ++net) {
      std::string p = "198.18." + std::to_string(net) + ".";
      auto [route, rc] = Run("ip route get " + p + "1 2>/dev/null");
      auto [addrs, rc2] = Run("ip -4 addr show 2>/dev/null");
      (void)rc2;
      if ((rc != 0 || route.find(" via ") != std::string::npos) && addrs.find(p) == std::string::npos) {
        prefix_ = p;
        prefix6_ = "fd53:" + std::to_string(net) + "::";
      }
    }
    if (prefix_.empty()) throw std::runtime_error("no free test address range");
    Down();  // leftovers of an earlier run that was killed
    Sh("ip netns add " + ns_);
    Sh("ip link add " + host_ + " type veth peer name ethpeer netns " + ns_);
    Sh("ip addr add " + HostIP() + "/24 dev " + host_);
    Sh("ip -6 addr add " + HostIP6() + "/64 dev " + host_ + " nodad");
    Sh("ip link set " + host_ + " up");
    Sh("ip netns exec " + ns_ + " ip link set lo up");
    Sh("ip netns exec " + ns_ + " ip addr add " + ServerIP() + "/24 dev ethpeer");
    Sh("ip netns exec " + ns_ + " ip -6 addr add " + ServerIP6() + "/64 dev ethpeer nodad");
    Sh("ip netns exec " + ns_ + " ip link set ethpeer up");
    pidFile_ = dir_.File("dnsmasq.pid");
    Sh("ip netns exec " + ns_ + " dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --user=root --bind-interfaces" +
       " --listen-address=" + ServerIP() + " --listen-address=" + ServerIP6() + " --pid-file=" + pidFile_ +
       " --local=/rig.test/ --local-ttl=60" + " --host-record=www.rig.test," + prefix_ + "20," + prefix6_ + "20" +
       " --cname=alias.rig.test,www.rig.test --cname=alias2.rig.test,alias.rig.test" +
       " --txt-record=txt.rig.test,\"hello world\" --mx-host=rig.test,mail.rig.test,10" +
       " --srv-host=_sip._udp.rig.test,sip.rig.test,5060,1,2");
    // Answers once it listens.
    for (int i = 0; i < 300; ++i) {
      if (Run(Dig("www.rig.test", "A", "")).second == 0) return;
      std::this_thread::sleep_for(100ms);
    }
    throw std::runtime_error("dnsmasq does not answer");
  }
  ~Rig() { Down(); }

  std::string HostIP() const { return prefix_ + "1"; }
  std::string ServerIP() const { return prefix_ + "2"; }
  std::string HostIP6() const { return prefix6_ + "1"; }
  std::string ServerIP6() const { return prefix6_ + "2"; }
  std::string Prefix() const { return prefix_; }
  std::string Prefix6() const { return prefix6_; }
  const std::string& Interface() const { return host_; }
  const std::string& Namespace() const { return ns_; }

  std::string Dig(const std::string& name, const std::string& type, const std::string& opts, bool v6 = false) const {
    return "dig @" + (v6 ? ServerIP6() : ServerIP()) + " " + name + " " + type + " +time=2 +tries=3 " + opts +
           " >/dev/null 2>&1";
  }
  void Query(const std::string& name, const std::string& type = "A", const std::string& opts = "",
             bool v6 = false) const {
    auto [out, rc] = Run(Dig(name, type, opts, v6));
    if (rc != 0) ADD_FAILURE() << "dig " << name << " failed";
  }
  static void Sh(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("rig: " + cmd);
  }

 private:
  void Down() {
    // The server started here, by its process ID; then the namespace,
    // which takes the veth pair with it.
    std::ifstream pf(pidFile_);
    pid_t pid = 0;
    if (pf >> pid && pid > 1) kill(pid, SIGTERM);
    (void)std::system(("ip netns del " + ns_ + " 2>/dev/null").c_str());
    (void)std::system(("ip link del " + host_ + " 2>/dev/null").c_str());
  }

  testsupport::TempDir dir_;
  std::string ns_, host_, prefix_, prefix6_, pidFile_;
};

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
