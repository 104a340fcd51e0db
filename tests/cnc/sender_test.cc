#include "cnc/sender.h"

#include <thread>

#include <gtest/gtest.h>

#include "client_fixture.h"
#include "support/log_capture.h"

namespace cnctest {
namespace {

using testsupport::LogCapture;
using Status = cnc::v1::QueryResult;

class SenderTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    Assemble();
    Enrol();
  }

  // A query delivered by a poll: its transaction holds the server's key.
  std::unique_ptr<cnc::Query> Deliver() {
    server_->QueueQuery("SELECT * FROM info()");
    std::thread poll([this] { reader_->PollServer(); });
    std::unique_ptr<cnc::Query> q;
    EXPECT_EQ(queries_->Recv(q, runtime::Context::Background(), runtime::SteadyClock::now() + 30s),
              runtime::ChanStatus::kOk);
    poll.join();
    return q;
  }

  cnc::QueryResult ResultFor(const cnc::Query& q, Status::QueryStatus status) {
    cnc::QueryResult r;
    r.result.set_id(q.query.id());
    r.result.add_results(R"({"pid":1})");
    r.result.set_success(status == Status::QUERY_STATUS_FINISHED);
    r.result.set_status(status);
    r.transaction = q.transaction;
    return r;
  }

  std::vector<testsupport::ManagementServer::Exchange> Posts() {
    return server_->Exchanges(testsupport::kCncResultsPath);
  }
};

TEST_F(SenderTest, ServerErrorsAreRetriedWithTheSameBytesAndGrowingWaits) {
  for (double r : {0.0, 0.5, 0.999999}) {
    SCOPED_TRACE(r);
    auto q = Deliver();
    ASSERT_TRUE(q);
    auto sender = Sender([r] { return r; });
    const size_t before = Posts().size();
    const size_t waits_before = clock_->Waits().size();
    server_->ScriptStatus(testsupport::kCncResultsPath, 503, 2);
    ASSERT_TRUE(sender->PushResult(ResultFor(*q, Status::QUERY_STATUS_FINISHED)).ok());

    auto posts = Posts();
    ASSERT_EQ(posts.size(), before + 3);
    EXPECT_EQ(posts[before].status, 503);
    EXPECT_EQ(posts[before + 1].status, 503);
    EXPECT_EQ(posts[before + 2].status, 200) << posts[before + 2].refusal;
    EXPECT_EQ(posts[before + 1].body, posts[before].body);
    EXPECT_EQ(posts[before + 2].body, posts[before].body);

    auto waits = clock_->Waits();
    ASSERT_EQ(waits.size(), waits_before + 2);
    EXPECT_GE(waits[waits_before], 250ms);
    EXPECT_LE(waits[waits_before], 750ms);
    EXPECT_GE(waits[waits_before + 1], 375ms);
    EXPECT_LE(waits[waits_before + 1], 1125ms);
    if (r == 0.0) {
      EXPECT_EQ(waits[waits_before], 250ms);
      EXPECT_EQ(waits[waits_before + 1], 375ms);
    }
    auto got = server_->Results(q->query.id());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].encrypted) << "sealed on the query's transaction, after the server's key";
    EXPECT_EQ(got[0].transaction, q->transaction);
    EXPECT_EQ(got[0].result.results(0), R"({"pid":1})");
    EXPECT_EQ(got[0].result.status(), Status::QUERY_STATUS_FINISHED);
  }
}

TEST_F(SenderTest, EnrolmentRequestedEnrolsThenRepeatsTheBody) {
  auto q = Deliver();
  auto sender = Sender();
  server_->ScriptStatus(testsupport::kCncResultsPath, 449);
  const size_t enrolments = server_->Count(testsupport::kCncEnrollPath);
  ASSERT_TRUE(sender->PushResult(ResultFor(*q, Status::QUERY_STATUS_RUNNING)).ok());
  auto all = server_->Exchanges();
  // results (449), enroll, results (200)
  ASSERT_GE(all.size(), 3u);
  const auto& a = all[all.size() - 3];
  const auto& e = all[all.size() - 2];
  const auto& b = all[all.size() - 1];
  EXPECT_EQ(a.path, testsupport::kCncResultsPath);
  EXPECT_EQ(a.status, 449);
  EXPECT_EQ(e.path, testsupport::kCncEnrollPath);
  EXPECT_EQ(b.path, testsupport::kCncResultsPath);
  EXPECT_EQ(b.status, 200) << b.refusal;
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(server_->Count(testsupport::kCncEnrollPath), enrolments + 1);
}

