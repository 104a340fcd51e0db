// The DNS collector's hot paths: DNS decoding beside libldns's
// ldns_wire2pkt over the same messages, decode + map + key without JSON,
// the first-event path with JSON, the name test against the filter
// function's scan of both lists, and the replay of a 100,000-packet capture.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "sources/aggregator/aggregator.h"
#include "sources/pcap/collector.h"
#include "sources/pcap/dns_builder.h"
#include "support/alloc_count.h"
#include "support/test_server.h"

// Allocation counts see operator new only: libldns allocates with malloc.

// ldns_decode.cc: ldns_wire2pkt and ldns_pkt_free.
bool LdnsDecode(const uint8_t* data, size_t size);

namespace {

using namespace dnstest;

std::string Ptr(size_t offset) {
  std::string s;
  Put16(s, static_cast<uint16_t>(0xC000 | offset));
  return s;
}

// The messages, as a resolver sends and receives them (names compressed).
std::vector<std::pair<std::string, std::string>> Messages() {
  std::vector<std::pair<std::string, std::string>> m;
  m.emplace_back("query", Query("www.example.org"));
  {
    // Question at 12; the CNAME target's first label follows the record
    // header of the first answer.
    std::string s = Header(1, 0x8180, 1, 3) + Question("www.example.org");
    std::string cname = RecordRaw(Ptr(12), 5, Name("edge.example.net"), 60);
    size_t target = s.size() + 2 + 10;
    s += cname + RecordRaw(Ptr(target), 1, V4("192.0.2.1")) + RecordRaw(Ptr(target), 1, V4("192.0.2.2"));
    m.emplace_back("cname_2a", s);
  }
  {
    std::string txt;
    for (std::string t :
         {"v=spf1 include:_spf.example.org ip4:192.0.2.0/24 -all", "google-site-verification=abcdefghijkl", "hello"}) {
      txt.push_back(static_cast<char>(t.size()));
      txt += t;
    }
    m.emplace_back("txt", Header(1, 0x8180, 1, 1) + Question("txt.example.org", 16) + RecordRaw(Ptr(12), 16, txt));
  }
  {
    std::string soa = Name("ns1.example.org") + Name("hostmaster.example.org");
    for (uint32_t v : {2024010101u, 7200u, 3600u, 1209600u, 300u}) Put32(soa, v);
    m.emplace_back("soa", Header(1, 0x8183, 1, 1) + Question("missing.example.org") + RecordRaw(Ptr(12), 6, soa));
  }
  {
    std::string s = Header(1, 0x8180, 1, 3) + Question("_sip._udp.example.org", 33);
    for (int i = 0; i < 3; ++i) {
      std::string srv;
      Put16(srv, 10);
      Put16(srv, static_cast<uint16_t>(20 + i));
      Put16(srv, 5060);
      srv += Name("sip" + std::to_string(i) + ".example.org");
      s += RecordRaw(Ptr(12), 33, srv);
    }
    m.emplace_back("srv", s);
  }
  {
    std::string opt;
    Put16(opt, 10);
    Put16(opt, 24);
    opt += "0123456789abcdef01234567";
    Put16(opt, 12);
    Put16(opt, 16);
    opt += std::string(16, '\0');
    m.emplace_back("opt",
                   Header(1, 0x8180, 1, 1) + Question("www.example.org") + RecordRaw(std::string(1, '\0'), 41, opt));
  }
  {
    std::string s = Header(1, 0x8180, 1, 20) + Question("many.example.org");
    for (int i = 0; i < 20; ++i) s += RecordRaw(Ptr(12), 1, V4(("192.0.2." + std::to_string(i + 1)).c_str()));
    m.emplace_back("answers20", s);
  }
  {
    // Worst case for compression: each owner is one label in front of a
    // pointer to the previous owner, so the n-th name walks n pointers.
    std::string s = Header(1, 0x8180, 0, 60);
    size_t prev = 0;
    for (int i = 0; i < 60; ++i) {
      size_t here = s.size();
      std::string owner = i == 0 ? Name("x.example.org") : std::string("\x01x", 2) + Ptr(prev);
      s += RecordRaw(owner, 1, V4("192.0.2.9"));
      prev = here;
    }
    m.emplace_back("worst_compression", s);
  }
  return m;
}

const auto& AllMessages() {
  static const auto m = Messages();
  return m;
}

void BM_Decode(benchmark::State& state) {
  const auto& msg = AllMessages()[state.range(0)];
  state.SetLabel(msg.first);
  pcap::DNSMessage m;
  if (m.Decode(msg.second) != pcap::DecodeStatus::kOk) state.SkipWithError("does not decode");
  uint64_t before = benchsupport::Allocations();
  for (auto _ : state) {
    auto st = m.Decode(msg.second);
    benchmark::DoNotOptimize(st);
  }
  state.counters["allocs/msg"] =
      benchmark::Counter(static_cast<double>(benchsupport::Allocations() - before) / state.iterations());
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DecodeLdns(benchmark::State& state) {
  const auto& msg = AllMessages()[state.range(0)];
  state.SetLabel(msg.first);
  const auto* data = reinterpret_cast<const uint8_t*>(msg.second.data());
  for (auto _ : state) {
    if (!LdnsDecode(data, msg.second.size())) {
      state.SkipWithError("ldns refuses it");
      break;
    }
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void MessageArgs(benchmark::internal::Benchmark* b) {
  for (size_t i = 0; i < Messages().size(); ++i) b->Arg(static_cast<int64_t>(i));
}
BENCHMARK(BM_Decode)->Apply(MessageArgs);
BENCHMARK(BM_DecodeLdns)->Apply(MessageArgs);

pcap::Packet PacketOf(const std::string& msg) {
  pcap::Packet p;
  static std::deque<std::string> frames;  // the packet's views point into these
  frames.push_back(Ethernet(IPv4(17, UDP(msg, 53, 40000), "198.18.53.1", "198.18.53.2")));
  (void)pcap::DecodePacket(pcap::kLinkEthernet, frames.back(), p);
  p.Time = std::chrono::system_clock::now();
  return p;
}

// Decode, map and key: the work of a repeat, without the JSON.
void BM_DecodeMapKey(benchmark::State& state) {
  const auto& msg = AllMessages()[state.range(0)];
  state.SetLabel(msg.first);
  auto filters = pcap::BuiltinNameFilters();
  pcap::PcapEventAggregation agg;
  size_t keyBytes = 0;
  pcap::Mapper mapper(*filters, nullptr, [&](event::ECSEvent* ev) {
    keyBytes += agg.AggregationKey(*ev).size();
    ev->Reset();
    return runtime::Error();
  });
  pcap::Packet p = PacketOf(msg.second);
  pcap::DNSMessage m;
  uint64_t before = benchsupport::Allocations();
  for (auto _ : state) {
    (void)m.Decode(p.Messages[0]);
    (void)mapper.ManageSourcePacket(m, p);
  }
  benchmark::DoNotOptimize(keyBytes);
  state.counters["allocs/msg"] =
      benchmark::Counter(static_cast<double>(benchsupport::Allocations() - before) / state.iterations());
}
BENCHMARK(BM_DecodeMapKey)->Arg(0)->Arg(1)->Arg(6);

// A first event: decode, map, key, the aggregator's JSON and stored copy,
// handed to the output queue (drained here). Each message asks for a name
// not seen before.
void BM_FirstEventWithJSON(benchmark::State& state) {
  runtime::Channel<event::RawEvent> out(1 << 20);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  auto agg = aggregator::New(ctx, std::make_shared<pcap::PcapEventAggregation>(), out, pcap::kAggregatorSizeMB);
  auto filters = pcap::BuiltinNameFilters();
  pcap::Mapper mapper(*filters, nullptr, [&](event::ECSEvent* ev) { return agg->Aggregate(ev); });
  std::vector<std::string> frames;
  for (int i = 0; i < 200000; ++i) {
    std::string s = Header(1, 0x8180, 1, 1) + Question("host" + std::to_string(i) + ".example.org");
    s += RecordRaw(Ptr(12), 1, V4("192.0.2.1"));
    frames.push_back(Ethernet(IPv4(17, UDP(s, 53, 40000))));
  }
  pcap::Packet p;
  pcap::DNSMessage m;
  size_t i = 0;
  event::RawEvent raw;
  for (auto _ : state) {
    (void)pcap::DecodePacket(pcap::kLinkEthernet, frames[i++ % frames.size()], p);
    p.Time = std::chrono::system_clock::now();
    (void)m.Decode(p.Messages[0]);
    (void)mapper.ManageSourcePacket(m, p);
    (void)out.TryRecv(raw);
  }
  cancel();
}
BENCHMARK(BM_FirstEventWithJSON)->Iterations(150000);

const std::vector<std::string>& FilterNames() {
  static const std::vector<std::string> names = {"www.example.org",
                                                 "mail.corp.example.net",
                                                 "api.github.com",
                                                 "4.3.2.1.in-addr.arpa",
                                                 "ad.doubleclick.net",
                                                 "localhost",
                                                 "wpad.corp.example",
                                                 "archive.ubuntu.com",
                                                 "x.y.z.cdn.example.com",
                                                 "login.example.com",
                                                 "static.akamaized.net",
                                                 "ocsp.digicert.com",
                                                 "update.code.visualstudio.com",
                                                 "a.b.c.d.e.f.example",
                                                 "LOCALHOST",
                                                 "printer.local"};
  return names;
}

void BM_NameFilterCompiled(benchmark::State& state) {
  auto filters = pcap::BuiltinNameFilters();
  pcap::NameMatcher matcher(*filters);
  size_t i = 0, passed = 0;
  for (auto _ : state) passed += matcher.Passes(FilterNames()[i++ % FilterNames().size()]);
  benchmark::DoNotOptimize(passed);
}
void BM_NameFilterScan(benchmark::State& state) {
  auto filters = pcap::BuiltinNameFilters();
  size_t i = 0, passed = 0;
  for (auto _ : state) passed += utils::ValueMatchesFilter(FilterNames()[i++ % FilterNames().size()], *filters);
  benchmark::DoNotOptimize(passed);
}
BENCHMARK(BM_NameFilterCompiled);
BENCHMARK(BM_NameFilterScan);

// A capture file of 100,000 packets (the messages above, in turn, over UDP,
// TCP and IPv6) read through libpcap, decoded and mapped.
void BM_Replay100k(benchmark::State& state) {
  testsupport::TempDir dir;
  std::string path = dir.File("replay.pcap");
  {
    std::ofstream f(path, std::ios::binary);
    uint32_t hdr[6] = {0xA1B23C4D, 0x00040002, 0, 0, 65535, 1};
    f.write(reinterpret_cast<const char*>(hdr), sizeof hdr);
    const auto& msgs = AllMessages();
    for (uint32_t i = 0; i < 100000; ++i) {
      const std::string& dns = msgs[i % msgs.size()].second;
      std::string fr = i % 3 == 0   ? Ethernet(IPv4(17, UDP(dns, 53, 40000)))
                       : i % 3 == 1 ? Ethernet(IPv4(6, TCP(TCPMessages({dns}), 53, 40001)))
                                    : Ethernet(IPv6(17, UDP(dns, 53, 40000)), 0x86DD);
      uint32_t rec[4] = {1700000000 + i, 0, static_cast<uint32_t>(fr.size()), static_cast<uint32_t>(fr.size())};
      f.write(reinterpret_cast<const char*>(rec), sizeof rec);
      f.write(fr.data(), static_cast<std::streamsize>(fr.size()));
    }
  }
  auto filters = pcap::BuiltinNameFilters();
  pcap::Mapper mapper(*filters, nullptr, [](event::ECSEvent* ev) {
    ev->Reset();
    return runtime::Error();
  });
  uint64_t packets = 0;
  for (auto _ : state) {
    pcap::Stats stats;
    pcap::PacketHandler handler(mapper, stats, "replay");
    auto src = pcap::OpenOffline(path);
    if (!src.ok()) {
      state.SkipWithError(src.error().message().c_str());
      break;
    }
    std::string_view data;
    std::chrono::system_clock::time_point ts;
    std::string err;
    while ((*src)->Next(&data, &ts, &err) == pcap::PacketSource::Read::kPacket) {
      handler.Handle((*src)->LinkType(), data, ts);
    }
    packets += stats.Packets.load();
    if (stats.Messages.load() != 100000) state.SkipWithError("not every message decoded");
  }
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Replay100k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
