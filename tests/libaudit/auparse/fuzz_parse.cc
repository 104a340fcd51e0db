// libFuzzer target: record text of any record type through the header
// parse, the field map build and every enrichment step.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libaudit/auparse/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Steer the type towards the ones with their own rewrites and steps.
  static constexpr uint16_t kTypes[] = {1006, 1104, 1105, 1106, 1112, 1123, 1124, 1300, 1302,
                                        1306, 1307, 1309, 1319, 1326, 1327, 1400, 1100, 1320};
  uint16_t type = data[0] < 200 ? kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])]
                                : static_cast<uint16_t>(data[0] << 8 | data[1]);
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto msg = auparse::Parse(type, text);
  if (!msg.ok()) return 0;
  auto fields = (*msg)->Data();
  if (fields.ok()) {
    size_t total = 0;
    for (const auto& f : **fields) total += f.key.size() + f.value.size() + f.orig.size();
    if (total == static_cast<size_t>(-1)) __builtin_trap();
  }
  auto again = (*msg)->Data();
  if (again.ok() != fields.ok()) __builtin_trap();  // the result is cached
  for (auto t : (*msg)->Tags()) (void)t.size();
  return 0;
}