TEST_F(SenderTest, EnrolmentRequestedGivesUpWhenEnrolmentFailsOrThereIsNoPoller) {
  auto q = Deliver();
  {
    auto sender = Sender();
    server_->ScriptStatus(testsupport::kCncResultsPath, 449);
    server_->ScriptStatus(testsupport::kCncEnrollPath, 503);
    auto err = sender->PushResult(ResultFor(*q, Status::QUERY_STATUS_RUNNING));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "failed to re-enroll the agent: server error");
    EXPECT_TRUE(err.Is(cnc::ErrServerError()));
  }
  {
    auto sender = Sender([] { return 0.5; }, /*with_reader=*/false);
    const size_t before = Posts().size();
    server_->ScriptStatus(testsupport::kCncResultsPath, 449);
    auto err = sender->PushResult(ResultFor(*q, Status::QUERY_STATUS_RUNNING));
    EXPECT_TRUE(err.Is(cnc::ErrEnrollRequested()));
    EXPECT_EQ(Posts().size(), before + 1);
  }
}

TEST_F(SenderTest, UnauthorisedIsPostedOnceAndDropped) {
  auto q = Deliver();
  auto sender = Sender();
  auto logs = LogCapture::Install();
  const size_t before = Posts().size();
  server_->ScriptStatus(testsupport::kCncResultsPath, 401);
  std::thread listen([&] { sender->ListenForResults(); });
  auto r = std::make_unique<cnc::QueryResult>(ResultFor(*q, Status::QUERY_STATUS_FINISHED));
  ASSERT_EQ(results_->Send(r), runtime::ChanStatus::kOk);
  results_->Close();
  listen.join();
  EXPECT_EQ(Posts().size(), before + 1);
  EXPECT_TRUE(clock_->Waits().empty());
  EXPECT_EQ(logs->Count("Agent is not authorized to contact Queltaio"), 1u);
  EXPECT_EQ(logs->Count("Impossible to send the result to the server"), 1u);
  auto lines = logs->With("Error pushing result");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], "auth error");
  EXPECT_EQ(lines[0]["level"], "error");
}

TEST_F(SenderTest, ConnectionRefusedIsOneAttempt) {
  auto q = Deliver();
  auto dead =
      cnc::NewHTTPMedium(MediumConfig("https://127.0.0.1:" + std::to_string(testsupport::UnusedLoopbackPort())));
  ASSERT_TRUE(dead.ok());
  auto recording = std::make_shared<RecordingMedium>(*dead, clock_);
  cnc::ResultSenderConfig sc;
  sc.Medium = recording;
  sc.Context = ctx_;
  sc.Clock = clock_;
  auto sender = cnc::NewResultSender(sc, crypto_, reader_);
  ASSERT_TRUE(sender.ok());
  auto err = (*sender)->PushResult(ResultFor(*q, Status::QUERY_STATUS_FINISHED));
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(cnc::ErrServerError()) || err.Is(cnc::ErrAuth()) || err.Is(cnc::ErrEnrollRequested()));
  EXPECT_EQ(recording->Sends(testsupport::kCncResultsPath).size(), 1u);
  EXPECT_TRUE(clock_->Waits().empty());
}

TEST_F(SenderTest, AServerThatAlwaysFailsCostsAResultTenMinutes) {
  auto q = Deliver();
  auto sender = Sender();
  server_->ScriptStatus(testsupport::kCncResultsPath, 500, 10000);
  const auto start = clock_->Now();
  auto err = sender->PushResult(ResultFor(*q, Status::QUERY_STATUS_FINISHED));
  EXPECT_TRUE(err.Is(cnc::ErrServerError()));
  const auto spent = clock_->Now() - start;
  EXPECT_LE(spent, 10min);
  EXPECT_GT(spent, 10min - 15s);
  auto waits = clock_->Waits();
  EXPECT_EQ(Posts().size(), waits.size() + 1);
  for (auto w : waits) EXPECT_LE(w, 15s);
  EXPECT_EQ(waits.back(), 10s) << "the nominal wait stops growing at 10 s";
  EXPECT_FALSE(crypto_->HasTransactionPrivateKeyForTest(q->transaction));
}

TEST_F(SenderTest, TheLastResultForgetsTheTransactionSentOrNot) {
  struct Case {
    Status::QueryStatus status;
    bool fails;
    bool kept;
  };
  for (const auto& c : std::vector<Case>{{Status::QUERY_STATUS_RUNNING, false, true},
                                         {Status::QUERY_STATUS_RUNNING, true, true},
                                         {Status::QUERY_STATUS_FINISHED, false, false},
                                         {Status::QUERY_STATUS_FINISHED, true, false},
                                         {Status::QUERY_STATUS_CANCELED, true, false},
                                         {Status::QUERY_STATUS_ERROR, false, false}}) {
    SCOPED_TRACE(Status::QueryStatus_Name(c.status) + (c.fails ? " failing" : ""));
    auto q = Deliver();
    auto sender = Sender();
    if (c.fails) server_->ScriptStatus(testsupport::kCncResultsPath, 403);
    auto err = sender->PushResult(ResultFor(*q, c.status));
    EXPECT_EQ(static_cast<bool>(err), c.fails);
    EXPECT_EQ(crypto_->HasTransactionPrivateKeyForTest(q->transaction), c.kept);
    EXPECT_EQ(crypto_->HasTransactionPublicKeyForTest(q->transaction), c.kept);
  }
}

