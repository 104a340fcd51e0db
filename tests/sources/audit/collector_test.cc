#include "sources/audit/collector.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <thread>

#include "config/config.h"
#include "sources/audit/fake_client.h"
#include "sources/collectors/fake_facts.h"
#include "support/log_capture.h"
#include "support/test_child.h"
#include "support/threads.h"

namespace {

using namespace std::chrono_literals;
using audittest::FakeKernel;
using audittest::FakeOpener;

constexpr const char* kDisabledWarning =
    "Auditing is disabled in the kernel and left to its owner: no audit events will arrive until it is enabled";

// The records of one execve event as the kernel sends them (type, text).
std::vector<std::pair<uint16_t, std::string>> ExecRecords(uint32_t serial, const std::string& arg, int pid = 3101) {
  std::string hdr = "audit(1700001100.000:" + std::to_string(serial) + "): ";
  return {
      {1300, hdr + "arch=c000003e syscall=59 success=yes exit=0 a0=5600 a1=5610 a2=5620 a3=0 items=1 ppid=3100 pid=" +
                 std::to_string(pid) +
                 " auid=1000 uid=1000 gid=1000 euid=1000 suid=1000 fsuid=1000 egid=1000 sgid=1000 fsgid=1000 "
                 "tty=pts1 ses=7 comm=\"echo\" exe=\"/usr/bin/echo\" key=\"exec\""},
      {1309, hdr + "argc=2 a0=\"echo\" a1=\"" + arg + "\""},
      {1307, hdr + "cwd=\"/tmp\""},
      {1302, hdr + "item=0 name=\"/bin/echo\" inode=1 dev=08:01 mode=0100755 ouid=0 ogid=0 rdev=00:00 nametype=NORMAL"},
      {1320, hdr},
  };
}

void PushExec(FakeKernel& k, uint32_t serial, const std::string& arg, int pid = 3101) {
  for (auto& [t, text] : ExecRecords(serial, arg, pid)) k.Push(t, text);
}

// Passes every event through unchanged.
struct KeepAll : filter::EventFilter {
  bool Filter(const event::ECSEvent&) override { return false; }
};
struct AddNothing : enricher::Enricher {
  void Enrich(event::ECSEvent&) override {}
};
// An enricher from a function.
struct EnrichWith : enricher::Enricher {
  explicit EnrichWith(std::function<void(event::ECSEvent&)> f) : fn(std::move(f)) {}
  void Enrich(event::ECSEvent& ev) override { fn(ev); }
  std::function<void(event::ECSEvent&)> fn;
};

// Runs a collector on a fake kernel; events land in `out`, or in `events`
// when a test points it elsewhere.
struct Harness {
  FakeOpener opener;
  audit::EventQueue out{100000};
  audit::EventQueue* events = &out;
  audit::Settings cfg;
  audit::Collaborators with;
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  std::unique_ptr<audit::Collector> c;
  std::thread runner;
  runtime::Error result;
  std::atomic<bool> done{false};

  Harness() {
    auto [x, cf] = runtime::WithCancel(runtime::Context::Background());
    ctx = x;
    cancel = cf;
    cfg.Rules = "-w /etc/passwd -p wa -k identity\n";
    with.OpenClient = opener.Fn();
    with.Filter = std::make_unique<KeepAll>();
    with.Enricher = std::make_unique<AddNothing>();
    with.Waits.BackOffMaxElapsedTime = 300ms;
  }
  ~Harness() {
    cancel();
    if (runner.joinable()) runner.join();
  }
  void Create() {
    auto r = audit::NewAuditCollector(cfg, std::move(with));
    ASSERT_TRUE(r.ok()) << r.error().message();
    c = std::move(*r);
  }
  void Start() {
    Create();
    runner = std::thread([this] {
      result = c->Run(ctx, *events);
      done = true;
    });
  }
  // Stops and waits for Start to return.
  runtime::Error Stop() {
    cancel();
    runner.join();
    return result;
  }
  // Events received so far, decoded.
  std::vector<nlohmann::json> Drain() {
    std::vector<nlohmann::json> got;
    event::RawEvent raw;
    while (out.TryRecv(raw) == runtime::ChanStatus::kOk) got.push_back(nlohmann::json::parse(raw.bytes()));
    return got;
  }
  bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return cond();
  }
};

TEST(AuditCollectorCreate, RangeChecks) {
  FakeOpener opener;
  struct Case {
    std::function<void(audit::Settings&)> edit;
    std::string error;
  } cases[] = {
      {[](audit::Settings& c) { c.NumConsumers = -1; }, "audit.num_consumers must be 0 or more, got -1"},
      {[](audit::Settings& c) { c.EventBufferSize = -5; },
       "audit.event_buffer_size must be between 0 and 16777216, got -5"},
      {[](audit::Settings& c) { c.EventBufferSize = (1 << 24) + 1; },
       "audit.event_buffer_size must be between 0 and 16777216, got 16777217"},
  };
  for (auto& tc : cases) {
    audit::Settings cfg;
    tc.edit(cfg);
    audit::Collaborators with;
    with.OpenClient = opener.Fn();
    auto r = audit::NewAuditCollector(cfg, std::move(with));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), tc.error);
  }
  EXPECT_TRUE(opener.rulesGiven.empty()) << "no client may be opened for a refused configuration";
}

