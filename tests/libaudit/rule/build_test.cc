// The builder against the kernel's audit_rule_data layout and constants.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "libaudit/rule/rule.h"
#include "rule_bytes.h"

namespace rule {
namespace {

using ruletest::Decode;
using ruletest::Field;

FilterSpec F(std::string lhs, std::string op, std::string rhs) {
  return FilterSpec{FilterType::Value, std::move(lhs), std::move(op), std::move(rhs)};
}
FilterSpec C(std::string lhs, std::string op, std::string rhs) {
  return FilterSpec{FilterType::Interfield, std::move(lhs), std::move(op), std::move(rhs)};
}

SyscallRule Syscall(std::string list, std::string action, std::vector<FilterSpec> filters,
                    std::vector<std::string> syscalls = {}, std::vector<std::string> keys = {}) {
  SyscallRule r;
  r.List = std::move(list);
  r.Action = std::move(action);
  r.Filters = std::move(filters);
  r.Syscalls = std::move(syscalls);
  r.Keys = std::move(keys);
  return r;
}

std::string ErrorOf(const Rule& r) {
  auto b = Build(r);
  return b.ok() ? "<built>" : b.error().message();
}

ruletest::Decoded MustBuild(const Rule& r) {
  auto b = Build(r);
  EXPECT_TRUE(b.ok()) << b.error().message();
  return Decode(b.ok() ? *b : std::string());
}

// A user and a group this host has, with their IDs.
struct NamedID {
  std::string name;
  uint32_t id = 0;
};
NamedID SomeUser() {
  passwd* pw = ::getpwuid(0);
  return pw ? NamedID{pw->pw_name, pw->pw_uid} : NamedID{};
}
NamedID SomeGroup() {
  group* gr = ::getgrgid(0);
  return gr ? NamedID{gr->gr_name, gr->gr_gid} : NamedID{};
}

TEST(BuildTest, HeaderListsActionsAndAllSyscallsMask) {
  struct Case {
    std::string list, action;
    uint32_t flags, actionNo;
  } cases[] = {
      {"user", "always", AUDIT_FILTER_USER, AUDIT_ALWAYS},
      {"task", "never", AUDIT_FILTER_TASK, AUDIT_NEVER},
      {"exit", "always", AUDIT_FILTER_EXIT, AUDIT_ALWAYS},
      {"exclude", "never", AUDIT_FILTER_EXCLUDE, AUDIT_NEVER},
  };
  for (const auto& c : cases) {
    auto d = MustBuild(Syscall(c.list, c.action, {}));
    EXPECT_EQ(d.head.flags, c.flags) << c.list;
    EXPECT_EQ(d.head.action, c.actionNo) << c.action;
    EXPECT_EQ(d.head.field_count, 0u);
    EXPECT_EQ(d.head.buflen, 0u);
    EXPECT_EQ(d.total, 1040u);
    // No syscalls at all means every syscall: 63 full words and 16 bits.
    EXPECT_TRUE(d.AllSyscalls()) << c.list;
  }
}

TEST(BuildTest, ValueFiltersBecomeKernelFields) {
  const NamedID user = SomeUser();
  const NamedID grp = SomeGroup();
  ASSERT_FALSE(user.name.empty());
  ASSERT_FALSE(grp.name.empty());
  struct Case {
    std::string list;
    FilterSpec filter;
    Field want;
    std::string str;  // expected string buffer, when the field is a string
  } cases[] = {
      {"exit", F("pid", "=", "42"), {AUDIT_PID, 42, AUDIT_EQUAL}, ""},
      {"exit", F("uid", "!=", user.name), {AUDIT_UID, user.id, AUDIT_NOT_EQUAL}, ""},
      {"exit", F("uid", "=", "unset"), {AUDIT_UID, 4294967295u, AUDIT_EQUAL}, ""},
      {"exit", F("auid", "!=", "-1"), {AUDIT_LOGINUID, 4294967295u, AUDIT_NOT_EQUAL}, ""},
      {"exit", F("auid", ">=", "1000"), {AUDIT_LOGINUID, 1000, AUDIT_GREATER_THAN_OR_EQUAL}, ""},
      {"exit", F("auid", "!=", "4294967295"), {AUDIT_LOGINUID, 4294967295u, AUDIT_NOT_EQUAL}, ""},
      {"exit", F("euid", "=", "0"), {AUDIT_EUID, 0, AUDIT_EQUAL}, ""},
      {"exit", F("suid", "<", "7"), {AUDIT_SUID, 7, AUDIT_LESS_THAN}, ""},
      {"exit", F("fsuid", ">", "7"), {AUDIT_FSUID, 7, AUDIT_GREATER_THAN}, ""},
      {"exit", F("obj_uid", "<=", "7"), {AUDIT_OBJ_UID, 7, AUDIT_LESS_THAN_OR_EQUAL}, ""},
      {"exit", F("gid", "=", grp.name), {AUDIT_GID, grp.id, AUDIT_EQUAL}, ""},
      {"exit", F("egid", "=", "5"), {AUDIT_EGID, 5, AUDIT_EQUAL}, ""},
      {"exit", F("sgid", "=", "5"), {AUDIT_SGID, 5, AUDIT_EQUAL}, ""},
      {"exit", F("fsgid", "=", "5"), {AUDIT_FSGID, 5, AUDIT_EQUAL}, ""},
      {"exit", F("obj_gid", "&", "5"), {AUDIT_OBJ_GID, 5, AUDIT_BIT_MASK}, ""},
      {"exit", F("pers", "&=", "0x8"), {AUDIT_PERS, 8, AUDIT_BIT_TEST}, ""},
      {"exit", F("arch", "=", "b64"), {AUDIT_ARCH, AUDIT_ARCH_X86_64, AUDIT_EQUAL}, ""},
      {"exit", F("arch", "!=", "B32"), {AUDIT_ARCH, AUDIT_ARCH_I386, AUDIT_NOT_EQUAL}, ""},
      {"exit", F("arch", "=", "aarch64"), {AUDIT_ARCH, AUDIT_ARCH_AARCH64, AUDIT_EQUAL}, ""},
      {"exclude", F("msgtype", "=", "CWD"), {AUDIT_MSGTYPE, AUDIT_CWD, AUDIT_EQUAL}, ""},
      {"exclude", F("msgtype", "=", "crypto_key_user"), {AUDIT_MSGTYPE, 2404 /* CRYPTO_KEY_USER */, AUDIT_EQUAL}, ""},
      {"user", F("msgtype", ">=", "0x44c"), {AUDIT_MSGTYPE, 1100, AUDIT_GREATER_THAN_OR_EQUAL}, ""},
      {"user", F("subj_type", "=", "crond_t"), {AUDIT_SUBJ_TYPE, 7, AUDIT_EQUAL}, "crond_t"},
      {"exit", F("subj_user", "=", "u"), {AUDIT_SUBJ_USER, 1, AUDIT_EQUAL}, "u"},
      {"exit", F("subj_role", "=", "r"), {AUDIT_SUBJ_ROLE, 1, AUDIT_EQUAL}, "r"},
      {"exit", F("subj_sen", "=", "s0"), {AUDIT_SUBJ_SEN, 2, AUDIT_EQUAL}, "s0"},
      {"exit", F("subj_clr", "=", "c1"), {AUDIT_SUBJ_CLR, 2, AUDIT_EQUAL}, "c1"},
      {"exit", F("ppid", "=", "1"), {AUDIT_PPID, 1, AUDIT_EQUAL}, ""},
      {"exit", F("obj_user", "=", "ou"), {AUDIT_OBJ_USER, 2, AUDIT_EQUAL}, "ou"},
      {"exit", F("obj_role", "=", "or"), {AUDIT_OBJ_ROLE, 2, AUDIT_EQUAL}, "or"},
      {"exit", F("obj_type", "=", "ot"), {AUDIT_OBJ_TYPE, 2, AUDIT_EQUAL}, "ot"},
      {"exit", F("obj_lev_low", "=", "s0"), {AUDIT_OBJ_LEV_LOW, 2, AUDIT_EQUAL}, "s0"},
      {"exit", F("obj_lev_high", "=", "s1"), {AUDIT_OBJ_LEV_HIGH, 2, AUDIT_EQUAL}, "s1"},
      {"exit", F("devmajor", "=", "8"), {AUDIT_DEVMAJOR, 8, AUDIT_EQUAL}, ""},
      {"exit", F("devminor", "=", "1"), {AUDIT_DEVMINOR, 1, AUDIT_EQUAL}, ""},
      {"exit", F("inode", "!=", "1234"), {AUDIT_INODE, 1234, AUDIT_NOT_EQUAL}, ""},
      {"exit", F("exit", "=", "-EPERM"), {AUDIT_EXIT, 4294967295u, AUDIT_EQUAL}, ""},
      {"exit", F("exit", "=", "EACCES"), {AUDIT_EXIT, 13, AUDIT_EQUAL}, ""},
      {"exit", F("exit", "=", "-EINPROGRESS"), {AUDIT_EXIT, static_cast<uint32_t>(-115), AUDIT_EQUAL}, ""},
      {"exit", F("exit", "<", "-0x10"), {AUDIT_EXIT, static_cast<uint32_t>(-16), AUDIT_LESS_THAN}, ""},
      {"exit", F("exit", "=", "010"), {AUDIT_EXIT, 8, AUDIT_EQUAL}, ""},
      {"exit", F("success", "=", "0"), {AUDIT_SUCCESS, 0, AUDIT_EQUAL}, ""},
      {"exit", F("path", "=", "/etc/passwd"), {AUDIT_WATCH, 11, AUDIT_EQUAL}, "/etc/passwd"},
      {"exit", F("dir", "=", "/etc/NetworkManager/"), {AUDIT_DIR, 20, AUDIT_EQUAL}, "/etc/NetworkManager/"},
      {"exit", F("perm", "=", "wa"), {AUDIT_PERM, AUDIT_PERM_WRITE | AUDIT_PERM_ATTR, AUDIT_EQUAL}, ""},
      {"exit", F("perm", "=", "rwxa"), {AUDIT_PERM, 15, AUDIT_EQUAL}, ""},
      {"exit", F("perm", "=", ""), {AUDIT_PERM, 0, AUDIT_EQUAL}, ""},
      {"exit", F("filetype", "=", "FILE"), {AUDIT_FILETYPE, S_IFREG, AUDIT_EQUAL}, ""},
      {"exit", F("filetype", "!=", "dir"), {AUDIT_FILETYPE, S_IFDIR, AUDIT_NOT_EQUAL}, ""},
      {"exit", F("filetype", "=", "socket"), {AUDIT_FILETYPE, S_IFSOCK, AUDIT_EQUAL}, ""},
      {"exit", F("filetype", "=", "symlink"), {AUDIT_FILETYPE, S_IFLNK, AUDIT_EQUAL}, ""},
      {"exit", F("filetype", "=", "char"), {AUDIT_FILETYPE, S_IFCHR, AUDIT_EQUAL}, ""},
      {"exit", F("filetype", "=", "block"), {AUDIT_FILETYPE, S_IFBLK, AUDIT_EQUAL}, ""},
      {"exit", F("filetype", "=", "fifo"), {AUDIT_FILETYPE, S_IFIFO, AUDIT_EQUAL}, ""},
      {"exit", F("exe", "=", "/bin/bash"), {AUDIT_EXE, 9, AUDIT_EQUAL}, "/bin/bash"},
      {"exit", F("saddr_fam", "=", "10"), {AUDIT_SADDR_FAM, 10, AUDIT_EQUAL}, ""},
      {"exit", F("saddr_fam", "=", "0x2"), {AUDIT_SADDR_FAM, 2, AUDIT_EQUAL}, ""},
      {"exit", F("a0", "=", "0x4"), {AUDIT_ARG0, 4, AUDIT_EQUAL}, ""},
      {"exit", F("a1", "=", "-1"), {AUDIT_ARG1, 4294967295u, AUDIT_EQUAL}, ""},
      {"exit", F("a2", "=", "010"), {AUDIT_ARG2, 8, AUDIT_EQUAL}, ""},
      {"exit", F("a3", "=", "0b101"), {AUDIT_ARG3, 5, AUDIT_EQUAL}, ""},
      {"exit", F("a3", "=", "0o17"), {AUDIT_ARG3, 15, AUDIT_EQUAL}, ""},
      {"exit", F("a0", "=", "4294967295"), {AUDIT_ARG0, 4294967295u, AUDIT_EQUAL}, ""},
      {"exit", F("a0", "=", "-2147483648"), {AUDIT_ARG0, 0x80000000u, AUDIT_EQUAL}, ""},
      {"exit", F("key", "=", "k1"), {AUDIT_FILTERKEY, 2, AUDIT_EQUAL}, "k1"},
      {"task", F("uid", "=", "5"), {AUDIT_UID, 5, AUDIT_EQUAL}, ""},
      {"exclude", F("pid", "=", "5"), {AUDIT_PID, 5, AUDIT_EQUAL}, ""},
      {"exclude", F("exe", "=", "/x"), {AUDIT_EXE, 2, AUDIT_EQUAL}, "/x"},
  };
  for (const auto& c : cases) {
    auto d = MustBuild(Syscall(c.list, "always", {c.filter}));
    ASSERT_EQ(d.head.field_count, 1u) << c.filter.String();
    EXPECT_EQ(d.fields()[0], c.want) << c.filter.String();
    EXPECT_EQ(d.buf, c.str) << c.filter.String();
  }
}

TEST(BuildTest, ValueFilterErrors) {
  struct Case {
    std::string list;
    FilterSpec filter;
    std::string want;
  } cases[] = {
      {"exit", F("pid", "=~", "1"), "invalid operator '=~'"},
      {"exit", F("nosuch", "=", "1"), "invalid field 'nosuch' on left"},
      {"exit", F("", "", ""), "invalid operator ''"},
      {"exclude", F("euid", "=", "0"), "field 'euid' cannot be used the exclude flag"},
      {"exclude", F("key", "=", "k"), "field 'key' cannot be used the exclude flag"},
      {"exclude", F("path", "=", "/x"), "field 'path' cannot be used the exclude flag"},
      {"exit", F("uid", "=", "4294967296"),
       "failed to parse uid '4294967296': parsing \"4294967296\": value out of range"},
      {"exit", F("uid", "=", "no-such-user-xyz"),
       "failed to convert user 'no-such-user-xyz' to a numeric ID: unknown user no-such-user-xyz"},
      {"exit", F("gid", "=", "unset"), "failed to convert group 'unset' to a numeric ID: unknown group unset"},
      {"exit", F("gid", "=", "99999999999"),
       "failed to parse gid '99999999999': parsing \"99999999999\": value out of range"},
      {"task", F("exit", "=", "1"), "exit filter can only be applied to syscall exit"},
      {"exit", F("exit", "=", "-ENOTANERRNO"), "failed to convert error to exit code '-ENOTANERRNO'"},
      {"exit", F("exit", "=", "2147483648"),
       "failed to parse exit code '2147483648': parsing \"2147483648\": value out of range"},
      {"exit", F("msgtype", "=", "CWD"), "msgtype filter can only be applied to the user or exclude lists"},
      {"user", F("msgtype", "=", "NOPE"), "failed to convert msgtype 'NOPE' to numeric value: invalid message type"},
      {"user", F("msgtype", "=", "0x100000000"),
       "failed to parse msgtype '0x100000000': parsing \"0x100000000\": value out of range"},
      {"exit", F("arch", "<", "b64"), "arch only supports the = and != operators"},
      {"exit", F("arch", "=", "X86_64"), "unknown arch 'X86_64'"},
      {"exit", F("arch", "=", "b16"), "unknown arch 'b16'"},
      {"task", F("perm", "=", "r"), "perm filter can only be applied to the syscall exit"},
      {"exit", F("perm", "!=", "r"), "perm only support the = operator"},
      {"exit", F("perm", "=", "rz"), "invalid permission access type '122'"},
      {"user", F("filetype", "=", "file"), "filetype filter can only be applied to the syscall exit"},
      {"exit", F("filetype", "=", "pipe"), "invalid filetype 'pipe'"},
      {"task", F("inode", "=", "1"), "inode filter can only be applied to the syscall exit"},
      {"exit", F("inode", ">", "1"), "inode only supports the = and != operators"},
      {"task", F("ppid", "=", "1"), "ppid filter can only be applied to the syscall exit"},
      {"user", F("devmajor", "=", "1"), "devmajor filter can only be applied to the syscall exit"},
      {"task", F("devminor", "=", "1"), "devminor filter can only be applied to the syscall exit"},
      {"task", F("success", "=", "1"), "success filter can only be applied to the syscall exit"},
      {"task", F("obj_user", "=", "x"), "obj_user filter can only be applied to the syscall exit"},
      {"task", F("obj_lev_high", "=", "x"), "obj_lev_high filter can only be applied to the syscall exit"},
      {"user", F("path", "=", "/x"), "path filter can only be applied to the syscall exit"},
      {"task", F("dir", "=", "/x"), "dir filter can only be applied to the syscall exit"},
      {"exit", F("saddr_fam", "=", "3"), "saddr_fam must be 2 or 10: have 3"},
      {"exit", F("saddr_fam", "=", "x"), "parsing \"x\": invalid syntax"},
      {"exit", F("a0", "=", "abc"), "parsing \"abc\": invalid syntax"},
      {"exit", F("a0", "=", "4294967296"), "parsing \"4294967296\": value out of range"},
      {"exit", F("a0", "=", "-2147483649"), "parsing \"-2147483649\": value out of range"},
      {"exit", F("a0", "=", "+5"), "parsing \"+5\": invalid syntax"},
      {"exit", F("pid", "=", "08"), "parsing \"08\": invalid syntax"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(Syscall(c.list, "always", {c.filter})),
              "failed to add filter '" + c.filter.String() + "': " + c.want)
        << c.list << " " << c.filter.String();
  }
}

TEST(BuildTest, ListAndActionErrorsComeFirst) {
  EXPECT_EQ(ErrorOf(Syscall("entry", "always", {F("bad", "=", "1")})), "invalid list 'entry'");
  EXPECT_EQ(ErrorOf(Syscall("exit", "", {F("bad", "=", "1")})), "invalid action ''");
  EXPECT_EQ(ErrorOf(Syscall("exit", "sometimes", {})), "invalid action 'sometimes'");
  // Filters are checked before syscalls, and the first failing filter wins.
  EXPECT_EQ(ErrorOf(Syscall("exit", "always", {F("pid", "=", "1"), F("bad", "=", "1"), F("worse", "?", "1")},
                            {"nosuchcall"})),
            "failed to add filter 'bad = 1': invalid field 'bad' on left");
}

TEST(BuildTest, UnknownFilterTypeIsSkipped) {
  FilterSpec odd{static_cast<FilterType>(7), "bad", "??", "x"};
  auto d = MustBuild(Syscall("exit", "always", {odd, F("pid", "=", "3")}));
  ASSERT_EQ(d.head.field_count, 1u);
  EXPECT_EQ(d.fields()[0], (Field{AUDIT_PID, 3, AUDIT_EQUAL}));
}

TEST(BuildTest, SyscallMask) {
  // x86_64 numbers from the kernel's table: open 2, openat 257, creat 85.
  auto d = MustBuild(Syscall("exit", "always", {}, {"open", "openat", "creat", "59"}));
  EXPECT_TRUE(d.HasSyscall(2));
  EXPECT_TRUE(d.HasSyscall(257));
  EXPECT_TRUE(d.HasSyscall(85));
  EXPECT_TRUE(d.HasSyscall(59));
  EXPECT_EQ(d.SyscallCount(), 4);

  // b32 resolves names in the i386 table (open is 5 there), wherever the
  // arch filter stands relative to the list of syscalls.
  auto i386 = MustBuild(Syscall("exit", "always", {F("arch", "=", "b32")}, {"open", "socketcall"}));
  EXPECT_TRUE(i386.HasSyscall(5));
  EXPECT_TRUE(i386.HasSyscall(102));
  EXPECT_EQ(i386.SyscallCount(), 2);

  auto last = MustBuild(Syscall("exit", "always", {}, {"2047"}));
  EXPECT_EQ(last.head.mask[63], 0x80000000u);
  EXPECT_EQ(last.SyscallCount(), 1);

  // "all" then names: only the names; names then "all": everything.
  auto named = MustBuild(Syscall("exit", "always", {}, {"all", "open"}));
  EXPECT_EQ(named.SyscallCount(), 1);
  EXPECT_TRUE(named.HasSyscall(2));
  EXPECT_TRUE(MustBuild(Syscall("exit", "always", {}, {"open", "all"})).AllSyscalls());
  EXPECT_TRUE(MustBuild(Syscall("exit", "always", {}, {"all"})).AllSyscalls());
}

TEST(BuildTest, SyscallErrors) {
  struct Case {
    std::vector<FilterSpec> filters;
    std::string syscall;
    std::string want;
  } cases[] = {
      {{}, "2048", "invalid syscall number 2048"},
      {{}, "-1", "invalid syscall number 4294967295"},
      {{}, "get_kern", "failed to add syscall 'get_kern': unknown syscall 'get_kern' for arch x86_64"},
      {{F("arch", "=", "b32")},
       "openat2x",
       "failed to add syscall 'openat2x': unknown syscall 'openat2x' for arch i386"},
      // x86_64-only names are unknown to i386.
      {{F("arch", "=", "b32")},
       "arch_prctl2",
       "failed to add syscall 'arch_prctl2': unknown syscall 'arch_prctl2' for arch i386"},
      {{F("arch", "=", "mips")}, "open", "failed to add syscall 'open': syscall table not found for arch mips"},
      {{},
       "99999999999999999999",
       "failed to add syscall '99999999999999999999': failed to parse syscall number '99999999999999999999': parsing "
       "\"99999999999999999999\": value out of range"},
      // A number past 32 bits is refused, not truncated into a small one.
      {{},
       "4294967298",
       "failed to add syscall '4294967298': failed to parse syscall number '4294967298': parsing \"4294967298\": value "
       "out "
       "of range"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(Syscall("exit", "always", c.filters, {c.syscall})), c.want) << c.syscall;
  }
}

TEST(BuildTest, KeysAreJoinedIntoTheLastField) {
  auto d = MustBuild(Syscall("exit", "always", {F("key", "=", "first"), F("pid", "=", "1")}, {"open"}, {"a", "b"}));
  auto fields = d.fields();
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0], (Field{AUDIT_FILTERKEY, 5, AUDIT_EQUAL}));
  EXPECT_EQ(fields[1], (Field{AUDIT_PID, 1, AUDIT_EQUAL}));
  EXPECT_EQ(fields[2], (Field{AUDIT_FILTERKEY, 3, AUDIT_EQUAL}));
  EXPECT_EQ(d.buf, std::string("first") +
                       "a\x01"
                       "b");
  // Quote characters are ordinary key characters.
  auto q = MustBuild(Syscall("exit", "always", {}, {}, {"\"remote_shell\""}));
  EXPECT_EQ(q.buf, "\"remote_shell\"");
}

