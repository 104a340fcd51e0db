#include "sources/pcap/collector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "kit/runtime/task.h"
#include "sources/pcap/dns_builder.h"
#include "support/log_capture.h"
#include "support/test_server.h"
#include "support/threads.h"
#include "support/wait.h"

namespace {

using namespace dnstest;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const std::string kTestData = PCAP_TESTDATA;
constexpr auto kBound = 30s;  // generous: CI may run on two slow cores

// ---- a fake kernel interface directory ----

void AddInterface(testsupport::TempDir& dir, const std::string& name, const std::string& state) {
  (void)mkdir(dir.File(name).c_str(), 0755);
  (void)dir.Write(name + "/operstate", state + "\n");
}

TEST(InterfaceDiscovery, UpInterfacesMatchingThePatternInNameOrder) {
  testsupport::TempDir dir;
  AddInterface(dir, "lo", "unknown");
  AddInterface(dir, "wlan0", "down");
  AddInterface(dir, "eth1", "up");
  AddInterface(dir, "docker0", "up");
  AddInterface(dir, "eth0", "up");
  AddInterface(dir, "tun0", "unknown");
  AddInterface(dir, "enp3s0", "dormant");
  AddInterface(dir, "mytun12", "up");
  AddInterface(dir, "tunnel", "up");
  bool asked = false;
  auto got = pcap::GetInterfaceList(dir.path(), [&]() -> runtime::Result<std::vector<std::string>> {
    asked = true;
    return std::vector<std::string>{"eth9"};
  });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<std::string>{"enp3s0", "eth0", "eth1", "mytun12", "tun0"}));
  EXPECT_FALSE(asked);
}

TEST(InterfaceDiscovery, EveryInterfaceDownTakesLibpcapsList) {
  testsupport::TempDir dir;
  AddInterface(dir, "eth0", "down");
  AddInterface(dir, "wlan0", " down \n");
  auto got = pcap::GetInterfaceList(dir.path(), []() -> runtime::Result<std::vector<std::string>> {
    return std::vector<std::string>{"wlp2s0", "any", "lo", "eth0", "nflog"};
  });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<std::string>{"wlp2s0", "eth0"}));
}

TEST(InterfaceDiscovery, UnreadableEntriesAndDirectoryAreLoggedAtErrorLevel) {
  auto logs = testsupport::LogCapture::Install();
  testsupport::TempDir dir;
  AddInterface(dir, "eth0", "up");
  ASSERT_EQ(mkdir(dir.File("eth1").c_str(), 0755), 0);  // no operstate
  auto got = pcap::GetInterfaceList(
      dir.path(), []() -> runtime::Result<std::vector<std::string>> { return runtime::Error::New("unused"); });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::vector<std::string>{"eth0"});
  auto line = logs->With("Error reading file " + dir.File("eth1/operstate") + "\n");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0]["level"], "error");

  // No directory: the line, then libpcap's list; its failure is the error.
  auto failed = pcap::GetInterfaceList(dir.File("missing"), []() -> runtime::Result<std::vector<std::string>> {
    return runtime::Error::New("no devices: permission denied");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "no devices: permission denied");
  ASSERT_EQ(logs->Count("Error opening directory " + dir.File("missing") + "\n"), 1u);

  pcap::Collaborators with;
  with.InterfaceDir = dir.File("missing");
  with.Devices = []() -> runtime::Result<std::vector<std::string>> { return runtime::Error::New("pcap failed"); };
  auto c = pcap::NewCollector(std::move(with));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "pcap failed");
}

// ---- captures ----

// Frames handed out one by one; then, by its mode, the end of the stream,
// a read error, or time-outs until interrupted (a live capture).
class FakeSource : public pcap::PacketSource {
 public:
  enum Then { kEnd, kError, kWait };
  FakeSource(std::vector<std::string> frames, Then then, uint64_t drops = 0)
      : frames_(frames.begin(), frames.end()), then_(then), drops_(drops) {}
  int LinkType() const override { return pcap::kLinkEthernet; }
  Read Next(std::string_view* data, std::chrono::system_clock::time_point* ts, std::string* err) override {
    std::unique_lock<std::mutex> lk(mu_);
    if (interrupted_) return Read::kEnd;
    if (!frames_.empty()) {
      current_ = std::move(frames_.front());
      frames_.pop_front();
      *data = current_;
      *ts = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + n_++));
      return Read::kPacket;
    }
    if (then_ == kEnd) return Read::kEnd;
    if (then_ == kError) {
      *err = "The interface went down";
      return Read::kError;
    }
    cv_.wait_for(lk, 10ms, [this] { return interrupted_; });
    return interrupted_ ? Read::kEnd : Read::kTimeout;
  }
  void Interrupt() override {
    std::lock_guard<std::mutex> lk(mu_);
    interrupted_ = true;
    cv_.notify_all();
  }
  uint64_t Drops() const override { return drops_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;
  std::string current_;
  Then then_;
  bool interrupted_ = false;
  int n_ = 0;
  uint64_t drops_;
};