// The keys are read once, checked, and given their defaults.
TEST(AuditCollectorSettings, FromTheStore) {
  struct Case {
    std::vector<std::pair<std::string, config::Value>> keys;
    std::function<void(const audit::Settings&)> check;
    std::string error;
  } cases[] = {
      {{},
       [](const audit::Settings& s) {
         EXPECT_EQ(s.NumConsumers, 200);
         EXPECT_EQ(s.EventBufferSize, 16384);
         EXPECT_FALSE(s.UseSystemRules);
         EXPECT_EQ(s.Rules, std::string(audit::BuiltinRules()));
         EXPECT_TRUE(s.Tracker.hash_enabled);
         EXPECT_TRUE(s.Tracker.excluded_paths.empty());
         EXPECT_FALSE(s.Enrichers.docker);
         EXPECT_EQ(s.Enrichers.docker_host, "unix:///var/run/docker.sock");
       },
       ""},
      {{{"audit.num_consumers", 7},
        {"audit.event_buffer_size", "64"},
        {"audit.use_system_rules", true},
        {"audit.rules", "-w /x -p r"},
        {"ProcessHashEnabled", false},
        {"DockerEnricher", true},
        {"DockerHost", "tcp://127.0.0.1:2375"},
        {"HashesExcludedPaths", config::Value::array({"/opt/x"})}},
       [](const audit::Settings& s) {
         EXPECT_EQ(s.NumConsumers, 7);
         EXPECT_EQ(s.EventBufferSize, 64);
         EXPECT_TRUE(s.UseSystemRules);
         EXPECT_EQ(s.Rules, "-w /x -p r");
         EXPECT_FALSE(s.Tracker.hash_enabled);
         EXPECT_EQ(s.Tracker.excluded_paths, utils::ExcludedPaths{"/opt/x"});
         EXPECT_TRUE(s.Enrichers.docker);
         EXPECT_EQ(s.Enrichers.docker_host, "tcp://127.0.0.1:2375");
         EXPECT_EQ(s.Enrichers.excluded_paths, utils::ExcludedPaths{"/opt/x"});
       },
       ""},
      {{{"audit.num_consumers", -3}}, nullptr, "audit.num_consumers must be 0 or more, got -3"},
      // Past the int range: reported as written, not as a narrowed number.
      {{{"audit.event_buffer_size", 1e12}},
       nullptr,
       "audit.event_buffer_size must be between 0 and 16777216, got 1000000000000"},
      {{{"audit.num_consumers", 1e12}},
       nullptr,
       "audit.num_consumers must be between 0 and 2147483647, got 1000000000000"},
  };
  for (auto& tc : cases) {
    config::Store store;
    for (auto& [k, v] : tc.keys) store.Set(k, v);
    auto s = audit::Settings::From(store);
    if (!tc.error.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), tc.error);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().message();
    tc.check(*s);
  }
}

TEST(AuditCollectorCreate, DefaultsAndWaits) {
  FakeOpener opener;
  audit::Settings cfg;
  cfg.UseSystemRules = true;
  audit::Collaborators with;
  with.OpenClient = opener.Fn();
  auto r = audit::NewAuditCollector(cfg, std::move(with));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)->SettingsForTest().NumConsumers, 200);
  EXPECT_EQ((*r)->SettingsForTest().EventBufferSize, 16384);
  // One worker per processor, never more than "audit.num_consumers".
  EXPECT_EQ((*r)->WorkerCount(), std::min<size_t>(200, std::max(1u, std::thread::hardware_concurrency())));
  EXPECT_EQ((*r)->WaitsForTest().BackOffInitialInterval, 100ms);
  EXPECT_EQ((*r)->WaitsForTest().BackOffMaxInterval, 1s);
  EXPECT_EQ((*r)->WaitsForTest().BackOffMaxElapsedTime, 10s);
  EXPECT_EQ((*r)->WaitsForTest().Drain, 5s);
  EXPECT_EQ(opener.rulesGiven, std::string(audit::BuiltinRules()));
  EXPECT_TRUE(opener.useSystemRulesGiven);
}

TEST(AuditCollectorCreate, OpenErrorIsReturnedUnchanged) {
  FakeOpener opener;
  opener.openError = audit::ErrNotRoot();
  audit::Collaborators with;
  with.OpenClient = opener.Fn();
  auto r = audit::NewAuditCollector(audit::Settings{}, std::move(with));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(audit::ErrNotRoot()));
  EXPECT_EQ(r.error().message(), "you must be root to read audit logs on Linux");
}

