#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "client_fixture.h"
#include "cnc/client.h"
#include "cnc/client_assembly.h"
#include "config/config.h"
#include "kit/runtime/task.h"
#include "support/log_capture.h"
#include "support/test_child.h"
#include "support/threads.h"

namespace cnctest {
namespace {

using testsupport::LogCapture;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

class AssemblyTest : public ClientTest {
 protected:
  cnc::Config Settings() {
    cnc::Config c;
    c.ServerURL = server_->URL();
    c.IntakeKey = "test-intake-key";
    c.Queries = queries_;
    c.Results = results_;
    c.HTTP.ca_bundle_path = bundle_;
    return c;
  }
  std::string KeyFile() const { return ConfigDir() + "/signing_key.pem"; }
};

TEST_F(AssemblyTest, SettingsErrorsStartNoThread) {
  struct Case {
    std::string name;
    std::function<void(cnc::Config&)> change;
    std::string error;
    bool key_created;
  };
  const std::vector<Case> cases = {
      {"empty URL", [](cnc::Config& c) { c.ServerURL = ""; }, "parse \"\": empty url", false},
      {"no scheme", [](cnc::Config& c) { c.ServerURL = "api.example.com/v1"; },
       "parse \"api.example.com/v1\": invalid URI for request", false},
      {"plain http", [](cnc::Config& c) { c.ServerURL = "http://10.0.0.1"; }, "server URL must use https", false},
      {"bad key file", [this](cnc::Config&) { std::ofstream(KeyFile()) << "not a key"; },
       "failed to parse PEM block containing the key", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(KeyFile().c_str());
    for (bool enrol : {false, true}) {
      cnc::Config s = Settings();
      c.change(s);
      runtime::Error err = enrol ? cnc::EnrollAgent(ctx_, s) : cnc::RunCnC(ctx_, s);
      EXPECT_EQ(err.message(), c.error);
      EXPECT_EQ(Exists(KeyFile()), c.key_created);
    }
    EXPECT_FALSE(queries_->closed()) << "the poller never ran";
    EXPECT_FALSE(results_->closed()) << "the sender never ran";
  }
  EXPECT_EQ(server_->Exchanges().size(), 0u);
}

TEST_F(AssemblyTest, EnrollAgentEnrolsAFreshHostAndFailsOnUnauthorised) {
  auto logs = LogCapture::Install();
  ASSERT_FALSE(Exists(KeyFile()));
  ASSERT_TRUE(cnc::EnrollAgent(ctx_, Settings()).ok());
  struct stat st {};
  ASSERT_EQ(::stat(KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string id = ReadFile(ConfigDir() + "/agentid");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(config::AgentID(), id);
  EXPECT_TRUE(server_->IsEnrolled(id));
  EXPECT_EQ(logs->Count("Successfully enrolled"), 1u);
  EXPECT_EQ(server_->Count(testsupport::kCncEnrollPath), 1u);
  EXPECT_EQ(server_->Count(testsupport::kCncJobsPath), 0u);

  // The same key again: the same ID; a 401 is the installer's failure.
  server_->ScriptStatus(testsupport::kCncEnrollPath, 401);
  auto err = cnc::EnrollAgent(ctx_, Settings());
  EXPECT_TRUE(err.Is(cnc::ErrAuth())) << err.message();
  EXPECT_EQ(ReadFile(ConfigDir() + "/agentid"), id);
}

TEST_F(AssemblyTest, RunCnCServesAQueryEndToEndAndStopsInOrder) {
  auto logs = LogCapture::Install();
  cnc::Config s = Settings();
  s.PollInterval = 20ms;
  s.CertRefreshInterval = 50ms;
  std::atomic<int> crashes{0};
  s.OnCrash = [&](std::exception_ptr) { ++crashes; };
  std::atomic<bool> returned{false};
  runtime::Error result;
  std::thread run([&] {
    result = cnc::RunCnC(ctx_, s);
    returned = true;
  });

  // First contact: the server asks for enrolment, the poll goes on.
  ASSERT_TRUE(server_->WaitForCount(testsupport::kCncEnrollPath, 1, 60s));
  const std::string id = ReadFile(ConfigDir() + "/agentid");
  ASSERT_TRUE(server_->WaitForCount(testsupport::kCncJobsPath, 3, 60s));
  EXPECT_TRUE(server_->IsEnrolled(id));

  // A query reaches the runner by the second poll after it was queued.
  const size_t polls_before = server_->Count(testsupport::kCncJobsPath);
  const std::string qid = server_->QueueQuery("SELECT * FROM pslist()");
  std::unique_ptr<cnc::Query> q;
  ASSERT_EQ(queries_->Recv(q, runtime::Context::Background(), runtime::SteadyClock::now() + 60s),
            runtime::ChanStatus::kOk);
  EXPECT_EQ(q->query.id(), qid);
  auto jobs = server_->Exchanges(testsupport::kCncJobsPath);
  size_t delivered_by = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i].query_id == qid) delivered_by = i + 1;
  }
  ASSERT_GT(delivered_by, polls_before);
  EXPECT_LE(delivered_by, polls_before + 2);
  EXPECT_EQ(jobs[delivered_by - 1].transaction, q->transaction);

  // Its result comes back decrypted at the server.
  auto r = std::make_unique<cnc::QueryResult>();
  r->result.set_id(qid);
  r->result.add_results(R"({"pid":42,"name":"sshd"})");
  r->result.set_success(true);
  r->result.set_status(cnc::v1::QueryResult::QUERY_STATUS_FINISHED);
  r->transaction = q->transaction;
  ASSERT_EQ(results_->Send(r, runtime::Context::Background(), runtime::SteadyClock::now() + 60s),
            runtime::ChanStatus::kOk);
  ASSERT_TRUE(server_->WaitForResults(qid, 1, 60s));
  auto got = server_->Results(qid);
  EXPECT_TRUE(got[0].encrypted);
  EXPECT_EQ(got[0].transaction, q->transaction);
  EXPECT_EQ(got[0].result.results(0), R"({"pid":42,"name":"sshd"})");

  // The hourly refresh (here every 50 ms) fetches the certificate again.
  EXPECT_TRUE(server_->WaitForCount(testsupport::kCncCertPath, 2, 60s));

  // Stop: the poller closes Queries; RunCnC waits for the runner to close
  // Results.
  cancel_();
  runtime::Context queries_closed = queries_->ClosedContext();
  EXPECT_TRUE(queries_closed.WaitFor(60s));
  EXPECT_FALSE(returned.load());
  results_->Close();
  run.join();
  EXPECT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(logs->Count("CnC stops"), 1u);
  EXPECT_EQ(crashes.load(), 0);
  EXPECT_EQ(config::AgentID(), id);
}

TEST_F(AssemblyTest, AnUnexpectedErrorInAThreadGoesToTheCrashPath) {
  cnc::Config s = Settings();
  s.PollInterval = 10ms;
  s.Describe = []() -> cnc::AgentDescription { throw std::runtime_error("describe failed"); };
  std::mutex mu;
  std::vector<std::string> crashes;
  auto [crash_ctx, crash_cancel] = runtime::WithCancel(runtime::Context::Background());
  s.OnCrash = [&, cancel = crash_cancel](std::exception_ptr e) {
    std::lock_guard<std::mutex> lk(mu);
    crashes.push_back(runtime::DescribeException(e));
    cancel();
  };
  std::thread run([&] { EXPECT_TRUE(cnc::RunCnC(ctx_, s).ok()); });
  ASSERT_TRUE(crash_ctx.WaitFor(60s));
  // The poller's queue is closed on its way out, so the runner is not left waiting.
  EXPECT_TRUE(queries_->ClosedContext().WaitFor(60s));
  cancel_();
  results_->Close();
  run.join();
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(crashes.size(), 1u);
  EXPECT_NE(crashes[0].find("describe failed"), std::string::npos);
}

// Run by the test below, in a child that runs as a user of its own: the
// client may have only CNC_CHILD_THREADS more threads. RunCnC returns the
// error and leaves no thread behind; the runner is not left waiting on
// the results queue.
TEST_F(AssemblyTest, ChildUnderATaskLimit) {
  const char* allowed = std::getenv("CNC_CHILD_THREADS");
  if (allowed == nullptr) GTEST_SKIP() << "run by AssemblyTest.NoThreadEndsTheStartAndStopsWhatItStarted";
  auto logs = LogCapture::Install();
  cnc::Config s = Settings();
  // A port where nothing listens: the test server would need a thread per
  // connection, and the child has none to spare.
  int unused = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(unused, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(unused, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(unused, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  s.ServerURL = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  s.PollInterval = 10ms;
  std::atomic<int> crashes{0};
  s.OnCrash = [&](std::exception_ptr) { ++crashes; };
  const size_t before = testsupport::ProcessThreads();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &old), 0);
  rlimit lim = old;
  lim.rlim_cur = static_cast<rlim_t>(before + std::stoul(allowed));
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &lim), 0);
  runtime::Error err = cnc::RunCnC(ctx_, s);
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &old), 0);

  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("Impossible to start the CnC threads", 0), 0u) << err.message();
  EXPECT_EQ(err.sys_errno(), EAGAIN);
  EXPECT_TRUE(results_->closed()) << "a runner's result fails at once instead of waiting for a sender";
  // The poller closes its queue at its end: it ran when it had a thread.
  EXPECT_EQ(queries_->closed(), std::stoul(allowed) > 0);
  EXPECT_EQ(crashes.load(), 0);
  EXPECT_TRUE(testsupport::ThreadsSettleAtMost(before)) << testsupport::ProcessThreadNames();
  ::close(unused);
}

// A thread refused to the C&C client's start, whichever of its three: the
// start ends with the error (the agent stops on it) and never hangs on
// the threads that did start.
TEST(AssemblyStart, NoThreadEndsTheStartAndStopsWhatItStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  for (int more : {0, 1, 2}) {
    SCOPED_TRACE("threads allowed: " + std::to_string(more));
    auto run = testsupport::RunTestInChild(
        "AssemblyTest.ChildUnderATaskLimit",
        {.env = {"CNC_CHILD_THREADS=" + std::to_string(more)}, .own_user = true, .limit = 60s});
    if (!run.ran) GTEST_SKIP() << "cannot run a child as another user here";
    ASSERT_TRUE(testsupport::ChildTestPassed(run));  // a child killed at its bound: the start hung
  }
}

TEST_F(AssemblyTest, CertificateRefreshKeepsTheOldKeyWhenALoadFails) {
  Assemble();
  Enrol();
  auto logs = LogCapture::Install();
  // Three ticks: a good load, a certificate that does not parse, a 500.
  auto [refresh_ctx, stop_refresh] = runtime::WithCancel(runtime::Context::Background());
  int ticks = 0;
  clock_->OnWait([&, &stop_refresh = stop_refresh] {
    ++ticks;
    if (ticks == 2) server_->ServeCertificate("not a certificate");
    if (ticks == 3) server_->ScriptStatus(testsupport::kCncCertPath, 500);
    if (ticks == 4) stop_refresh();
  });
  cnc::RefreshServerCert(refresh_ctx, *crypto_, 1h, *clock_);
  EXPECT_EQ(server_->Count(testsupport::kCncCertPath), 3u);
  EXPECT_EQ(clock_->Waits(), (std::vector<runtime::Duration>{1h, 1h, 1h, 1h})) << "no load at start";
  EXPECT_EQ(logs->Count("Refreshing server certificate"), 3u);
  EXPECT_EQ(logs->Count("Error loading the server certificate"), 2u);
  EXPECT_TRUE(crypto_->HasServerSigningKeyForTest());
  // Replies are still checked with the key of the good load.
  auto before = logs->Count("Fail to get server message");
  reader_->PollServer();
  EXPECT_EQ(logs->Count("Fail to get server message"), before);
  EXPECT_EQ(logs->Count("Received an empty payload from server"), 1u);
}

TEST(ConfigFromStoreTest, ReadsTheKeysOnceAndKeepsNoStore) {
  config::Store store;
  store.Set("ServerUrl", "https://api.example.test/");
  store.Set("IntakeKey", "ik");
  store.Set("Token", "tok");
  store.Set("CABundlePath", "/etc/ssl/extra.pem");
  store.Set("AgentName", "first");
  store.Set("Roles", config::Value::array({"playbook-runner"}));
  cnc::Config c = cnc::Config::From(store);
  EXPECT_EQ(c.ServerURL, "https://api.example.test");
  EXPECT_EQ(c.IntakeKey, "ik");
  EXPECT_EQ(c.Token, "tok");
  EXPECT_EQ(c.HTTP.ca_bundle_path, "/etc/ssl/extra.pem");
  ASSERT_TRUE(c.Describe);
  auto about = c.Describe();
  EXPECT_EQ(about.name, "first");
  EXPECT_EQ(about.roles, (std::vector<std::string>{"playbook-runner"}));
  // The describer holds values, not the store: it is called from the
  // client's threads, and works once the store is gone.
  store.Set("AgentName", "second");
  store.Set("Roles", config::Value::array({"event-collector", "playbook-runner"}));
  about = c.Describe();
  EXPECT_EQ(about.name, "first");
  EXPECT_EQ(about.roles, (std::vector<std::string>{"playbook-runner"}));
  {
    config::Store gone;
    gone.Set("AgentName", "short-lived");
    c = cnc::Config::From(gone);
  }
  EXPECT_EQ(c.Describe().name, "short-lived");
}

}  // namespace
}  // namespace cnctest