// Runs a collector and gathers what it sends.
class Harness {
 public:
  explicit Harness(pcap::Collaborators with) : out_(100000) {
    auto c = pcap::NewCollector(std::move(with));
    if (!c.ok()) throw std::runtime_error(c.error().message());
    collector_ = std::move(*c);
    std::tie(ctx_, cancel_) = runtime::WithCancel(runtime::Context::Background());
    tasks_.Go([this] { err_ = collector_->Run(ctx_, out_); });
  }
  ~Harness() { Stop(); }

  // Waits until `n` events arrived; returns them all.
  std::vector<Json> WaitFor(size_t n) {
    auto until = runtime::SteadyClock::now() + kBound;
    event::RawEvent raw;
    while (events_.size() < n && out_.Recv(raw, runtime::Context(), until) == runtime::ChanStatus::kOk) {
      events_.push_back(Json::parse(raw.bytes()));
    }
    return events_;
  }
  // Stops the collector and returns everything sent, summaries included.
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
  runtime::Error err_;

 private:
  event::EventQueue out_;
  std::unique_ptr<pcap::Collector> collector_;
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  runtime::TaskGroup tasks_;
  std::vector<Json> events_;
  bool stopped_ = false;
};

std::vector<std::string> Questions(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["dns"]["question"].value("name", ""));
  return out;
}

pcap::Collaborators OneInterface(testsupport::TempDir& dir, pcap::CaptureOpener open) {
  AddInterface(dir, "eth0", "up");
  pcap::Collaborators with;
  with.InterfaceDir = dir.path();
  with.Devices = []() -> runtime::Result<std::vector<std::string>> { return std::vector<std::string>{}; };
  with.Open = std::move(open);
  with.IfIndex = [](const std::string&) { return 0u; };
  return with;
}

TEST(CollectorReplay, CommittedCapturesOfEveryLinkType) {
  struct Case {
    const char* file;
    bool filter;
    std::vector<std::string> names;
  } cases[] = {
      {"links.pcap",
       false,
       {"www.example.org", "www.example.org", "six.example.org", "tcp-one.example.org", "tcp-two.example.org",
        "vlan.example.org", "qinq.example.org", "pad.example.org"}},
      // The capture filter "udp port 53 or tcp port 53" reads the frame as
      // untagged: tags carried in the frame (a kernel that strips them
      // gives untagged frames) do not pass it.
      {"links.pcap",
       true,
       {"www.example.org", "www.example.org", "six.example.org", "tcp-one.example.org", "tcp-two.example.org",
        "pad.example.org"}},
      {"sll.pcap", true, {"sll.example.org"}},
      {"sll2.pcap", true, {"sll2.example.org"}},
      {"raw.pcap", true, {"raw4.example.org", "raw6.example.org"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.filter ? " filtered" : ""));
    testsupport::TempDir dir;
    std::string path = kTestData + "/" + c.file;
    bool filter = c.filter;
    Harness h(OneInterface(dir, [path, filter](const std::string&) { return pcap::OpenOffline(path, filter); }));
    auto events = h.WaitFor(c.names.size());
    EXPECT_EQ(Questions(events), c.names);
    auto all = h.Stop();
    EXPECT_FALSE(h.err_);
    EXPECT_EQ(all.size(), c.names.size());  // no repeats, no summaries
    EXPECT_EQ(h.collector().StatsForTest().Malformed.load(), 0u);
    if (std::string(c.file) == "links.pcap") {
      ASSERT_GE(events.size(), 4u);
      EXPECT_EQ(events[0]["@timestamp"], "2023-11-14T22:13:20.123456789Z");
      EXPECT_EQ(events[1]["dns"]["resolved_ip"], Json::array({"192.0.2.10", "192.0.2.11"}));
      EXPECT_EQ(events[1]["source"]["port"], 53);
      EXPECT_EQ(events[2]["source"]["ip"], "fd53::2");
      EXPECT_EQ(events[2]["dns"]["question"]["type"], "AAAA");
      EXPECT_EQ(events[3]["network"]["transport"], "tcp");
    }
  }
}

