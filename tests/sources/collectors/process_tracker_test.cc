#include "sources/collectors/process_tracker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "kit/text/time.h"
#include "sources/collectors/fake_facts.h"
#include "support/log_capture.h"
#include "support/test_server.h"

namespace {

using collectors::ProcessInfo;
using collectors::ProcessTracker;
using namespace std::chrono_literals;

// Version-5 UUID computed here from RFC 4122 directly, independent of the code under test.
std::string V5(const std::array<uint8_t, 16>& ns, const std::string& name, std::array<uint8_t, 16>* raw = nullptr) {
  std::string input(reinterpret_cast<const char*>(ns.data()), 16);
  input += name;
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), d);
  std::array<uint8_t, 16> b{};
  std::copy(d, d + 16, b.begin());
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x50);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  if (raw) *raw = b;
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

const std::array<uint8_t, 16> kRoot = {0x51, 0x61, 0x1a, 0x83, 0x4d, 0x6d, 0x4b, 0x8f,
                                       0x85, 0x2d, 0x84, 0x62, 0x1c, 0x5d, 0xba, 0xaa};

struct Tracker {
  std::shared_ptr<testfacts::FakeFacts> facts = std::make_shared<testfacts::FakeFacts>();
  std::unique_ptr<ProcessTracker> t;
  explicit Tracker(std::string agent = "agent-a", size_t processes_cap = 0, bool hashing = true,
                   utils::ExcludedPaths excluded = {}) {
    collectors::ProcessTrackerOptions o;
    o.agent_id = std::move(agent);
    o.settings.hash_enabled = hashing;
    o.settings.excluded_paths = std::move(excluded);
    o.facts = facts;
    o.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1714644600250)); };
    o.processes_cap_bytes = processes_cap;
    t = std::make_unique<ProcessTracker>(std::move(o));
  }
  ProcessTracker* operator->() { return t.get(); }
};

utils::Hashes HashOf(const std::string& content) { return utils::HashBytes(content); }

// Runs fn on another thread; fails (instead of hanging the suite) when it
// has not returned after a generous bound.
template <class F>
auto Bounded(F fn) {
  auto fut = std::async(std::launch::async, fn);
  if (fut.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "call did not return";
    std::abort();
  }
  return fut.get();
}

