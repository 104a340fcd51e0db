#include "sources/audit/enricher/enricher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>

#include "config/config.h"
#include "sources/collectors/fake_facts.h"
#include "support/log_capture.h"
#include "support/test_server.h"

namespace {

struct EventPtr {
  event::ECSEvent* ev = event::NewEvent();
  ~EventPtr() { ev->Reset(); }
  event::ECSEvent* operator->() { return ev; }
  event::ECSEvent& operator*() { return *ev; }
};

// A file opened by process `pid`, with what the event says of the process.
void OpenedBy(EventPtr& e, int pid, const std::string& exe, const std::string& cmd, int ppid) {
  e->Event->Category = {"file"};
  e->Event->Action = "opened-file";
  e->Process->Pid = pid;
  e->Process->Executable = exe;
  e->Process->CommandLine = cmd;
  e->Process->Parent->Pid = ppid;
}

TEST(AuthenticationEnricher, LogonCodesAndProperties) {
  struct Case {
    const char* name;
    std::string exe;
    event::Outcome outcome;
    uint16_t code;
    event::Outcome action_outcome;
    std::optional<int64_t> logon_type;
  };
  const std::vector<Case> cases = {
      {"ssh success", "/usr/sbin/sshd", event::Outcome::kSuccess, 4624, event::Outcome::kSuccess, 3},
      {"su failure", "/usr/bin/su", event::Outcome::kFailure, 4625, event::Outcome::kFailure, 2},
      {"both names", "/opt/ssh-su", event::Outcome::kSuccess, 4624, event::Outcome::kSuccess, 2},
      {"unknown outcome counts as failure", "/bin/login", event::Outcome::kUnknown, 4625, event::Outcome::kFailure,
       std::nullopt},
  };
  for (const auto& c : cases) {
    EventPtr e;
    e->Event->Category = {"authentication"};
    e->Event->Action = "authenticated";
    e->Event->Outcome = c.outcome;
    e->Process->Executable = c.exe;
    e->Action->Properties["acct"] = json::Value(std::string("alice"));
    enricher::AuthenticationEnricher().Enrich(*e);
    EXPECT_EQ(e->Action->ID, c.code) << c.name;
    EXPECT_EQ(e->Event->Code, c.code) << c.name;
    EXPECT_EQ(e->Action->Outcome, c.action_outcome) << c.name;
    auto& props = e->Action->Properties;
    ASSERT_TRUE(props.count("TargetUserName")) << c.name;
    EXPECT_EQ(*props["TargetUserName"].get_ptr<const std::string*>(), "alice");
    if (c.logon_type) {
      ASSERT_TRUE(props.count("LogonType")) << c.name;
      EXPECT_EQ(*json::IntIf(props["LogonType"]), *c.logon_type) << c.name;
    } else {
      EXPECT_FALSE(props.count("LogonType")) << c.name;
    }
  }
  EventPtr other;
  other->Event->Category = {"authentication"};
  other->Event->Action = "changed-password";
  enricher::AuthenticationEnricher().Enrich(*other);
  EXPECT_EQ(other->Event->Code, 0);
}

TEST(SourceIPEnricher, AddressFromProperties) {
  struct Case {
    const char* name;
    std::vector<std::string> category;
    std::string action;
    json::Value addr;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"login", {"authentication"}, "logged-in", json::Value(std::string("10.1.2.3")), "10.1.2.3"},
      {"session", {"session"}, "started-session", json::Value(std::string("::1")), "::1"},
      {"role change", {"iam"}, "changed-role-to", json::Value(std::string("10.9.9.9")), "10.9.9.9"},
      {"not a text", {"authentication"}, "logged-in", json::Value(int64_t{5}), "keep"},
      {"other category", {"file"}, "opened-file", json::Value(std::string("10.1.2.3")), "keep"},
  };
  for (const auto& c : cases) {
    EventPtr e;
    e->Event->Category = c.category;
    e->Event->Action = c.action;
    e->Source->IP = "keep";
    e->Action->Properties["addr"] = c.addr;
    enricher::SourceIPEnricher().Enrich(*e);
    EXPECT_EQ(e->Source->IP, c.want) << c.name;
  }
}

