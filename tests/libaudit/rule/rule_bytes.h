// Reads kernel rule bytes back into the kernel's own audit_rule_data
// layout (linux/audit.h), so tests check against the kernel's definition
// rather than against the builder's offsets.
#pragma once

#include <gtest/gtest.h>
#include <linux/audit.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace ruletest {

struct Field {
  uint32_t field, value, op;
  friend bool operator==(const Field&, const Field&) = default;
};

// audit_rule_data without its flexible buffer, checked against the kernel's.
struct Head {
  uint32_t flags, action, field_count;
  uint32_t mask[AUDIT_BITMASK_SIZE];
  uint32_t fields[AUDIT_MAX_FIELDS];
  uint32_t values[AUDIT_MAX_FIELDS];
  uint32_t fieldflags[AUDIT_MAX_FIELDS];
  uint32_t buflen;
};
static_assert(sizeof(Head) == sizeof(audit_rule_data));
static_assert(offsetof(Head, mask) == offsetof(audit_rule_data, mask));
static_assert(offsetof(Head, fields) == offsetof(audit_rule_data, fields));
static_assert(offsetof(Head, values) == offsetof(audit_rule_data, values));
static_assert(offsetof(Head, fieldflags) == offsetof(audit_rule_data, fieldflags));
static_assert(offsetof(Head, buflen) == offsetof(audit_rule_data, buflen));

struct Decoded {
  Head head{};
  std::string buf;  // exactly buflen bytes
  size_t total = 0;
  std::vector<Field> fields() const {
    std::vector<Field> out;
    for (uint32_t i = 0; i < head.field_count && i < AUDIT_MAX_FIELDS; ++i)
      out.push_back({head.fields[i], head.values[i], head.fieldflags[i]});
    return out;
  }
  bool HasSyscall(int n) const { return (head.mask[n / 32] >> (n % 32)) & 1u; }
  bool AllSyscalls() const {
    for (int i = 0; i < 63; ++i)
      if (head.mask[i] != 0xFFFFFFFFu) return false;
    return head.mask[63] == 0x0000FFFFu;
  }
  int SyscallCount() const {
    int n = 0;
    for (unsigned w : head.mask) n += __builtin_popcount(w);
    return n;
  }
};

inline std::ostream& operator<<(std::ostream& os, const Field& f) {
  return os << "{" << f.field << ", " << f.value << ", 0x" << std::hex << f.op << std::dec << "}";
}

// Checks the framing (header size, buffer length, zero padding) and
// decodes; a framing fault is a test failure.
inline Decoded Decode(const std::string& bytes) {
  Decoded d;
  d.total = bytes.size();
  EXPECT_GE(bytes.size(), sizeof(audit_rule_data));
  if (bytes.size() < sizeof(audit_rule_data)) return d;
  std::memcpy(&d.head, bytes.data(), sizeof d.head);
  EXPECT_EQ(bytes.size() % 4, 0u);
  EXPECT_EQ(bytes.size(), (sizeof(audit_rule_data) + d.head.buflen + 3) / 4 * 4);
  if (sizeof(audit_rule_data) + d.head.buflen <= bytes.size()) {
    d.buf = bytes.substr(sizeof(audit_rule_data), d.head.buflen);
    for (size_t i = sizeof(audit_rule_data) + d.head.buflen; i < bytes.size(); ++i)
      EXPECT_EQ(bytes[i], '\0') << "padding byte " << i;
  }
  for (uint32_t i = d.head.field_count; i < AUDIT_MAX_FIELDS; ++i) {
    EXPECT_EQ(d.head.fields[i], 0u);
    EXPECT_EQ(d.head.values[i], 0u);
    EXPECT_EQ(d.head.fieldflags[i], 0u);
  }
  return d;
}

}  // namespace ruletest
