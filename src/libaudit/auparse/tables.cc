#include "libaudit/auparse/tables.h"

#include <array>
#include <cstdio>
#include <stdexcept>

namespace auparse {
namespace {

struct ArchRow {
  uint32_t value;
  std::string_view name;
};

constexpr ArchRow kArches[] = {
    {0xC00000B7, "aarch64"},   {0x40000028, "arm"},     {0x00000028, "armeb"},       {0x4000008C, "c6x"},
    {0x0000008C, "c6xbe"},     {0x4000004C, "cris"},    {0x00005441, "frv"},         {0x0000002E, "h8300"},
    {0x40000003, "i386"},      {0xC0000032, "ia64"},    {0x40000102, "loongarch32"}, {0xC0000102, "loongarch64"},
    {0x00000058, "m32r"},      {0x00000004, "m68k"},    {0x00000008, "mips"},        {0x80000008, "mips64"},
    {0xA0000008, "mips64n32"}, {0x40000008, "mipsel"},  {0xC0000008, "mipsel64"},    {0xE0000008, "mipsel64n32"},
    {0x40000071, "nios2"},     {0x0000000F, "parisc"},  {0x8000000F, "parisc64"},    {0x00000014, "ppc"},
    {0x80000015, "ppc64"},     {0xC0000015, "ppc64le"}, {0x00000016, "s390"},        {0x80000016, "s390x"},
    {0x0000002A, "sh"},        {0x8000002A, "sh64"},    {0x4000002A, "shel"},        {0xC000002A, "shel64"},
    {0x00000002, "sparc"},     {0x8000002B, "sparc64"}, {0xC000003E, "x86_64"},
};

struct ErrnoRow {
  std::string_view name;
  int number;
};

constexpr ErrnoRow kErrnos[] = {
#include "libaudit/auparse/errno_tables.inc"
};

struct RecordTypeRow {
  uint16_t number;
  std::string_view name;
};

constexpr RecordTypeRow kRecordTypes[] = {
#include "libaudit/auparse/record_types.inc"
};

struct SyscallRow {
  std::string_view arch;
  int number;
  std::string_view name;
};

constexpr SyscallRow kSyscalls[] = {
#include "libaudit/auparse/syscall_tables.inc"
};

// Linux signal numbers (x86, arm, s390, powerpc share them).
constexpr std::array<std::string_view, 32> kSignals = {
    "",          "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS",
};

}  // namespace

struct TablesBuilder {
  std::map<uint32_t, std::string_view> arch_names;
  std::unordered_map<std::string_view, int> errno_numbers;
  std::unordered_map<int, std::string_view> errno_names;
  std::map<uint16_t, std::string_view> record_type_names;
  std::unordered_map<std::string_view, uint16_t> record_types_by_name;
  std::unordered_map<std::string_view, SyscallTable> syscall_storage;
  std::unordered_map<std::string_view, const SyscallTable*> syscall_names;

  TablesBuilder() {
    for (const auto& a : kArches) arch_names.emplace(a.value, a.name);
    for (const auto& e : kErrnos) {
      errno_numbers.emplace(e.name, e.number);
      // The canonical name is the one the kernel's errno-base/errno headers
      // define first; the aliases EWOULDBLOCK and EDEADLOCK come later.
      if (e.name != "EWOULDBLOCK" && e.name != "EDEADLOCK") errno_names.emplace(e.number, e.name);
    }
    for (const auto& r : kRecordTypes) {
      record_type_names.emplace(r.number, r.name);
      record_types_by_name.emplace(r.name, r.number);
    }
    for (const auto& s : kSyscalls) {
      SyscallTable& t = syscall_storage[s.arch];
      if (static_cast<size_t>(s.number) >= t.by_number_.size()) t.by_number_.resize(s.number + 1);
      t.by_number_[s.number] = s.name;
      t.by_name_.emplace(s.name, s.number);
    }
    for (const auto& [arch, table] : syscall_storage) syscall_names.emplace(arch, &table);
    auto ppc = syscall_names.find("ppc");
    if (ppc == syscall_names.end()) throw std::logic_error("missing ppc syscall table");
    const SyscallTable* ppc_table = ppc->second;
    syscall_names.emplace("ppc64", ppc_table);
    syscall_names.emplace("ppc64le", ppc_table);
  }

  static const TablesBuilder& Get() {
    static const TablesBuilder tables;
    return tables;
  }
};

std::string AuditArch::String() const {
  if (auto name = ArchName(value)) return std::string(*name);
  char buf[32];
  std::snprintf(buf, sizeof buf, "unknown[%x]", value);
  return buf;
}

const std::map<uint32_t, std::string_view>& ArchNames() { return TablesBuilder::Get().arch_names; }

std::optional<std::string_view> ArchName(uint32_t arch) {
  const auto& m = ArchNames();
  auto it = m.find(arch);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

const std::unordered_map<std::string_view, int>& ErrnoNumbers() { return TablesBuilder::Get().errno_numbers; }
const std::unordered_map<int, std::string_view>& ErrnoNames() { return TablesBuilder::Get().errno_names; }

std::optional<std::string_view> ErrnoName(int64_t number) {
  if (number <= 0 || number > 4095) return std::nullopt;
  const auto& m = ErrnoNames();
  auto it = m.find(static_cast<int>(number));
  if (it == m.end()) return std::nullopt;
  return it->second;
}

const std::map<uint16_t, std::string_view>& RecordTypeNames() { return TablesBuilder::Get().record_type_names; }
const std::unordered_map<std::string_view, uint16_t>& RecordTypesByName() {
  return TablesBuilder::Get().record_types_by_name;
}

std::optional<std::string_view> SyscallTable::Name(int64_t number) const {
  if (number < 0 || static_cast<uint64_t>(number) >= by_number_.size()) return std::nullopt;
  std::string_view n = by_number_[static_cast<size_t>(number)];
  if (n.empty()) return std::nullopt;
  return n;
}

std::optional<int> SyscallTable::Number(std::string_view name) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

std::map<int, std::string_view> SyscallTable::Rows() const {
  std::map<int, std::string_view> rows;
  for (const auto& [name, nr] : by_name_) rows.emplace(nr, name);
  return rows;
}

const std::unordered_map<std::string_view, const SyscallTable*>& SyscallNames() {
  return TablesBuilder::Get().syscall_names;
}

const SyscallTable* SyscallTableFor(std::string_view arch) {
  const auto& m = SyscallNames();
  auto it = m.find(arch);
  return it == m.end() ? nullptr : it->second;
}

std::optional<std::string_view> SignalName(int64_t number) {
  if (number <= 0 || number >= static_cast<int64_t>(kSignals.size())) return std::nullopt;
  return kSignals[static_cast<size_t>(number)];
}

}  // namespace auparse
