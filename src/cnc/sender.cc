#include "cnc/sender.h"

#include <chrono>
#include <utility>

#include "cnc/compress.h"
#include "cnc/wire.h"
#include "kit/runtime/backoff.h"
#include "platform/logging/log.h"

namespace cnc {
namespace {

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsFinal(v1::QueryResult::QueryStatus s) {
  return s == v1::QueryResult::QUERY_STATUS_FINISHED || s == v1::QueryResult::QUERY_STATUS_CANCELED ||
         s == v1::QueryResult::QUERY_STATUS_ERROR;
}

// Closes the queue however the loop ends: a runner still handing over a
// result then fails at once instead of waiting for a receiver that is gone.
class CloseOnExit {
 public:
  explicit CloseOnExit(ResultQueue& q) : q_(q) {}
  ~CloseOnExit() { q_.Close(); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  ResultQueue& q_;
};

}  // namespace

runtime::Result<std::shared_ptr<ResultSender>> NewResultSender(ResultSenderConfig config,
                                                               std::shared_ptr<CryptoManager> crypto,
                                                               std::shared_ptr<IncomingReader> reader) {
  if (!config.Medium) return runtime::Error::New("medium must be provided");
  if (!config.Context) return runtime::Error::New("context must be provided");
  if (!crypto) return runtime::Error::New("crypto manager must be provided");
  if (!config.Results) config.Results = std::make_shared<ResultQueue>(0);
  if (config.BackoffInitialInterval == runtime::Duration::zero()) {
    config.BackoffInitialInterval = kDefaultBackoffInitialInterval;
  }
  if (config.BackoffMaxElapsedTime == runtime::Duration::zero()) {
    config.BackoffMaxElapsedTime = kDefaultBackoffMaxElapsedTime;
  }
  if (config.BackoffMaxInterval == runtime::Duration::zero()) config.BackoffMaxInterval = kDefaultBackoffMaxInterval;
  if (!config.Clock) config.Clock = SystemClock();
  return std::shared_ptr<ResultSender>(new ResultSender(std::move(config), std::move(crypto), std::move(reader)));
}

void ResultSender::ListenForResults() {
  CloseOnExit close_results(*config_.Results);
  for (;;) {
    std::unique_ptr<QueryResult> result;
    if (config_.Results->Recv(result) == runtime::ChanStatus::kClosed) return;
    if (!result) continue;  // nothing to send
    if (auto err = PushResult(*result)) logging::Error().Err(err).Msg("Error pushing result");
  }
}

runtime::Error ResultSender::PushResult(const QueryResult& result) {
  auto payload = BuildPayload(result.result);
  if (!payload) {
    logging::Error().Err(payload.error()).Msg("Impossible to build the payload to send to the server");
    return payload.error();
  }
  runtime::Error err = SendPayload(*payload, result.transaction);
  if (IsFinal(result.result.status())) crypto_->RemoveTransaction(result.transaction);
  if (err) {
    logging::Error().Err(err).Msg("Impossible to send the result to the server");
    return err;
  }
  return {};
}

runtime::Result<v1::Payload> ResultSender::BuildPayload(const v1::QueryResult& result) const {
  v1::QueryResult wire = result;
  // Peers' proto3 parsers refuse a string that is not valid UTF-8.
  PrepareQueryResultForWire(wire);
  std::string inner;
  if (!wire.SerializeToString(&inner)) return runtime::Error::New("failed to encode the query result");
  auto compressed = CompressPayload(inner);
  if (!compressed) return compressed.error();
  v1::Payload payload;
  payload.set_timestamp(UnixNanos());
  payload.set_message_type(v1::Payload::MESSAGE_TYPE_QUERY_RESULT);
  payload.set_compressed_message(std::move(*compressed));
  return payload;
}

runtime::Error ResultSender::SendPayload(const v1::Payload& payload, const std::string& transaction) {
  std::string bytes;
  if (!payload.SerializeToString(&bytes)) return runtime::Error::New("failed to encode the payload");
  // Sealed once: every attempt posts the same bytes (same nonce and
  // signature).
  auto sealed = crypto_->Seal(bytes, transaction);
  if (!sealed) return sealed.error();
  std::string body;
  if (!sealed->message.SerializeToString(&body)) return runtime::Error::New("failed to encode the sealed message");
  logging::Debug().Msg("Sending message to /v1/xdr-agent/agents/results");

  Clock& clock = *config_.Clock;
  runtime::ExponentialBackOff::Settings s;
  s.initial_interval = config_.BackoffInitialInterval;
  s.randomization_factor = 0.5;
  s.multiplier = 1.5;
  s.max_interval = config_.BackoffMaxInterval;
  s.max_elapsed_time = config_.BackoffMaxElapsedTime;
  s.now = [&clock] { return clock.Now(); };
  s.random = config_.BackoffRandom;
  runtime::ExponentialBackOff backoff(std::move(s));  // the elapsed time counts from the first attempt

  for (;;) {
    auto reply = config_.Medium->SendBytes(kResultsPath, "POST", body);
    if (reply) return {};
    runtime::Error err = reply.error();
    if (err.Is(ErrServerError())) {
      // retried below
    } else if (err.Is(ErrEnrollRequested()) && reader_) {
      if (auto enroll_err = reader_->Enroll()) {
        return runtime::Error::WrapText(enroll_err, "failed to re-enroll the agent: " + enroll_err.message());
      }
    } else {
      return err;
    }
    const runtime::Duration wait = backoff.NextBackOff();
    if (wait == runtime::ExponentialBackOff::kStop) return err;
    if (clock.WaitUntil(*config_.Context, clock.Now() + wait)) return config_.Context->Err();
  }
}

}  // namespace cnc