TEST(ProcessTracker, GuidIsVersion5OfStartTextAndPidUnderTheAgentNamespace) {
  std::array<uint8_t, 16> ns_a{}, ns_b{};
  V5(kRoot, "agent-a", &ns_a);
  V5(kRoot, "agent-b", &ns_b);
  Tracker a("agent-a"), b("agent-b");
  const std::string start = "2024-05-02T10:00:00.5Z";
  struct Case {
    Tracker* tracker;
    int64_t pid;
    std::string want;
  };
  const std::vector<Case> cases = {
      {&a, 42, V5(ns_a, "2024-05-02T10:00:00.5Z|42")},
      {&a, 43, V5(ns_a, "2024-05-02T10:00:00.5Z|43")},
      {&b, 42, V5(ns_b, "2024-05-02T10:00:00.5Z|42")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((*c.tracker)->ProcessGUID(c.pid, start), c.want) << c.pid;
  }
  EXPECT_NE(cases[0].want, cases[2].want);
  auto r1 = a->RegisterNewProcess(ProcessInfo{.PID = 42}, start);
  auto r2 = a->RegisterNewProcess(ProcessInfo{.PID = 42}, start);
  EXPECT_EQ(r1->GUID, cases[0].want);
  EXPECT_EQ(r2->GUID, r1->GUID);
  EXPECT_EQ(r1->Timestamp, start);
  EXPECT_EQ(r1->GUID[14], '5');
}

TEST(ProcessTracker, RecordIsStoredUnderPidAndUniqueKeyAndRemovedFromBoth) {
  Tracker tr;
  auto rec = tr->RegisterNewProcess(ProcessInfo{.CommandLine = "ls -l", .PID = 42}, "2024-05-02T10:00:00Z");
  EXPECT_EQ(rec->UniqueProcessKey, rec->GUID);
  ASSERT_TRUE(rec->Parent) << "an empty parent is attached";
  EXPECT_EQ(rec->Parent->PID, 0);
  auto by_pid = tr->ProcessesForTest().Get("42");
  auto by_key = tr->ProcessesForTest().Get(rec->GUID);
  ASSERT_TRUE(by_pid.ok());
  ASSERT_TRUE(by_key.ok());
  EXPECT_EQ(*by_pid, *by_key) << "one record serves both keys";
  EXPECT_EQ(*by_pid, rec) << "the caller gets the stored record";
  EXPECT_TRUE(tr->ProcessExists(42));
  auto got = tr->GetProcessInfo(42, true);
  ASSERT_TRUE(got);
  EXPECT_EQ(got, rec);

  tr->RemoveProcess(42);
  EXPECT_FALSE(tr->ProcessesForTest().Get("42").ok());
  EXPECT_FALSE(tr->ProcessesForTest().Get(rec->GUID).ok());
  EXPECT_FALSE(tr->ProcessExists(42));

  // A key chosen by the caller replaces the GUID as second key.
  auto own = tr->RegisterNewProcess(ProcessInfo{.PID = 7, .UniqueProcessKey = "mine"}, "2024-05-02T10:00:00Z");
  EXPECT_TRUE(tr->ProcessesForTest().Get("mine").ok());
  EXPECT_FALSE(tr->ProcessesForTest().Get(own->GUID).ok());
  tr->RemoveProcess(7);
  EXPECT_FALSE(tr->ProcessesForTest().Get("mine").ok());
  EXPECT_EQ(tr->ProcessesForTest().Len(), 0u);
}

TEST(ProcessTracker, UniqueKeyVariantsTouchOnlyThatKey) {
  Tracker tr;
  auto rec = tr->RegisterNewProcessWithUniqueProcessKey(ProcessInfo{.PID = 9}, "2024-05-02T10:00:00Z");
  EXPECT_FALSE(tr->ProcessExists(9));
  ASSERT_TRUE(tr->GetProcessInfoFromUniqueKey(rec->GUID));
  tr->RemoveProcessWithUniqueProcessKey(rec->GUID);
  EXPECT_FALSE(tr->GetProcessInfoFromUniqueKey(rec->GUID));
}

TEST(ProcessTracker, GrandparentIsCut) {
  Tracker tr;
  ProcessInfo rec{.PID = 42};
  rec.Parent = std::make_unique<ProcessInfo>(ProcessInfo{.CommandLine = "bash", .PID = 41});
  rec.Parent->Parent = std::make_unique<ProcessInfo>(ProcessInfo{.PID = 1});
  auto stored = tr->RegisterNewProcess(rec, "2024-05-02T10:00:00Z");
  ASSERT_TRUE(stored->Parent);
  EXPECT_FALSE(stored->Parent->Parent);
  auto text = collectors::EncodeProcessInfo(**tr->ProcessesForTest().Get("42"));
  EXPECT_EQ(text.find("\"PID\":1,"), std::string::npos) << text;
  EXPECT_EQ(tr->GetProcessInfo(42, true)->Parent->CommandLine, "bash");
}

TEST(ProcessTracker, StoredFormKeepsFieldOrderAndTheEmptinessRule) {
  struct Case {
    const char* name;
    ProcessInfo rec;
    std::string want;
  };
  ProcessInfo full{.CommandLine = "a b",
                   .GUID = "g",
                   .Executable = "/x",
                   .PID = 5,
                   .UniqueProcessKey = "u",
                   .CWD = "/",
                   .ArgsCount = 2,
                   .Args = {"a", "b"},
                   .Timestamp = "t"};
  full.Parent = std::make_unique<ProcessInfo>(ProcessInfo{.PID = 4});
  full.Hashes = utils::Hashes{"m", "s1", "s2"};
  ProcessInfo present_empty;
  present_empty.Parent = std::make_unique<ProcessInfo>();
  present_empty.Hashes = utils::Hashes{};
  const std::vector<Case> cases = {
      {"nothing set", ProcessInfo{}, "{}"},
      {"present but empty parent and hashes", present_empty,
       R"({"Parent":{},"Hashes":{"MD5":"","SHA1":"","SHA256":""}})"},
      {"every field", full,
       R"({"CommandLine":"a b","GUID":"g","Executable":"/x","PID":5,"UniqueProcessKey":"u","Parent":{"PID":4},)"
       R"("CWD":"/","Hashes":{"MD5":"m","SHA1":"s1","SHA256":"s2"},"ArgsCount":2,"Args":["a","b"],"Timestamp":"t"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collectors::EncodeProcessInfo(c.rec), c.want) << c.name;
    // The size cap counts a stored record as long as this form.
    EXPECT_EQ(collectors::CacheValueSize(std::make_shared<const ProcessInfo>(c.rec)), c.want.size()) << c.name;
  }
  ProcessInfo negative{.PID = -3, .ArgsCount = -1234567890123, .Args = {""}};
  EXPECT_EQ(collectors::CacheValueSize(std::make_shared<const ProcessInfo>(negative)),
            collectors::EncodeProcessInfo(negative).size());
}

// The stored form is what the JSON library writes for the record, byte
// for byte, whatever the texts hold (escapes, bytes above 0x7f, invalid
// UTF-8), and it reads back as the same record where it can.
TEST(ProcessTracker, StoredFormEscapesTextsLikeTheJSONLibrary) {
  struct Case {
    const char* name;
    std::string text;
    std::string want_quoted;
  };
  const std::vector<Case> cases = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named controls", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls in lower-case hex", std::string("\x01\x1f\x0b", 3) + std::string(1, '\0'),
       R"("\u0001\u001f\u000b\u0000")"},
      {"delete is kept", "a\x7f", "\"a\x7f\""},
      {"utf-8 is kept", "caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"invalid utf-8 is replaced",
       "a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
  };
  for (const auto& c : cases) {
    // The same text in every kind of place the record holds one.
    ProcessInfo rec{.CommandLine = c.text, .Executable = "/x", .PID = 7, .Args = {"plain", c.text}};
    rec.Parent = std::make_unique<ProcessInfo>(ProcessInfo{.CWD = c.text});
    rec.Hashes = utils::Hashes{c.text, "s1", "s2"};
    const std::string q = c.want_quoted;
    const std::string want = R"({"CommandLine":)" + q + R"(,"Executable":"/x","PID":7,"Parent":{"CWD":)" + q +
                             R"(},"Hashes":{"MD5":)" + q + R"(,"SHA1":"s1","SHA256":"s2"},"Args":["plain",)" + q + "]}";
    std::string text = collectors::EncodeProcessInfo(rec);
    EXPECT_EQ(text, want) << c.name;
    if (c.text.find('\xff') != std::string::npos) continue;  // the replacement does not read back
    auto back = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(back["CommandLine"], c.text) << c.name;
    EXPECT_EQ(back["Parent"]["CWD"], c.text) << c.name;
    EXPECT_EQ(back["Hashes"]["MD5"], c.text) << c.name;
    EXPECT_EQ(back["Args"][1], c.text) << c.name;
  }
  ProcessInfo negative{.PID = -3, .ArgsCount = -1};
  EXPECT_EQ(collectors::EncodeProcessInfo(negative), R"({"PID":-3,"ArgsCount":-1})");
}

// Look-ups follow the cache: a record changed or removed behind the
// tracker's back is never answered from an earlier copy.
TEST(ProcessTracker, LookupFollowsTheStoreAfterChanges) {
  Tracker tr;
  ProcessInfo rec{.CommandLine = "first", .PID = 42, .UniqueProcessKey = "k42"};
  tr->RegisterNewProcess(rec, "2024-05-02T10:00:00Z");
  ASSERT_EQ(tr->GetProcessInfo(42, true)->CommandLine, "first");
  ASSERT_EQ(tr->GetProcessInfoFromUniqueKey("k42")->CommandLine, "first");

  auto changed_rec = std::make_shared<const ProcessInfo>(ProcessInfo{.CommandLine = "changed", .PID = 42});
  ASSERT_FALSE(tr->ProcessesForTest().Set("42", changed_rec));
  auto changed = tr->GetProcessInfo(42, true);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->CommandLine, "changed");
  EXPECT_FALSE(changed->Parent);
  EXPECT_EQ(tr->GetProcessInfoFromUniqueKey("k42")->CommandLine, "first");

  ASSERT_FALSE(tr->ProcessesForTest().Set("42", std::shared_ptr<const ProcessInfo>()));
  EXPECT_FALSE(tr->GetProcessInfo(42, true));

  ASSERT_FALSE(tr->ProcessesForTest().Delete("k42"));
  EXPECT_FALSE(tr->GetProcessInfoFromUniqueKey("k42"));

  // Registered again after a removal: the new record, not the old one.
  tr->RemoveProcess(42);
  EXPECT_FALSE(tr->GetProcessInfo(42, true));
  rec.CommandLine = "second";
  tr->RegisterNewProcess(rec, "2024-05-02T10:00:01Z");
  EXPECT_EQ(tr->GetProcessInfo(42, true)->CommandLine, "second");
  EXPECT_EQ(tr->GetProcessInfo(42, true)->Timestamp, "2024-05-02T10:00:01Z");
}

