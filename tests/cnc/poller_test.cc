#include "cnc/poller.h"

#include <sys/stat.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "client_fixture.h"
#include "support/log_capture.h"

namespace cnctest {
namespace {

using Fault = testsupport::ManagementServer::Fault;
using testsupport::LogCapture;

bool TransactionForgotten(const cnc::CryptoManager& c, const std::string& tx) {
  return !c.HasTransactionPrivateKeyForTest(tx) && !c.HasTransactionPublicKeyForTest(tx);
}

TEST_F(ClientTest, FirstContactEnrolsThenRepeatsThePollOnTheSameTransaction) {
  Assemble();
  auto logs = LogCapture::Install();
  reader_->PollServer();

  auto all = server_->Exchanges();
  ASSERT_EQ(all.size(), 4u);  // the certificate is fetched at the first unseal
  EXPECT_EQ(all[0].path, testsupport::kCncJobsPath);
  EXPECT_EQ(all[0].status, 449);
  EXPECT_EQ(all[1].path, testsupport::kCncEnrollPath);
  EXPECT_EQ(all[1].status, 200) << all[1].refusal;
  EXPECT_EQ(all[2].path, testsupport::kCncJobsPath);
  EXPECT_EQ(all[2].status, 200) << all[2].refusal;
  EXPECT_EQ(all[3].path, testsupport::kCncCertPath);

  const auto& first = all[0];
  const auto& again = all[2];
  EXPECT_EQ(again.payload_bytes, first.payload_bytes) << "the same payload bytes";
  EXPECT_EQ(again.transaction, first.transaction);
  EXPECT_EQ(again.public_key, first.public_key);
  EXPECT_NE(again.nonce, first.nonce);
  EXPECT_FALSE(first.encrypted);

  const auto& enrol = all[1];
  EXPECT_NE(enrol.transaction, first.transaction) << "enrolment runs on a transaction of its own";
  EXPECT_EQ(enrol.payload.message_type(), cnc::v1::Payload::MESSAGE_TYPE_ENROLL_REQUEST);
  EXPECT_EQ(enrol.payload.intake_key(), "test-intake-key");
  EXPECT_TRUE(server_->IsEnrolled(crypto_->AgentCertificateName()));
  EXPECT_EQ(config::AgentID(), crypto_->AgentCertificateName());

  EXPECT_TRUE(TransactionForgotten(*crypto_, enrol.transaction));
  EXPECT_TRUE(TransactionForgotten(*crypto_, first.transaction)) << "an EMPTY reply forgets the transaction";
  EXPECT_EQ(logs->Count("Server has requested to enroll"), 1u);
  EXPECT_EQ(logs->Count("Trigger the enrollment procedure"), 1u);
  EXPECT_EQ(logs->Count("Successfully enrolled"), 1u);
  EXPECT_EQ(logs->Count("Received an empty payload from server"), 1u);
  EXPECT_EQ(logs->Count("Fail to get server message"), 0u);
}

TEST_F(ClientTest, IdlePollingOnePostPerTickAndNothingKept) {
  Assemble();
  Enrol();
  auto logs = LogCapture::Install(logging::Level::kDebug);
  // Stops while waiting for the fifth tick.
  clock_->OnWait([this] {
    if (server_->Count(testsupport::kCncJobsPath) >= 4) cancel_();
  });
  reader_->Run();

  auto polls = medium_->Sends(testsupport::kCncJobsPath);
  ASSERT_EQ(polls.size(), 4u);
  for (size_t i = 0; i < polls.size(); ++i) {
    EXPECT_EQ(polls[i].at - clock_->Start(), std::chrono::seconds(i + 1)) << "poll " << i;
  }
  auto jobs = server_->Exchanges(testsupport::kCncJobsPath);
  ASSERT_EQ(jobs.size(), 4u);
  std::set<std::string> transactions;
  for (const auto& j : jobs) {
    EXPECT_EQ(j.status, 200) << j.refusal;
    transactions.insert(j.transaction);
    EXPECT_TRUE(TransactionForgotten(*crypto_, j.transaction));
  }
  EXPECT_EQ(transactions.size(), jobs.size()) << "a fresh transaction per poll";
  EXPECT_EQ(server_->Count(testsupport::kCncCertPath), 1u);
  for (const auto& e : logs->Entries()) {
    EXPECT_EQ(e["level"], "debug") << e.dump();
  }
  EXPECT_EQ(logs->Count("Closing the incoming medium"), 1u);
  EXPECT_TRUE(queries_->closed());
}

TEST_F(ClientTest, StatusPayloadDescribesTheAgentAtEachPoll) {
  Assemble();
  Enrol();
  struct Case {
    cnc::AgentDescription about;
    std::string want_name;
  };
  const std::string host = config::Hostname();
  for (const auto& c :
       std::vector<Case>{{{"", {}}, host}, {{"web-7", {"event-collector", "playbook-runner"}}, "web-7"}}) {
    {
      std::lock_guard<std::mutex> lk(describe_mu_);
      description_ = c.about;
    }
    reader_->PollServer();
    const cnc::v1::Payload p = server_->Exchanges(testsupport::kCncJobsPath).back().payload;
    EXPECT_EQ(p.intake_key(), "test-intake-key");
    EXPECT_EQ(p.agent_info().name(), c.want_name);
    EXPECT_EQ(p.agent_info().hostname(), host);
    EXPECT_EQ(p.agent_info().version(), config::AgentVersion());
    EXPECT_EQ(p.agent_info().os_family(), "linux");
    EXPECT_EQ(std::vector<std::string>(p.agent_info().roles().begin(), p.agent_info().roles().end()), c.about.roles);
    EXPECT_EQ(p.message_type(), cnc::v1::Payload::MESSAGE_TYPE_EMPTY);
    EXPECT_TRUE(p.compressed_message().empty());
    EXPECT_GT(p.timestamp(), 0);
  }
}

TEST_F(ClientTest, QueryReachesTheRunnerWithTheRepliesTransaction) {
  Assemble();
  Enrol();
  std::string id = server_->QueueQuery("SELECT * FROM info()");
  std::thread poll([this] { reader_->PollServer(); });
  std::unique_ptr<cnc::Query> q;
  ASSERT_EQ(queries_->Recv(q, runtime::Context::Background(), runtime::SteadyClock::now() + 30s),
            runtime::ChanStatus::kOk);
  poll.join();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->query.id(), id);
  EXPECT_EQ(q->query.query(), "SELECT * FROM info()");
  auto reply = server_->Exchanges(testsupport::kCncJobsPath).back();
  EXPECT_EQ(reply.query_id, id);
  EXPECT_EQ(q->transaction, reply.transaction);
  // Kept, so that the results are encrypted on it.
  EXPECT_TRUE(crypto_->HasTransactionPrivateKeyForTest(q->transaction));
  EXPECT_TRUE(crypto_->HasTransactionPublicKeyForTest(q->transaction));
}

// A plain payload is not bound to the signed header: the query never
// reaches the runner, and the server gets one ERROR result for it, sealed
// (encrypted) on the reply's transaction by the result sender.
TEST_F(ClientTest, APlainQueryNeverRunsAndTheServerIsAnswered) {
  Assemble();
  Enrol();
  auto logs = LogCapture::Install();
  const std::string id = server_->QueueQuery("SELECT * FROM info()", /*plain=*/true);
  std::thread poll([this] { reader_->PollServer(); });
  std::unique_ptr<cnc::QueryResult> answer;
  ASSERT_EQ(results_->Recv(answer, runtime::Context::Background(), runtime::SteadyClock::now() + 30s),
            runtime::ChanStatus::kOk);
  poll.join();
  std::unique_ptr<cnc::Query> q;
  EXPECT_EQ(queries_->TryRecv(q), runtime::ChanStatus::kWouldBlock) << "never handed to the runner";

  ASSERT_TRUE(answer);
  const auto reply = server_->Exchanges(testsupport::kCncJobsPath).back();
  EXPECT_EQ(answer->transaction, reply.transaction);
  EXPECT_EQ(answer->result.id(), id);
  EXPECT_FALSE(answer->result.success());
  EXPECT_EQ(answer->result.error(), "query payload is not encrypted");
  EXPECT_EQ(answer->result.status(), cnc::v1::QueryResult::QUERY_STATUS_ERROR);
  EXPECT_EQ(answer->result.results_size(), 0);
  auto lines = logs->With("Fail to get server message");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["error"], "query payload is not encrypted");
  EXPECT_EQ(lines[0]["id"], id);
  EXPECT_EQ(logs->Count("Received a query from server"), 0u);