TEST(FileEnricher, DigestsOnlyForSuccessfulWritesAndReadsOfSmallFiles) {
  testsupport::TempDir dir;
  const std::string path = dir.Write("f", "file content");
  const std::string big = dir.File("big");
  { std::ofstream(big).close(); }
  ASSERT_EQ(::truncate(big.c_str(), enricher::kMaxFileHashSize), 0);
  struct Case {
    const char* name;
    std::string action;
    std::vector<std::string> type;
    event::Outcome outcome;
    std::string file;
    bool hashed;
  };
  const std::vector<Case> cases = {
      {"change", "opened-file", {"change"}, event::Outcome::kSuccess, path, true},
      {"creation after info", "wrote-to-file", {"info", "creation"}, event::Outcome::kNone, path, true},
      {"only deletion", "opened-file", {"deletion"}, event::Outcome::kSuccess, path, false},
      {"deletion first", "renamed", {"deletion", "change"}, event::Outcome::kSuccess, path, false},
      {"failure", "read-file", {"change"}, event::Outcome::kFailure, path, false},
      {"other action", "deleted", {"change"}, event::Outcome::kSuccess, path, false},
      {"100 MiB", "opened-file", {"change"}, event::Outcome::kSuccess, big, false},
  };
  for (const auto& c : cases) {
    auto logs = testsupport::LogCapture::Install();
    EventPtr e;
    e->Event->Category = {"file"};
    e->Event->Action = c.action;
    e->Event->Type = c.type;
    e->Event->Outcome = c.outcome;
    e->File->Path = c.file;
    enricher::FileEnricher().Enrich(*e);
    if (c.hashed) {
      EXPECT_EQ(e->File->Hash->SHA256, utils::HashBytes("file content").SHA256) << c.name;
      EXPECT_EQ(e->File->Hash->MD5, utils::HashBytes("file content").MD5) << c.name;
      EXPECT_EQ(e->File->Size, 12u) << c.name << ": size taken from the file";
    } else {
      EXPECT_TRUE(e->File->Hash->SHA256.empty()) << c.name;
    }
    if (c.file == big) {
      auto w = logs->WithMessage("file size exceed the limits of (104857600) not computing hashes");
      ASSERT_EQ(w.size(), 1u);
      EXPECT_NE(w[0].find("\"size\":104857600"), std::string::npos) << w[0];
      EXPECT_NE(w[0].find("\"file\":\"" + big + "\""), std::string::npos) << w[0];
    }
  }
}

TEST(FileEnricher, DirectoriesFifosAndDevicesGiveNoDigests) {
  testsupport::TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string dev = dir.File("zero");
  ASSERT_EQ(::symlink("/dev/zero", dev.c_str()), 0);
  struct Case {
    std::string path;
    size_t debug_lines;
  };
  for (const Case& c : {Case{dir.path(), 0}, Case{fifo, 1}, Case{dev, 1}}) {
    auto logs = testsupport::LogCapture::Install();
    EventPtr e;
    e->Event->Category = {"file"};
    e->Event->Action = "opened-file";
    e->Event->Type = {"change"};
    e->File->Path = c.path;
    auto fut = std::async(std::launch::async, [&] { enricher::FileEnricher().Enrich(*e); });
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.path;
    EXPECT_TRUE(e->File->Hash->SHA256.empty()) << c.path;
    EXPECT_EQ(logs->Count("failed to compute hashes"), c.debug_lines) << c.path;
  }
}

struct ProcessFixture {
  std::shared_ptr<testfacts::FakeFacts> facts = std::make_shared<testfacts::FakeFacts>();
  std::unique_ptr<collectors::ProcessTracker> tracker;
  testsupport::TempDir dir;
  std::string exe;
  ProcessFixture() {
    collectors::ProcessTrackerOptions o;
    o.agent_id = "enrich";
    o.facts = facts;
    tracker = std::make_unique<collectors::ProcessTracker>(std::move(o));
    exe = dir.Write("tool", "tool program");
  }
  void Enrich(event::ECSEvent& e) { enricher::ProcessEnricher(*tracker).Enrich(e); }
};