TEST(AuditSocketType, Releases) {
  struct {
    const char* release;
    bool supported;
  } cases[] = {{"3.16.0", true},
               {"3.15.9", false},
               {"4.9-rc1", false},
               {"6.1.0-21-amd64", true},
               {"3.10.0-1160.el7.x86_64", false},
               {"10.0", true},
               {"", false},
               {"garbage", false},
               {"5", false},
               {"5.x.1", false},
               {"3.16", true}};
  for (auto& c : cases) EXPECT_EQ(audit::MulticastSupported(c.release), c.supported) << c.release;
}

TEST(AuditSocketType, Decision) {
  using audit::SocketType;
  struct {
    uint32_t pid, enabled;
    const char* rules;
    bool system;
    const char* release;
    std::optional<SocketType> want;  // empty: an error
  } cases[] = {
      {0, 1, "-w /x", false, "6.1.0", SocketType::kUnicast},
      {0, 1, "-w /x", true, "6.1.0", SocketType::kMulticast},    // keep the system's rules
      {77, 1, "-w /x", false, "6.1.0", SocketType::kMulticast},  // another daemon
      {0, 2, "-w /x", false, "6.1.0", SocketType::kMulticast},   // locked
      {0, 1, "", false, "6.1.0", SocketType::kMulticast},        // nothing to load
      {77, 1, "-w /x", false, "3.10.0", SocketType::kUnicast},   // no multicast on old kernels
      {0, 2, "-w /x", false, "3.10.0", std::nullopt},
      {0, 2, "-w /x", true, "4.9-rc1", std::nullopt},
  };
  auto logs = testsupport::LogCapture::Install();
  for (auto& c : cases) {
    libaudit::AuditStatus st;
    st.PID = c.pid;
    st.Enabled = c.enabled;
    auto r = audit::ChooseSocketType(st, c.rules, c.system, c.release);
    if (!c.want) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(),
                "cannot continue, audit configuration is locked in the kernel and multicast audit subscription is "
                "not available for this kernel");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, *c.want) << c.pid << " " << c.enabled << " " << c.release;
    }
  }
  EXPECT_EQ(logs->Count("rules in configuration cannot be applied since rules have been locked in the kernel"), 1u);
}

TEST(AuditRecordTypes, OnlyEventRecordsAreReassembled) {
  struct {
    uint16_t type;
    bool kept;
  } cases[] = {{1006, true},  {1099, false}, {1100, true},  {1300, true},  {1320, true},
               {1329, false}, {2999, true},  {3000, false}, {1000, false}, {1005, false}};
  for (auto& c : cases) EXPECT_EQ(audit::IsReassembled(c.type), c.kept) << c.type;
}

TEST(AuditCollectorStart, UnicastProgramsTheKernelAndDeliversEvents) {
  auto logs = testsupport::LogCapture::Install();
  Harness h;
  h.cfg.EventBufferSize = 512;
  h.Start();
  ASSERT_TRUE(h.WaitFor([&] { return h.opener.kernel->Called("SetPID"); }));
  // Records of other kinds never reach the reassembler.
  h.opener.kernel->Push(1329, "audit(1700001100.000:1): op=end");
  h.opener.kernel->Push(1000, "audit(1700001100.000:2): x=1");
  PushExec(*h.opener.kernel, 3000, "marker-one");
  ASSERT_TRUE(h.WaitFor([&] { return h.out.size() >= 1; }));
  ASSERT_FALSE(h.Stop());

  auto calls = h.opener.kernel->Calls();
  std::vector<std::string> changes;
  for (auto& c : calls) {
    if (c != "AddRule" && c != "DeleteRules") changes.push_back(c);
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"SetEnabled 1 wait", "SetBacklogLimit 512 nowait", "SetFailure 0 nowait",
                                               "SetPID wait", "Close"}));
  EXPECT_EQ(h.opener.kernel->rules.size(), 1u) << "the configured rule text is loaded";
  EXPECT_EQ(h.opener.kernel->status.PID, 0u) << "closing clears the registration";
  EXPECT_EQ(h.c->StatsForTest().FilteredTypes.load(), 2u);
  // Two records of other kinds and five of the one event.
  EXPECT_EQ(h.c->Statistics(),
            (event::SourceStatistics{
                {"records", 7}, {"filtered_types", 2}, {"dropped", 0}, {"lost", 0}, {"events", 1}, {"abandoned", 0}}));

  auto got = h.Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["event"]["action"], "executed");
  EXPECT_EQ(got[0]["process"]["command_line"], "echo marker-one");
  EXPECT_EQ(logs->Count("Starting audit collector"), 1u);
  auto collecting = logs->With(audit::kCollectingMessage);
  ASSERT_EQ(collecting.size(), 1u);
  EXPECT_EQ(collecting[0]["level"], "info");
  EXPECT_EQ(collecting[0]["multicast"], false);
  // After the clean stop, once: what the kernel keeps of the agent's set-up.
  auto left = logs->With("Kernel audit settings left as the agent set them");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["level"], "info");
  EXPECT_EQ(left[0]["settings"], nlohmann::ordered_json::parse(R"(["enabled 0 -> 1","backlog_limit 0 -> 512",
      "rules replaced by the agent's rules"])"));
}