  auto sender = Sender();
  ASSERT_TRUE(sender);
  ASSERT_TRUE(sender->PushResult(*answer).ok());
  auto got = server_->Results(id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].encrypted);
  EXPECT_EQ(got[0].transaction, reply.transaction);
  EXPECT_EQ(got[0].result.status(), cnc::v1::QueryResult::QUERY_STATUS_ERROR);
  EXPECT_EQ(got[0].result.error(), "query payload is not encrypted");
  EXPECT_FALSE(got[0].result.success());
  EXPECT_TRUE(TransactionForgotten(*crypto_, reply.transaction));
}

// Where the answer cannot be handed over, the refusal is still logged and
// the transaction forgotten.
TEST_F(ClientTest, APlainQueryWhoseAnswerCannotBeHandedOverIsForgotten) {
  Assemble();
  Enrol();
  results_->Close();
  auto logs = LogCapture::Install();
  const std::string id = server_->QueueQuery("SELECT 1", /*plain=*/true);
  reader_->PollServer();
  EXPECT_EQ(logs->Count("Fail to get server message"), 1u);
  auto lines = logs->With("Failed to answer the refused query");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["id"], id);
  EXPECT_EQ(lines[0]["error"], "the results queue is closed");
  EXPECT_TRUE(TransactionForgotten(*crypto_, server_->Exchanges(testsupport::kCncJobsPath).back().transaction));
  std::unique_ptr<cnc::Query> q;
  EXPECT_EQ(queries_->TryRecv(q), runtime::ChanStatus::kWouldBlock);
}

