#include "libaudit/auparse/tables.h"

#include <gtest/gtest.h>

#include <set>

namespace auparse {
namespace {

TEST(ArchTable, NamesAndUnknown) {
  EXPECT_EQ(ArchNames().size(), 35u);
  struct Case {
    uint32_t value;
    const char* text;
  } cases[] = {
      {0xC000003E, "x86_64"}, {0x40000003, "i386"},    {0xC00000B7, "aarch64"},     {0x40000028, "arm"},
      {0x80000016, "s390x"},  {0xC0000015, "ppc64le"}, {0xE0000008, "mipsel64n32"}, {0x12345678, "unknown[12345678]"},
      {0, "unknown[0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(AuditArch{c.value}.String(), c.text) << std::hex << c.value;
}

TEST(ErrnoTable, BothDirectionsWithAliases) {
  EXPECT_EQ(ErrnoNumbers().size(), 133u);
  EXPECT_EQ(ErrnoNames().size(), 131u);
  struct Case {
    int number;
    const char* name;
  } names[] = {{1, "EPERM"},     {2, "ENOENT"},     {11, "EAGAIN"},
               {13, "EACCES"},   {35, "EDEADLK"},   {131, "ENOTRECOVERABLE"},
               {132, "ERFKILL"}, {133, "EHWPOISON"}};
  for (const auto& c : names) {
    EXPECT_EQ(ErrnoName(c.number).value_or("?"), c.name);
    EXPECT_EQ(ErrnoNumbers().at(c.name), c.number);
  }
  EXPECT_EQ(ErrnoNumbers().at("EWOULDBLOCK"), 11);
  EXPECT_EQ(ErrnoNumbers().at("EDEADLOCK"), 35);
  for (int gap : {0, 41, 58, 134, -2}) EXPECT_FALSE(ErrnoName(gap).has_value()) << gap;
}

TEST(RecordTypeTable, SameRowsBothWays) {
  ASSERT_EQ(RecordTypeNames().size(), 232u);
  ASSERT_EQ(RecordTypesByName().size(), 232u);
  for (const auto& [num, name] : RecordTypeNames()) EXPECT_EQ(RecordTypesByName().at(name), num) << name;
  EXPECT_EQ(RecordTypeNames().at(1399), "LAST_EVENT");
  EXPECT_EQ(RecordTypeNames().at(1300), "SYSCALL");
  EXPECT_EQ(RecordTypeNames().at(2999), "LAST_USER_MSG2");
  EXPECT_EQ(RecordTypeNames().count(1301), 0u);
}

// Row counts and number ranges that the kernel headers give for the
// architectures whose tables are complete as generated.
TEST(SyscallTables, CountsAndRanges) {
  struct Case {
    const char* arch;
    size_t rows;
    std::vector<std::pair<int, int>> ranges;
  } cases[] = {
      {"x86_64", 363, {{0, 334}, {424, 451}}},
      {"aarch64", 307, {{0, 243}, {260, 294}, {424, 451}}},
      {"i386", 441, {{0, 221}, {224, 250}, {252, 284}, {286, 386}, {393, 414}, {416, 451}}},
  };
  for (const auto& c : cases) {
    const SyscallTable* t = SyscallTableFor(c.arch);
    ASSERT_NE(t, nullptr) << c.arch;
    EXPECT_EQ(t->size(), c.rows) << c.arch;
    std::set<int> want;
    for (auto [lo, hi] : c.ranges)
      for (int i = lo; i <= hi; ++i) want.insert(i);
    std::set<int> got;
    for (const auto& [nr, name] : t->Rows()) got.insert(nr);
    EXPECT_EQ(got, want) << c.arch;
  }
}

TEST(SyscallTables, TellingRows) {
  struct Case {
    const char* arch;
    int nr;
    const char* name;  // nullptr: no such syscall
  } cases[] = {
      {"aarch64", 56, "openat"},   {"aarch64", 203, "connect"}, {"aarch64", 221, "execve"},  {"aarch64", 59, "pipe2"},
      {"arm", 5, "open"},          {"arm", 11, "execve"},       {"arm", 102, "socketcall"},  {"arm", 283, "connect"},
      {"i386", 5, "open"},         {"i386", 11, "execve"},      {"i386", 102, "socketcall"}, {"i386", 362, "connect"},
      {"ppc", 11, "execve"},       {"ppc", 286, "openat"},      {"ppc", 328, "connect"},     {"ppc64", 328, "connect"},
      {"ppc64le", 286, "openat"},  {"s390", 11, "execve"},      {"s390", 288, "openat"},     {"s390", 362, "connect"},
      {"s390", 447, nullptr},      {"s390x", 11, "execve"},     {"s390x", 288, "openat"},    {"s390x", 362, "connect"},
      {"s390x", 447, nullptr},     {"x86_64", 2, "open"},       {"x86_64", 42, "connect"},   {"x86_64", 59, "execve"},
      {"x86_64", 257, "openat"},   {"x86_64", 322, "execveat"}, {"x86_64", 335, nullptr},    {"x86_64", -1, nullptr},
      {"x86_64", 100000, nullptr},
  };
  for (const auto& c : cases) {
    const SyscallTable* t = SyscallTableFor(c.arch);
    ASSERT_NE(t, nullptr) << c.arch;
    auto name = t->Name(c.nr);
    if (c.name) {
      EXPECT_EQ(name.value_or("<none>"), c.name) << c.arch << " " << c.nr;
      EXPECT_EQ(t->Number(c.name).value_or(-1), c.nr) << c.arch << " " << c.name;
    } else {
      EXPECT_FALSE(name.has_value()) << c.arch << " " << c.nr << " " << *name;
    }
  }
}

TEST(SyscallTables, EveryTableEndsWithCachestatAndPpcAliasesShare) {
  EXPECT_EQ(SyscallNames().size(), 9u);
  for (const auto& [arch, table] : SyscallNames()) {
    auto rows = table->Rows();
    ASSERT_FALSE(rows.empty()) << arch;
    EXPECT_EQ(rows.rbegin()->first, 451) << arch;
    EXPECT_EQ(rows.rbegin()->second, "cachestat") << arch;
  }
  EXPECT_EQ(SyscallTableFor("ppc64"), SyscallTableFor("ppc"));
  EXPECT_EQ(SyscallTableFor("ppc64le"), SyscallTableFor("ppc"));
  EXPECT_EQ(SyscallTableFor("mips"), nullptr);
  EXPECT_EQ(SyscallTableFor("X86_64"), nullptr);  // names are case-sensitive
}

TEST(SignalTable, Names) {
  EXPECT_EQ(SignalName(31).value_or(""), "SIGSYS");
  EXPECT_EQ(SignalName(9).value_or(""), "SIGKILL");
  EXPECT_FALSE(SignalName(0).has_value());
  EXPECT_FALSE(SignalName(64).has_value());
}

}  // namespace
}  // namespace auparse