// Parent digests the caller already holds are kept (no second digest of
// the parent's file); without them, or with digests off, the file decides.
TEST(ProcessTracker, ParentDigestsFromTheCallerAreKept) {
  testsupport::TempDir dir;
  const utils::Hashes known{"m", "s1", "s2"};
  struct Case {
    const char* name;
    bool hashing;
    bool given;
    std::string parent_exe;
    std::optional<utils::Hashes> want;
    size_t want_digested;
  };
  const std::string pexe = dir.Write("shell", "shell bytes");
  const std::vector<Case> cases = {
      {"given: kept, the file is not read", true, true, pexe, known, 0},
      {"not given: the file's digests", true, false, pexe, HashOf("shell bytes"), 1},
      {"given but digests off: none", false, true, pexe, std::nullopt, 0},
      {"given without an executable: none", true, true, "", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    Tracker tr("agent-a", 0, c.hashing);
    ProcessInfo rec{.PID = 42};
    rec.Parent = std::make_unique<ProcessInfo>(ProcessInfo{.Executable = c.parent_exe, .PID = 41});
    if (c.given) rec.Parent->Hashes = known;
    auto stored = tr->RegisterNewProcess(rec, "2024-05-02T10:00:00Z");
    EXPECT_EQ(stored->Parent->Hashes, c.want) << c.name;
    EXPECT_EQ(tr->GetProcessInfo(42, true)->Parent->Hashes, c.want) << c.name;
    EXPECT_EQ(tr->HashesForTest().Len(), c.want_digested) << c.name;
  }
}

TEST(ProcessTracker, ExecutableDigestsForProcessAndParent) {
  testsupport::TempDir dir;
  Tracker tr;
  auto exe = dir.Write("tool", "tool bytes");
  auto pexe = dir.Write("shell", "shell bytes");
  ProcessInfo rec{.Executable = exe, .PID = 42};
  rec.Parent = std::make_unique<ProcessInfo>(ProcessInfo{.Executable = pexe, .PID = 41});
  auto stored = tr->RegisterNewProcess(rec, "2024-05-02T10:00:00Z");
  ASSERT_TRUE(stored->Hashes);
  EXPECT_EQ(*stored->Hashes, HashOf("tool bytes"));
  ASSERT_TRUE(stored->Parent->Hashes);
  EXPECT_EQ(*stored->Parent->Hashes, HashOf("shell bytes"));
  EXPECT_EQ(tr->GetProcessInfo(42, true)->Hashes, stored->Hashes);
  EXPECT_EQ(tr->HashesForTest().Len(), 2u);
}

TEST(ProcessTracker, DigestsOffComputesAndStoresNothing) {
  testsupport::TempDir dir;
  Tracker tr("agent-a", 0, false);
  ProcessInfo rec{.Executable = dir.Write("tool", "x"), .PID = 42};
  rec.Parent = std::make_unique<ProcessInfo>(ProcessInfo{.Executable = dir.Write("sh", "y"), .PID = 41});
  auto stored = tr->RegisterNewProcess(rec, "2024-05-02T10:00:00Z");
  EXPECT_FALSE(stored->Hashes);
  EXPECT_FALSE(stored->Parent->Hashes);
  EXPECT_EQ(tr->HashesForTest().Len(), 0u);
  EXPECT_FALSE((*tr->ProcessesForTest().Get("42"))->Hashes);
  EXPECT_EQ(collectors::EncodeProcessInfo(**tr->ProcessesForTest().Get("42")).find("Hashes"), std::string::npos);
}

TEST(ProcessTracker, ExecutableSizeLimitIsInclusive) {
  testsupport::TempDir dir;
  struct Case {
    uint64_t size;
    bool hashed;
  };
  for (const Case c :
       {Case{collectors::kMaxExecutableHashSize, true}, Case{collectors::kMaxExecutableHashSize + 1, false}}) {
    Tracker tr;
    auto logs = testsupport::LogCapture::Install();
    std::string path = dir.File("big" + std::to_string(c.size));
    { std::ofstream(path).close(); }
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.size)), 0);  // sparse: quick to make
    auto h = tr->ExecutableHashes(path);
    EXPECT_EQ(h.has_value(), c.hashed) << c.size;
    auto warn = logs->WithMessage("Process executable size exceeds the limit skipping hash computation");
    if (c.hashed) {
      EXPECT_EQ(h->SHA256.size(), 64u);
      EXPECT_TRUE(warn.empty());
    } else {
      ASSERT_EQ(warn.size(), 1u);
      EXPECT_NE(warn[0].find("\"size\":" + std::to_string(c.size)), std::string::npos) << warn[0];
      EXPECT_NE(warn[0].find("\"executable\":\"" + path + "\""), std::string::npos) << warn[0];
      EXPECT_EQ(tr->HashesForTest().Len(), 0u);
    }
    ::unlink(path.c_str());
  }
}