TEST_F(ClientTest, AQueryForAClosedQueueIsLoggedAndForgotten) {
  Assemble();
  Enrol();
  queries_->Close();
  auto logs = LogCapture::Install();
  server_->QueueQuery("SELECT 1");
  reader_->PollServer();
  auto lines = logs->With("Failed to propagate the query");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], "the queries queue is closed");
  EXPECT_TRUE(TransactionForgotten(*crypto_, server_->Exchanges(testsupport::kCncJobsPath).back().transaction));
}

TEST_F(ClientTest, BadZlibAndUnhandledTypeDropTheReply) {
  Assemble();
  Enrol();
  {
    auto logs = LogCapture::Install();
    server_->InjectFault(Fault::kBadZlib);
    reader_->PollServer();
    EXPECT_EQ(logs->Count("Received a query from server"), 1u);
    EXPECT_EQ(logs->Count("Failed to decompress the payload"), 1u);
    EXPECT_EQ(logs->Count("Fail to get server message"), 0u);
    EXPECT_TRUE(TransactionForgotten(*crypto_, server_->Exchanges(testsupport::kCncJobsPath).back().transaction));
  }
  {
    auto logs = LogCapture::Install();
    server_->InjectFault(Fault::kUnhandledType);
    reader_->PollServer();
    auto lines = logs->With("Unhandled message type received");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["message_type"], 4);
    EXPECT_EQ(lines[0]["level"], "warn");
    EXPECT_TRUE(TransactionForgotten(*crypto_, server_->Exchanges(testsupport::kCncJobsPath).back().transaction));
  }
  std::unique_ptr<cnc::Query> q;
  EXPECT_EQ(queries_->TryRecv(q), runtime::ChanStatus::kWouldBlock);
}

TEST_F(ClientTest, RepliesThatFailAnyCheckEndThePollAndNoQueryRuns) {
  Assemble();
  Enrol();
  struct Case {
    Fault fault;
    std::string error;  // "" : any error
    bool unseal_line;   // "Failed to unseal the server response"
  };
  const std::vector<Case> cases = {
      {Fault::kBadSignature, "signature is not valid", true},
      {Fault::kOtherSigner, "signature is not valid", true},
      {Fault::kOtherSource, "source is not valid", true},
      {Fault::kOtherNonce, "nonce is not valid", true},
      {Fault::kNoNonce, "nonce is not valid", true},
      {Fault::kShortIV, "invalid payload IV length", true},
      {Fault::kShortPublicKey, "", true},
      {Fault::kTamperedTag, "", true},
      {Fault::kGarbageBody, "failed to decode the server response", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    auto logs = LogCapture::Install();
    server_->QueueQuery("SELECT 1");
    server_->InjectFault(c.fault);
    reader_->PollServer();
    auto lines = logs->With("Fail to get server message");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "error");
    if (!c.error.empty()) {
      EXPECT_NE(lines[0]["error"].get<std::string>().find(c.error), std::string::npos) << lines[0];
    }
    EXPECT_EQ(logs->Count("Failed to unseal the server response"), c.unseal_line ? 1u : 0u);
    EXPECT_EQ(logs->Count("Received a query from server"), 0u);
    EXPECT_TRUE(TransactionForgotten(*crypto_, server_->Exchanges(testsupport::kCncJobsPath).back().transaction));
  }
  std::unique_ptr<cnc::Query> q;
  EXPECT_EQ(queries_->TryRecv(q), runtime::ChanStatus::kWouldBlock);
  // The next poll is served as usual.
  auto logs = LogCapture::Install();
  reader_->PollServer();
  EXPECT_EQ(logs->Count("Fail to get server message"), 0u);
}

