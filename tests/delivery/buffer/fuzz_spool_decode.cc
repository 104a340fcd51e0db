// libFuzzer target: a spool file's bytes (the disk is outside input after
// a crash or a tamper) through the decoder; what it accepts is written
// again as the spool writes it and must decode to the same events.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/buffer/spool.h"
#include "platform/logging/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::SetMinLevelForTest(logging::Level::kDisabled);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto events = buffer::DecodeSpoolFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!events.ok()) return 0;
  std::string body;
  event::AppendEventsArray(body, *events);
  auto again = buffer::DecodeSpoolFile(body);
  if (!again.ok() || again->size() != events->size()) __builtin_trap();
  for (size_t i = 0; i < events->size(); ++i) {
    if ((*again)[i].bytes() != (*events)[i].bytes()) __builtin_trap();
  }
  return 0;
}
