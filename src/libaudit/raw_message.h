// One audit record as received from the kernel, before parsing.
#pragma once

#include <cstdint>
#include <string>

namespace libaudit {

struct RawAuditMessage {
  uint16_t Type;     // netlink message type; for audit records, the record type
  std::string Data;  // payload after the 16-byte netlink header
};

}  // namespace libaudit