TEST_F(SenderTest, TheContextEndsAWaitInTheMiddle) {
  auto q = Deliver();
  auto sender = Sender();
  server_->ScriptStatus(testsupport::kCncResultsPath, 503, 10);
  const size_t before = Posts().size();
  clock_->OnWait([this] { cancel_(); });
  auto err = sender->PushResult(ResultFor(*q, Status::QUERY_STATUS_RUNNING));
  EXPECT_TRUE(err.Is(runtime::Canceled())) << err.message();
  EXPECT_EQ(Posts().size(), before + 1);
}

TEST_F(SenderTest, ResultsGoOutInOrderAndTheContextIsNotWatchedByTheListener) {
  auto q = Deliver();
  auto sender = Sender();
  auto logs = LogCapture::Install();
  std::thread listen([&] { sender->ListenForResults(); });
  for (auto s : {Status::QUERY_STATUS_RUNNING, Status::QUERY_STATUS_RUNNING, Status::QUERY_STATUS_FINISHED}) {
    auto r = std::make_unique<cnc::QueryResult>(ResultFor(*q, s));
    ASSERT_EQ(results_->Send(r), runtime::ChanStatus::kOk);
  }
  ASSERT_TRUE(server_->WaitForResults(q->query.id(), 3, 30s));
  // The server records a result before it answers: wait for the third
  // answer to reach the sender before the stop.
  for (int i = 0; i < 3000 && logs->Count("Received the response payload") < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(logs->Count("Received the response payload"), 3u);
  auto got = server_->Results(q->query.id());
  EXPECT_EQ(got[0].result.status(), Status::QUERY_STATUS_RUNNING);
  EXPECT_EQ(got[2].result.status(), Status::QUERY_STATUS_FINISHED);

  // After the stop, results are still taken (and fail at once) until the
  // runner closes the queue.
  cancel_();
  auto late = std::make_unique<cnc::QueryResult>(ResultFor(*q, Status::QUERY_STATUS_CANCELED));
  ASSERT_EQ(results_->Send(late), runtime::ChanStatus::kOk);
  results_->Close();
  listen.join();
  EXPECT_EQ(logs->Count("Error pushing result"), 1u);
}

TEST_F(SenderTest, ErrorTextIsMadeValidUTF8) {
  auto q = Deliver();
  auto sender = Sender();
  auto r = ResultFor(*q, Status::QUERY_STATUS_ERROR);
  r.result.set_error(std::string("exec failed: \xff\xfe tail"));
  ASSERT_TRUE(sender->PushResult(r).ok());
  auto got = server_->Results(q->query.id());
  ASSERT_EQ(got.size(), 1u);  // the server's proto3 parser accepted it
  EXPECT_EQ(got[0].result.error(), "exec failed: \xEF\xBF\xBD tail");
}

TEST(ResultSenderConfigTest, RequiredSettingsAndDefaults) {
  class Null : public cnc::Medium {
   public:
    runtime::Result<std::string> SendBytes(std::string_view, std::string_view, std::string_view) override {
      return std::string();
    }
  };
  auto medium = std::make_shared<Null>();
  auto crypto =
      cnc::NewCryptoManager(cnc::CryptoManagerConfig{.agent_signing_key = *crypto::GenerateEd25519()}, medium);
  ASSERT_TRUE(crypto.ok());
  cnc::ResultSenderConfig c;
  auto got = cnc::NewResultSender(c, *crypto, nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "medium must be provided");
  c.Medium = medium;
  got = cnc::NewResultSender(c, *crypto, nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "context must be provided");
  c.Context = runtime::Context::Background();
  c.BackoffMaxInterval = -1s;  // only zero is replaced
  got = cnc::NewResultSender(c, *crypto, nullptr);
  ASSERT_TRUE(got.ok());
  const auto& s = (*got)->Config();
  ASSERT_TRUE(s.Results);
  EXPECT_EQ(s.Results->capacity(), 0u);
  EXPECT_EQ(s.BackoffInitialInterval, 500ms);
  EXPECT_EQ(s.BackoffMaxElapsedTime, 10min);
  EXPECT_EQ(s.BackoffMaxInterval, -1s);
}

}  // namespace
}  // namespace cnctest
