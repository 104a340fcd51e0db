// Fixed lookup tables that name the numbers found in kernel audit records
// and rules: architectures, errno values, record types and system calls per
// architecture. Built once on first use and read-only afterwards, so they
// are safe to read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace auparse {

// A kernel AUDIT_ARCH value: the ELF machine number, plus 0x80000000 for
// 64-bit and 0x40000000 for little-endian.
struct AuditArch {
  uint32_t value = 0;
  // The architecture's name, or "unknown[%x]" in lower-case hex.
  std::string String() const;
  friend constexpr bool operator==(AuditArch, AuditArch) = default;
  friend constexpr auto operator<=>(AuditArch, AuditArch) = default;
};

// AUDIT_ARCH value -> name ("x86_64", "aarch64", ...).
const std::map<uint32_t, std::string_view>& ArchNames();
// The name of an AUDIT_ARCH value, if it has one.
std::optional<std::string_view> ArchName(uint32_t arch);

// errno name -> number, including the aliases EWOULDBLOCK and EDEADLOCK.
const std::unordered_map<std::string_view, int>& ErrnoNumbers();
// errno number -> canonical name (11 is EAGAIN, 35 is EDEADLK).
const std::unordered_map<int, std::string_view>& ErrnoNames();
// The canonical name of an errno number, if it has one.
std::optional<std::string_view> ErrnoName(int64_t number);

// Record type number -> name without the "AUDIT_" prefix, and back.
const std::map<uint16_t, std::string_view>& RecordTypeNames();
const std::unordered_map<std::string_view, uint16_t>& RecordTypesByName();

// The system calls of one architecture.
class SyscallTable {
 public:
  // The name of a syscall number, if the table has one.
  std::optional<std::string_view> Name(int64_t number) const;
  // The number of a syscall name, if the table has one.
  std::optional<int> Number(std::string_view name) const;
  // Number of syscalls in the table.
  size_t size() const { return by_name_.size(); }
  // The rows, ordered by number.
  std::map<int, std::string_view> Rows() const;

 private:
  friend struct TablesBuilder;
  std::vector<std::string_view> by_number_;  // empty view: no syscall
  std::unordered_map<std::string_view, int> by_name_;
};

// Architecture name -> syscall table. "ppc64" and "ppc64le" share the
// "ppc" table; architectures without a table are absent.
const std::unordered_map<std::string_view, const SyscallTable*>& SyscallNames();
// The syscall table of an architecture name, or nullptr.
const SyscallTable* SyscallTableFor(std::string_view arch);

// Linux signal name of a number ("SIGSYS" for 31), if it has one.
std::optional<std::string_view> SignalName(int64_t number);

}  // namespace auparse