TEST(ProcessEnricher, ExecutedRegistersAndLaterEventsAreCompleted) {
  ProcessFixture f;
  EventPtr exec;
  exec->Event->Category = {"process"};
  exec->Event->Action = "executed";
  exec->Timestamp = "2024-05-02T10:00:00.5Z";
  exec->Process->Pid = 42;
  exec->Process->Executable = f.exe;
  exec->Process->CommandLine = "tool --run";
  exec->Process->Parent->Pid = 41;
  exec->Process->Parent->Executable = "/bin/sh";
  f.Enrich(*exec);
  const std::string guid = f.tracker->ProcessGUID(42, "2024-05-02T10:00:00.5Z");
  EXPECT_EQ(exec->QueltaIO->Process->GUID, guid);
  EXPECT_EQ(exec->Process->Hash->SHA256, utils::HashBytes("tool program").SHA256);
  EXPECT_TRUE(f.tracker->ProcessExists(42));

  struct Case {
    const char* name;
    std::string exe, cmd;
    int64_t ppid;
    bool completed;
  };
  const std::vector<Case> cases = {
      {"same executable", f.exe, "", 0, true},
      {"command line prefix", "", "tool", 41, true},
      {"other executable", "/usr/bin/other", "", 0, false},
      {"other command line", "", "ls", 0, false},
      {"other parent", "", "", 40, false},
  };
  for (const auto& c : cases) {
    EventPtr e;
    OpenedBy(e, 42, c.exe, c.cmd, c.ppid);
    f.Enrich(*e);
    if (c.completed) {
      EXPECT_EQ(e->QueltaIO->Process->GUID, guid) << c.name;
      EXPECT_EQ(e->Process->CommandLine, "tool --run") << c.name;
      EXPECT_EQ(e->Process->Executable, f.exe) << c.name;
      EXPECT_EQ(e->Process->Hash->SHA256, utils::HashBytes("tool program").SHA256) << c.name;
      EXPECT_EQ(e->Process->Parent->Pid, 41) << c.name;
      EXPECT_EQ(e->Process->Parent->Executable, "/bin/sh") << c.name;
    } else {
      EXPECT_TRUE(e->QueltaIO->Process->GUID.empty()) << c.name;
      EXPECT_EQ(e->Process->Executable, c.exe) << c.name;
    }
  }
}

// The events of one process start, as the enricher sees them.
void Executed(ProcessFixture& f, int64_t pid, int64_t ppid, const std::string& exe, const std::string& cmd,
              const std::string& at, event::Outcome outcome = event::Outcome::kSuccess) {
  EventPtr e;
  e->Event->Category = {"process"};
  e->Event->Action = "executed";
  e->Event->Outcome = outcome;
  e->Timestamp = at;
  e->Process->Pid = pid;
  e->Process->Executable = exe;
  e->Process->CommandLine = cmd;
  e->Process->Parent->Pid = ppid;
  f.Enrich(*e);
}

// `sh -c 'exec tool --run'`: the shell's PID runs the tool, and the kernel
// still gives the shell's title with the tool's later events.
TEST(ProcessEnricher, StaleTitleAfterAnExecChainStillNamesTheNewProgram) {
  ProcessFixture f;
  Executed(f, 42, 41, "/bin/sh", "sh -c exec tool --run", "2024-05-02T10:00:00.5Z");
  Executed(f, 42, 41, f.exe, "tool --run", "2024-05-02T10:00:00.6Z");
  const std::string guid = f.tracker->ProcessGUID(42, "2024-05-02T10:00:00.6Z");

  struct Case {
    const char* name;
    std::string exe;
    int64_t ppid;
    bool completed;
  };
  const std::vector<Case> cases = {
      {"executable and parent match", f.exe, 41, true},
      {"another parent: a reused PID", f.exe, 7, false},
      {"no executable to compare", "", 41, false},
      {"no parent to compare", f.exe, 0, false},
  };
  for (const auto& c : cases) {
    EventPtr open;
    OpenedBy(open, 42, c.exe, "sh -c exec tool --run", c.ppid);
    f.Enrich(*open);
    if (c.completed) {
      EXPECT_EQ(open->QueltaIO->Process->GUID, guid) << c.name;
      EXPECT_EQ(open->Process->CommandLine, "tool --run") << c.name;
      EXPECT_EQ(open->Process->Hash->SHA256, utils::HashBytes("tool program").SHA256) << c.name;
    } else {
      EXPECT_TRUE(open->QueltaIO->Process->GUID.empty()) << c.name;
      EXPECT_EQ(open->Process->CommandLine, "sh -c exec tool --run") << c.name;
    }
  }
}