TEST(AuditCollectorStart, UnicastStopNamesOnlyWhatChanged) {
  auto logs = testsupport::LogCapture::Install();
  Harness h;
  h.opener.kernel->status.Enabled = 1;
  h.opener.kernel->status.Failure = 1;
  h.opener.kernel->status.BacklogLimit = 16384;
  h.Start();
  ASSERT_TRUE(h.WaitFor([&] { return h.opener.kernel->Called("SetPID"); }));
  ASSERT_FALSE(h.Stop());
  auto left = logs->With("Kernel audit settings left as the agent set them");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["settings"], nlohmann::ordered_json::parse(R"(["failure 1 -> 0",
      "rules replaced by the agent's rules"])"));
}

TEST(AuditCollectorStart, AlreadyEnabledKernelIsNotEnabledAgain) {
  Harness h;
  h.opener.kernel->status.Enabled = 1;
  h.Start();
  ASSERT_TRUE(h.WaitFor([&] { return h.opener.kernel->Called("SetPID"); }));
  ASSERT_FALSE(h.Stop());
  EXPECT_FALSE(h.opener.kernel->Called("SetEnabled"));
  EXPECT_TRUE(h.opener.kernel->Called("SetBacklogLimit 16384"));
}

TEST(AuditCollectorStart, MulticastOnlyReads) {
  auto logs = testsupport::LogCapture::Install();
  Harness h;
  h.opener.multicast = true;
  h.opener.kernel->status.PID = 999;  // another audit daemon stays registered
  h.opener.kernel->status.Enabled = 1;
  h.opener.kernel->status.Failure = 2;
  h.opener.kernel->status.BacklogLimit = 8192;
  h.opener.kernel->rules = {"its-rule"};
  h.Start();
  // The wait for the other daemon gives up, then reading starts.
  PushExec(*h.opener.kernel, 10, "via-multicast");
  ASSERT_TRUE(h.WaitFor([&] { return h.out.size() >= 1; }));
  ASSERT_FALSE(h.Stop());
  EXPECT_EQ(h.opener.kernel->Calls(), std::vector<std::string>{"Close"}) << "nothing may be changed in the kernel";
  EXPECT_EQ(h.opener.kernel->rules, std::vector<std::string>{"its-rule"});
  auto warn = logs->WithMessage("Custom rules can't be loaded");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("\"ListenerPID\":999"), std::string::npos) << warn[0];
  auto collecting = logs->With(audit::kCollectingMessage);
  ASSERT_EQ(collecting.size(), 1u);
  EXPECT_EQ(collecting[0]["multicast"], true);
  EXPECT_EQ(h.Drain().size(), 1u);
  EXPECT_EQ(logs->Count("Kernel audit settings left as the agent set them"), 0u);
  EXPECT_EQ(logs->Count(kDisabledWarning), 0u);
}

TEST(AuditCollectorStart, MulticastWithAuditingDisabledWarnsAndStillChangesNothing) {
  auto logs = testsupport::LogCapture::Install();
  Harness h;
  h.opener.multicast = true;
  h.cfg.UseSystemRules = true;
  h.opener.kernel->rules = {"its-rule"};
  h.Start();
  ASSERT_TRUE(h.WaitFor([&] { return logs->Count(kDisabledWarning) == 1; }));
  ASSERT_FALSE(h.Stop());
  EXPECT_EQ(h.opener.kernel->Calls(), std::vector<std::string>{"Close"});
  EXPECT_EQ(h.opener.kernel->status.Enabled, 0u);
  auto warn = logs->WithMessage("Custom rules can't be loaded");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("\"ListenerPID\":0"), std::string::npos) << warn[0];
}

TEST(AuditCollectorStart, WaitsForAnotherDaemonToLeave) {
  Harness h;
  h.with.Waits.BackOffMaxElapsedTime = 30s;
  h.opener.kernel->busyPID = 555;
  h.opener.kernel->busyReads = 2;
  h.Start();
  ASSERT_TRUE(h.WaitFor([&] { return h.opener.kernel->Called("SetPID"); }));
  ASSERT_FALSE(h.Stop());
  EXPECT_GE(h.opener.kernel->StatusReads(), 3);
  EXPECT_TRUE(h.opener.kernel->Called("AddRule")) << "rules load once the other daemon left";
}

