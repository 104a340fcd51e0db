#include "sources/audit/format/format.h"

#include <gtest/gtest.h>

#include <memory>

namespace audit {
namespace {

using aucoalesce::StringMap;
using Strings = std::vector<std::string>;

struct Released {
  void operator()(event::ECSEvent* e) const { e->Reset(); }
};
using EventPtr = std::unique_ptr<event::ECSEvent, Released>;

EventPtr Format(const aucoalesce::Event& a) { return EventPtr(format(a)); }

aucoalesce::Event FileEvent(std::string syscall, Strings category, Strings type) {
  aucoalesce::Event a;
  a.Timestamp = auparse::AuditMessage::Time(std::chrono::nanoseconds(1700000000123000000));
  a.Data["syscall"] = std::move(syscall);
  a.ECS.Event.Category = std::move(category);
  a.ECS.Event.Type = std::move(type);
  a.File = aucoalesce::File{};
  a.File->Path = "/etc/hosts";
  return a;
}

TEST(Format, BasicsAndOutcome) {
  struct Case {
    const char* result;
    event::Outcome outcome;
  } cases[] = {
      {"success", event::Outcome::kSuccess},
      {"fail", event::Outcome::kFailure},
      {"unknown", event::Outcome::kUnknown},
      {"", event::Outcome::kNone},
  };
  for (const auto& c : cases) {
    aucoalesce::Event a;
    a.Timestamp = auparse::AuditMessage::Time(std::chrono::nanoseconds(1490137971011000000));
    a.Result = c.result;
    a.Summary.Action = "did";
    auto e = Format(a);
    EXPECT_EQ(e->Event->Outcome, c.outcome) << c.result;
    EXPECT_EQ(e->Event->Provider, "QUELTA-IO-Endpoint");
    EXPECT_EQ(e->Event->Action, "did");
    EXPECT_EQ(e->Timestamp, "2017-03-21T23:12:51.011Z");
  }
}

TEST(Format, FileFieldsOnlyForFileCategories) {
  auto a = FileEvent("chmod", {"process"}, {"info"});
  EXPECT_TRUE(Format(a)->File->Path.empty());
  a.ECS.Event.Category = {"file"};
  a.File->UID = "1000";
  a.File->GID = "0";
  a.File->Mode = "0644";
  a.File->Owner = "alice";
  auto e = Format(a);
  EXPECT_EQ(e->File->Path, "/etc/hosts");
  EXPECT_EQ(e->File->Name, "hosts");
  EXPECT_EQ(e->File->Directory, "/etc");
  EXPECT_EQ(e->File->UID, 1000u);
  EXPECT_EQ(e->File->GID, 0u);
  EXPECT_EQ(e->File->Mode, "0644");
  EXPECT_EQ(e->File->Owner, "alice");
}

TEST(Format, AccessKindOfOpenCalls) {
  struct Case {
    const char* syscall;
    const char* key;
    const char* value;  // nullptr: absent
    Strings types;
  } cases[] = {
      {"openat", "a2", "241", {"change"}},                                   // write-only, create, truncate
      {"openat", "a2", "0", {"access"}},                                     // read-only
      {"openat", "a2", "2", {"change"}},                                     // read-write
      {"openat", "a2", "80000", {"access"}},                                 // read-only, close-on-exec
      {"openat", "a1", "1", {"info"}},                                       // openat is judged by a2
      {"open", "a1", "1", {"change"}},       {"open", "a2", "1", {"info"}},  // open is judged by a1
      {"openat", "a2", "zz", {"info"}},                                      // not hexadecimal: nothing added
      {"openat", "a2", nullptr, {"info"}},   {"read", "a2", "1", {"info"}},
  };
  for (const auto& c : cases) {
    auto a = FileEvent(c.syscall, {"file"}, {"info"});
    if (c.value) a.Data[c.key] = c.value;
    EXPECT_EQ(Format(a)->Event->Type, c.types) << c.syscall << " " << c.key << "=" << (c.value ? c.value : "-");
  }
}

TEST(Format, TypeCleanUp) {
  struct Case {
    Strings hints;
    const char* a2;
    Strings types;
  } cases[] = {
      {{"info"}, nullptr, {"info"}},
      {{"info"}, "1", {"change"}},
      {{"info", "change"}, nullptr, {"change"}},
      {{"info", "change", "info"}, nullptr, {"change"}},
      {{"info", "start"}, nullptr, {"info", "start"}},
      {{"creation", "info"}, nullptr, {"creation"}},
  };
  for (const auto& c : cases) {
    auto a = FileEvent("openat", {"file"}, c.hints);
    if (c.a2) a.Data["a2"] = c.a2;
    EXPECT_EQ(Format(a)->Event->Type, c.types) << testing::PrintToString(c.hints);
  }
}

TEST(Format, CreationAndDeletionCodes) {
  auto a = FileEvent("openat", {"file"}, {"info"});
  a.Data["a2"] = "241";
  a.Paths = {StringMap{{"name", "/etc/"}, {"nametype", "PARENT"}},
             StringMap{{"name", "/etc/hosts"}, {"nametype", "CREATE"}}};
  auto e = Format(a);
  EXPECT_EQ(e->Event->Type, (Strings{"creation", "change"}));
  EXPECT_EQ(e->Event->Code, 11);
  EXPECT_EQ(e->File->Created, "2023-11-14T22:13:20.123Z");

  auto d = FileEvent("unlink", {"file"}, {"deletion"});
  d.Summary.Action = "deleted";
  EXPECT_EQ(Format(d)->Event->Code, 23);
}

TEST(Format, RelativePathResolution) {
  struct Case {
    const char* name;
    const char* cwd;
    const char* syscall;
    std::vector<StringMap> paths;
    const char* path;
    const char* want;
  } cases[] = {
      {"cwd known", "/home/alice", "openat", {}, "docs/../a.txt", "/home/alice/a.txt"},
      {"parent record",
       "",
       "openat",
       {StringMap{{"name", "/var/log"}, {"nametype", "PARENT"}}, StringMap{{"name", "x.log"}, {"nametype", "CREATE"}}},
       "x.log",
       "/var/log/x.log"},
      {"rename skips its source record",
       "",
       "renameat2",
       {StringMap{{"name", "/src"}, {"nametype", "PARENT"}}, StringMap{{"name", "/dst"}, {"nametype", "PARENT"}}},
       "b",
       "/dst/b"},
      {"a parent the path already starts with is passed over",
       "",
       "openat",
       {StringMap{{"name", "sub"}, {"nametype", "PARENT"}}, StringMap{{"name", "/base"}, {"nametype", "PARENT"}}},
       "sub/f",
       "/base/sub/f"},
      {"no parent: unchanged", "", "openat", {StringMap{{"name", "f"}, {"nametype", "NORMAL"}}}, "f", "f"},
      {"rename with a single record: unchanged",
       "",
       "rename",
       {StringMap{{"name", "/a"}, {"nametype", "PARENT"}}},
       "f",
       "f"},
  };
  for (const auto& c : cases) {
    aucoalesce::Event a;
    a.Process.CWD = c.cwd;
    a.Data["syscall"] = c.syscall;
    a.Paths = c.paths;
    EXPECT_EQ(ResolveFullPath(a, c.path), c.want) << c.name;
  }
  // Through the formatting: name and directory of the resolved path.
  auto a = FileEvent("openat", {"file"}, {"info"});
  a.File->Path = "notes.txt";
  a.Process.CWD = "/home/alice";
  auto e = Format(a);
  EXPECT_EQ(e->File->Path, "/home/alice/notes.txt");
  EXPECT_EQ(e->File->Directory, "/home/alice");
  EXPECT_EQ(e->File->Name, "notes.txt");
}

TEST(Format, ProcessAndCommandLine) {
  struct Case {
    const char* name;
    const char* action;
    const char* title;
    Strings args;
    const char* command_line;
  } cases[] = {
      {"cut title gets the full args",
       "executed",
       "python3 -c import sys; print(sys.argv)",
       {"python3", "-c", "import sys; print(sys.argv)", "extra-long-argument"},
       "python3 -c import sys; print(sys.argv) extra-long-argument"},
      // A task keeps the title the kernel first noted for it: after an exec
      // (sh -c 'exec worker ...') it names the previous program.
      {"stale title of an earlier program gives way to the args",
       "executed",
       "sh -c exec worker --id 7",
       {"worker", "--id", "7"},
       "worker --id 7"},
      {"no title: the args", "executed", "", {"ls", "-la"}, "ls -la"},
      {"not executed: the title", "opened-file", "cat /etc/hosts", {"cat", "/etc/hosts", "more"}, "cat /etc/hosts"},
  };
  for (const auto& c : cases) {
    aucoalesce::Event a;
    a.Summary.Action = c.action;
    a.Process.Title = c.title;
    a.Process.Args = c.args;
    a.Process.PID = "42";
    a.Process.PPID = "1";
    a.Process.Name = "n";
    a.Process.Exe = "/usr/bin/n";
    a.Process.CWD = "/";
    auto e = Format(a);
    EXPECT_EQ(e->Process->CommandLine, c.command_line) << c.name;
    EXPECT_EQ(e->Process->Pid, 42) << c.name;
    EXPECT_EQ(e->Process->Parent->Pid, 1) << c.name;
    EXPECT_EQ(e->Process->Executable, "/usr/bin/n");
    EXPECT_EQ(e->Process->WorkingDirectory, "/");
    EXPECT_TRUE(e->Process->Args.empty()) << c.name;  // args come only from a process object
  }
}

TEST(Format, ProcessAndServiceObjects) {
  aucoalesce::Event a;
  a.Summary.Object = {"process", "/usr/bin/systemctl restart 'my unit'; echo", ""};
  auto e = Format(a);
  EXPECT_EQ(e->Process->CommandLine, "/usr/bin/systemctl restart 'my unit'; echo");
  EXPECT_EQ(e->Process->Args, (Strings{"/usr/bin/systemctl", "restart", "my unit"}));
  EXPECT_EQ(e->Process->Executable, "/usr/bin/systemctl");
  EXPECT_EQ(e->Process->Name, "systemctl");

  a.Summary.Object.Primary = "echo 'unterminated";
  e = Format(a);
  EXPECT_EQ(e->Process->CommandLine, "echo 'unterminated");
  EXPECT_TRUE(e->Process->Args.empty());
  EXPECT_TRUE(e->Process->Executable.empty());

  aucoalesce::Event s;
  s.Summary.Object = {"service", "cron", ""};
  s.Data["unit"] = "cron";
  e = Format(s);
  EXPECT_EQ(e->Action->Properties.at("ServiceName").get_ptr<const std::string*>() != nullptr, true);
  EXPECT_EQ(*e->Action->Properties.at("ServiceName").get_ptr<const std::string*>(), "cron");
  s.Data["ServiceName"] = "from-data";
  e = Format(s);
  EXPECT_EQ(*e->Action->Properties.at("ServiceName").get_ptr<const std::string*>(), "from-data");
}

TEST(Format, UserIdentity) {
  struct Case {
    const char* name;
    StringMap ids;
    StringMap names;
    const char* id;
    const char* user;
    const char* group_id;
    const char* eff_id;
    const char* eff_name;
    const char* eff_group_id;
  } cases[] = {
      {"auid unset keeps the uid",
       {{"uid", "0"}, {"gid", "0"}, {"auid", "unset"}},
       {{"uid", "root"}, {"gid", "root"}},
       "0",
       "root",
       "0",
       "",
       "",
       ""},
      {"auid 1000 with uid 0",
       {{"uid", "0"}, {"gid", "0"}, {"auid", "1000"}, {"euid", "0"}},
       {{"uid", "root"}, {"gid", "root"}, {"auid", "alice"}, {"euid", "root"}},
       "1000",
       "alice",
       "",
       "0",
       "root",
       ""},
      {"euid equal to uid",
       {{"uid", "1000"}, {"euid", "1000"}, {"gid", "5"}, {"egid", "5"}},
       {{"uid", "alice"}, {"euid", "alice"}},
       "1000",
       "alice",
       "5",
       "",
       "",
       ""},
      {"setuid program",
       {{"uid", "1000"}, {"euid", "0"}, {"gid", "1000"}, {"egid", "0"}},
       {{"uid", "alice"}, {"euid", "root"}},
       "1000",
       "alice",
       "1000",
       "0",
       "root",
       "0"},
      // Unknown names must not hide a differing effective id.
      {"names unknown", {{"uid", "1001"}, {"euid", "1002"}}, {}, "1001", "", "", "1002", "", ""},
      {"unset ids are skipped", {{"uid", "unset"}, {"euid", "7"}}, {}, "", "", "", "7", "", ""},
  };
  for (const auto& c : cases) {
    aucoalesce::Event a;
    a.User.IDs = c.ids;
    a.User.Names = c.names;
    auto e = Format(a);
    const auto& u = *e->User;
    EXPECT_EQ(u.ID, c.id) << c.name;
    EXPECT_EQ(u.Name, c.user) << c.name;
    EXPECT_EQ(u.Group->ID, c.group_id) << c.name;
    EXPECT_EQ(u.Effective->ID, c.eff_id) << c.name;
    EXPECT_EQ(u.Effective->Name, c.eff_name) << c.name;
    EXPECT_EQ(u.Effective->Group->ID, c.eff_group_id) << c.name;
  }
  // ECS hints win.
  aucoalesce::Event a;
  a.User.IDs = {{"uid", "0"}};
  a.ECS.User.ID = "1000";
  a.ECS.User.Name = "alice";
  a.ECS.User.Effective = {"root", "0"};
  auto e = Format(a);
  EXPECT_EQ(e->User->ID, "1000");
  EXPECT_EQ(e->User->Name, "alice");
  EXPECT_EQ(e->User->Effective->ID, "0");
  EXPECT_EQ(e->User->Effective->Name, "root");

  // Hints come as pairs: an unset audit ID leaves the identity in place,
  // and a name never stays beside an ID it does not belong to.
  struct HintCase {
    const char* name;
    aucoalesce::ECSEntityData user, effective;
    const char* id;
    const char* user_name;
    const char* eff_id;
    const char* eff_name;
  } hints[] = {
      {"unset user hint keeps the uid", {"", "unset"}, {}, "0", "root", "", ""},
      {"effective ID without a known name drops the old name", {}, {"", "1001"}, "0", "root", "1001", ""},
      {"name without a known ID drops the old ID", {"bob", ""}, {}, "", "bob", "0", "root"},
      {"unset effective hint keeps nothing wrong", {}, {"", "unset"}, "0", "root", "", ""},
  };
  for (const auto& c : hints) {
    aucoalesce::Event h;
    h.User.IDs = {{"uid", "0"}, {"euid", "0"}};
    h.User.Names = {{"uid", "root"}, {"euid", "root"}};
    h.ECS.User.Name = c.user.Name;
    h.ECS.User.ID = c.user.ID;
    h.ECS.User.Effective = c.effective;
    auto got = Format(h);
    EXPECT_EQ(got->User->ID, c.id) << c.name;
    EXPECT_EQ(got->User->Name, c.user_name) << c.name;
    EXPECT_EQ(got->User->Effective->ID, c.eff_id) << c.name;
    EXPECT_EQ(got->User->Effective->Name, c.eff_name) << c.name;
  }
}

TEST(Format, NetworkCodesAndEinprogress) {
  struct Case {
    const char* result;
    const char* exit;
    event::Outcome outcome;
  } cases[] = {
      {"fail", "EINPROGRESS", event::Outcome::kUnknown},
      {"fail", "ECONNREFUSED", event::Outcome::kFailure},
      {"success", "EINPROGRESS", event::Outcome::kSuccess},
      {"success", "0", event::Outcome::kSuccess},
  };
  for (const auto& c : cases) {
    aucoalesce::Event a;
    a.Result = c.result;
    a.Summary.Action = "connected-to";
    a.Data = {{"syscall", "connect"}, {"exit", c.exit}};
    a.Dest = aucoalesce::Address{"", "192.0.2.1", "443", ""};
    a.Net = aucoalesce::Network{aucoalesce::Direction::kEgress};
    a.ECS.Event.Category = {"network"};
    a.ECS.Event.Type = {"connection", "start"};
    a.Tags = {"net"};
    auto e = Format(a);
    EXPECT_EQ(e->Event->Outcome, c.outcome) << c.result << " " << c.exit;
    EXPECT_EQ(e->Event->Code, 3);
    EXPECT_EQ(e->Destination->IP, "192.0.2.1");
    EXPECT_EQ(e->Destination->Address, "192.0.2.1");
    EXPECT_EQ(e->Destination->Port, 443);
    EXPECT_EQ(e->Network->Direction, event::NetworkDirection::kEgress);
    EXPECT_EQ(e->Tags, Strings{"net"});
    EXPECT_EQ(*e->Action->Properties.at("exit").get_ptr<const std::string*>(), c.exit);
  }
  aucoalesce::Event h;
  h.Source = aucoalesce::Address{"host.example", "", "", ""};
  h.Net = aucoalesce::Network{static_cast<aucoalesce::Direction>(9)};
  auto e = Format(h);
  EXPECT_EQ(e->Source->Address, "host.example");
  EXPECT_EQ(e->Source->Domain, "host.example");
  EXPECT_EQ(e->Source->Port, 0);
  EXPECT_EQ(e->Network->Direction, event::NetworkDirection::kUnknown);
}

TEST(Format, ProcessCodes) {
  struct Case {
    Strings category;
    Strings type;
    uint16_t code;
  } cases[] = {
      {{"process"}, {"start"}, 1},  {{"process"}, {"end"}, 5},
      {{"process"}, {"change"}, 0}, {{"process", "intrusion_detection"}, {"end", "info"}, 5},
      {{"file"}, {"start"}, 0},
  };
  for (const auto& c : cases) {
    aucoalesce::Event a;
    a.ECS.Event.Category = c.category;
    a.ECS.Event.Type = c.type;
    EXPECT_EQ(Format(a)->Event->Code, c.code) << testing::PrintToString(c.category) << testing::PrintToString(c.type);
  }
}

}  // namespace
}  // namespace audit