TEST(CollectorReplay, HostileCaptureSkipsAndCountsEveryBadPacketAndKeepsTheValidOnes) {
  testsupport::TempDir dir;
  // Without the capture filter, so that every frame reaches the decoders.
  std::string path = kTestData + "/hostile.pcap";
  Harness h(OneInterface(dir, [path](const std::string&) { return pcap::OpenOffline(path, false); }));
  constexpr size_t kHostile = 18;
  auto events = h.WaitFor(kHostile);
  std::vector<std::string> want;
  for (size_t i = 0; i < kHostile; ++i) want.push_back("valid-" + std::to_string(i) + ".example.org");
  EXPECT_EQ(Questions(events), want);
  h.Stop();
  const auto& st = h.collector().StatsForTest();
  EXPECT_EQ(st.Packets.load(), 2 * kHostile);
  EXPECT_EQ(st.Malformed.load(), kHostile - 1);
  EXPECT_EQ(st.IncompleteTCP.load(), 1u);  // the 0xFFFF length prefix
  EXPECT_EQ(st.Failures.load(), 0u);
}

// Captured with the live capture's snapshot length: an EDNS0 response of
// 2,000 bytes arrives cut at 1,600, and another holds a CNAME with one byte
// too many. Each still gives its question and its complete answers, and
// the statistics count the cut and the record left out.
TEST(CollectorReplay, CutResponsesAndBadRecordsKeepTheirCompletePart) {
  auto logs = testsupport::LogCapture::Install(logging::Level::kDebug);
  testsupport::TempDir dir;
  std::string path = kTestData + "/partial.pcap";
  Harness h(OneInterface(dir, [path](const std::string&) { return pcap::OpenOffline(path); }));
  auto events = h.WaitFor(2);
  h.Stop();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Questions(events), (std::vector<std::string>{"big.example.org", "cname.example.org"}));
  // 1,600 captured bytes hold 42 of headers, the DNS header, the question
  // and 95 whole answers of 16 bytes; the 96th is cut.
  const auto& big = events[0]["dns"];
  ASSERT_EQ(big["answers"].size(), 95u);
  EXPECT_EQ(big["answers"][0], Json({{"data", "192.0.2.1"}, {"name", "big.example.org"}, {"type", "A"}, {"ttl", 300}}));
  EXPECT_EQ(big["answers"][94]["data"], "192.0.2.95");
  EXPECT_EQ(big["resolved_ip"].size(), 95u);
  EXPECT_EQ(events[0]["event"]["action"], "dns-query-result");
  const auto& cname = events[1]["dns"];
  EXPECT_EQ(cname["answers"],
            Json::array({{{"data", "192.0.2.53"}, {"name", "target.example.org"}, {"type", "A"}, {"ttl", 300}}}));
  EXPECT_EQ(cname["resolved_ip"], Json::array({"192.0.2.53"}));
  const auto& st = h.collector().StatsForTest();
  EXPECT_EQ(st.Messages.load(), 2u);
  EXPECT_EQ(st.Malformed.load(), 0u);
  EXPECT_EQ(st.Truncated.load(), 1u);
  EXPECT_EQ(st.SkippedAnswers.load(), 1u);
  auto stats = h.collector().Statistics();
  auto stat = [&](const std::string& k) {
    for (const auto& [name, v] : stats)
      if (name == k) return v;
    return uint64_t(~0ull);
  };
  EXPECT_EQ(stat("truncated"), 1u);
  EXPECT_EQ(stat("skipped_answers"), 1u);
  auto partial = logs->With("DNS message used in part");
  ASSERT_EQ(partial.size(), 2u);
  EXPECT_EQ(partial[0]["level"], "debug");
  EXPECT_EQ(partial[0]["cut"], true);
  EXPECT_EQ(partial[1]["skipped_answers"], 1);
}