TEST(BuildTest, Limits) {
  const std::string key256(256, 'k');
  EXPECT_EQ(MustBuild(Syscall("exit", "always", {}, {}, {key256})).buf, key256);
  EXPECT_EQ(ErrorOf(Syscall("exit", "always", {}, {}, {key256 + "k"})),
            "failed to add keys [" + key256 + "k]: key cannot be longer than 256");
  // The limit is on the joined keys: 128 + separator + 128 is 257.
  EXPECT_EQ(ErrorOf(Syscall("exit", "always", {}, {}, {std::string(128, 'a'), std::string(128, 'b')})),
            "failed to add keys [" + std::string(128, 'a') + "," + std::string(128, 'b') +
                "]: key cannot be longer than 256");
  EXPECT_EQ(ErrorOf(Syscall("exit", "always", {F("key", "=", key256 + "k")})),
            "failed to add filter 'key = " + key256 + "k': key cannot be longer than 256");

  const std::string path4096 = "/" + std::string(4095, 'p');
  auto d = MustBuild(Syscall("exit", "always", {F("path", "=", path4096)}));
  EXPECT_EQ(d.head.buflen, 4096u);
  EXPECT_EQ(ErrorOf(Syscall("exit", "always", {F("path", "=", path4096 + "p")})),
            "failed to add filter 'path = " + path4096 + "p': path cannot be longer than 4096");

  std::vector<FilterSpec> filters(64, F("pid", "=", "1"));
  EXPECT_EQ(MustBuild(Syscall("exit", "always", filters)).head.field_count, 64u);
  // 63 filters and a key are 64 fields too; one more filter is too many.
  std::vector<FilterSpec> f63(63, F("pid", "=", "1"));
  EXPECT_EQ(MustBuild(Syscall("exit", "always", f63, {}, {"k"})).head.field_count, 64u);
  filters.push_back(F("pid", "=", "1"));
  EXPECT_EQ(ErrorOf(Syscall("exit", "always", filters)), "too many filters and keys, only 64 total are supported");
  EXPECT_EQ(ErrorOf(Syscall("exit", "always", f63, {}, {"k", "l"})), "<built>");
  f63.push_back(F("pid", "=", "1"));
  EXPECT_EQ(ErrorOf(Syscall("exit", "always", f63, {}, {"k"})),
            "too many filters and keys, only 64 total are supported");
}

TEST(BuildTest, StringBufferIsPaddedToFourBytes) {
  for (size_t len : {1u, 2u, 3u, 4u, 5u}) {
    auto b = Build(Syscall("exit", "always", {}, {}, {std::string(len, 'x')}));
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->size(), 1040 + (len + 3) / 4 * 4) << len;
    Decode(*b);  // checks buflen and zero padding
  }
  auto five = Build(Syscall("exit", "always", {}, {}, {"abcde"}));
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(five->size(), 1048u);
}

TEST(BuildTest, InterfieldComparisons) {
  struct Case {
    std::string l, op, r;
    uint32_t code;
  } cases[] = {
      {"uid", "=", "obj_uid", AUDIT_COMPARE_UID_TO_OBJ_UID},
      {"obj_gid", "!=", "gid", AUDIT_COMPARE_GID_TO_OBJ_GID},
      {"euid", "=", "obj_uid", AUDIT_COMPARE_EUID_TO_OBJ_UID},
      {"egid", "=", "obj_gid", AUDIT_COMPARE_EGID_TO_OBJ_GID},
      {"auid", "!=", "obj_uid", AUDIT_COMPARE_AUID_TO_OBJ_UID},
      {"suid", "=", "obj_uid", AUDIT_COMPARE_SUID_TO_OBJ_UID},
      {"sgid", "=", "obj_gid", AUDIT_COMPARE_SGID_TO_OBJ_GID},
      {"fsuid", "=", "obj_uid", AUDIT_COMPARE_FSUID_TO_OBJ_UID},
      {"fsgid", "=", "obj_gid", AUDIT_COMPARE_FSGID_TO_OBJ_GID},
      {"auid", "=", "uid", AUDIT_COMPARE_UID_TO_AUID},
      {"uid", "=", "euid", AUDIT_COMPARE_UID_TO_EUID},
      {"uid", "=", "fsuid", AUDIT_COMPARE_UID_TO_FSUID},
      {"uid", "=", "suid", AUDIT_COMPARE_UID_TO_SUID},
      {"auid", "=", "fsuid", AUDIT_COMPARE_AUID_TO_FSUID},
      {"auid", "=", "suid", AUDIT_COMPARE_AUID_TO_SUID},
      {"euid", "=", "auid", AUDIT_COMPARE_AUID_TO_EUID},
      {"euid", "=", "suid", AUDIT_COMPARE_EUID_TO_SUID},
      {"euid", "=", "fsuid", AUDIT_COMPARE_EUID_TO_FSUID},
      {"suid", "=", "fsuid", AUDIT_COMPARE_SUID_TO_FSUID},
      {"gid", "=", "egid", AUDIT_COMPARE_GID_TO_EGID},
      {"gid", "=", "fsgid", AUDIT_COMPARE_GID_TO_FSGID},
      {"gid", "=", "sgid", AUDIT_COMPARE_GID_TO_SGID},
      {"egid", "=", "fsgid", AUDIT_COMPARE_EGID_TO_FSGID},
      {"egid", "=", "sgid", AUDIT_COMPARE_EGID_TO_SGID},
      {"fsgid", "=", "sgid", AUDIT_COMPARE_SGID_TO_FSGID},
  };
  for (const auto& c : cases) {
    auto d = MustBuild(Syscall("exit", "always", {C(c.l, c.op, c.r)}));
    ASSERT_EQ(d.head.field_count, 1u);
    EXPECT_EQ(d.fields()[0],
              (Field{AUDIT_FIELD_COMPARE, c.code, static_cast<uint32_t>(c.op == "=" ? AUDIT_EQUAL : AUDIT_NOT_EQUAL)}))
        << c.l << c.op << c.r;
  }
}