TEST(AuditCollectorStart, StopDuringTheWaitEndsIt) {
  Harness h;
  h.with.Waits.BackOffMaxElapsedTime = 1h;
  h.opener.kernel->busyPID = 555;
  h.opener.kernel->busyReads = 1 << 30;
  h.Start();
  ASSERT_TRUE(h.WaitFor([&] { return h.opener.kernel->StatusReads() >= 2; }));
  // The stop ends the wait at once; with another daemon still registered
  // nothing is loaded and the empty rule list ends start-up.
  auto err = h.Stop();
  EXPECT_TRUE(err.Is(audit::ErrNoRules())) << err.message();
  EXPECT_FALSE(h.opener.kernel->Called("AddRule"));
  EXPECT_FALSE(h.opener.kernel->Called("SetPID"));
}

TEST(AuditCollectorStart, FailuresEndStartUp) {
  struct Case {
    const char* name;
    std::function<void(FakeKernel&)> setup;
    std::string error;
    const char* log;
    bool noRules;
  } cases[] = {
      {"no rules", [](FakeKernel& k) { k.rules.clear(); }, "no rules are configured", "failed to retrieve rules", true},
      {"listing fails", [](FakeKernel& k) { k.getRulesError = runtime::Error::New("listing broke"); }, "listing broke",
       "failed to retrieve rules", false},
      {"registration refused", [](FakeKernel& k) { k.setPIDError = runtime::ErrnoError("audit set pid", EEXIST); },
       "failed to set audit PID err: audit set pid: File exists", "failed to set audit PID", false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto logs = testsupport::LogCapture::Install();
    Harness h;
    h.cfg.UseSystemRules = true;  // keep the fake's rule list as set up
    tc.setup(*h.opener.kernel);
    if (std::string(tc.name) != "no rules") h.opener.kernel->rules = {"r"};
    h.Create();
    auto err = h.c->Run(h.ctx, h.out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), tc.error);
    EXPECT_EQ(err.Is(audit::ErrNoRules()), tc.noRules);
    EXPECT_EQ(logs->Count(tc.log), 1u);
    EXPECT_EQ(logs->Count("An error happened in the Linux audit collector, stopping"), 1u);
    EXPECT_EQ(logs->Count(audit::kCollectingMessage), 0u) << "a collector that never received says nothing of it";
    EXPECT_TRUE(h.opener.kernel->closed);
  }
}

// The task a start under a limit of n more threads fails on. The first
// thread is the repeat aggregator's cache cleaner, without which the
// aggregator runs on uncached (and passes every event on); then the
// start's own tasks in order, two workers last.
const char* const kStartTasks[] = {"audit aggregator", "audit aggregator", "audit drain", "audit maintain",
                                   "audit receive",    "audit worker",     "audit worker"};

// Run by the test below, in a child that runs as a user of its own: the
// start may have only AUDIT_CHILD_THREADS more threads. It ends as a
// start-up failure, with every thread it had started ended.
TEST(AuditCollectorStartChild, UnderATaskLimit) {
  const char* allowed = std::getenv("AUDIT_CHILD_THREADS");
  if (allowed == nullptr) GTEST_SKIP() << "run by AuditCollectorStart.NoThreadEndsTheStartAndStopsWhatItStarted";
  const size_t more = std::stoul(allowed);
  auto logs = testsupport::LogCapture::Install();
  Harness h;
  h.cfg.NumConsumers = 2;
  h.Create();
  ASSERT_LT(more, std::size(kStartTasks));
  ASSERT_GT(5 + h.c->WorkerCount(), more) << "the start would have every thread it needs";
  const size_t before = testsupport::ProcessThreads();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &old), 0);
  rlimit lim = old;
  lim.rlim_cur = static_cast<rlim_t>(before + more);
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &lim), 0);
  runtime::Error err = h.c->Run(h.ctx, h.out);
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &old), 0);

  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind(std::string("cannot start task ") + kStartTasks[more], 0), 0u) << err.message();
  EXPECT_EQ(err.sys_errno(), EAGAIN);
  EXPECT_EQ(logs->Count("failed to create receiveEvents routine"), 1u);
  EXPECT_EQ(logs->Count("An error happened in the Linux audit collector, stopping"), 1u);
  EXPECT_TRUE(h.opener.kernel->closed) << "the client is closed, the registration cleared";
  EXPECT_TRUE(testsupport::ThreadsSettleAtMost(before)) << testsupport::ProcessThreadNames();
}

// A start that cannot have a thread for one of its tasks ends as a
// start-up failure (the agent then stops it as such) and stops what it had
// started, whichever task it was: it never hangs.
TEST(AuditCollectorStart, NoThreadEndsTheStartAndStopsWhatItStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  for (size_t more = 0; more < (cores > 1 ? 7u : 6u); ++more) {
    SCOPED_TRACE("threads allowed: " + std::to_string(more));
    auto run = testsupport::RunTestInChild(
        "AuditCollectorStartChild.UnderATaskLimit",
        {.env = {"AUDIT_CHILD_THREADS=" + std::to_string(more)}, .own_user = true, .limit = 60s});
    if (!run.ran) GTEST_SKIP() << "cannot run a child as another user here";
    ASSERT_TRUE(testsupport::ChildTestPassed(run));  // a child killed at its bound: the start hung
  }
}