TEST(ProcessTracker, CachedDigestIsReusedOnlyForTheSameFile) {
  testsupport::TempDir dir;
  Tracker tr;
  const std::string path = dir.Write("bin", "version one");
  // Opens of the file show whether it was digested again.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, path.c_str(), IN_OPEN), 0);
  auto opened = [watch] {
    char buf[4096];
    bool any = false;
    while (::read(watch, buf, sizeof buf) > 0) any = true;
    return any;
  };
  ASSERT_EQ(*tr->ExecutableHashes(path), HashOf("version one"));
  EXPECT_TRUE(opened()) << "the first look-up reads the file";

  // Unchanged file: served from the cache, the file is not opened.
  EXPECT_EQ(*tr->ExecutableHashes(path), HashOf("version one"));
  EXPECT_FALSE(opened());
  // Once its entry has left the digest cache (its life window ended), the
  // file is read again, however often it was asked for before.
  ASSERT_FALSE(tr->HashesForTest().Delete(path));
  EXPECT_EQ(*tr->ExecutableHashes(path), HashOf("version one"));
  EXPECT_TRUE(opened());
  EXPECT_EQ(*tr->ExecutableHashes(path), HashOf("version one"));
  EXPECT_FALSE(opened());
  ::close(watch);

  // A new binary renamed over the path within the hour.
  dir.Write("bin.new", "version two!");
  ASSERT_EQ(::rename(dir.File("bin.new").c_str(), path.c_str()), 0);
  EXPECT_EQ(*tr->ExecutableHashes(path), HashOf("version two!"));

  // Rewritten in place with the same size and a different modification time.
  { std::ofstream(path, std::ios::trunc) << "version 2!!!"; }
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(*tr->ExecutableHashes(path), HashOf("version 2!!!"));
}