// A PATH search: execve fails in one directory, succeeds in the next. The
// failure, even when handled last, must not replace the running image.
TEST(ProcessEnricher, OnlySuccessfulExecutionsRegister) {
  ProcessFixture f;
  Executed(f, 42, 41, "/bin/sh", "tool --run", "2024-05-02T10:00:00.4Z", event::Outcome::kFailure);
  EXPECT_FALSE(f.tracker->ProcessExists(42)) << "a failed execve registers nothing";
  Executed(f, 42, 41, f.exe, "tool --run", "2024-05-02T10:00:00.5Z");
  Executed(f, 42, 41, "/bin/sh", "tool --run", "2024-05-02T10:00:00.7Z", event::Outcome::kFailure);
  auto rec = f.tracker->GetProcessInfo(42, true);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Executable, f.exe);
  EXPECT_EQ(rec->GUID, f.tracker->ProcessGUID(42, "2024-05-02T10:00:00.5Z"));

  EventPtr open;
  open->Event->Category = {"file"};
  open->Event->Action = "opened-file";
  open->Process->Pid = 42;
  open->Process->Executable = f.exe;
  open->Process->CommandLine = "tool --run";
  f.Enrich(*open);
  EXPECT_EQ(open->QueltaIO->Process->GUID, rec->GUID);
}

TEST(ProcessEnricher, ParentLookedUpWhenItsExecutableIsMissing) {
  ProcessFixture f;
  f.facts->Put(41, testfacts::FakeProcess{.cmdline = "bash -l", .exe = f.exe, .ppid = 1});
  EventPtr e;
  e->Event->Category = {"network"};
  e->Event->Action = "connected-to";
  e->Process->Parent->Pid = 41;
  f.Enrich(*e);
  EXPECT_EQ(e->Process->Parent->CommandLine, "bash -l");
  EXPECT_EQ(e->Process->Parent->Executable, f.exe);
  EXPECT_EQ(e->Process->Parent->Hash->MD5, utils::HashBytes("tool program").MD5);
  EXPECT_EQ(e->QueltaIO->Process->ParentGUID, f.tracker->GetProcessInfo(41, true)->GUID);
}

// A process start takes the parent's digests from the parent's own record:
// the parent's file is not digested again, so a file replaced since the
// parent started does not change them.
TEST(ProcessEnricher, ExecutedKeepsTheParentDigestsOfItsRecord) {
  ProcessFixture f;
  const std::string shell = f.dir.Write("shell", "shell as started");
  f.facts->Put(41, testfacts::FakeProcess{.cmdline = "sh", .exe = shell, .ppid = 1});
  ASSERT_TRUE(f.tracker->GetProcessInfo(41, false));  // the parent is known
  const size_t digested = f.tracker->HashesForTest().Len();
  ASSERT_EQ(f.dir.Write("shell", "shell replaced since"), shell);

  EventPtr exec;
  exec->Event->Category = {"process"};
  exec->Event->Action = "executed";
  exec->Timestamp = "2024-05-02T10:00:00.5Z";
  exec->Process->Pid = 42;
  exec->Process->Executable = f.exe;
  exec->Process->Parent->Pid = 41;
  f.Enrich(*exec);
  const auto want = utils::HashBytes("shell as started");
  EXPECT_EQ(exec->Process->Parent->Hash->SHA256, want.SHA256);
  auto stored = f.tracker->GetProcessInfo(42, true);
  ASSERT_TRUE(stored && stored->Parent && stored->Parent->Hashes);
  EXPECT_EQ(*stored->Parent->Hashes, want);
  EXPECT_EQ(stored->Parent->GUID, exec->QueltaIO->Process->ParentGUID);
  EXPECT_EQ(f.tracker->HashesForTest().Len(), digested + 1) << "only the new process's executable is digested";
}

