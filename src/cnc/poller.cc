#include "cnc/poller.h"

#include <chrono>
#include <utility>

#include "cnc/compress.h"
#include "config/identity.h"
#include "kit/runtime/ticker.h"
#include "platform/logging/log.h"

namespace cnc {
namespace {

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Closes the queue on every way out of the loop, an exception included:
// the runner learns from it that no query will come.
class CloseOnExit {
 public:
  explicit CloseOnExit(QueryQueue& q) : q_(q) {}
  ~CloseOnExit() { q_.Close(); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  QueryQueue& q_;
};

}  // namespace

runtime::Result<std::shared_ptr<IncomingReader>> NewIncomingReader(IncomingReaderConfig config,
                                                                   std::shared_ptr<CryptoManager> crypto) {
  if (!config.Medium) return runtime::Error::New("medium must be provided");
  if (!crypto) return runtime::Error::New("crypto manager must be provided");
  if (!config.Queries) config.Queries = std::make_shared<QueryQueue>(0);
  if (!config.Context) config.Context = runtime::Context::Background();
  if (config.ServerPollingInterval == runtime::Duration::zero()) config.ServerPollingInterval = kDefaultPollInterval;
  if (!config.Clock) config.Clock = SystemClock();
  return std::shared_ptr<IncomingReader>(new IncomingReader(std::move(config), std::move(crypto)));
}

v1::Payload IncomingReader::BuildEmptyPayload() const {
  AgentDescription about = config_.Describe ? config_.Describe() : AgentDescription{};
  const std::string& host = config::Hostname();
  v1::Payload p;
  p.set_timestamp(UnixNanos());
  p.set_intake_key(config_.IntakeKey);
  v1::AgentInfo* info = p.mutable_agent_info();
  info->set_name(about.name.empty() ? host : about.name);
  info->set_hostname(host);
  info->set_version(config::AgentVersion());
  info->set_os_family("linux");
  for (auto& role : about.roles) info->add_roles(std::move(role));
  p.set_message_type(v1::Payload::MESSAGE_TYPE_EMPTY);
  return p;
}

runtime::Error IncomingReader::Enroll() {
  v1::Payload payload = BuildEmptyPayload();
  logging::Debug().Msg("Trigger the enrollment procedure");
  return crypto_->Enroll(std::move(payload));
}

runtime::Result<Unsealed> IncomingReader::GetServerMessage(const std::string& payload, const std::string& transaction) {
  // Iterative and bounded: a server answering 449 for ever must not hold
  // the poller in one poll.
  for (int enrollments = 0;; ++enrollments) {
    auto sealed = crypto_->Seal(payload, transaction);
    if (!sealed) return sealed.error();
    std::string body;
    if (!sealed->message.SerializeToString(&body)) return runtime::Error::New("failed to encode the sealed message");
    logging::Debug().Msg("Sending message to /v1/xdr-agent/agents/jobs");
    auto reply = config_.Medium->SendBytes(kJobsPath, "POST", body);
    if (!reply) {
      if (reply.error().Is(ErrEnrollRequested())) {
        if (enrollments == kMaxEnrollmentsPerPoll) {
          return runtime::Error::Wrap(
              reply.error(), "still asked to enroll after " + std::to_string(kMaxEnrollmentsPerPoll) + " enrollments");
        }
        if (auto err = Enroll()) return err;
        continue;
      }
      logging::Warn().Err(reply.error()).Msg("Failed to send message to server, unknown reason");
      return reply.error();
    }
    v1::SealedMessage message;
    if (!message.ParseFromString(*reply)) return runtime::Error::New("failed to decode the server response");
    auto unsealed = crypto_->Unseal(message, sealed->nonce);
    if (!unsealed) {
      logging::Warn().Err(unsealed.error()).Msg("Failed to unseal the server response");
      return unsealed.error();
    }
    return unsealed;
  }
}

void IncomingReader::PollServer() {
  std::string payload;
  if (!BuildEmptyPayload().SerializeToString(&payload)) {
    logging::Error().Msg("Fail to build status message");
    return;
  }
  const std::string transaction = GenerateTransactionID();
  auto reply = GetServerMessage(payload, transaction);
  if (!reply) {
    crypto_->RemoveTransaction(transaction);
    logging::Error().Err(reply.error()).Msg("Fail to get server message");
    return;
  }
  HandleMessage(*reply);
}

void IncomingReader::HandleMessage(const Unsealed& reply) {
  switch (reply.payload.message_type()) {
    case v1::Payload::MESSAGE_TYPE_EMPTY:
      logging::Debug().Msg("Received an empty payload from server");
      crypto_->RemoveTransaction(reply.transaction);
      return;
    case v1::Payload::MESSAGE_TYPE_QUERY:
      if (!reply.encrypted) return RefuseQuery(reply);
      if (PropagateQuery(reply)) crypto_->RemoveTransaction(reply.transaction);
      return;
    default:
      logging::Warn()
          .Int("message_type", static_cast<int64_t>(reply.payload.message_type()))
          .Msg("Unhandled message type received");
      crypto_->RemoveTransaction(reply.transaction);
      return;
  }
}

namespace {

// The query a QUERY reply carries, with the reply's transaction.
runtime::Result<std::unique_ptr<Query>> DecodeQuery(const Unsealed& reply) {
  auto inner = DecompressPayload(reply.payload.compressed_message());
  if (!inner) {
    logging::Error().Err(inner.error()).Msg("Failed to decompress the payload");
    return inner.error();
  }
  auto query = std::make_unique<Query>();
  if (!query->query.ParseFromString(*inner)) {
    auto err = runtime::Error::New("failed to decode the query");
    logging::Error().Err(err).Msg("Failed to unmarshal the query");
    return err;
  }
  query->transaction = reply.transaction;
  return query;
}

}  // namespace

void IncomingReader::RefuseQuery(const Unsealed& reply) {
  const std::string refusal = "query payload is not encrypted";
  auto query = DecodeQuery(reply);
  if (!query) {
    logging::Error().Err(refusal).Msg("Fail to get server message");
    crypto_->RemoveTransaction(reply.transaction);
    return;
  }
  const std::string& id = (*query)->query.id();
  logging::Error().Err(refusal).Str("id", id).Msg("Fail to get server message");
  // The answer goes on the reply's transaction like any result, so it is
  // encrypted with the key the signed header named; the result sender
  // forgets the transaction once it has sent this last result.
  auto answer = std::make_unique<QueryResult>();
  answer->result.set_id(id);
  answer->result.set_success(false);
  answer->result.set_error(refusal);
  answer->result.set_status(v1::QueryResult::QUERY_STATUS_ERROR);
  answer->transaction = reply.transaction;
  if (!config_.Results) {
    crypto_->RemoveTransaction(reply.transaction);
    return;
  }
  const runtime::ChanStatus st = config_.Results->Send(answer, *config_.Context);
  if (st == runtime::ChanStatus::kOk) return;
  logging::Warn()
      .Err(st == runtime::ChanStatus::kCanceled ? config_.Context->Err()
                                                : runtime::Error::New("the results queue is closed"))
      .Str("id", id)
      .Msg("Failed to answer the refused query");
  crypto_->RemoveTransaction(reply.transaction);
}

runtime::Error IncomingReader::PropagateQuery(const Unsealed& reply) {
  logging::Info().Msg("Received a query from server");
  auto decoded = DecodeQuery(reply);
  if (!decoded) return decoded.error();
  std::unique_ptr<Query> query = std::move(*decoded);
  logging::Debug().Str("id", query->query.id()).Str("query", query->query.query()).Msg("Propagating query");
  switch (config_.Queries->Send(query, *config_.Context)) {
    case runtime::ChanStatus::kOk:
      return {};
    case runtime::ChanStatus::kCanceled:
      logging::Warn().Msg("Context cancelled before the query could be propagated");
      return config_.Context->Err();
    default: {
      // Only the poller closes Queries, so this is a wiring fault; logged,
      // as every failed hand-over is.
      auto err = runtime::Error::New("the queries queue is closed");
      logging::Warn().Err(err).Msg("Failed to propagate the query");
      return err;
    }
  }
}

void IncomingReader::Run() {
  CloseOnExit close_queries(*config_.Queries);
  Clock& clock = *config_.Clock;
  runtime::Ticker ticker(config_.ServerPollingInterval, clock.Now());
  for (;;) {
    if (clock.WaitUntil(*config_.Context, ticker.Next())) break;
    // A poll that outlasted its tick finds the tick due at once; the ticks
    // missed meanwhile are dropped, so the rhythm realigns.
    if (!ticker.Fire(clock.Now())) continue;
    PollServer();
  }
  logging::Debug().Msg("Closing the incoming medium");
}

}  // namespace cnc