void PushOpen(FakeKernel& k, uint32_t serial, int pid) {
  std::string hdr = "audit(1700001100.000:" + std::to_string(serial) + "): ";
  k.Push(1300, hdr +
                   "arch=c000003e syscall=257 success=yes exit=3 a0=ffffff9c a1=5600 a2=0 a3=0 items=1 ppid=3100 pid=" +
                   std::to_string(pid) +
                   " auid=1000 uid=1000 gid=1000 euid=1000 suid=1000 fsuid=1000 egid=1000 sgid=1000 fsgid=1000 "
                   "tty=pts1 ses=7 comm=\"echo\" exe=\"/usr/bin/echo\" key=\"watched\"");
  k.Push(1307, hdr + "cwd=\"/tmp\"");
  k.Push(1302, hdr +
                   "item=0 name=\"/etc/watched\" inode=2 dev=08:01 mode=0100644 ouid=0 ogid=0 rdev=00:00 "
                   "nametype=NORMAL");
  k.Push(1320, hdr);
}

// Each process starts and at once opens a file; the start takes a while to
// register. The open must still find the process: events of one process
// are handled in order, whatever the number of workers and whether the
// receive thread or a worker handles them.
TEST(AuditCollectorRun, EventsOfOneProcessAreHandledInOrder) {
  enum class Arrival {
    kAllBeforeStart,  // full bursts: the workers share them
    kOneAtATime,      // the next process arrives once the last is handled: the receive thread handles it
    kPaced,           // both, as the backlog grows and drains
  };
  for (Arrival arrival : {Arrival::kAllBeforeStart, Arrival::kOneAtATime, Arrival::kPaced}) {
    SCOPED_TRACE(static_cast<int>(arrival));
    Harness h;
    h.cfg.NumConsumers = 8;
    auto facts = std::make_shared<testfacts::FakeFacts>();  // no live process: only the events tell
    collectors::ProcessTrackerOptions o;
    o.agent_id = "order";
    o.facts = facts;
    auto tracker = std::make_shared<collectors::ProcessTracker>(std::move(o));
    auto process = std::make_shared<enricher::ProcessEnricher>(*tracker);
    h.with.Enricher = std::make_unique<EnrichWith>([tracker, process](event::ECSEvent& ev) {
      if (ev.Event->Action == "executed") std::this_thread::sleep_for(20ms);
      process->Enrich(ev);
    });
    const int n = 24;
    auto push = [&](int i) {
      PushExec(*h.opener.kernel, 20000 + 2 * i, "order-" + std::to_string(i), 8000 + i);
      PushOpen(*h.opener.kernel, 20001 + 2 * i, 8000 + i);
    };
    if (arrival == Arrival::kAllBeforeStart) {
      for (int i = 0; i < n; ++i) push(i);
    }
    h.Start();
    ASSERT_TRUE(h.WaitFor([&] { return h.opener.kernel->Called("SetPID"); }));
    for (int i = 0; arrival != Arrival::kAllBeforeStart && i < n; ++i) {
      push(i);
      if (arrival == Arrival::kOneAtATime) {
        ASSERT_TRUE(h.WaitFor([&] { return h.c->StatsForTest().Handled.load() == 2u * (i + 1); }, 60s));
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
    ASSERT_TRUE(h.WaitFor([&] { return h.c->StatsForTest().Handled.load() == 2 * n; }, 60s));
    ASSERT_FALSE(h.Stop());
    // The first burst is full: at least that one goes to the workers.
    if (arrival == Arrival::kAllBeforeStart) {
      EXPECT_LT(h.c->StatsForTest().Inline.load(), 2u * n);
    }
    if (arrival == Arrival::kOneAtATime) {
      EXPECT_EQ(h.c->StatsForTest().Inline.load(), 2u * n);
    }
    std::map<int, std::string> started, opened;
    for (const auto& ev : h.Drain()) {
      const int pid = ev["process"]["pid"];
      const std::string guid = ev.contains("queltaio") ? ev["queltaio"]["process"].value("guid", "") : "";
      (ev["event"]["action"] == "executed" ? started : opened)[pid] = guid;
    }
    ASSERT_EQ(started.size(), static_cast<size_t>(n));
    ASSERT_EQ(opened.size(), static_cast<size_t>(n));
    for (const auto& [pid, guid] : opened) {
      EXPECT_FALSE(guid.empty()) << "pid " << pid << ": the open was handled before the start was registered";
      EXPECT_EQ(guid, started[pid]) << "pid " << pid;
    }
  }
}

TEST(AuditCollectorRun, StopProcessesEverythingAlreadyRead) {
  Harness h;
  h.cfg.NumConsumers = 4;
  audit::EventQueue slow(0);  // a hand-off queue, read slowly below
  h.events = &slow;
  h.Start();
  ASSERT_TRUE(h.WaitFor([&] { return h.opener.kernel->Called("SetPID"); }));
  const int n = 200;
  for (int i = 0; i < n; ++i) PushExec(*h.opener.kernel, 5000 + i, "drain-" + std::to_string(i), 4000 + i);
  // Let the reader take everything, then stop while the events wait.
  ASSERT_TRUE(h.WaitFor([&] { return h.opener.kernel->Pending() == 0; }));
  std::vector<std::string> got;
  std::thread reader([&] {
    event::RawEvent raw;
    while (slow.Recv(raw) == runtime::ChanStatus::kOk) {
      got.push_back(nlohmann::json::parse(raw.bytes())["process"]["command_line"]);
    }
  });
  h.cancel();
  h.runner.join();
  slow.Close();
  reader.join();
  EXPECT_FALSE(h.result);
  EXPECT_EQ(got.size(), static_cast<size_t>(n));
  EXPECT_EQ(h.c->StatsForTest().Abandoned.load(), 0u);
  EXPECT_EQ(h.c->StatsForTest().Dropped.load(), 0u);
}

TEST(AuditCollectorRun, FullQueuesDropAndAStopGivesUpWhatItCannotHandOn) {
  auto logs = testsupport::LogCapture::Install();
  Harness h;
  h.cfg.NumConsumers = 1;
  h.cfg.EventBufferSize = 2;
  audit::EventQueue stuck(0);  // never read
  h.events = &stuck;
  h.with.Waits.Drain = 200ms;
  h.Start();
  ASSERT_TRUE(h.WaitFor([&] { return h.opener.kernel->Called("SetPID"); }));
  for (int i = 0; i < 20; ++i) PushExec(*h.opener.kernel, 7000 + i, "stuck-" + std::to_string(i), 5000 + i);
  ASSERT_TRUE(h.WaitFor([&] { return h.opener.kernel->Pending() == 0; }));
  // The one worker blocks on the output: the dispatcher, the event queue
  // and then the reassembler's hand-off fill up and drop.
  ASSERT_TRUE(h.WaitFor([&] { return h.c->StatsForTest().Dropped.load() > 0; }));
  // The count goes up before the line is written.
  ASSERT_TRUE(h.WaitFor([&] { return logs->Count("Dropping events because audit messages queue is full") > 0; }));
  EXPECT_EQ(logs->Count("Dropping events because audit messages queue is full"), 1u)
      << "the first drop is logged at once, later ones only after the period";
  // Unblock the worker only once the drain gave up (its task has ended:
  // the worker cannot finish while it is blocked), so the stop's bound is
  // what ends the dispatcher.
  ASSERT_NE(testsupport::ProcessThreadNames().find("audit drain"), std::string::npos);
  std::thread unblock([&] {
    for (int i = 0; i < 2000 && testsupport::ProcessThreadNames().find("audit drain") != std::string::npos; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    event::RawEvent raw;
    while (stuck.Recv(raw) == runtime::ChanStatus::kOk) {
    }
  });
  h.cancel();
  h.runner.join();
  stuck.Close();
  unblock.join();
  EXPECT_FALSE(h.result);
  EXPECT_GT(h.c->StatsForTest().Abandoned.load(), 0u);
  EXPECT_EQ(logs->Count("audit records or events abandoned when the collector stopped"), 1u);
}

TEST(AuditCollectorRun, RepeatsFoldAndTheStopFlushesTheSummary) {
  Harness h;
  h.Start();
  ASSERT_TRUE(h.WaitFor([&] { return h.opener.kernel->Called("SetPID"); }));
  for (int i = 0; i < 3; ++i) PushExec(*h.opener.kernel, 9000 + i, "same-thing", 6000 + i);
  ASSERT_TRUE(h.WaitFor([&] { return h.c->StatsForTest().Handled.load() == 3; }));
  ASSERT_FALSE(h.Stop());
  auto got = h.Drain();
  ASSERT_EQ(got.size(), 2u) << "the first event, then the summary at the stop";
  EXPECT_FALSE(got[0].contains("queltaio") && got[0]["queltaio"].contains("repeat"));
  EXPECT_EQ(got[1]["queltaio"]["repeat"]["count"], 2);
}

TEST(AuditCollectorRun, IgnoredEventsNeverLeave) {
  struct DropMarked : audit::EventIgnorer {
    bool ShouldIgnore(const event::ECSEvent& ev) override {
      return ev.Process->CommandLine.find("ignore-me") != std::string::npos;
    }
  };
  Harness h;
  h.with.Ignorer = std::make_shared<DropMarked>();
  h.Start();
  ASSERT_TRUE(h.WaitFor([&] { return h.opener.kernel->Called("SetPID"); }));
  PushExec(*h.opener.kernel, 100, "ignore-me", 10);
  PushExec(*h.opener.kernel, 101, "keep-me", 11);
  ASSERT_TRUE(h.WaitFor([&] { return h.out.size() >= 1; }));
  ASSERT_FALSE(h.Stop());
  auto got = h.Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["process"]["command_line"], "echo keep-me");
}

TEST(AuditCollectorRun, APanicInTheChainLosesOnlyThatEvent) {
  auto logs = testsupport::LogCapture::Install();
  Harness h;
  h.with.Enricher = std::make_unique<EnrichWith>([](event::ECSEvent& ev) {
    if (ev.Process->CommandLine.find("boom") != std::string::npos) throw std::runtime_error("enricher broke");
  });
  h.Start();
  ASSERT_TRUE(h.WaitFor([&] { return h.opener.kernel->Called("SetPID"); }));
  PushExec(*h.opener.kernel, 200, "boom", 20);
  PushExec(*h.opener.kernel, 201, "fine", 21);
  ASSERT_TRUE(h.WaitFor([&] { return h.out.size() >= 1; }));
  ASSERT_FALSE(h.Stop());
  auto got = h.Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["process"]["command_line"], "echo fine");
  EXPECT_EQ(logs->Count("Recovered from panic while handling audit message"), 1u);
}

TEST(AuditCollectorRun, ClosedSocketWhileRunningIsAnError) {
  Harness h;
  h.Start();
  ASSERT_TRUE(h.WaitFor([&] { return h.opener.kernel->Called("SetPID"); }));
  {
    std::lock_guard<std::mutex> lk(h.opener.kernel->mu);
    h.opener.kernel->closed = true;
  }
  h.opener.kernel->cv.notify_all();
  ASSERT_TRUE(h.WaitFor([&] { return h.done.load(); }));
  h.runner.join();
  ASSERT_TRUE(h.result);
  EXPECT_EQ(h.result.message(), "the audit socket was closed while the collector ran");
}

event::ECSEvent* Ev(const std::string& action) {
  auto* ev = event::NewEvent();
  ev->Event->Action = action;
  ev->User->ID = "1000";
  ev->Process->CommandLine = "cmd --x";
  ev->Process->Pid = 42;
  ev->Process->Executable = "/bin/cmd";
  ev->Process->Parent->Pid = 7;
  ev->File->Path = "/etc/passwd";
  ev->Source->IP = "10.0.0.1";
  ev->Destination->IP = "10.0.0.2";
  ev->Destination->Port = 443;
  return ev;
}

TEST(AuditAggregation, Keys) {
  audit::AuditEventAggregation agg;
  struct {
    std::string action;
    std::function<void(event::ECSEvent&)> edit;
    std::string key;
  } cases[] = {
      {"executed", nullptr, "1000:cmd --x:executed"},
      {"end", nullptr, "1000:cmd --x:end"},
      {"executed", [](event::ECSEvent& e) { e.User->ID.clear(); }, "7:cmd --x:executed"},
      {"process-traced", nullptr, "process-traced:/bin/cmd:7"},
      {"connected-to", nullptr, "42:connected-to:10.0.0.1:10.0.0.2:443"},
      {"accepted-connection-from", nullptr, "42:accepted-connection-from:10.0.0.1:10.0.0.2:443"},
      {"opened-file", nullptr, "42:cmd --x:/etc/passwd:opened-file:<nil>"},
      {"opened-file", [](event::ECSEvent& e) { e.Action->Properties["syscall"] = "openat"; },
       "42:cmd --x:/etc/passwd:opened-file:openat"},
      {"deleted", [](event::ECSEvent& e) { e.Action->Properties["syscall"] = int64_t{87}; },
       "42:cmd --x:/etc/passwd:deleted:87"},
  };
  for (auto& c : cases) {
    auto* ev = Ev(c.action);
    if (c.edit) c.edit(*ev);
    EXPECT_EQ(agg.AggregationKey(*ev), c.key) << c.action;
    ev->Reset();
  }
}

TEST(AuditAggregation, WhichActionsFold) {
  audit::AuditEventAggregation agg;
  for (std::string a : {"executed", "opened-file", "created-anonymous-file", "renamed", "deleted", "created-directory",
                        "connected-to", "accepted-connection-from", "process-traced"}) {
    auto* ev = Ev(a);
    EXPECT_TRUE(agg.CanBeAggregated(*ev)) << a;
    ev->Reset();
  }
  for (std::string a : {"end", "logged-in", "changed-file-permissions", ""}) {
    auto* ev = Ev(a);
    EXPECT_FALSE(agg.CanBeAggregated(*ev)) << a;
    ev->Reset();
  }
}

}  // namespace