TEST(ProcessTracker, UndecodableDigestEntryIsDroppedAndComputedAgain) {
  testsupport::TempDir dir;
  Tracker tr;
  auto logs = testsupport::LogCapture::Install();
  const std::string path = dir.Write("bin", "abc");
  ASSERT_FALSE(tr->HashesForTest().Set(path, "not a digest record"));
  EXPECT_EQ(*tr->ExecutableHashes(path), HashOf("abc"));
  EXPECT_EQ(logs->Count("Cannot deserialize cached process executable hashes"), 1u);
  // The entry now holds the good digests.
  logs->Lines();
  EXPECT_EQ(*tr->ExecutableHashes(path), HashOf("abc"));
  EXPECT_EQ(logs->Count("Cannot deserialize cached process executable hashes"), 1u);
}

TEST(ProcessTracker, FifoAndDeviceExecutablesReturnAtOnceWithoutDigests) {
  testsupport::TempDir dir;
  Tracker tr;
  const std::string exe = dir.Write("prog", "real program");
  ASSERT_TRUE(tr->ExecutableHashes(exe));  // digested and cached once

  // A FIFO renamed over the executed file: no writer, so a blocking open
  // or read would never return.
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::rename(fifo.c_str(), exe.c_str()), 0);
  const std::string dev = dir.File("zero");
  ASSERT_EQ(::symlink("/dev/zero", dev.c_str()), 0);

  for (const std::string& path : {exe, dev}) {
    auto rec = Bounded([&] { return tr->RegisterNewProcess(ProcessInfo{.Executable = path, .PID = 42}, "t"); });
    EXPECT_FALSE(rec->Hashes) << path;
  }
}

