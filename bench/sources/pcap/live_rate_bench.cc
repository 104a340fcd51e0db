// The DNS collector on a live interface under load: dnsperf sends queries
// at a fixed rate to dnsmasq across the test rig's veth pair (see
// tests/sources/pcap/rig.h; root only) while the collector captures the
// host's end. Reports the rate dnsperf reached, what the collector read and
// decoded, and the kernel's drops (pcap_stats) as each capture ended.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <thread>

#include "kit/runtime/task.h"
#include "sources/pcap/collector.h"
#include "sources/pcap/rig.h"
#include "support/test_server.h"

namespace {

void BM_LiveCaptureUnderDnsperf(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  const int qps = static_cast<int>(state.range(0));
  for (auto _ : state) {
    dnstest::Rig rig;
    testsupport::TempDir dir, work;
    if (symlink(("/sys/class/net/" + rig.Interface()).c_str(), dir.File(rig.Interface()).c_str()) != 0) {
      state.SkipWithError("symlink");
      return;
    }
    // 5,000 distinct names: firsts and repeats both.
    std::string data;
    for (int i = 0; i < 5000; ++i) data += "q" + std::to_string(i) + ".rig.test A\n";
    (void)work.Write("queries.txt", data);

    pcap::Collaborators with;
    with.InterfaceDir = dir.path();
    with.Devices = []() -> runtime::Result<std::vector<std::string>> { return std::vector<std::string>{}; };
    auto collector = pcap::NewCollector(std::move(with));
    if (!collector.ok()) {
      state.SkipWithError(collector.error().message().c_str());
      return;
    }
    event::EventQueue out(1 << 22);
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    runtime::TaskGroup tasks;
    tasks.Go([&, &ctx = ctx] { (void)(*collector)->Run(ctx, out); });
    // Capturing once a marker query was decoded.
    for (int i = 0; i < 100 && (*collector)->StatsForTest().Messages.load() == 0; ++i) {
      rig.Query("ready.rig.test");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    uint64_t before = (*collector)->StatsForTest().Messages.load();
    auto [report, rc] = dnstest::Run("dnsperf -s " + rig.ServerIP() + " -d " + work.File("queries.txt") +
                                     " -l 5 -c 8 -q 500 -Q " + std::to_string(qps) + " 2>&1");
    // Let the last read time-out pass before the stop reads the counters.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    cancel();
    tasks.Wait();
    std::smatch m;
    double reached = 0, sent = 0;
    if (std::regex_search(report, m, std::regex(R"(Queries per second:\s+([0-9.]+))"))) reached = std::stod(m[1]);
    if (std::regex_search(report, m, std::regex(R"(Queries sent:\s+([0-9]+))"))) sent = std::stod(m[1]);
    const auto& st = (*collector)->StatsForTest();
    state.counters["dnsperf_qps"] = reached;
    state.counters["queries_sent"] = sent;
    state.counters["messages_decoded"] = static_cast<double>(st.Messages.load() - before);
    state.counters["kernel_drops"] = static_cast<double>(st.KernelDrops.load());
    state.counters["malformed"] = static_cast<double>(st.Malformed.load());
    state.counters["events_out"] = static_cast<double>(out.size());
    if (rc != 0) state.SkipWithError(("dnsperf failed: " + report).c_str());
  }
}
BENCHMARK(BM_LiveCaptureUnderDnsperf)->Arg(5000)->Arg(20000)->Arg(50000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
