// A management server for tests of the command-and-control client: it
// plays the server side of the C&C protocol over testsupport::TestServer
// (HTTPS, throw-away CA).
//
//   auto ca = testsupport::TestCA::Create("test CA");
//   auto server = testsupport::ManagementServer::Start(ca);
//   ... point the agent at server->URL(), trusting ca.CertPEM() ...
//   std::string id = server->QueueQuery("SELECT * FROM info()");  // next poll gets it
//   server->WaitForResults(id, 1, 30s);
//   auto results = server->Results(id);                 // decrypted, in arrival order
//
// What it does, per path:
//   GET  /v1/xdr-agent/cert            its signing certificate (Ed25519, self-signed)
//   POST /v1/xdr-agent/agents/enroll   checks the CSR (self-signature, one CN, no
//                                      attributes, Ed25519, CN = the ID derived from the
//                                      key = the header's source), the message's signature
//                                      with that key; registers the agent
//   POST /v1/xdr-agent/agents/jobs     449 to an unknown agent; checks the signature with
//                                      the registered key; answers on the poll's
//                                      transaction, echoing the nonce: a queued QUERY
//                                      (encrypted unless queued plain) or EMPTY
//   POST /v1/xdr-agent/agents/results  449 to an unknown agent; checks, decrypts and
//                                      records the result under its query ID
// A refused message gets 400 (malformed) or 401 (bad signature); the reason
// is in the exchange's record. Statuses and faults can be scripted; every
// request is recorded with what could be decoded from it.
//
// The protocol pieces (SealReply, OpenAgentMessage, CheckCSR) are free
// functions, checked on their own against the independent known answers.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cnc/v1/messages.pb.h"
#include "kit/runtime/error.h"
#include "platform/crypto/crypto.h"
#include "support/test_server.h"

namespace testsupport {

inline constexpr std::string_view kCncCertPath = "/v1/xdr-agent/cert";
inline constexpr std::string_view kCncEnrollPath = "/v1/xdr-agent/agents/enroll";
inline constexpr std::string_view kCncJobsPath = "/v1/xdr-agent/agents/jobs";
inline constexpr std::string_view kCncResultsPath = "/v1/xdr-agent/agents/results";

// ---- Protocol pieces ----

// What a server reply is made of. With `encrypt`, the payload is
// encrypted with HKDF-SHA256(X25519(server_private, agent_public), salt)
// and AES-256-GCM under `iv`.
struct ReplySpec {
  std::string source;       // the agent's ID
  std::string nonce;        // the request's nonce, echoed
  std::string transaction;  // the transaction the reply names
  crypto::PKey server_x25519_private;
  std::string agent_x25519_public;  // raw 32 bytes (needed only to encrypt)
  std::string payload;              // serialised cnc.v1.Payload
  bool encrypt = true;
  std::string salt;          // 32 bytes
  std::string iv;            // 12 bytes
  crypto::PKey signing_key;  // the server's Ed25519 key
};
// The serialised cnc.v1.SealedMessage.
runtime::Result<std::string> SealReply(const ReplySpec& spec);

// An agent message opened by the server.
struct OpenedMessage {
  cnc::v1::Header header;
  std::string header_bytes;
  std::string signature;
  std::string payload_bytes;  // plain: as received; encrypted: decrypted
  cnc::v1::Payload payload;
  bool encrypted = false;
};
// Decodes `body`; verifies the signature with `agent_signing_public`
// when it is set; decrypts with `server_x25519_private` (needed only for
// an encrypted payload). Errors name the failed check.
runtime::Result<OpenedMessage> OpenAgentMessage(std::string_view body, const crypto::PKey* agent_signing_public,
                                                const crypto::PKey* server_x25519_private);

// Checks a certificate request as the server does at enrolment and
// returns its public key: PEM "CERTIFICATE REQUEST", valid self-signature,
// subject of exactly one RDN (the common name), no attributes, an Ed25519
// key, and a common name equal to the agent ID derived from that key
// (version 5 UUID in the agent namespace of the hex SHA-256 of its SPKI).
runtime::Result<crypto::PKey> CheckCSR(std::string_view pem, std::string* common_name);

// The agent ID of an Ed25519 key, derived the server's way.
std::string AgentIDOf(const crypto::PKey& key);

// A self-signed X.509 certificate (PEM) for an Ed25519 key.
std::string SelfSignedCertificatePEM(const crypto::PKey& ed25519_key, const std::string& common_name);

// ---- The server ----

class ManagementServer {
 public:
  struct Options {
    // Answer EMPTY replies encrypted (QUERY replies follow the query's
    // own choice).
    bool encrypt_empty_replies = true;
  };