TEST(CollectorReplay, FiveIdenticalQueriesGiveOneEventAndOneSummaryAtStop) {
  testsupport::TempDir dir;
  std::vector<std::string> frames;
  for (int i = 0; i < 5; ++i) {
    // Other identifiers and ports: not part of the key.
    frames.push_back(Ethernet(
        IPv4(17, UDP(Query("same.example.org", 1, static_cast<uint16_t>(i)), static_cast<uint16_t>(40000 + i)))));
  }
  auto src = std::make_shared<FakeSource>(frames, FakeSource::kWait);
  Harness h(OneInterface(dir, [src](const std::string&) { return std::shared_ptr<pcap::PacketSource>(src); }));
  ASSERT_EQ(h.WaitFor(1).size(), 1u);
  auto until = std::chrono::steady_clock::now() + kBound;
  while (h.collector().StatsForTest().Messages.load() < 5 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  auto all = h.Stop();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(all[0].contains("queltaio") && all[0]["queltaio"].contains("repeat"));
  EXPECT_EQ(all[1]["event"]["start"], all[0]["@timestamp"]);
  EXPECT_EQ(all[1]["queltaio"]["repeat"]["count"], 4);
  EXPECT_EQ(all[1]["event"]["end"], "2023-11-14T22:13:24Z");
}

class ThrowingIgnorer : public pcap::EventIgnorer {
 public:
  bool ShouldIgnore(const event::ECSEvent& ev) override {
    if (ev.DNS->Question->Name == "boom.example.org") throw std::runtime_error("rule engine failure");
    return false;
  }
};

TEST(CollectorReplay, AFailureWhileHandlingOnePacketLosesThatPacketOnly) {
  auto logs = testsupport::LogCapture::Install();
  testsupport::TempDir dir;
  std::vector<std::string> frames = {Ethernet(IPv4(17, UDP(Query("boom.example.org")))),
                                     Ethernet(IPv4(17, UDP(std::string("\x12\x34", 2)))),
                                     Ethernet(IPv4(17, UDP(Query("after.example.org"))))};
  auto src = std::make_shared<FakeSource>(frames, FakeSource::kWait);
  auto with = OneInterface(dir, [src](const std::string&) { return std::shared_ptr<pcap::PacketSource>(src); });
  with.Ignorer = std::make_shared<ThrowingIgnorer>();
  Harness h(std::move(with));
  EXPECT_EQ(Questions(h.WaitFor(1)), std::vector<std::string>{"after.example.org"});
  h.Stop();
  EXPECT_EQ(h.collector().StatsForTest().Failures.load(), 1u);
  EXPECT_EQ(h.collector().StatsForTest().Malformed.load(), 1u);
  auto crash = logs->With("Recovered from panic while capturing DNS events on device");
  ASSERT_EQ(crash.size(), 1u);
  EXPECT_EQ(crash[0]["level"], "error");
  EXPECT_EQ(logs->Count("Malformed DNS message skipped"), 1u);
}

TEST(Collector, StartAndStopLinesAndStatistics) {
  auto logs = testsupport::LogCapture::Install();
  testsupport::TempDir dir;
  auto src = std::make_shared<FakeSource>(std::vector<std::string>{}, FakeSource::kWait, 7);
  Harness h(OneInterface(dir, [src](const std::string&) { return std::shared_ptr<pcap::PacketSource>(src); }));
  auto until = std::chrono::steady_clock::now() + kBound;
  while (logs->Count("Capturing DNS traffic on all interfaces") == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  auto start = logs->With("Capturing DNS traffic on all interfaces");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["Interfaces"], Json::array({"eth0"}));
  h.Stop();
  EXPECT_EQ(logs->Count("Stopping the capture of DNS traffic on all interfaces"), 1u);
  // The kernel's drops, read as the capture ended.
  EXPECT_EQ(h.collector().StatsForTest().KernelDrops.load(), 7u);
  auto dropped = logs->With("DNS packets dropped by the kernel");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["drops"], 7);
  auto stats = h.collector().Statistics();
  std::vector<std::string> names;
  for (const auto& [k, v] : stats) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"packets", "dns_messages", "malformed", "incomplete_tcp", "failures",
                                             "kernel_drops", "truncated", "skipped_answers", "events", "ignored"}));
  // Runs once.
  event::EventQueue q(1);
  EXPECT_TRUE(h.collector().Run(runtime::Context(), q));
}

// Opens per device: a scripted sequence of outcomes, counted.
struct Opener {
  std::mutex mu;
  std::map<std::string, int> opens;
  // Per device: the frames of each successive open; an empty name fails.
  std::function<runtime::Result<std::shared_ptr<pcap::PacketSource>>(const std::string&, int)> script;

  pcap::CaptureOpener Fn() {
    return [this](const std::string& d) {
      int n;
      {
        std::lock_guard<std::mutex> lk(mu);
        n = opens[d]++;
      }
      return script(d, n);
    };
  }
  int Opens(const std::string& d) {
    std::lock_guard<std::mutex> lk(mu);
    return opens[d];
  }
};

