// The C&C client and the query runner together, in process, against the
// management test server: a queued query's results arrive decrypted there.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "cnc/client.h"
#include "config/identity.h"
#include "query/tolv/tolv.h"
#include "query/vql/stand_in_plugins.h"
#include "support/cnc_server.h"
#include "support/log_capture.h"
#include "support/test_server.h"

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

}  // namespace
}  // namespace tolv
