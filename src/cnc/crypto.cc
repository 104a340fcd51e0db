#include "cnc/crypto.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "kit/runtime/uuid.h"
#include "platform/logging/log.h"

namespace cnc {

runtime::Result<std::string> GenerateNonce() {
  auto random = crypto::RandomBytes(kNonceSize - 4);
  if (!random) return random.error();
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto t = static_cast<uint32_t>(static_cast<uint64_t>(secs));
  std::string nonce;
  nonce.reserve(kNonceSize);
  nonce.push_back(static_cast<char>(t >> 24));
  nonce.push_back(static_cast<char>(t >> 16));
  nonce.push_back(static_cast<char>(t >> 8));
  nonce.push_back(static_cast<char>(t));
  nonce += *random;
  return nonce;
}

std::string GenerateTransactionID() { return runtime::NewRandomUuid().ToString(); }

runtime::Result<std::string> GetEncryptionKey(const crypto::PKey& private_key, const crypto::PKey& peer_public_key,
                                              std::string_view salt) {
  auto secret = crypto::X25519(private_key, peer_public_key);
  if (!secret) return secret.error();
  return crypto::HkdfSha256(*secret, salt, "", crypto::kAes256KeySize);
}

CryptoManager::CryptoManager(CryptoManagerConfig config, std::shared_ptr<Medium> medium, std::string agent_id)
    : config_(std::move(config)),
      medium_(std::move(medium)),
      agent_certificate_name_(std::move(agent_id)),
      transaction_private_keys_(kTransactionCacheSize),
      transaction_public_keys_(kTransactionCacheSize) {}

runtime::Result<std::shared_ptr<CryptoManager>> NewCryptoManager(CryptoManagerConfig config,
                                                                 std::shared_ptr<Medium> medium) {
  if (config.agent_signing_key.type() != EVP_PKEY_ED25519)
    return runtime::Error::New("agent signing key must be an Ed25519 private key");
  std::string id = GetCommonNameFromPublicKey(config.agent_signing_key);
  if (!config.nonce_generator) config.nonce_generator = GenerateNonce;
  if (!config.transaction_key_generator) config.transaction_key_generator = crypto::GenerateX25519;
  if (!config.random_bytes) config.random_bytes = crypto::RandomBytes;
  return std::shared_ptr<CryptoManager>(new CryptoManager(std::move(config), std::move(medium), std::move(id)));
}

runtime::Result<std::string> CryptoManager::RandomBytes(size_t n) const {
  auto bytes = config_.random_bytes(n);
  if (bytes && bytes->size() != n) return runtime::Error::New("random source returned a short read");
  return bytes;
}

runtime::Result<crypto::PKey> CryptoManager::GetTransactionPrivateKey(const std::string& transaction, bool create) {
  if (auto key = transaction_private_keys_.Get(transaction)) return *key;
  if (!create) return runtime::Error::New("transaction key not found");
  auto key = config_.transaction_key_generator();
  if (!key) return key.error();
  if (key->type() != EVP_PKEY_X25519) return runtime::Error::New("transaction key is not X25519");
  transaction_private_keys_.Add(transaction, *key);
  return key;
}

runtime::Result<std::string> CryptoManager::GetTransactionEncryptionKey(const std::string& transaction,
                                                                        std::string_view salt,
                                                                        const crypto::PKey& server_key) {
  auto private_key = GetTransactionPrivateKey(transaction, false);
  if (!private_key) return private_key.error();
  return GetEncryptionKey(*private_key, server_key, salt);
}

runtime::Result<Sealed> CryptoManager::Seal(std::string_view payload, const std::string& transaction) {
  auto nonce = config_.nonce_generator();
  if (!nonce) return nonce.error();
  auto private_key = GetTransactionPrivateKey(transaction, true);
  if (!private_key) return private_key.error();
  auto public_key = crypto::RawPublicKey(*private_key);
  if (!public_key) return public_key.error();

  v1::Header header;
  header.set_source(agent_certificate_name_);
  header.set_public_key(*public_key);
  header.set_nonce(*nonce);
  header.set_transaction(transaction);

  std::string body(payload);
  if (auto server_key = transaction_public_keys_.Get(transaction)) {
    auto iv = RandomBytes(crypto::kAesGcmIvSize);
    if (!iv) return iv.error();
    auto salt = RandomBytes(kHkdfSaltSize);
    if (!salt) return salt.error();
    // The key made or found in step 2: a concurrent eviction cannot pull it away.
    auto key = GetEncryptionKey(*private_key, *server_key, *salt);
    if (!key) return key.error();
    auto encrypted = crypto::Aes256GcmEncrypt(*key, *iv, payload);
    if (!encrypted) return encrypted.error();
    header.set_hkdf_salt(*salt);
    header.set_payload_iv(*iv);
    body = std::move(*encrypted);
  }

  std::string header_bytes;
  if (!header.SerializeToString(&header_bytes)) return runtime::Error::New("failed to encode the header");
  auto signature = crypto::Ed25519Sign(config_.agent_signing_key, header_bytes);
  if (!signature) return signature.error();

  Sealed sealed;
  sealed.message.set_version(1);
  sealed.message.set_header(std::move(header_bytes));
  sealed.message.set_payload(std::move(body));
  sealed.message.set_signature(std::move(*signature));
  sealed.nonce = std::move(*nonce);
  return sealed;
}

crypto::PKey CryptoManager::ServerSigningKey() const {
  runtime::ReaderLock lk(server_key_mu_);
  return server_signing_key_;
}

runtime::Result<Unsealed> CryptoManager::Unseal(const v1::SealedMessage& message, std::string_view expected_nonce) {
  crypto::PKey server_key = ServerSigningKey();
  if (!server_key) {
    if (auto err = LoadServerSigningKey()) return err;
    server_key = ServerSigningKey();
  }
  if (!crypto::Ed25519Verify(server_key, message.header(), message.signature()))
    return runtime::Error::New("signature is not valid");

  v1::Header header;
  if (!header.ParseFromString(message.header())) return runtime::Error::New("failed to decode the header");
  if (header.source() != agent_certificate_name_) return runtime::Error::New("source is not valid");
  if (header.nonce() != expected_nonce) return runtime::Error::New("nonce is not valid");
  logging::Debug().Str("source", header.source()).Msg("Headers validated");

  auto peer_key = crypto::X25519PublicKeyFromRaw(header.public_key());
  if (!peer_key) return peer_key.error();
  transaction_public_keys_.Add(header.transaction(), *peer_key);

  std::string plain;
  const std::string* payload_bytes = &message.payload();
  if (!header.payload_iv().empty()) {
    auto key = GetTransactionEncryptionKey(header.transaction(), header.hkdf_salt(), *peer_key);
    if (!key) return key.error();
    auto decrypted = crypto::Aes256GcmDecrypt(*key, header.payload_iv(), message.payload());
    if (!decrypted) return decrypted.error();
    plain = std::move(*decrypted);
    payload_bytes = &plain;
  }

  Unsealed unsealed;
  if (!unsealed.payload.ParseFromString(*payload_bytes)) return runtime::Error::New("failed to decode the payload");
  unsealed.transaction = header.transaction();
  unsealed.encrypted = payload_bytes == &plain;
  return unsealed;
}

runtime::Error CryptoManager::LoadServerSigningKey() {
  auto body = medium_->SendBytes(kServerCertPath, "GET", "");
  if (!body) return body.error();
  auto block = crypto::DecodeFirstPemBlock(*body);
  if (!block) return runtime::Error::New("failed to parse PEM block containing the server certificate");
  auto cert = crypto::ParseCertificateDer(block->bytes);
  if (!cert) {
    logging::Error().Err(cert.error()).Msg("failed to load certificate from PEM");
    return cert.error();
  }
  // A key type OpenSSL cannot load is as foreign as one of another type.
  auto key = crypto::CertificatePublicKey(cert->get());
  if (!key || key->type() != EVP_PKEY_ED25519) return runtime::Error::New("failed to assert type of public key");
  runtime::WriterLock lk(server_key_mu_);
  server_signing_key_ = std::move(*key);
  return runtime::Error();
}

void CryptoManager::RemoveTransaction(const std::string& transaction) {
  transaction_private_keys_.Remove(transaction);
  transaction_public_keys_.Remove(transaction);
}

bool CryptoManager::HasServerSigningKeyForTest() const { return !ServerSigningKey().empty(); }
bool CryptoManager::HasTransactionPrivateKeyForTest(const std::string& transaction) const {
  return transaction_private_keys_.Contains(transaction);
}
bool CryptoManager::HasTransactionPublicKeyForTest(const std::string& transaction) const {
  return transaction_public_keys_.Contains(transaction);
}

}  // namespace cnc
