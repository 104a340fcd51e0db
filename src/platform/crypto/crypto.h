// Small RAII wrappers over OpenSSL 3 (EVP) and the primitives the agent
// uses: Ed25519, X25519, HKDF-SHA256, AES-256-GCM, SHA-256, PEM, PKCS#8,
// SubjectPublicKeyInfo and X.509. Every function clears OpenSSL's
// per-thread error queue before it returns, so one failure never leaks
// into the error text of a later call on the same thread. Outputs are
// untouched on failure.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/runtime/error.h"

namespace crypto {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p) F(p);
  }
};
namespace detail {
inline void BioFree(BIO* b) { BIO_free_all(b); }
}  // namespace detail

using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, detail::BioFree>>;

// Clears the calling thread's OpenSSL error queue when it goes out of scope.
class ErrorQueueGuard {
 public:
  ErrorQueueGuard() = default;
  ~ErrorQueueGuard();
  ErrorQueueGuard(const ErrorQueueGuard&) = delete;
  ErrorQueueGuard& operator=(const ErrorQueueGuard&) = delete;
};

// "<what>: <OpenSSL's first reason>" (or just `what` when the queue is
// empty); clears the queue.
runtime::Error OpenSSLError(std::string_view what);

// A shared, immutable key (public or private). Copies share one EVP_PKEY;
// OpenSSL allows concurrent use of one key by several contexts.
class PKey {
 public:
  PKey() = default;
  explicit PKey(EvpPkeyPtr key);
  EVP_PKEY* get() const { return key_.get(); }
  bool empty() const { return key_ == nullptr; }
  explicit operator bool() const { return key_ != nullptr; }
  // EVP_PKEY_ED25519, EVP_PKEY_X25519, EVP_PKEY_RSA, ... (EVP_PKEY_NONE when empty).
  int type() const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

inline constexpr size_t kEd25519KeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr size_t kX25519KeySize = 32;
inline constexpr size_t kAesGcmIvSize = 12;
inline constexpr size_t kAesGcmTagSize = 16;
inline constexpr size_t kAes256KeySize = 32;

// Bytes from the system's cryptographic random source.
runtime::Result<std::string> RandomBytes(size_t n);

// SHA-256 digest (32 raw bytes).
std::string Sha256(std::string_view data);

// Key generation and raw (32-byte) forms of Ed25519 and X25519 keys.
runtime::Result<PKey> GenerateEd25519();
runtime::Result<PKey> GenerateX25519();
runtime::Result<PKey> Ed25519PrivateKeyFromRaw(std::string_view raw);
runtime::Result<PKey> Ed25519PublicKeyFromRaw(std::string_view raw);
runtime::Result<PKey> X25519PrivateKeyFromRaw(std::string_view raw);
runtime::Result<PKey> X25519PublicKeyFromRaw(std::string_view raw);
runtime::Result<std::string> RawPublicKey(const PKey& key);
// The public half of a private key, as a key of its own.
runtime::Result<PKey> PublicKeyOf(const PKey& key);

// Pure Ed25519 (no pre-hash) signature and its check. Verify is false on
// any failure, a malformed signature or a key that is not Ed25519.
runtime::Result<std::string> Ed25519Sign(const PKey& private_key, std::string_view message);
bool Ed25519Verify(const PKey& public_key, std::string_view message, std::string_view signature);

// X25519 shared secret (32 bytes). An all-zero result (a low-order peer
// key) is refused.
runtime::Result<std::string> X25519(const PKey& private_key, const PKey& peer_public_key);

// HKDF (RFC 5869) with SHA-256.
runtime::Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                        size_t length);

// AES-256-GCM, 12-byte IV, 16-byte tag appended to the ciphertext, no AAD.
runtime::Result<std::string> Aes256GcmEncrypt(std::string_view key, std::string_view iv, std::string_view plaintext);
runtime::Result<std::string> Aes256GcmDecrypt(std::string_view key, std::string_view iv,
                                              std::string_view ciphertext_and_tag);

// DER encodings: SubjectPublicKeyInfo of a key's public half, PKCS#8 of a
// private key, and the parse of a PKCS#8 private key.
runtime::Result<std::string> PublicKeyToSpkiDer(const PKey& key);
runtime::Result<std::string> PrivateKeyToPkcs8Der(const PKey& key);
runtime::Result<PKey> PrivateKeyFromPkcs8Der(std::string_view der);

// One PEM block.
struct PemBlock {
  std::string type;   // the label after "BEGIN "
  std::string bytes;  // the decoded body
};
// The first well-formed PEM block of `text`, whatever its label; nullopt
// when there is none.
std::optional<PemBlock> DecodeFirstPemBlock(std::string_view text);
// One block with the label and no headers, base64 in lines of 64.
std::string EncodePem(std::string_view type, std::string_view der);

// X.509 certificate from DER, and its public key.
runtime::Result<X509Ptr> ParseCertificateDer(std::string_view der);
runtime::Result<PKey> CertificatePublicKey(X509* cert);

}  // namespace crypto
