// The result sender: uploads the query runner's results, one at a time,
// sealed (and encrypted) on each query's transaction.
//
// A result is sealed once and the same bytes are posted on every attempt.
// Server errors (5xx) are retried with back-off (500 ms growing by half
// each time up to 10 s, each wait drawn between half and one and a half
// times the nominal one, 10 minutes in all); a 449 enrols the agent and
// retries; anything else gives up at once. The last result of a query
// (FINISHED, CANCELED, ERROR) forgets the transaction, sent or not.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cnc/client.h"
#include "cnc/clock.h"
#include "cnc/crypto.h"
#include "cnc/medium.h"
#include "cnc/poller.h"
#include "cnc/v1/messages.pb.h"
#include "kit/runtime/context.h"
#include "kit/runtime/error.h"

namespace cnc {

inline constexpr runtime::Duration kDefaultBackoffInitialInterval = std::chrono::milliseconds(500);
inline constexpr runtime::Duration kDefaultBackoffMaxElapsedTime = std::chrono::minutes(10);
inline constexpr runtime::Duration kDefaultBackoffMaxInterval = std::chrono::seconds(10);

struct ResultSenderConfig {
  std::shared_ptr<cnc::Medium> Medium;
  // Absent: a new hand-off queue.
  std::shared_ptr<ResultQueue> Results;
  // Zero: the defaults above.
  runtime::Duration BackoffInitialInterval{0};
  runtime::Duration BackoffMaxElapsedTime{0};
  runtime::Duration BackoffMaxInterval{0};
  // Ends a send, also in the middle of a back-off wait; required.
  std::optional<runtime::Context> Context;
  // Absent: SystemClock().
  std::shared_ptr<cnc::Clock> Clock;
  // Uniform in [0, 1), draws each back-off wait; absent: a PRNG.
  std::function<double()> BackoffRandom;
};

class ResultSender {
 public:
  ResultSender(const ResultSender&) = delete;
  ResultSender& operator=(const ResultSender&) = delete;

  // Pushes each result from Results, in order, until Results is closed
  // (the context is not watched here). Failures are logged and dropped.
  void ListenForResults();

  // Builds, seals and uploads one result.
  runtime::Error PushResult(const QueryResult& result);

  const ResultSenderConfig& Config() const { return config_; }

 private:
  friend runtime::Result<std::shared_ptr<ResultSender>> NewResultSender(ResultSenderConfig config,
                                                                        std::shared_ptr<CryptoManager> crypto,
                                                                        std::shared_ptr<IncomingReader> reader);
  ResultSender(ResultSenderConfig config, std::shared_ptr<CryptoManager> crypto, std::shared_ptr<IncomingReader> reader)
      : config_(std::move(config)), crypto_(std::move(crypto)), reader_(std::move(reader)) {}

  runtime::Result<v1::Payload> BuildPayload(const v1::QueryResult& result) const;
  runtime::Error SendPayload(const v1::Payload& payload, const std::string& transaction);

  ResultSenderConfig config_;
  std::shared_ptr<CryptoManager> crypto_;
  std::shared_ptr<IncomingReader> reader_;  // enrols again on a 449; may be null
};

// "medium must be provided", "context must be provided"; a missing crypto
// manager is an error too. `reader` may be null: a 449 then gives up.
runtime::Result<std::shared_ptr<ResultSender>> NewResultSender(ResultSenderConfig config,
                                                               std::shared_ptr<CryptoManager> crypto,
                                                               std::shared_ptr<IncomingReader> reader);

}  // namespace cnc
