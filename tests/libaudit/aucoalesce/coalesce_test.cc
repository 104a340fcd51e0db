#include "libaudit/aucoalesce/coalesce.h"

#include <gtest/gtest.h>

#include "libaudit/aucoalesce/records.h"

namespace aucoalesce {
namespace {

using testrecords::Parse;

// A mkdir by root (uid 0) from a login session of user 1000.
const char* kSyscallMkdir =
    "type=SYSCALL msg=audit(1700000000.123:100): arch=c000003e syscall=83 success=yes exit=0 a0=7ffd1 a1=1ed "
    "a2=0 a3=0 items=2 ppid=999 pid=1234 auid=1000 uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 "
    "tty=pts0 ses=3 comm=\"mkdir\" exe=\"/usr/bin/mkdir\" subj=unconfined key=\"dirs\"";

std::vector<std::string> Texts(const std::vector<runtime::Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.message());
  return out;
}

bool HasWarning(const Event& e, const std::string& text) {
  for (const auto& w : e.Warnings) {
    if (w.message() == text) return true;
  }
  return false;
}

Event Coalesce(const std::string& text) {
  auto msgs = Parse(text);
  auto r = CoalesceMessages(msgs);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(r.value()) : Event{};
}

TEST(CoalesceMessages, ErrorsThatPreventAnEvent) {
  struct Case {
    const char* records;
    const char* error;
  } cases[] = {
      {"", "messages is empty"},
      {"type=EOE msg=audit(1700000000.123:100):", "messages is empty"},
      {"type=CWD msg=audit(1700000000.123:100): cwd=\"/root\"\n"
       "type=PATH msg=audit(1700000000.123:100): item=0 name=\"/tmp\" nametype=NORMAL",
       "missing syscall message in compound event"},
  };
  for (const auto& c : cases) {
    auto msgs = Parse(c.records);
    auto r = CoalesceMessages(msgs);
    ASSERT_FALSE(r.ok()) << c.records;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(CoalesceMessages, TrailingEoeIsIgnoredAndItemsStayOnlyInASingleRecord) {
  Event single = Coalesce(std::string(kSyscallMkdir) + "\ntype=EOE msg=audit(1700000000.123:100):");
  EXPECT_EQ(single.Data.at("items"), "2");
  EXPECT_EQ(single.Type, auparse::kTypeSyscall);
  EXPECT_EQ(single.Sequence, 100u);

  Event compound = Coalesce(std::string(kSyscallMkdir) +
                            "\ntype=CWD msg=audit(1700000000.123:100): cwd=\"/root\""
                            "\ntype=EOE msg=audit(1700000000.123:100):");
  EXPECT_FALSE(compound.Data.contains("items"));
  EXPECT_EQ(compound.Process.CWD, "/root");
}

TEST(CoalesceMessages, SyscallRecordFieldsAreSorted) {
  Event e = Coalesce(std::string(kSyscallMkdir) +
                     "\ntype=PROCTITLE msg=audit(1700000000.123:100): proctitle=6D6B646972002F746D702F78");
  EXPECT_EQ(e.Result, "success");
  EXPECT_EQ(e.Session, "3");
  EXPECT_EQ(e.Tags, std::vector<std::string>{"dirs"});
  EXPECT_EQ(e.Category, AuditEventType::kAuditRule);
  EXPECT_EQ(e.User.IDs.at("auid"), "1000");
  EXPECT_EQ(e.User.IDs.at("fsgid"), "0");
  EXPECT_EQ(e.User.SELinux.at("user"), "unconfined");
  EXPECT_FALSE(e.Data.contains("result"));
  EXPECT_FALSE(e.Data.contains("ses"));
  EXPECT_FALSE(e.Data.contains("uid"));
  EXPECT_EQ(e.Data.at("syscall"), "mkdir");
  EXPECT_EQ(e.Data.at("tty"), "pts0");
  EXPECT_EQ(e.Summary.Actor.Primary, "1000");
  EXPECT_EQ(e.Summary.Actor.Secondary, "0");
  EXPECT_EQ(e.Summary.Action, "created-directory");
  EXPECT_EQ(e.Summary.How, "/usr/bin/mkdir");
  // Process fields leave the data.
  EXPECT_EQ(e.Process.PID, "1234");
  EXPECT_EQ(e.Process.PPID, "999");
  EXPECT_EQ(e.Process.Name, "mkdir");
  EXPECT_EQ(e.Process.Exe, "/usr/bin/mkdir");
  EXPECT_EQ(e.Process.Title, "mkdir /tmp/x");
  for (const char* k : {"pid", "ppid", "comm", "exe", "proctitle", "cwd"}) EXPECT_FALSE(e.Data.contains(k)) << k;
}

// Keys of the other records join the syscall record's: the first value of
// a key stays (a later one is a warning), a key the syscall record gave up
// ("items") can come back, and the data stay ordered by key however many
// fields an event has.
TEST(CoalesceMessages, ManyFieldsFromSeveralRecords) {
  std::string many = "type=BPRM_FCAPS msg=audit(1700000000.123:100):";
  for (int i = 0; i < 150; ++i) many += " f" + std::to_string(i) + "=v" + std::to_string(i);
  many += " pid=77 items=9 tty=pts9";
  Event e = Coalesce(std::string(kSyscallMkdir) + "\n" + many + "\ntype=CWD msg=audit(1700000000.123:100): cwd=\"/\"");
  for (int i = 0; i < 150; ++i) {
    auto it = e.Data.find("f" + std::to_string(i));
    ASSERT_NE(it, e.Data.end()) << i;
    EXPECT_EQ(it->second, "v" + std::to_string(i));
  }
  EXPECT_EQ(e.Data.at("items"), "9");
  EXPECT_EQ(e.Data.at("tty"), "pts0");
  EXPECT_EQ(e.Process.PID, "1234");
  EXPECT_EQ(e.Process.CWD, "/");
  EXPECT_EQ(Texts(e.Warnings), (std::vector<std::string>{"duplicate key (pid) from BPRM_FCAPS message",
                                                         "duplicate key (tty) from BPRM_FCAPS message"}));
  std::string previous;
  for (const auto& [k, v] : e.Data) {
    EXPECT_LT(previous, k);
    previous = k;
  }
}

const char* kAvcSyscall =
    "type=SYSCALL msg=audit(1700000200.000:300): arch=c000003e syscall=257 success=no exit=-13 a0=ffffff9c "
    "a1=7f00 a2=0 a3=0 items=1 ppid=1 pid=4242 auid=4294967295 uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 "
    "fsgid=0 tty=(none) ses=4294967295 comm=\"cupsd\" exe=\"/usr/sbin/cupsd\" key=(null)";

TEST(CoalesceMessages, CompoundEventLedByAnAvcRecord) {
  Event e = Coalesce(
      "type=AVC msg=audit(1700000200.000:300): apparmor=\"DENIED\" operation=\"open\" profile=\"/usr/sbin/cupsd\" "
      "name=\"/etc/shadow\" pid=4242 comm=\"cupsd\" requested_mask=\"r\" denied_mask=\"r\" fsuid=0 ouid=0\n" +
      std::string(kAvcSyscall) +
      "\ntype=PATH msg=audit(1700000200.000:300): item=0 name=\"/etc/shadow\" inode=12 dev=08:01 mode=0100640 "
      "ouid=0 ogid=42 rdev=00:00 nametype=NORMAL");
  EXPECT_EQ(e.Type, auparse::kTypeAvc);
  EXPECT_EQ(e.Category, AuditEventType::kMACDecision);
  EXPECT_EQ(e.Summary.Action, "violated-apparmor-policy");
  EXPECT_EQ(e.Summary.Object.Type, "policy");
  EXPECT_EQ(e.Summary.Object.Primary, "open");
  EXPECT_EQ(e.Summary.Object.Secondary, "r");
  // The AVC entry has no hints of its own; the openat entry's follow.
  EXPECT_EQ(e.ECS.Event.Category, std::vector<std::string>{"file"});
  EXPECT_EQ(e.ECS.Event.Type, std::vector<std::string>{"info"});
  EXPECT_EQ(e.ECS.Event.Outcome, "failure");
  EXPECT_EQ(e.Data.at("apparmor"), "DENIED");
  EXPECT_EQ(e.Data.at("fsuid"), "0");  // AVC fields are not sorted into ids
  EXPECT_EQ(e.Process.PID, "4242");
  EXPECT_EQ(e.Process.Name, "cupsd");
  EXPECT_TRUE(HasWarning(e, "duplicate key (pid) from AVC message")) << testing::PrintToString(Texts(e.Warnings));
  EXPECT_TRUE(HasWarning(e, "duplicate key (comm) from AVC message"));
  EXPECT_EQ(e.Paths.size(), 1u);
  EXPECT_FALSE(e.File.has_value());  // the chosen entry's object is not a file
  EXPECT_EQ(e.Summary.Actor.Primary, "unset");
}

TEST(CoalesceMessages, AvcEntryChosenByHasFields) {
  struct Case {
    const char* fields;
    const char* action;  // empty: no entry
  } cases[] = {
      {"seresult=denied seperms=read pid=1 scontext=a tcontext=b tclass=file", "violated-selinux-policy"},
      {"apparmor=\"DENIED\" operation=\"open\" denied_mask=\"r\" pid=1", "violated-apparmor-policy"},
      {"apparmor=\"DENIED\" seresult=denied operation=\"open\" denied_mask=\"r\"", "violated-apparmor-policy"},
      {"pid=1 comm=\"x\"", ""},
  };
  for (const auto& c : cases) {
    Event e = Coalesce(std::string("type=AVC msg=audit(1700000200.000:301): ") + c.fields);
    EXPECT_EQ(e.Summary.Action, c.action) << c.fields;
    EXPECT_EQ(HasWarning(e, "no normalization found for event"), *c.action == '\0') << c.fields;
  }
}

TEST(CoalesceMessages, SyscallWithoutEntryUsesTheCatchAll) {
  Event e = Coalesce(
      "type=SYSCALL msg=audit(1700000000.000:1): arch=c000003e syscall=39 success=yes exit=5 pid=5 uid=0 auid=0 "
      "ses=1 comm=\"x\" exe=\"/x\"");
  EXPECT_EQ(e.Data.at("syscall"), "getpid");
  EXPECT_EQ(e.Summary.Action, "");
  EXPECT_EQ(e.ECS.Event.Category, std::vector<std::string>{"process"});
  EXPECT_EQ(e.ECS.Event.Type, std::vector<std::string>{"info"});
  EXPECT_TRUE(e.Warnings.empty()) << testing::PrintToString(Texts(e.Warnings));

  // No syscall field: the record's own failure, then no entry.
  Event bad = Coalesce("type=SYSCALL msg=audit(1700000000.000:2): arch=c000003e success=yes pid=5");
  EXPECT_TRUE(HasWarning(bad, "no normalization found for event")) << testing::PrintToString(Texts(bad.Warnings));
  EXPECT_EQ(bad.Warnings.size(), 2u);
}

const char* kExecveSyscall =
    "type=SYSCALL msg=audit(1700000300.000:500): arch=c000003e syscall=59 success=yes exit=0 a0=1 a1=2 a2=3 a3=0 "
    "items=2 ppid=10 pid=11 auid=1000 uid=1000 gid=1000 euid=1000 suid=1000 fsuid=1000 egid=1000 sgid=1000 "
    "fsgid=1000 tty=pts0 ses=2 comm=\"tool\" exe=\"/usr/bin/tool\"\n";

// A program named with a newline: the kernel writes "comm" in hex, and the
// process name must be the decoded bytes, not the hex text.
TEST(CoalesceMessages, HexCommIsTheProcessName) {
  Event e = Coalesce(
      "type=SYSCALL msg=audit(1700000000.123:100): arch=c000003e syscall=59 success=yes exit=0 a0=1 a1=2 a2=3 a3=4 "
      "items=0 ppid=1 pid=2 auid=0 uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=pts0 ses=1 "
      "comm=77650A6972 exe=2F746D702F77650A6972 key=\"k\"");
  EXPECT_EQ(e.Process.Name, "we\nir");
  EXPECT_EQ(e.Process.Exe, "/tmp/we\nir");
}

TEST(CoalesceMessages, ExecveArguments) {
  struct Case {
    const char* name;
    const char* records;
    std::vector<std::string> args;
    const char* warning;
  } cases[] = {
      {"one record",
       "type=EXECVE msg=audit(1700000300.000:500): argc=3 a0=\"tool\" a1=\"-x\" a2=2F746D70",
       {"tool", "-x", "/tmp"},
       ""},
      {"missing argument",
       "type=EXECVE msg=audit(1700000300.000:500): argc=3 a0=\"tool\" a1=\"-x\"",
       {},
       "failed to find arg a2"},
      {"list over two records",
       "type=EXECVE msg=audit(1700000300.000:500): argc=4 a0=\"tool\" a1=\"one\"\n"
       "type=EXECVE msg=audit(1700000300.000:500): a2=\"two\" a3=\"three\"",
       {"tool", "one", "two", "three"},
       ""},
      {"argument split within a record",
       "type=EXECVE msg=audit(1700000300.000:500): argc=2 a0=\"tool\" a1_len=6 a1[0]=\"abc\" a1[1]=\"def\"",
       {"tool", "abcdef"},
       ""},
      {"argument split across records",
       "type=EXECVE msg=audit(1700000300.000:500): argc=3 a0=\"tool\" a1_len=10 a1[0]=\"abcde\"\n"
       "type=EXECVE msg=audit(1700000300.000:500): a1[1]=6667686A6B a2=\"end\"",
       {"tool", "abcdefghjk", "end"},
       ""},
      {"lost piece",
       "type=EXECVE msg=audit(1700000300.000:500): argc=2 a0=\"tool\" a1_len=10 a1[0]=\"abcde\"\n"
       "type=EXECVE msg=audit(1700000300.000:500): a1[2]=\"xyz\"",
       {},
       "failed to find arg a1"},
      {"no argc", "type=EXECVE msg=audit(1700000300.000:500): a0=\"tool\"", {}, "argc key not found in EXECVE message"},
      {"empty and odd arguments kept",
       "type=EXECVE msg=audit(1700000300.000:500): argc=6 a0=\"/bin/true\" a1=\"x\" a2=\"\" a3=\"?\" a4=\"(null)\" "
       "a5=\"y\"",
       {"/bin/true", "x", "", "?", "(null)", "y"},
       ""},
      {"repeated argument and piece: the first counts",
       "type=EXECVE msg=audit(1700000300.000:500): argc=3 a0=\"tool\" a1=\"first\" a2_len=4 a2[0]=\"ab\"\n"
       "type=EXECVE msg=audit(1700000300.000:500): a1=\"second\" a2[0]=\"xy\" a2[1]=\"cd\"",
       {"tool", "first", "abcd"},
       ""},
      {"empty last argument over two records",
       "type=EXECVE msg=audit(1700000300.000:500): argc=3 a0=\"tool\" a1=\"\"\n"
       "type=EXECVE msg=audit(1700000300.000:500): a2=\"\"",
       {"tool", "", ""},
       ""},
  };
  for (const auto& c : cases) {
    Event e = Coalesce(std::string(kExecveSyscall) + c.records);
    EXPECT_EQ(e.Process.Args, c.args) << c.name;
    if (*c.warning) {
      EXPECT_TRUE(HasWarning(e, c.warning)) << c.name << ": " << testing::PrintToString(Texts(e.Warnings));
    } else {
      EXPECT_TRUE(e.Warnings.empty()) << c.name << ": " << testing::PrintToString(Texts(e.Warnings));
      EXPECT_FALSE(e.Data.contains("a1_len")) << c.name;  // only argc of the EXECVE fields reaches the data
    }
  }
  Event e = Coalesce(std::string(kExecveSyscall) + cases[0].records);
  EXPECT_EQ(e.Data.at("argc"), "3");
  EXPECT_EQ(e.Data.at("a0"), "1");  // the syscall record's own a0
}

std::string PathRecord(int item, const std::string& name, const std::string& nametype, const std::string& mode) {
  return "type=PATH msg=audit(1700000000.123:100): item=" + std::to_string(item) + " name=\"" + name +
         "\" inode=" + std::to_string(100 + item) + " dev=08:01 mode=" + mode +
         " ouid=1000 ogid=1000 rdev=00:00 obj=system_u:object_r:tmp_t:s0 nametype=" + nametype + "\n";
}

TEST(CoalesceMessages, FileObjectByPathIndex) {
  struct Case {
    const char* name;
    std::string paths;
    const char* object;
    const char* type;
  } cases[] = {
      {"mkdir: index 1 is the new directory",
       PathRecord(0, "/tmp/", "PARENT", "040777") + PathRecord(1, "/tmp/x", "CREATE", "040755"), "/tmp/x", "directory"},
      {"one record: the index falls back to 0", PathRecord(0, "/tmp/x", "CREATE", "040755"), "/tmp/x", "directory"},
      {"parents are passed over",
       PathRecord(0, "/a/", "PARENT", "040755") + PathRecord(1, "/a/", "PARENT", "040755") +
           PathRecord(2, "/a/b", "CREATE", "0100644"),
       "/a/b", "file"},
      {"all parents: the record at the index",
       PathRecord(0, "/p0/", "PARENT", "040700") + PathRecord(1, "/p1/", "UNKNOWN", "040701"), "/p1/", "directory"},
  };
  for (const auto& c : cases) {
    Event e = Coalesce(std::string(kSyscallMkdir) + "\n" + c.paths);
    ASSERT_TRUE(e.File.has_value()) << c.name;
    EXPECT_EQ(e.Summary.Object.Primary, c.object) << c.name;
    EXPECT_EQ(e.File->Path, c.object) << c.name;
    EXPECT_EQ(e.Summary.Object.Type, c.type) << c.name;
    EXPECT_EQ(e.File->UID, "1000") << c.name;
    EXPECT_EQ(e.File->SELinux.at("domain"), "tmp_t") << c.name;
  }
}

// An event of more records than usual keeps them all, in order.
TEST(CoalesceMessages, ManyRecords) {
  std::string records = std::string(kSyscallMkdir) + "\n";
  for (int i = 0; i < 40; ++i) records += PathRecord(i, "/d" + std::to_string(i), "UNKNOWN", "040755");
  records += "type=EOE msg=audit(1700000000.123:100):";
  Event e = Coalesce(records);
  ASSERT_EQ(e.Paths.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(e.Paths[static_cast<size_t>(i)].at("name"), "/d" + std::to_string(i));
  EXPECT_TRUE(e.Warnings.empty()) << testing::PrintToString(Texts(e.Warnings));
}

TEST(CoalesceMessages, FileModeAndObjectType) {
  struct Case {
    const char* mode;
    const char* file_mode;
    const char* type;
    const char* warning;
  } cases[] = {
      {"040755", "0755", "directory", ""},
      {"0100644", "0644", "file", ""},
      {"0104755", "4755", "file", ""},
      {"020620", "0620", "character-device", ""},
      {"060660", "0660", "block-device", ""},
      {"010600", "0600", "named-pipe", ""},
      {"0120777", "0777", "symlink", ""},
      {"0140755", "0755", "socket", ""},
      {"0644", "0644", "file", ""},  // no type bits: the entry's what stays
      {"12x", "", "file", "failed to set file object: failed to parse file mode: parsing \"12x\": invalid syntax"},
  };
  const char* open =
      "type=SYSCALL msg=audit(1700000000.5:7): arch=c000003e syscall=257 success=yes exit=3 a0=ffffff9c a1=1 "
      "a2=0 a3=0 items=1 ppid=1 pid=2 auid=0 uid=0 ses=1 comm=\"cat\" exe=\"/usr/bin/cat\"\n";
  for (const auto& c : cases) {
    Event e =
        Coalesce(std::string(open) + "type=PATH msg=audit(1700000000.5:7): item=0 name=\"/x\" inode=5 mode=" + c.mode +
                 " nametype=NORMAL");
    ASSERT_TRUE(e.File.has_value()) << c.mode;
    EXPECT_EQ(e.File->Mode, c.file_mode) << c.mode;
    EXPECT_EQ(e.Summary.Object.Type, c.type) << c.mode;
    EXPECT_EQ(e.File->Inode, "5") << c.mode;
    if (*c.warning) {
      EXPECT_TRUE(HasWarning(e, c.warning)) << testing::PrintToString(Texts(e.Warnings));
    } else {
      EXPECT_TRUE(e.Warnings.empty()) << c.mode << testing::PrintToString(Texts(e.Warnings));
    }
  }
}

TEST(CoalesceMessages, HowPrefersTheCommandNameOfInterpreters) {
  struct Case {
    const char* exe;
    const char* how;
  } cases[] = {
      {"/usr/bin/python3.11", "backup"},
      {"/usr/bin/shred", "backup"},  // a plain prefix test
      {"/usr/bin/bash", "backup"},
      {"/usr/bin/perl", "backup"},
      {"/bin/ls", "/bin/ls"},
      {"/usr/local/bin/python3", "/usr/local/bin/python3"},
  };
  for (const auto& c : cases) {
    Event e = Coalesce(std::string("type=SYSCALL msg=audit(1.0:1): arch=c000003e syscall=39 success=yes pid=1 ") +
                       "comm=\"backup\" exe=\"" + c.exe + "\"");
    EXPECT_EQ(e.Summary.How, c.how) << c.exe;
  }
}

TEST(CoalesceMessages, EcsEntityWrites) {
  auto tables = LoadNormalizationConfig(
      "normalizations:\n- action: probe\n  record_types: USER\n"
      "  ecs:\n    mappings:\n    - {from: data.v, to: user}\n    - {from: data.v, to: group}\n");
  ASSERT_TRUE(tables.ok()) << tables.error().message();
  struct Case {
    const char* field;  // empty: absent
    const char* name;
    const char* id;
  } cases[] = {
      {"", "", "unset"},
      {"v=unset", "", "unset"},
      {"v=4294967295", "", "unset"},
      {"v=-1", "", "unset"},
      {"v=1000", "", "1000"},
      {"v=alice", "alice", ""},
      {"v=18446744073709551615", "", "18446744073709551615"},
      {"v=18446744073709551616", "18446744073709551616", ""},
  };
  for (const auto& c : cases) {
    auto msgs = Parse(std::string("type=USER msg=audit(1.0:1): pid=1 uid=0 auid=0 ses=1 msg='op=x ") + c.field + "'");
    auto r = CoalesceMessages(msgs, *tables);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->ECS.User.Name, c.name) << c.field;
    EXPECT_EQ(r->ECS.User.ID, c.id) << c.field;
    EXPECT_EQ(r->ECS.Group.Name, c.name) << c.field;
    EXPECT_EQ(r->ECS.Group.ID, c.id) << c.field;
  }
}

TEST(CoalesceMessages, SocketAddresses) {
  const char* sockaddr = "type=SOCKADDR msg=audit(1700000400.0:600): saddr=02000050C0A800010000000000000000\n";
  struct Case {
    int syscall;
    bool dest;
    bool source;
    Direction dir;
    bool net;
  } cases[] = {
      {42, true, false, Direction::kEgress, true},     // connect
      {43, false, true, Direction::kIngress, true},    // accept
      {44, true, false, Direction::kEgress, true},     // sendto
      {49, false, false, Direction::kUnknown, false},  // bind
  };
  for (const auto& c : cases) {
    Event e = Coalesce("type=SYSCALL msg=audit(1700000400.0:600): arch=c000003e syscall=" + std::to_string(c.syscall) +
                       " success=yes exit=0 a0=3 pid=7 uid=0 auid=0 ses=1 comm=\"c\" exe=\"/c\"\n" + sockaddr);
    EXPECT_EQ(e.Dest.has_value(), c.dest) << c.syscall;
    EXPECT_EQ(e.Source.has_value(), c.source) << c.syscall;
    ASSERT_EQ(e.Net.has_value(), c.net) << c.syscall;
    if (c.net) {
      EXPECT_EQ(e.Net->Direction, c.dir);
    }
    const auto& addr = c.dest ? e.Dest : e.Source;
    if (addr) {
      EXPECT_EQ(addr->IP, "192.168.0.1");
      EXPECT_EQ(addr->Port, "80");
    }
    EXPECT_EQ(e.Data.at("socket_family"), "ipv4") << c.syscall;
    EXPECT_EQ(e.Summary.Object.Type, "socket");
    EXPECT_EQ(e.Summary.Object.Primary, "192.168.0.1");
    EXPECT_EQ(e.Summary.Object.Secondary, "80");
  }

  Event unknown = Coalesce(std::string("type=SYSCALL msg=audit(1.0:9): arch=c000003e success=yes pid=1\n") +
                           "type=SOCKADDR msg=audit(1.0:9): saddr=02000050C0A800010000000000000000");
  EXPECT_TRUE(HasWarning(unknown, "failed to add SOCKADDR data because syscall is unknown"));
  EXPECT_FALSE(unknown.Data.contains("socket_addr"));
}

TEST(CoalesceMessages, UserRecordsFillSubjectObjectAndSource) {
  Event e = Coalesce(
      "type=USER_LOGIN msg=audit(1700000500.0:700): pid=900 uid=0 auid=1000 ses=5 msg='op=login id=1000 "
      "exe=\"/usr/sbin/sshd\" hostname=host.example addr=10.0.0.5 terminal=/dev/pts/1 res=success'");
  EXPECT_EQ(e.Category, AuditEventType::kUserLogin);
  EXPECT_EQ(e.Summary.Action, "logged-in");
  EXPECT_EQ(e.Summary.Actor.Primary, "1000");
  EXPECT_EQ(e.Summary.Actor.Secondary, "1000");  // id, the second candidate
  EXPECT_EQ(e.Summary.Object.Type, "user-session");
  EXPECT_EQ(e.Summary.Object.Primary, "/dev/pts/1");
  EXPECT_EQ(e.Summary.Object.Secondary, "10.0.0.5");
  EXPECT_EQ(e.Summary.How, "/usr/sbin/sshd");
  ASSERT_TRUE(e.Source.has_value());
  EXPECT_EQ(e.Source->IP, "10.0.0.5");
  ASSERT_TRUE(e.Net.has_value());
  EXPECT_EQ(e.Net->Direction, Direction::kIngress);
  EXPECT_FALSE(e.Data.contains("addr"));
  EXPECT_EQ(e.ECS.User.ID, "1000");
  EXPECT_EQ(e.ECS.User.Effective.ID, "1000");
  EXPECT_EQ(e.ECS.Event.Category, std::vector<std::string>{"authentication"});
  EXPECT_TRUE(e.Warnings.empty()) << testing::PrintToString(Texts(e.Warnings));

  Event bare = Coalesce("type=USER_LOGIN msg=audit(1700000500.0:701): pid=900 ses=5 msg='op=login res=failed'");
  EXPECT_EQ(Texts(bare.Warnings),
            (std::vector<std::string>{
                "failed to set subject primary using keys=[auid] because they were not found",
                "failed to set subject secondary using keys=[acct id uid] because they were not found",
                "failed to set object primary using keys=[terminal] because they were not found",
                "failed to set object secondary using keys=[addr hostname] because they were not found",
                "failed to set how using keys=[exe terminal] because they were not found",
                "failed to set source IP using keys=[addr] because they were not found",
            }));
  EXPECT_EQ(bare.Result, "fail");
}

TEST(GetAuditEventType, Table) {
  struct Case {
    uint16_t type;
    const char* category;
  } cases[] = {
      {1100, "user-login"},
      {1106, "user-login"},
      {1107, "mac-decision"},
      {1112, "user-login"},
      {1114, "user-account"},
      {1118, "unknown"},
      {1119, "user-space"},
      {1124, "TTY"},
      {1126, "user-login"},
      {1131, "system-services"},
      {1134, "unknown"},
      {1137, "unknown"},
      {1200, "audit-daemon"},
      {1299, "audit-daemon"},
      {1300, "audit-rule"},
      {1305, "configuration"},
      {1316, "unknown"},
      {1320, "unknown"},
      {1324, "audit-rule"},
      {1326, "dac-decision"},
      {1327, "unknown"},
      {1329, "configuration"},
      {1402, "mac-decision"},
      {1403, "mac"},
      {1500, "mac"},
      {1503, "mac-decision"},
      {1507, "unknown"},
      {1600, "crypto"},
      {1700, "anomaly"},
      {1800, "integrity"},
      {2000, "system-services"},
      {2108, "anomaly"},
      {2109, "integrity"},
      {2110, "anomaly"},
      {2200, "anomaly-response"},
      {2300, "mac"},
      {2400, "crypto"},
      {2500, "virt"},
      {2600, "unknown"},
      {999, "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToString(GetAuditEventType(c.type)), c.category) << c.type;
  }
  EXPECT_EQ(ToString(static_cast<AuditEventType>(99)), "unknown");
  EXPECT_EQ(ToString(AuditEventType::kGroupChange), "group-change");
  EXPECT_EQ(ToString(Direction::kUnknown), "unknown");
  EXPECT_EQ(ToString(Direction::kIngress), "ingress");
  EXPECT_EQ(ToString(Direction::kEgress), "egress");
  EXPECT_EQ(ToString(static_cast<Direction>(7)), "unknown");
}

}  // namespace
}  // namespace aucoalesce