TEST(BuildTest, InterfieldComparisonErrors) {
  struct Case {
    FilterSpec c;
    std::string want;
  } cases[] = {
      {C("uid", "~", "obj_uid"), "invalid operator '~'"},
      {C("uid", "<", "obj_uid"), "invalid operator '<', only '=' or '!=' can be used"},
      {C("nouid", "=", "obj_uid"), "invalid field 'nouid' on left"},
      {C("uid", "=", "noobj"), "invalid field 'noobj' on right"},
      {C("pid", "=", "uid"), "field 'pid' cannot be used in an interfield comparison"},
      {C("uid", "=", "gid"), "field 'gid' cannot be used in an interfield comparison"},
      {C("uid", "=", "uid"), "field 'uid' cannot be used in an interfield comparison"},
      {C("obj_uid", "=", "obj_gid"), "field 'obj_gid' cannot be used in an interfield comparison"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(Syscall("exit", "always", {c.c})),
              "failed to add interfield comparison '" + c.c.String() + "': " + c.want);
  }
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/rule-build-test-XXXXXX";
    const char* p = ::mkdtemp(tmpl);
    path_ = p ? p : "";
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(BuildTest, FileWatches) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.path() + "/file";
  ASSERT_EQ(::close(::creat(file.c_str(), 0600)), 0);

  struct Case {
    std::string path;
    std::vector<AccessType> perms;
    uint32_t field;
    std::string cleaned;
    uint32_t perm;
  } cases[] = {
      {dir.path() + "/", {}, AUDIT_DIR, dir.path(), 15},
      {dir.path() + "//./sub/../", {AccessType::Write, AccessType::Attribute}, AUDIT_DIR, dir.path(), 10},
      {file, {AccessType::Read, AccessType::Execute}, AUDIT_WATCH, file, 5},
      {dir.path() + "/missing", {AccessType::Execute}, AUDIT_WATCH, dir.path() + "/missing", 1},
      {"/../" + dir.path().substr(1) + "/file", {AccessType::Write}, AUDIT_WATCH, file, 2},
      // Values outside the four kinds add nothing.
      {file, {static_cast<AccessType>(9), AccessType::Read}, AUDIT_WATCH, file, 4},
  };
  for (const auto& c : cases) {
    FileWatchRule w;
    w.Path = c.path;
    w.Permissions = c.perms;
    w.Keys = {"k1", "k2"};
    auto d = MustBuild(w);
    EXPECT_EQ(d.head.flags, static_cast<uint32_t>(AUDIT_FILTER_EXIT)) << c.path;
    EXPECT_EQ(d.head.action, static_cast<uint32_t>(AUDIT_ALWAYS));
    EXPECT_TRUE(d.AllSyscalls());
    auto fields = d.fields();
    ASSERT_EQ(fields.size(), 3u) << c.path;
    EXPECT_EQ(fields[0], (Field{c.field, static_cast<uint32_t>(c.cleaned.size()), AUDIT_EQUAL})) << c.path;
    EXPECT_EQ(fields[1], (Field{AUDIT_PERM, c.perm, AUDIT_EQUAL})) << c.path;
    EXPECT_EQ(fields[2], (Field{AUDIT_FILTERKEY, 5, AUDIT_EQUAL}));
    EXPECT_EQ(d.buf, c.cleaned + "k1\x01k2") << c.path;
  }
}