bool WaitUntil(const std::function<bool()>& cond) { return testsupport::WaitFor(cond, kBound, 5ms); }

TEST(CollectorRefresh, NewInterfacesEndedCapturesAndRecreatedInterfaces) {
  auto logs = testsupport::LogCapture::Install();
  testsupport::TempDir dir;
  AddInterface(dir, "eth0", "up");
  AddInterface(dir, "eth1", "up");
  Opener opener;
  opener.script = [](const std::string& d, int n) -> runtime::Result<std::shared_ptr<pcap::PacketSource>> {
    std::string q = Ethernet(IPv4(17, UDP(Query(d + "-" + std::to_string(n) + ".example.org"))));
    if (d == "eth0" && n == 0) {
      // The first capture of eth0 fails to open: logged at error level.
      return runtime::Error::New("Error opening device eth0: permission denied");
    }
    if (d == "eth1" && n == 0) {
      // The first capture of eth1 ends on a read error (interface down).
      return std::shared_ptr<pcap::PacketSource>(
          std::make_shared<FakeSource>(std::vector<std::string>{q}, FakeSource::kError));
    }
    return std::shared_ptr<pcap::PacketSource>(
        std::make_shared<FakeSource>(std::vector<std::string>{q}, FakeSource::kWait));
  };
  std::atomic<unsigned> eth1Index{7};
  pcap::Collaborators with;
  with.InterfaceDir = dir.path();
  with.Devices = []() -> runtime::Result<std::vector<std::string>> { return std::vector<std::string>{}; };
  with.Open = opener.Fn();
  with.IfIndex = [&](const std::string& d) { return d == "eth1" ? eth1Index.load() : 3u; };
  with.RefreshPeriod = 20ms;
  Harness h(std::move(with));

  // Each ended capture is started again by a refresh.
  ASSERT_TRUE(WaitUntil([&] { return opener.Opens("eth0") >= 2 && opener.Opens("eth1") >= 2; }));
  auto open = logs->With("Error opening device eth0: permission denied");
  ASSERT_GE(open.size(), 1u);
  EXPECT_EQ(open[0]["level"], "error");
  auto ended = logs->With("The capture of DNS traffic ended on an interface");
  ASSERT_GE(ended.size(), 1u);
  EXPECT_EQ(ended[0]["Interface"], "eth1");
  EXPECT_EQ(ended[0]["error"], "The interface went down");

  // A new interface is captured from the next refresh.
  AddInterface(dir, "enp3s0", "up");
  ASSERT_TRUE(WaitUntil([&] { return opener.Opens("enp3s0") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return logs->Count("Capturing DNS traffic on new interface") == 1; }));
  EXPECT_EQ(logs->With("Capturing DNS traffic on new interface")[0]["Interface"], "enp3s0");

  // eth1 recreated under its name: its running capture is replaced.
  int before = opener.Opens("eth1");
  eth1Index = 8;
  ASSERT_TRUE(WaitUntil([&] { return opener.Opens("eth1") == before + 1; }));
  // And not again while the index stays.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(opener.Opens("eth1"), before + 1);

  auto all = h.Stop();
  std::set<std::string> names;
  for (const auto& q : Questions(all)) names.insert(q);
  EXPECT_TRUE(names.count("eth0-1.example.org"));
  EXPECT_TRUE(names.count("eth1-0.example.org"));
  EXPECT_TRUE(names.count("eth1-1.example.org"));
  EXPECT_TRUE(names.count("enp3s0-0.example.org"));
}

