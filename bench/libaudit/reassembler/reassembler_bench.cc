// Reassembler throughput: interleaved multi-record events, gaps in the
// serials, and about 10,000 events in flight.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "libaudit/reassembler.h"

namespace {

class CountingStream : public libaudit::Stream {
 public:
  void EventsLost(int count) override { lost += static_cast<uint64_t>(count); }
  void ReassemblyComplete(std::vector<std::unique_ptr<auparse::AuditMessage>> msgs) override {
    ++events;
    records += msgs.size();
  }
  uint64_t events = 0, records = 0, lost = 0;
};

struct Item {
  uint16_t type;
  std::string text;
};

// Events of 4 records (SYSCALL, PATH, PROCTITLE, EOE) whose records are
// spread over a window of `window` events, with every 50th serial missing.
std::vector<Item> Workload(size_t events, size_t window) {
  std::vector<std::vector<Item>> per_event;
  uint32_t serial = 500000000;
  for (size_t e = 0; e < events; ++e) {
    serial += (e % 50 == 49) ? 2 : 1;
    std::string h = "audit(1700000000.123:" + std::to_string(serial) + "): ";
    per_event.push_back({{1300, h + "arch=c000003e syscall=59 success=yes exit=0 pid=1"},
                         {1302, h + "item=0 name=\"/bin/ls\""},
                         {1327, h + "proctitle=6C73"},
                         {1320, h}});
  }
  // Interleave: the k-th record of event e is emitted at step e + k * window / 4.
  std::vector<std::pair<size_t, Item>> slots;
  for (size_t e = 0; e < events; ++e) {
    for (size_t k = 0; k < 4; ++k) slots.push_back({e + k * (window / 4), per_event[e][k]});
  }
  std::stable_sort(slots.begin(), slots.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Item> out;
  for (auto& s : slots) out.push_back(std::move(s.second));
  return out;
}

void BM_Reassemble(benchmark::State& state) {
  const size_t window = static_cast<size_t>(state.range(0));
  static const auto items_small = Workload(100000, 40);
  static const auto items_wide = Workload(100000, 40000);
  const auto& items = window > 1000 ? items_wide : items_small;
  uint64_t lost = 0, events = 0;
  size_t peak = 0;
  for (auto _ : state) {
    CountingStream s;
    libaudit::Reassembler r(10000, std::chrono::seconds(30), s);
    size_t i = 0;
    for (const auto& it : items) {
      (void)r.Push(it.type, it.text);
      if ((++i & 4095) == 0) peak = std::max(peak, r.InFlight());
    }
    (void)r.Close();
    lost += s.lost;
    events += s.events;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items.size()));
  state.counters["events_per_iter"] = static_cast<double>(events) / static_cast<double>(state.iterations());
  state.counters["lost_per_iter"] = static_cast<double>(lost) / static_cast<double>(state.iterations());
  state.counters["peak_in_flight"] = static_cast<double>(peak);
}
// 40: about ten events interleaved; 40000: 10,000 events in flight (the
// capacity), so the oldest are pushed out before their EOE.
BENCHMARK(BM_Reassemble)->Arg(40)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace
