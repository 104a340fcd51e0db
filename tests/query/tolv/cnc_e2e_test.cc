// The C&C client and the query runner together, in process, against the
// management test server: a queued query's results arrive decrypted there.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cnc/client.h"
#include "config/identity.h"
#include "query/tolv/tolv.h"
#include "query/vql/stand_in_plugins.h"
#include "support/cnc_server.h"
#include "support/log_capture.h"
#include "support/test_server.h"
#include "support/threads.h"
#include "support/wait.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;
using Status = cnc::v1::QueryResult;

class CnCEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    config::SetDirsForTest(
        {dir_.File("opt"), dir_.File("etc"), dir_.File("backup"), dir_.File("data"), dir_.File("log"), ""});
    std::filesystem::create_directories(dir_.File("etc"));  // the agent's key goes there
    server_ = testsupport::ManagementServer::Start(ca_);
    ca_.WriteCertFile(dir_.File("ca.pem"));
  }

  // Runs the client and the runner until the test's body returns, then
  // stops them in the agent's order.
  template <typename Body>
  void Run(Body body) {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    auto queries = std::make_shared<cnc::QueryQueue>(0);
    auto results = std::make_shared<cnc::ResultQueue>(0);

    cnc::Config c;
    c.ServerURL = server_->URL();
    c.IntakeKey = "intake-key";
    c.Token = "token";
    c.Queries = queries;
    c.Results = results;
    c.HTTP.ca_bundle_path = dir_.File("ca.pem");
    c.PollInterval = 50ms;

    Config t;
    t.Queries = queries;
    t.Results = results;
    t.PublishInterval = 1h;  // one RUNNING, then the final result
    auto runner = New(
        t, [] { return std::vector<std::shared_ptr<vql::Plugin>>{std::make_shared<testvql::StandIn>("stand_in")}; });
    ASSERT_TRUE(runner.ok()) << runner.error().message();

    runtime::Error cnc_err;
    std::thread client([&, ctx = ctx] { cnc_err = cnc::RunCnC(ctx, c); });
    std::thread loop([&, ctx = ctx] { (*runner)->Run(ctx); });
    body();
    cancel();
    loop.join();
    client.join();
    EXPECT_TRUE(cnc_err.ok()) << cnc_err.message();
    EXPECT_TRUE(results->closed());
  }

  testsupport::TempDir dir_;
  testsupport::TestCA ca_ = testsupport::TestCA::Create("cnc e2e CA");
  std::unique_ptr<testsupport::ManagementServer> server_;
};

TEST_F(CnCEndToEnd, QueuedQueriesAreAnsweredThroughTheServer) {
  Run([&] {
    std::string ok = server_->QueueQuery("SELECT Name FROM stand_in(rows=3)");
    std::string bad = server_->QueueQuery("SELECT * FROM nope(");
    std::string plain = server_->QueueQuery("SELECT Name FROM stand_in(rows=3)", /*plain=*/true);
    ASSERT_TRUE(server_->WaitForResults(ok, 2, 60s));
    ASSERT_TRUE(server_->WaitForResults(bad, 1, 60s));
    ASSERT_TRUE(server_->WaitForResults(plain, 1, 60s));

    auto got = server_->Results(ok);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].result.status(), Status::QUERY_STATUS_RUNNING);
    EXPECT_EQ(got[0].result.results_size(), 0);
    EXPECT_EQ(got[1].result.status(), Status::QUERY_STATUS_FINISHED);
    EXPECT_TRUE(got[1].result.success());
    ASSERT_EQ(got[1].result.results_size(), 3);
    EXPECT_EQ(got[1].result.results(0), R"({"Name":"row0"})");
    EXPECT_TRUE(got[1].encrypted);
    EXPECT_EQ(got[0].transaction, got[1].transaction);

    auto refused = server_->Results(bad);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].result.status(), Status::QUERY_STATUS_ERROR);
    EXPECT_FALSE(refused[0].result.success());
    EXPECT_EQ(refused[0].result.error(), "Impossible to parse query");

    // A query that came plain never ran; its one answer says why.
    auto unrun = server_->Results(plain);
    ASSERT_EQ(unrun.size(), 1u);
    EXPECT_EQ(unrun[0].result.status(), Status::QUERY_STATUS_ERROR);
    EXPECT_FALSE(unrun[0].result.success());
    EXPECT_EQ(unrun[0].result.error(), "query payload is not encrypted");
    EXPECT_EQ(unrun[0].result.results_size(), 0);
    EXPECT_TRUE(unrun[0].encrypted);
  });
}

TEST_F(CnCEndToEnd, AStopDuringAQueryEndsEverything) {
  Run([&] {
    std::string id = server_->QueueQuery("SELECT * FROM stand_in(rows=1000000, delay_ms=10)");
    ASSERT_TRUE(server_->WaitForResults(id, 1, 60s));  // RUNNING: the query is under way
  });
  // Run returned: the poller, the runner and the sender all ended. The
  // CANCELED result was sent on the ended context and dropped at once, so
  // the stop stays fast.
}

template <typename Pred>
bool WaitFor(Pred pred) {
  return testsupport::WaitFor(pred, 120s);
}

// The server refuses every result upload (500) while queries come with
// every poll: the process gains at most one thread per running query, the
// queries past the running and the waiting ones stay at the server (the
// poller waits with one in hand), and once uploads succeed every query
// gets its results, once each and in order.
TEST_F(CnCEndToEnd, RefusedUploadsHoldAtMostTheBoundAndEveryQueryFinishesAfter) {
  constexpr size_t kQueries = kMaxRunningQueries + kMaxWaitingQueries + 4;
  constexpr size_t kTaken = kMaxRunningQueries + kMaxWaitingQueries + 1;  // the poller holds one
  // The agent's side: the server's threads are left out.
  auto threads = [] { return testsupport::ProcessThreads(testsupport::kTestServerThreadName); };
  std::vector<std::string> ids;
  Run([&] {
    // A first query answered: the client's connections are open.
    std::string first = server_->QueueQuery("SELECT Name FROM stand_in(rows=1)");
    ASSERT_TRUE(server_->WaitForResults(first, 2, 60s));
    // Its query thread ends after its evaluation's and plugin's.
    ASSERT_TRUE(WaitFor([] { return testsupport::ProcessThreadNames().find("tolv query") == std::string::npos; }));
    const size_t before = threads();
    server_->ScriptStatus(testsupport::kCncResultsPath, 500, 100000);
    for (size_t i = 0; i < kQueries; ++i) ids.push_back(server_->QueueQuery("SELECT Name FROM stand_in(rows=2)"));
    ASSERT_TRUE(WaitFor([&] {
      return server_->PendingQueries() == kQueries - kTaken && threads() >= before + kMaxRunningQueries;
    })) << server_->PendingQueries()
        << " queries at the server; threads: " << testsupport::ProcessThreadNames();
    EXPECT_TRUE(testsupport::HoldsFor(
        [&] { return server_->PendingQueries() == kQueries - kTaken && threads() <= before + kMaxRunningQueries; }, 1s))
        << server_->PendingQueries() << " queries at the server; " << threads() << " threads from " << before << ": "
        << testsupport::ProcessThreadNames();
    for (const auto& id : ids) EXPECT_TRUE(server_->Results(id).empty()) << id;

    server_->ClearScriptedStatus(testsupport::kCncResultsPath);
    for (const auto& id : ids) {
      SCOPED_TRACE(id);
      ASSERT_TRUE(server_->WaitForResults(id, 2, 120s));
      auto got = server_->Results(id);
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].result.status(), Status::QUERY_STATUS_RUNNING);
      EXPECT_EQ(got[1].result.status(), Status::QUERY_STATUS_FINISHED);
      EXPECT_EQ(got[1].result.results_size(), 2);
    }
    EXPECT_EQ(server_->PendingQueries(), 0u);
  });
  // None ran twice: a second run would have added results by the stop.
  for (const auto& id : ids) EXPECT_EQ(server_->Results(id).size(), 2u) << id;
}

// A stop while every upload is refused, with queries running and waiting,
// ends the client and the runner: the runner cancels them all, the sender
// gives up at once on the ended context and drains until Results closes.
TEST_F(CnCEndToEnd, AStopWhileUploadsAreRefusedEnds) {
  Run([&] {
    server_->ScriptStatus(testsupport::kCncResultsPath, 500, 100000);
    for (size_t i = 0; i < kMaxRunningQueries + 4; ++i)
      server_->QueueQuery("SELECT * FROM stand_in(rows=1000000, delay_ms=10)");
    ASSERT_TRUE(WaitFor([&] { return server_->PendingQueries() == 0; }));
    ASSERT_TRUE(server_->WaitForCount(testsupport::kCncResultsPath, 2, 60s));  // the sender is retrying
  });
}

}  // namespace
}  // namespace tolv