TEST(ProcessTracker, LookupOfAnUnknownPid) {
  Tracker tr;
  auto logs = testsupport::LogCapture::Install();
  EXPECT_FALSE(tr->GetProcessInfo(4242, true));
  EXPECT_EQ(tr.facts->opens(), 0) << "cache-only never reads the process";
  EXPECT_FALSE(tr->GetProcessInfo(4242, false));
  EXPECT_EQ(logs->Count("Impossible to get process"), 1u);
  EXPECT_EQ(tr->ProcessesForTest().Len(), 0u);
}

TEST(ProcessTracker, LiveProcessIsReadAndRegistered) {
  struct Case {
    const char* name;
    testfacts::FakeProcess p;
    std::string want_cmd, want_cwd, want_start;
    int64_t want_ppid;
    std::vector<std::string> logs;
  };
  const std::vector<Case> cases = {
      {"all facts", {"sleep 30", "", 77, "/srv", 1714644000500}, "sleep 30", "/srv", "2024-05-02T10:00:00.5Z", 77, {}},
      {"whole second", {"x", "", 1, "/", 1714644000000}, "x", "/", "2024-05-02T10:00:00Z", 1, {}},
      {"creation time unreadable", {"x", "", 1, "/", std::nullopt}, "x", "/", "2024-05-02T10:10:00.25Z", 1, {}},
      {"creation time zero", {"x", "", 1, "/", 0}, "x", "/", "2024-05-02T10:10:00.25Z", 1, {}},
      {"nothing readable",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1714644000500},
       "",
       "",
       "2024-05-02T10:00:00.5Z",
       0,
       {"Impossible to get command line", "Impossible to get parent process", "Impossible to get working directory"}},
  };
  for (const auto& c : cases) {
    Tracker tr;
    auto logs = testsupport::LogCapture::Install();
    tr.facts->Put(42, c.p);
    auto rec = tr->GetProcessInfo(42, false);
    ASSERT_TRUE(rec) << c.name;
    EXPECT_EQ(rec->CommandLine, c.want_cmd) << c.name;
    EXPECT_EQ(rec->CWD, c.want_cwd) << c.name;
    EXPECT_EQ(rec->Timestamp, c.want_start) << c.name;
    EXPECT_EQ(rec->GUID, tr->ProcessGUID(42, c.want_start)) << c.name;
    ASSERT_TRUE(rec->Parent);
    EXPECT_EQ(rec->Parent->PID, c.want_ppid) << c.name;
    EXPECT_FALSE(rec->Parent->Hashes) << "the parent record has no executable";
    for (auto& m : c.logs) EXPECT_EQ(logs->Count(m), 1u) << c.name << ": " << m;
    // Registered: the next lookup is served from the cache.
    int opens = tr.facts->opens();
    EXPECT_EQ(*tr->GetProcessInfo(42, false), *rec);
    EXPECT_EQ(tr.facts->opens(), opens);
  }
}

TEST(ProcessTracker, EntryWithoutARecordIsReadAgainAndReplaced) {
  Tracker tr;
  tr.facts->Put(42, testfacts::FakeProcess{});
  ASSERT_FALSE(tr->ProcessesForTest().Set("42", std::shared_ptr<const ProcessInfo>()));
  EXPECT_TRUE(tr->ProcessExists(42)) << "existence does not look at the record";
  auto rec = tr->GetProcessInfo(42, false);
  ASSERT_TRUE(rec);
  EXPECT_EQ(tr.facts->opens(), 1);
  ASSERT_NE(*tr->ProcessesForTest().Get("42"), nullptr);
  EXPECT_EQ(**tr->ProcessesForTest().Get("42"), *rec);
  tr->RemoveProcess(4242);  // unknown: nothing happens
  EXPECT_TRUE(tr->ProcessExists(42));
}

