// Sealing of command-and-control messages.
//
// Seal signs a header with the agent's Ed25519 identity key and, once the
// server has revealed its X25519 key for the transaction, encrypts the
// payload with a key agreed for that transaction (X25519, HKDF-SHA256,
// AES-256-GCM). Unseal checks the server's Ed25519 signature with the key
// of the server's certificate, that the reply is addressed to this agent
// and echoes this request's nonce, remembers the server's key for the
// transaction and decrypts the payload when it is encrypted.
//
// One manager serves the poller, the result sender and the certificate
// refresh at once: every operation is safe for concurrent use.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cnc/identity.h"
#include "cnc/lru.h"
#include "cnc/medium.h"
#include "cnc/v1/messages.pb.h"
#include "kit/runtime/error.h"
#include "kit/runtime/mutex.h"
#include "platform/crypto/crypto.h"

namespace cnc {

inline constexpr size_t kNonceSize = 16;
inline constexpr size_t kHkdfSaltSize = 32;
inline constexpr size_t kTransactionCacheSize = 128;
inline constexpr const char* kServerCertPath = "/v1/xdr-agent/cert";

// 16 bytes: the Unix time in seconds (low 32 bits, big-endian), then 12
// random bytes.
runtime::Result<std::string> GenerateNonce();
// A random (version 4) UUID in its 36-character form.
std::string GenerateTransactionID();

// Key agreement of a transaction: HKDF-SHA256 (empty info, 32 bytes) of the
// X25519 secret of the two keys, with `salt`.
runtime::Result<std::string> GetEncryptionKey(const crypto::PKey& private_key, const crypto::PKey& peer_public_key,
                                              std::string_view salt);

struct CryptoManagerConfig {
  crypto::PKey agent_signing_key;  // Ed25519 private key
  // Nonce of each seal; empty: GenerateNonce.
  std::function<runtime::Result<std::string>()> nonce_generator;
  // Seams for known-answer tests; empty: the system's random source.
  std::function<runtime::Result<crypto::PKey>()> transaction_key_generator;  // X25519 key pairs
  std::function<runtime::Result<std::string>(size_t)> random_bytes;          // IVs and salts
};

struct Sealed {
  v1::SealedMessage message;
  std::string nonce;  // the reply must echo it
};

struct Unsealed {
  v1::Payload payload;
  std::string transaction;  // named by the reply's header
  // The payload came encrypted. The signature covers the header only, so
  // only an encrypted payload is bound to it: a plain one may have been
  // put there by anyone on the path.
  bool encrypted = false;
};

class CryptoManager {
 public:
  CryptoManager(const CryptoManager&) = delete;
  CryptoManager& operator=(const CryptoManager&) = delete;

  // The agent ID the manager signs as and expects as the source of replies.
  const std::string& AgentCertificateName() const { return agent_certificate_name_; }
  const crypto::PKey& AgentSigningKey() const { return config_.agent_signing_key; }
  const std::shared_ptr<Medium>& GetMedium() const { return medium_; }

  // Seals a serialised cnc.v1.Payload on `transaction`: plain until a
  // reply has named the server's key for the transaction, then encrypted.
  runtime::Result<Sealed> Seal(std::string_view payload, const std::string& transaction);

  // Checks and opens a reply; `expected_nonce` is the nonce of the request
  // it answers. The server's certificate is fetched at the first call.
  // Whether the payload came encrypted is told, not judged: the caller
  // decides what a plain payload may carry.
  runtime::Result<Unsealed> Unseal(const v1::SealedMessage& message, std::string_view expected_nonce);

  // Fetches the server's certificate and keeps its Ed25519 key; a failure
  // keeps the previous key.
  runtime::Error LoadServerSigningKey();

  // Forgets both keys of a transaction; an unknown one is ignored.
  void RemoveTransaction(const std::string& transaction);

  // Enrolment (the poller's part of the protocol, defined with the poller):
  // sends a certificate request built on `status_payload`.
  runtime::Error Enroll(v1::Payload status_payload);

  // What tests look at.
  bool HasServerSigningKeyForTest() const;
  bool HasTransactionPrivateKeyForTest(const std::string& transaction) const;
  bool HasTransactionPublicKeyForTest(const std::string& transaction) const;

 private:
  friend runtime::Result<std::shared_ptr<CryptoManager>> NewCryptoManager(CryptoManagerConfig config,
                                                                          std::shared_ptr<Medium> medium);
  CryptoManager(CryptoManagerConfig config, std::shared_ptr<Medium> medium, std::string agent_id);

  runtime::Result<crypto::PKey> GetTransactionPrivateKey(const std::string& transaction, bool create);
  runtime::Result<std::string> GetTransactionEncryptionKey(const std::string& transaction, std::string_view salt,
                                                           const crypto::PKey& server_key);
  runtime::Result<std::string> RandomBytes(size_t n) const;
  crypto::PKey ServerSigningKey() const;

  CryptoManagerConfig config_;
  std::shared_ptr<Medium> medium_;
  std::string agent_certificate_name_;
  mutable runtime::SharedMutex server_key_mu_;
  crypto::PKey server_signing_key_ GUARDED_BY(server_key_mu_);
  LruCache<crypto::PKey> transaction_private_keys_;
  LruCache<crypto::PKey> transaction_public_keys_;
};

// The manager around `config`'s key; its agent ID comes from that key.
runtime::Result<std::shared_ptr<CryptoManager>> NewCryptoManager(CryptoManagerConfig config,
                                                                 std::shared_ptr<Medium> medium);

// Assembly: loads or creates "signing_key.pem" in `config_dir`, builds the
// manager, replaces the process's agent ID with the key's and writes it to
// "agentid" (a write failure is ignored: the ID in memory is already set).
runtime::Result<std::shared_ptr<CryptoManager>> CreateCryptoManager(std::shared_ptr<Medium> medium,
                                                                    const std::string& config_dir);
// The same in the configuration directory.
runtime::Result<std::shared_ptr<CryptoManager>> CreateCryptoManager(std::shared_ptr<Medium> medium);

}  // namespace cnc