TEST(BuildTest, FileWatchErrors) {
  struct Case {
    std::string path;
    std::vector<std::string> keys;
    std::string want;
  } cases[] = {
      {"etc/passwd", {}, "path must be absolute: etc/passwd"},
      {"", {}, "path must be absolute: ."},
      {"a/../..", {}, "path must be absolute: .."},
      {"/" + std::string(4096, 'p'), {}, "path cannot be longer than 4096"},
      {"/etc/passwd",
       {std::string(257, 'k')},
       "failed to add keys [" + std::string(257, 'k') + "]: key cannot be longer than 256"},
  };
  for (const auto& c : cases) {
    FileWatchRule w;
    w.Path = c.path;
    w.Keys = c.keys;
    EXPECT_EQ(ErrorOf(w), c.want) << c.path;
  }
}

TEST(BuildTest, OtherRecordsAreRefused) {
  DeleteAllRule d;
  d.Keys = {"k"};
  EXPECT_EQ(ErrorOf(d), "unknown rule type: rule::DeleteAllRule");
  struct Custom : Rule {
    Type TypeOf() const override { return Type::AppendSyscall; }
  } custom;
  EXPECT_EQ(ErrorOf(custom).rfind("unknown rule type: ", 0), 0u);
}

TEST(BuildTest, TextForms) {
  EXPECT_EQ(ToString(AccessType::Read), "read");
  EXPECT_EQ(ToString(AccessType::Write), "write");
  EXPECT_EQ(ToString(AccessType::Execute), "execute");
  EXPECT_EQ(ToString(AccessType::Attribute), "attribute");
  EXPECT_EQ(ToString(static_cast<AccessType>(0)), "unknown");
  EXPECT_EQ(F("auid", ">=", "1000").String(), "auid >= 1000");
  EXPECT_EQ(FilterSpec{}.String(), "  ");
  SyscallRule s;
  FileWatchRule w;
  DeleteAllRule d;
  EXPECT_EQ(s.TypeOf(), Type::AppendSyscall);
  EXPECT_EQ(w.TypeOf(), Type::FileWatch);
  EXPECT_EQ(d.TypeOf(), Type::DeleteAll);
  EXPECT_EQ(static_cast<int>(d.TypeOf()), 1);
  EXPECT_EQ(static_cast<int>(w.TypeOf()), 2);
  EXPECT_EQ(static_cast<int>(s.TypeOf()), 3);
}

}  // namespace
}  // namespace rule