TEST(ProcessEnricher, EndRemovesAndTheNextEventReadsTheProcessAgain) {
  ProcessFixture f;
  f.tracker->RegisterNewProcess(collectors::ProcessInfo{.Executable = f.exe, .PID = 42}, "s");
  EventPtr end;
  end->Event->Category = {"process"};
  end->Event->Action = "end";
  end->Process->Pid = 42;
  f.Enrich(*end);
  EXPECT_FALSE(f.tracker->ProcessExists(42));
  EXPECT_EQ(f.facts->opens(), 0) << "the end event was completed from the cache";

  f.facts->Put(42, testfacts::FakeProcess{.cmdline = "again", .ppid = std::nullopt});
  EventPtr next;
  next->Event->Category = {"file"};
  next->Event->Action = "opened-file";
  next->Process->Pid = 42;
  f.Enrich(*next);
  EXPECT_EQ(f.facts->opens(), 1);
  EXPECT_EQ(next->Process->CommandLine, "again");
}

TEST(Chain, RunsTheBaseEnrichersInOrder) {
  ProcessFixture f;
  auto chain = enricher::NewBaseChain(*f.tracker, {});
  EXPECT_EQ(chain.size(), 4u);
  EventPtr e;
  e->Event->Category = {"authentication"};
  e->Event->Action = "authenticated";
  e->Event->Outcome = event::Outcome::kSuccess;
  e->Action->Properties["addr"] = json::Value(std::string("10.0.0.9"));
  chain.Enrich(*e);
  EXPECT_EQ(e->Event->Code, 4624);
  EXPECT_EQ(e->Source->IP, "10.0.0.9");
}

TEST(Chain, TheAgentChainAddsTheContainerEnricherOnlyWhenAsked) {
  ProcessFixture f;
  struct Case {
    std::vector<std::pair<std::string, config::Value>> keys;
    bool docker;
    size_t size;
  } cases[] = {
      {{}, false, 4},
      {{{"DockerEnricher", false}}, false, 4},
      {{{"DockerEnricher", true}}, true, 5},
      {{{"DockerEnricher", true}, {"DockerHost", "unix:///run/other.sock"}}, true, 5},
  };
  for (const auto& c : cases) {
    config::Store store;
    for (const auto& [k, v] : c.keys) store.Set(k, v);
    auto settings = enricher::Settings::From(store);
    ASSERT_TRUE(settings.ok()) << settings.error().message();
    EXPECT_EQ(settings->docker, c.docker);
    auto chain = enricher::NewChain(*settings, *f.tracker);
    EXPECT_EQ(chain->size(), c.size);
  }
}

// The list comes with the chain's settings: an excluded file is never
// digested, the others are.
TEST(FileEnricher, ExcludedPathsFromTheSettingsAreNotDigested) {
  testsupport::TempDir dir;
  const std::string skipped = dir.Write("skip.log", "a");
  const std::string kept = dir.Write("keep.txt", "b");
  config::Store store;
  store.Set("HashesExcludedPaths", config::Value::array({dir.path() + "/*.log"}));
  auto settings = enricher::Settings::From(store);
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings->excluded_paths, utils::ExcludedPaths{dir.path() + "/*.log"});
  ProcessFixture f;
  auto chain = enricher::NewChain(*settings, *f.tracker);
  for (const auto& [path, want] : {std::pair{skipped, std::string()}, std::pair{kept, utils::HashBytes("b").SHA256}}) {
    EventPtr e;
    e->Event->Category = {"file"};
    e->Event->Action = "wrote-to-file";
    e->Event->Type = {"change"};
    e->Event->Outcome = event::Outcome::kSuccess;
    e->File->Path = path;
    chain->Enrich(*e);
    EXPECT_EQ(e->File->Hash->SHA256, want) << path;
  }
}

}  // namespace