TEST_F(ClientTest, EnrolmentRequestedForeverIsBoundedPerPoll) {
  Assemble();
  auto logs = LogCapture::Install();
  server_->ScriptStatus(testsupport::kCncJobsPath, 449, cnc::kMaxEnrollmentsPerPoll + 1);
  reader_->PollServer();
  EXPECT_EQ(server_->Count(testsupport::kCncJobsPath), 4u);
  EXPECT_EQ(server_->Count(testsupport::kCncEnrollPath), 3u);
  auto lines = logs->With("Fail to get server message");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0]["error"].get<std::string>().find("server has requested to enroll"), std::string::npos);
  auto jobs = server_->Exchanges(testsupport::kCncJobsPath);
  EXPECT_TRUE(TransactionForgotten(*crypto_, jobs[0].transaction));

  // The next poll starts afresh.
  reader_->PollServer();
  EXPECT_EQ(server_->Count(testsupport::kCncJobsPath), 5u);
  EXPECT_EQ(server_->Exchanges(testsupport::kCncJobsPath).back().status, 200);
  EXPECT_EQ(logs->Count("Fail to get server message"), 1u);
}

TEST_F(ClientTest, FailedEnrolmentFailsThePoll) {
  Assemble();
  auto logs = LogCapture::Install();
  server_->ScriptStatus(testsupport::kCncEnrollPath, 401);
  reader_->PollServer();
  EXPECT_EQ(server_->Count(testsupport::kCncJobsPath), 1u);
  auto lines = logs->With("Fail to get server message");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], "auth error");
}

TEST_F(ClientTest, CancelWhileHandingOverClosesTheQueue) {
  Assemble();
  Enrol();
  auto logs = LogCapture::Install();
  server_->QueueQuery("SELECT * FROM pslist()");
  std::thread run([this] { reader_->Run(); });
  // Nobody takes the query: the poller waits in the hand-over.
  bool waiting = false;
  for (int i = 0; i < 3000 && !waiting; ++i) {
    waiting = logs->Count("Propagating query") == 1;
    if (!waiting) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(waiting);
  cancel_();
  run.join();
  EXPECT_EQ(logs->Count("Context cancelled before the query could be propagated"), 1u);
  EXPECT_EQ(logs->Count("Closing the incoming medium"), 1u);
  EXPECT_TRUE(queries_->closed());
  auto reply = server_->Exchanges(testsupport::kCncJobsPath).front();
  EXPECT_TRUE(TransactionForgotten(*crypto_, reply.transaction));
}

// A fake medium for the rhythm: the polls' outcome does not matter.
class NullMedium : public cnc::Medium {
 public:
  runtime::Result<std::string> SendBytes(std::string_view, std::string_view, std::string_view) override {
    return cnc::ErrServerError();
  }
};

TEST_F(ClientTest, APollThatOutlastsItsTickGivesOnePollAtOnceThenTheRhythmRealigns) {
  Assemble();
  auto medium = std::make_shared<RecordingMedium>(std::make_shared<NullMedium>(), clock_);
  cnc::IncomingReaderConfig rc;
  rc.Medium = medium;
  rc.Context = ctx_;
  rc.Queries = queries_;
  rc.Clock = clock_;
  auto reader = cnc::NewIncomingReader(rc, crypto_);
  ASSERT_TRUE(reader.ok());
  medium->BeforeSend([this](const std::string&, size_t n) {
    if (n == 1) clock_->Advance(3500ms);  // the first poll lasts 3.5 ticks
    if (n == 5) cancel_();
  });
  (*reader)->Run();
  auto sends = medium->Sends(testsupport::kCncJobsPath);
  ASSERT_EQ(sends.size(), 5u);
  std::vector<runtime::Duration> at;
  for (const auto& s : sends) at.push_back(s.at - clock_->Start());
  // Ticks at 2, 3 and 4 s fell due during the first poll: one poll at
  // once (4.5 s), then the rhythm of whole seconds again.
  EXPECT_EQ(at, (std::vector<runtime::Duration>{1s, 4500ms, 5s, 6s, 7s}));
}

TEST(IncomingReaderConfigTest, DefaultsAndRequiredCollaborators) {
  auto medium = std::make_shared<NullMedium>();
  auto crypto =
      cnc::NewCryptoManager(cnc::CryptoManagerConfig{.agent_signing_key = *crypto::GenerateEd25519()}, medium);
  ASSERT_TRUE(crypto.ok());

  cnc::IncomingReaderConfig none;
  auto refused = cnc::NewIncomingReader(none, *crypto);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "medium must be provided");
  none.Medium = medium;
  refused = cnc::NewIncomingReader(none, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "crypto manager must be provided");

  auto reader = cnc::NewIncomingReader(none, *crypto);
  ASSERT_TRUE(reader.ok());
  const auto& c = (*reader)->Config();
  ASSERT_TRUE(c.Queries);
  EXPECT_EQ(c.Queries->capacity(), 0u);
  ASSERT_TRUE(c.Context);
  EXPECT_FALSE(c.Context->CanCancel());
  EXPECT_EQ(c.ServerPollingInterval, std::chrono::seconds(1));
  EXPECT_TRUE(c.Clock);
}

}  // namespace
}  // namespace cnctest
