// The command-and-control client as the rest of the agent sees it: the
// records that cross to the query runner, the settings, and the two entry
// points.
//
//   cnc::Config c = cnc::Config::From(store);   // URL, keys, HTTP, agent name and roles
//   c.Queries = queries;                        // poller -> runner
//   c.Results = results;                        // runner -> result sender
//   c.OnCrash = crash_hook;                     // the C&C worker's crash path
//   if (auto err = cnc::RunCnC(ctx, c)) ...     // returns after the client stopped
//
// RunCnC builds the medium, the crypto manager (which loads or creates the
// signing key and replaces the agent ID), the poller and the result
// sender, in that order; the first error is returned and no thread starts.
// Then three threads run in one task group: the poller (one poll a
// second; it closes Queries when the context ends), the result sender
// (until Results is closed: the runner closes it after its last result)
// and the hourly refresh of the server's certificate (until the context
// ends). RunCnC returns when all three have ended. When the system gives no
// thread for one of them, those that started are stopped (Results closed)
// and the error is returned.
//
// Queries and Results are hand-off queues (capacity 0): a query is handed
// over only when the runner takes it, and a result only when the sender
// is free, one at a time, strictly in order.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cnc/v1/messages.pb.h"
#include "kit/runtime/channel.h"
#include "kit/runtime/context.h"
#include "kit/runtime/error.h"
#include "kit/runtime/task.h"
#include "platform/utils/http/http.h"

namespace config {
class Store;
}

namespace cnc {

// A job from the server: the query and the transaction of the reply that
// carried it (its results are sealed on that transaction).
struct Query {
  v1::Query query;
  std::string transaction;
};

// One result of a query, sealed on the query's transaction. A result with
// status FINISHED, CANCELED or ERROR is the query's last: the transaction
// is forgotten once it has been sent (or given up).
struct QueryResult {
  v1::QueryResult result;
  std::string transaction;  // copied from the Query it answers
};

using QueryQueue = runtime::Channel<std::unique_ptr<Query>>;
using ResultQueue = runtime::Channel<std::unique_ptr<QueryResult>>;

// What the agent says about itself in each poll and enrolment ("AgentName",
// "Roles"), asked for every time.
struct AgentDescription {
  std::string name;  // empty: the host name is reported
  std::vector<std::string> roles;
};
using AgentDescriber = std::function<AgentDescription()>;

struct Config {
  std::string ServerURL;  // the API base URL; https unless the host is loopback
  std::string IntakeKey;
  std::string Token;
  // Absent: new hand-off queues (nobody else sees them).
  std::shared_ptr<QueryQueue> Queries;
  std::shared_ptr<ResultQueue> Results;
  // Absent: a keep-alive server client is made from HTTP.
  std::shared_ptr<utils::HTTPClient> HTTPClient;
  utils::HTTPSettings HTTP;
  // Absent: the host name and no roles.
  AgentDescriber Describe;
  // Where an unexpected error of one of the three threads goes; absent:
  // the process ends with status 2.
  runtime::CrashHandler OnCrash;
  // Zero: 1 s between polls and 1 h between certificate refreshes. Only
  // tests change them.
  runtime::Duration PollInterval{0};
  runtime::Duration CertRefreshInterval{0};

  // ServerURL (config::ServerURL), "IntakeKey", "Token", the server
  // clients' HTTP settings, and a describer of "AgentName" and "Roles" as
  // `store` holds them now (the store is not kept).
  static Config From(const config::Store& store);
};

// Runs the client until `ctx` ends and Results is closed; `ctx` cancels
// everything the client does.
runtime::Error RunCnC(const runtime::Context& ctx, Config config);

// Enrols the agent once (the installer, for the playbook-runner role):
// success means the server answered the enrolment with a 2xx status.
runtime::Error EnrollAgent(const runtime::Context& ctx, Config config);

}  // namespace cnc