  // Scripted faults of the next jobs reply (which takes the next queued
  // query with it: a faulted reply replaces the reply that would have
  // carried it).
  enum class Fault {
    kBadSignature,      // one bit of the signature flipped
    kOtherSigner,       // signed by a key that is not the certificate's
    kOtherSource,       // another agent's ID as the source
    kOtherNonce,        // a nonce the request did not carry
    kNoNonce,           // no nonce at all
    kShortIV,           // an 8-byte payload IV
    kShortPublicKey,    // a 31-byte X25519 public key
    kTamperedTag,       // the GCM tag altered (the reply is encrypted)
    kGarbageBody,       // a body that is not a sealed message
    kBadZlib,           // a QUERY whose compressed message is not zlib
    kUnhandledType,     // message type 4 (QUERY_RESULT)
    kOtherTransaction,  // the reply names a transaction of its own
  };

  struct Exchange {
    std::string method;
    std::string path;
    int status = 0;             // what the server answered
    std::string body;           // as received
    std::string refusal;        // why it was refused ("" when accepted)
    std::string agent_id;       // the header's source
    std::string transaction;    // the header's transaction
    std::string nonce;          // the header's nonce
    std::string public_key;     // the header's X25519 key
    bool encrypted = false;     // the payload came encrypted
    std::string payload_bytes;  // plain serialised payload ("" when not opened)
    cnc::v1::Payload payload;
    std::string query_id;  // QUERY replies: the query delivered
  };

  struct ReceivedResult {
    cnc::v1::QueryResult result;
    std::string transaction;
    bool encrypted = false;
  };

  static std::unique_ptr<ManagementServer> Start(const TestCA& ca);
  static std::unique_ptr<ManagementServer> Start(const TestCA& ca, Options opt);
  ~ManagementServer();
  ManagementServer(const ManagementServer&) = delete;
  ManagementServer& operator=(const ManagementServer&) = delete;
  void Stop();

  std::string URL() const;
  TestServer& Transport() { return *http_; }
  const std::string& CertificatePEM() const { return cert_pem_; }
  const crypto::PKey& SigningKey() const { return signing_key_; }

  // Served in place of the signing certificate (an RSA one, garbage...).
  void ServeCertificate(std::string pem);

  // Agents.
  void RegisterAgent(const std::string& agent_id, crypto::PKey ed25519_public);
  bool IsEnrolled(const std::string& agent_id) const;
  std::vector<std::string> Agents() const;

  // Queries: delivered to the next poll of any enrolled agent. Returns
  // the query ID (`id` when given, else "q-<n>").
  std::string QueueQuery(std::string text, bool plain = false, std::string id = "");
  size_t PendingQueries() const;

  // Results, decrypted, in arrival order.
  std::vector<ReceivedResult> Results(const std::string& query_id) const;
  bool WaitForResults(const std::string& query_id, size_t n, std::chrono::milliseconds timeout) const;
  // Waits for the query's final result (FINISHED, ERROR or CANCELED), however
  // many came before it.
  bool WaitForFinal(const std::string& query_id, std::chrono::milliseconds timeout) const;

  // The next `times` requests to `path` are answered with `status` (the
  // request is recorded, and decoded where possible, but not acted on).
  void ScriptStatus(std::string_view path, int status, int times = 1);
  // Drops what is still scripted for `path`: its requests are handled again.
  void ClearScriptedStatus(std::string_view path);
  void InjectFault(Fault f);

  std::vector<Exchange> Exchanges() const;
  std::vector<Exchange> Exchanges(std::string_view path) const;
  size_t Count(std::string_view path) const;
  bool WaitForCount(std::string_view path, size_t n, std::chrono::milliseconds timeout) const;
  // Transactions for which the server holds a key (one per reply made).
  bool KnowsTransaction(const std::string& transaction) const;

 private:
  ManagementServer() = default;
  ServerReply Handle(const ServerRequest& r);
  ServerReply HandleEnroll(const ServerRequest& r, Exchange& ex);
  ServerReply HandleJobs(const ServerRequest& r, Exchange& ex);
  ServerReply HandleResults(const ServerRequest& r, Exchange& ex);
  // Opens an agent message: 400 / 401 / 449 with the refusal in `ex`.
  std::optional<OpenedMessage> Open(const ServerRequest& r, Exchange& ex, bool registered_only, int* status);
  runtime::Result<crypto::PKey> TransactionKey(const std::string& transaction);

  Options opt_;
  std::unique_ptr<TestServer> http_;
  crypto::PKey signing_key_;
  std::string cert_pem_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string served_cert_;
  std::map<std::string, crypto::PKey> agents_;
  std::map<std::string, crypto::PKey> transaction_keys_;
  struct Pending {
    std::string id, text;
    bool plain = false;
  };
  std::deque<Pending> queries_;
  int next_query_ = 1;
  std::map<std::string, std::vector<ReceivedResult>> results_;
  std::map<std::string, std::deque<int>> scripted_;
  std::deque<Fault> faults_;
  std::vector<Exchange> exchanges_;
};

}  // namespace testsupport
