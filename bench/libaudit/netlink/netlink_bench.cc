// Per-record cost of the audit client's receive path, the datagram parser,
// and the round trip of a status read against the running kernel (a read:
// it changes nothing).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "libaudit/client.h"
#include "libaudit/netlink.h"
#include "support/alloc_count.h"

namespace {

// A typical SYSCALL record of about 330 bytes.
const std::string kRecord =
    "audit(1700000000.123:4567): arch=c000003e syscall=59 success=yes exit=0 a0=55d1c2a3b4c0 "
    "a1=55d1c2a3b5d0 a2=55d1c2a3b6e0 a3=8 items=2 ppid=1234 pid=5678 auid=1000 uid=1000 gid=1000 "
    "euid=1000 suid=1000 fsuid=1000 egid=1000 sgid=1000 fsgid=1000 tty=pts0 ses=3 comm=\"ls\" "
    "exe=\"/usr/bin/ls\" subj=unconfined key=\"exec\"";

std::string Datagram() {
  nlmsghdr h{static_cast<uint32_t>(16 + kRecord.size()), 1300, 0, 0, 0};
  std::string d(reinterpret_cast<const char*>(&h), sizeof h);
  return d + kRecord;
}

// Hands out the same datagram for ever, through the real parser.
class RepeatTransport : public libaudit::NetlinkSendReceiver {
 public:
  runtime::Error Close() override { return {}; }
  runtime::Result<std::vector<libaudit::NetlinkMessage>> Receive(bool, libaudit::NetlinkParser parser) override {
    return parser(datagram_);
  }
  runtime::Result<uint32_t> Send(const libaudit::NetlinkMessage&) override { return 1u; }
  void Interrupt() override {}
  void WaitReadable(std::chrono::nanoseconds) override {}

 private:
  std::string datagram_ = Datagram();
};

void BM_ParseDatagram(benchmark::State& state) {
  const std::string d = Datagram();
  for (auto _ : state) {
    auto r = libaudit::ParseNetlinkAuditMessage(d);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_ParseDatagram);

void BM_ClientReceive(benchmark::State& state) {
  libaudit::AuditClient client(std::make_unique<RepeatTransport>());
  uint64_t before = benchsupport::Allocations();
  for (auto _ : state) {
    auto r = client.Receive(false);
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs_per_record"] =
      static_cast<double>(benchsupport::Allocations() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ClientReceive);

void BM_KernelGetStatus(benchmark::State& state) {
  auto c = libaudit::NewAuditClient();
  if (!c.ok()) {
    state.SkipWithError(c.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto st = (*c)->GetStatus();
    if (!st.ok()) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_KernelGetStatus);

}  // namespace
