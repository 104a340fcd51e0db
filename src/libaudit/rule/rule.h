// Kernel audit rules as small records, and their translation into the exact
// audit_rule_data bytes (linux/audit.h) that AUDIT_ADD_RULE carries.
//
// The builder checks each rule against the kernel's list, field and
// operator rules, resolves names (syscalls per architecture, architectures,
// errno names, record types, users, groups) and reports the first violation
// as an error value. It never talks to the kernel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/runtime/error.h"

namespace rule {

// Kind of rule record.
enum class Type : int {
  DeleteAll = 1,
  FileWatch = 2,
  // Appended to the end of its list.
  AppendSyscall = 3,
};

// A rule record.
class Rule {
 public:
  virtual ~Rule() = default;
  virtual Type TypeOf() const = 0;
};

// How a filter compares.
enum class FilterType : uint8_t {
  Interfield = 1,  // a field against another field
  Value = 2,       // a field against a value
};

struct FilterSpec {
  FilterType Type = FilterType::Value;
  std::string LHS;         // a field name
  std::string Comparator;  // an operator
  std::string RHS;         // a value, or the second field of a comparison
  // "LHS Comparator RHS".
  std::string String() const;
  friend bool operator==(const FilterSpec&, const FilterSpec&) = default;
};

enum class AccessType : uint8_t {
  Read = 1,
  Write = 2,
  Execute = 3,
  Attribute = 4,
};
// "read", "write", "execute", "attribute", else "unknown".
std::string ToString(AccessType a);

class SyscallRule : public Rule {
 public:
  rule::Type Type = rule::Type::AppendSyscall;
  std::string List;    // "exit", "task", "user" or "exclude"
  std::string Action;  // "always" or "never"
  std::vector<FilterSpec> Filters;
  std::vector<std::string> Syscalls;  // names, decimal numbers or "all"; empty is all
  std::vector<std::string> Keys;
  rule::Type TypeOf() const override { return Type; }
};

class FileWatchRule : public Rule {
 public:
  rule::Type Type = rule::Type::FileWatch;
  std::string Path;
  std::vector<AccessType> Permissions;  // empty means all four
  std::vector<std::string> Keys;
  rule::Type TypeOf() const override { return Type; }
};

// Deletes every kernel rule; never built into bytes. The keys are carried
// but do not narrow the deletion.
class DeleteAllRule : public Rule {
 public:
  rule::Type Type = rule::Type::DeleteAll;
  std::vector<std::string> Keys;
  rule::Type TypeOf() const override { return Type; }
};

// The kernel's audit_rule_data for a syscall rule or a file watch: the
// 1,040-byte header in host byte order, the string buffer, and zero padding
// to a multiple of 4. Any other record gives "unknown rule type: <type>".
runtime::Result<std::string> Build(const Rule& r);

// Sizes of the kernel record.
inline constexpr size_t kMaxFields = 64;                                // AUDIT_MAX_FIELDS
inline constexpr size_t kBitmaskWords = 64;                             // AUDIT_BITMASK_SIZE
inline constexpr size_t kHeaderSize = 4 * (3 + 4 * kBitmaskWords + 1);  // 1040
inline constexpr size_t kMaxKeyLength = 256;                            // AUDIT_MAX_KEY_LEN
inline constexpr size_t kMaxStringLength = 4096;                        // PATH_MAX

}  // namespace rule