// A dead interface is tried at every refresh. Its open error is logged
// once, again only when the error changes or a capture worked in between,
// and "again" is said only of a capture that opens.
TEST(CollectorRefresh, AnInterfaceThatFailsToOpenLogsEachDistinctErrorOnce) {
  auto logs = testsupport::LogCapture::Install();
  testsupport::TempDir dir;
  const std::string gone = "Error opening device eth0: No such device exists";
  const std::string denied = "Error opening device eth0: eth0: You don't have permission to capture on that device";
  Opener opener;
  opener.script = [&](const std::string&, int n) -> runtime::Result<std::shared_ptr<pcap::PacketSource>> {
    if (n <= 10) return runtime::Error::New(gone);  // at the start, then ten refreshes
    if (n <= 12) return runtime::Error::New(denied);
    if (n == 13) {  // opens, then ends on a read error
      return std::shared_ptr<pcap::PacketSource>(
          std::make_shared<FakeSource>(std::vector<std::string>{}, FakeSource::kError));
    }
    return runtime::Error::New(gone);
  };
  auto with = OneInterface(dir, opener.Fn());
  with.RefreshPeriod = 5ms;
  Harness h(std::move(with));
  ASSERT_TRUE(WaitUntil([&] { return opener.Opens("eth0") >= 20; }));
  h.Stop();
  auto first = logs->With(gone);
  ASSERT_EQ(first.size(), 2u);  // the first failure, and after the capture that worked
  EXPECT_EQ(first[0]["level"], "error");
  EXPECT_EQ(logs->Count(denied), 1u);
  EXPECT_EQ(logs->Count("The capture of DNS traffic ended on an interface"), 1u);
  // Once when the capture opened after the failures, once when the ended
  // capture was started again.
  EXPECT_EQ(logs->Count("Capturing DNS traffic again on interface"), 2u);
  std::vector<std::string> order;
  for (const auto& e : logs->Entries()) {
    std::string m = e.value("message", "");
    if (m == gone || m == denied || m.rfind("Capturing DNS traffic again", 0) == 0 || m.rfind("The capture", 0) == 0) {
      order.push_back(m);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{gone, denied, "Capturing DNS traffic again on interface",
                                             "The capture of DNS traffic ended on an interface",
                                             "Capturing DNS traffic again on interface", gone}));
}

// A capture started again at every refresh takes no more threads as the
// restarts add up, and the collector's stop leaves none of its own.
TEST(CollectorRefresh, RestartedCapturesLeaveNoThreadBehind) {
  auto logs = testsupport::LogCapture::Install();
  testsupport::TempDir dir;
  Opener opener;
  opener.script = [](const std::string&, int n) -> runtime::Result<std::shared_ptr<pcap::PacketSource>> {
    if (n % 2 == 0) return runtime::Error::New("Error opening device eth0: No such device exists");
    return std::shared_ptr<pcap::PacketSource>(
        std::make_shared<FakeSource>(std::vector<std::string>{}, FakeSource::kError));
  };
  auto with = OneInterface(dir, opener.Fn());
  with.RefreshPeriod = 2ms;
  const size_t before = testsupport::ProcessThreads();
  const size_t vm_before = testsupport::ProcessVmSizeKiB();
  {
    // Run's thread, the aggregator's, and the captures: the running one,
    // the one that just ended and may still be on its way out, and a
    // finished one not yet joined.
    Harness h(std::move(with));
    for (int seen = 0; seen < 100;) {
      ASSERT_TRUE(WaitUntil([&] { return opener.Opens("eth0") > seen; }));
      seen = opener.Opens("eth0");
      // Waited for (bounded): an ended capture leaves the kernel's list a
      // moment after its join, longer under a sanitizer.
      ASSERT_TRUE(testsupport::ThreadsSettleAtMost(before + 5)) << testsupport::ProcessThreadNames();
    }
    // 8 MiB of stack per thread: 100 captures never joined would add 800 MiB.
    // What may stay mapped rightly: the stacks of the threads running now
    // (up to five, one maybe on its way out) and the C library's cache of
    // freed stacks (up to 40 MiB), about 80 MiB, which the loaded machine
    // showed past the former 64 MiB bound.
    EXPECT_LT(testsupport::ProcessVmSizeKiB(), vm_before + 256 * 1024);
    h.Stop();
    EXPECT_FALSE(h.err_);
  }
  EXPECT_TRUE(testsupport::ThreadsSettleAtMost(before)) << testsupport::ProcessThreadNames();
}

TEST(CollectorRefresh, NoInterfaceAtAllStillRunsAndStops) {
  testsupport::TempDir dir;
  pcap::Collaborators with;
  with.InterfaceDir = dir.path();
  with.Devices = []() -> runtime::Result<std::vector<std::string>> { return std::vector<std::string>{"lo"}; };
  with.Open = [](const std::string&) -> runtime::Result<std::shared_ptr<pcap::PacketSource>> {
    return runtime::Error::New("never opened");
  };
  with.RefreshPeriod = 10ms;
  Harness h(std::move(with));
  EXPECT_TRUE(h.collector().DevicesForTest().empty());
  EXPECT_TRUE(h.Stop().empty());
  EXPECT_FALSE(h.err_);
}

}  // namespace
