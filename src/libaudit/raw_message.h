// One audit record as received from the kernel, before parsing.
#pragma once

#include <cstdint>
#include <string>

namespace libaudit {

struct RawAuditMessage {
  uint16_t type = 0;  // the netlink message type, which is the record type
  std::string data;   // the payload after the 16-byte netlink header
};

}  // namespace libaudit
