// The poller: asks the management server for work once per interval and
// hands each query it receives to the query runner; enrols the agent when
// the server asks for it (HTTP 449).
//
// One poll seals an EMPTY payload describing the agent on a new
// transaction and posts it to the jobs path. The signed reply carries
// nothing to do (the transaction is forgotten) or one query (handed over
// on the Queries queue; the transaction stays, so the query's results are
// encrypted on it). A query that arrives with a plain payload is never
// run (the signature covers the header only, so only encryption binds a
// payload to it): its refusal is logged and answered with one ERROR result
// on Results, so the server learns of it. A failed poll is logged and the
// next tick polls again; nothing ends the loop but the context, at whose
// end Queries is closed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cnc/client.h"
#include "cnc/clock.h"
#include "cnc/crypto.h"
#include "cnc/medium.h"
#include "cnc/v1/messages.pb.h"
#include "kit/runtime/context.h"
#include "kit/runtime/error.h"

namespace cnc {

inline constexpr runtime::Duration kDefaultPollInterval = std::chrono::seconds(1);
// Enrolments one poll makes while the server keeps answering 449; then
// the poll fails and the next tick starts afresh.
inline constexpr int kMaxEnrollmentsPerPoll = 3;

struct IncomingReaderConfig {
  std::shared_ptr<cnc::Medium> Medium;
  std::string IntakeKey;
  // Absent: a context that is never cancelled.
  std::optional<runtime::Context> Context;
  // Absent: a new hand-off queue.
  std::shared_ptr<QueryQueue> Queries;
  // Where the answer to a query refused unrun goes: the result sender's
  // queue. Absent: the refusal is only logged.
  std::shared_ptr<ResultQueue> Results;
  // Zero: kDefaultPollInterval.
  runtime::Duration ServerPollingInterval{0};
  // Absent: the host name and no roles.
  AgentDescriber Describe;
  // Absent: SystemClock().
  std::shared_ptr<cnc::Clock> Clock;
};

class IncomingReader {
 public:
  IncomingReader(const IncomingReader&) = delete;
  IncomingReader& operator=(const IncomingReader&) = delete;

  // The poll loop: the first poll one interval after the start, polls
  // never overlap, ticks missed during a long poll give one poll at once.
  // Returns when the context ends, after closing Queries.
  void Run();

  // One poll: what Run does at each tick.
  void PollServer();

  // Sends the agent's certificate request on a transaction of its own.
  runtime::Error Enroll();

  // The status payload of a poll or an enrolment, read anew each time.
  v1::Payload BuildEmptyPayload() const;

  // Seals `payload` on `transaction`, posts it to the jobs path and
  // unseals the reply. A 449 enrols and repeats (same payload bytes, same
  // transaction, new seal), at most kMaxEnrollmentsPerPoll times.
  runtime::Result<Unsealed> GetServerMessage(const std::string& payload, const std::string& transaction);

  const IncomingReaderConfig& Config() const { return config_; }
  const std::shared_ptr<CryptoManager>& Crypto() const { return crypto_; }

 private:
  friend runtime::Result<std::shared_ptr<IncomingReader>> NewIncomingReader(IncomingReaderConfig config,
                                                                            std::shared_ptr<CryptoManager> crypto);
  IncomingReader(IncomingReaderConfig config, std::shared_ptr<CryptoManager> crypto)
      : config_(std::move(config)), crypto_(std::move(crypto)) {}

  void HandleMessage(const Unsealed& reply);
  runtime::Error PropagateQuery(const Unsealed& reply);
  void RefuseQuery(const Unsealed& reply);

  IncomingReaderConfig config_;
  std::shared_ptr<CryptoManager> crypto_;
};

// Fills the defaults; a missing medium or crypto manager is an error.
runtime::Result<std::shared_ptr<IncomingReader>> NewIncomingReader(IncomingReaderConfig config,
                                                                   std::shared_ptr<CryptoManager> crypto);

}  // namespace cnc
