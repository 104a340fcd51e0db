// libFuzzer target: a script of pushes, clock steps, maintenance and close
// against a small reassembler, checking its bounds and hand-on order.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libaudit/reassembler.h"

namespace {

class CheckingStream : public libaudit::Stream {
 public:
  void EventsLost(int count) override {
    if (count <= 0) __builtin_trap();
  }
  void ReassemblyComplete(std::vector<std::unique_ptr<auparse::AuditMessage>> msgs) override {
    if (msgs.empty()) __builtin_trap();
    for (const auto& m : msgs) {
      if (m->Sequence != msgs.front()->Sequence || m->RecordType == 1320) __builtin_trap();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int kMax = 16;
  // Every state of a 16-slot reassembler is reached within a few dozen
  // steps; longer scripts only slow each run (and the corpus) down.
  constexpr size_t kMaxSteps = 32;
  if (size > 2 * kMaxSteps) size = 2 * kMaxSteps;
  static constexpr uint16_t kTypes[] = {1300, 1302, 1307, 1309, 1320, 1327, 1112, 1100, 2100, 1400};
  auto now = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
  CheckingStream stream;
  libaudit::Reassembler r(kMax, std::chrono::seconds(30), stream, [&now] { return now; });
  uint32_t serial = data && size ? static_cast<uint32_t>(data[0]) << 24 | 0xFFFFF0u : 1;
  for (size_t i = 0; i + 1 < size; i += 2) {
    uint8_t op = data[i], arg = data[i + 1];
    switch (op % 8) {
      case 0:
      case 1:
      case 2:
      case 3: {
        // Serial: mostly near the last one, sometimes far (wrap, gaps).
        if (op & 0x40)
          serial += static_cast<uint32_t>(arg) * 0x10101u;
        else
          serial += static_cast<uint32_t>(arg % 7) - 2;
        std::string text = "audit(1700000000.000:" + std::to_string(serial) + "): pid=1";
        if (!r.Push(kTypes[arg % (sizeof kTypes / sizeof kTypes[0])], text).ok()) __builtin_trap();
        break;
      }
      case 4:
        now += std::chrono::seconds(arg % 40);
        break;
      case 5:
        (void)r.Maintain();
        break;
      case 6:
        (void)r.Push(1300, std::string(reinterpret_cast<const char*>(data + i), size - i > 20 ? 20 : size - i));
        break;
      default:
        // Close only at the end: records pushed after it are still
        // collected, but nothing flushes them any more.
        now += std::chrono::milliseconds(arg);
        break;
    }
    if (r.InFlight() > kMax || r.MissingCount() > kMax) __builtin_trap();
  }
  (void)r.Close();
  if (r.InFlight() != 0 || r.MissingCount() != 0) __builtin_trap();
  return 0;
}