TEST(ProcessTracker, FullCacheDropsTheOldestRecords) {
  // Room for a few records per shard only.
  Tracker tr("agent-a", 2 * 1500);
  for (int pid = 1; pid <= 40; ++pid) tr->RegisterNewProcess(ProcessInfo{.PID = pid}, "2024-05-02T10:00:00Z");
  EXPECT_FALSE(tr->ProcessExists(1));
  EXPECT_TRUE(tr->ProcessExists(40));
}

// A real child: exec'd, then read from /proc, then gone.
TEST(ProcessTrackerLive, ChildProcessIsReadFromProc) {
  testsupport::TempDir dir;
  char real_dir[PATH_MAX];
  ASSERT_NE(::realpath(dir.path().c_str(), real_dir), nullptr);
  char sleep_path[PATH_MAX];
  ASSERT_NE(::realpath("/bin/sleep", sleep_path), nullptr);

  collectors::ProcessTrackerOptions o;
  o.agent_id = "live";
  ProcessTracker tr(std::move(o));

  auto before = std::chrono::system_clock::now();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::chdir(real_dir) != 0) _exit(127);
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait for the exec to happen (the command line changes).
  std::string cmdline;
  for (int i = 0; i < 5000; ++i) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
    std::getline(f, cmdline, '\n');
    if (cmdline.rfind("sleep", 0) == 0) break;
    std::this_thread::sleep_for(1ms);
  }
  auto rec = tr.GetProcessInfo(pid, false);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->PID, pid);
  EXPECT_EQ(rec->CommandLine, "sleep 30");
  EXPECT_EQ(rec->Executable, sleep_path);
  EXPECT_EQ(rec->CWD, real_dir);
  ASSERT_TRUE(rec->Parent);
  EXPECT_EQ(rec->Parent->PID, ::getpid());
  ASSERT_TRUE(rec->Hashes);
  EXPECT_EQ(*rec->Hashes, *utils::CalculateFileHashes(sleep_path, {}, collectors::kMaxExecutableHashSize));
  EXPECT_EQ(rec->GUID, tr.ProcessGUID(pid, rec->Timestamp));
  // The start text is the child's creation time (clock-tick precision).
  auto start_s = before - std::chrono::seconds(2);
  EXPECT_GE(rec->Timestamp, text::FormatRfc3339Nano(start_s).substr(0, 19));
  EXPECT_LE(rec->Timestamp.substr(0, 19),
            text::FormatRfc3339Nano(std::chrono::system_clock::now() + std::chrono::seconds(2)).substr(0, 19));

  // Gone from the system, still in the cache until removed.
  EXPECT_TRUE(tr.GetProcessInfo(pid, true));
  tr.RemoveProcess(pid);
  EXPECT_FALSE(tr.GetProcessInfo(pid, false));
}

TEST(ProcessTrackerSettings, FromTheStore) {
  struct Case {
    std::vector<std::pair<std::string, config::Value>> keys;
    bool hashing;
    utils::ExcludedPaths excluded;
  } cases[] = {
      {{}, true, {}},
      {{{"ProcessHashEnabled", false}}, false, {}},
      {{{"ProcessHashEnabled", "false"}}, false, {}},
      {{{"ProcessHashEnabled", true}, {"HashesExcludedPaths", config::Value::array({"/opt/a", "/usr/*"})}},
       true,
       {"/opt/a", "/usr/*"}},
  };
  for (const auto& c : cases) {
    config::Store store;
    for (const auto& [k, v] : c.keys) store.Set(k, v);
    auto s = collectors::ProcessTrackerSettings::From(store);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->hash_enabled, c.hashing);
    EXPECT_EQ(s->excluded_paths, c.excluded);
  }
}

TEST(ProcessTracker, ExcludedExecutablesGiveEmptyDigests) {
  testsupport::TempDir dir;
  const std::string exe = dir.Write("tool", "tool bytes");
  const std::string other = dir.Write("other", "other bytes");
  Tracker tr("agent-a", 0, true, {dir.path() + "/t*"});
  EXPECT_EQ(*tr->ExecutableHashes(exe), utils::Hashes{});
  EXPECT_EQ(*tr->ExecutableHashes(other), HashOf("other bytes"));
}

}  // namespace
