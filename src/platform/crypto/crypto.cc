#include "platform/crypto/crypto.h"

#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>
#include <string>

namespace crypto {

namespace {

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

bool FitsInt(size_t n) { return n <= static_cast<size_t>(std::numeric_limits<int>::max()); }

runtime::Result<PKey> RawKey(int type, bool is_private, std::string_view raw, const char* what) {
  ErrorQueueGuard guard;
  if (raw.size() != 32) return runtime::Error::New(std::string(what) + ": key must be 32 bytes");
  EVP_PKEY* k = is_private ? EVP_PKEY_new_raw_private_key(type, nullptr, U(raw), raw.size())
                           : EVP_PKEY_new_raw_public_key(type, nullptr, U(raw), raw.size());
  if (!k) return OpenSSLError(what);
  return PKey(EvpPkeyPtr(k));
}

runtime::Result<PKey> Generate(int type, const char* what) {
  ErrorQueueGuard guard;
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(type, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return OpenSSLError(what);
  EVP_PKEY* k = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &k) != 1 || !k) return OpenSSLError(what);
  return PKey(EvpPkeyPtr(k));
}

}  // namespace

ErrorQueueGuard::~ErrorQueueGuard() { ERR_clear_error(); }

runtime::Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text += ": ";
    text += reason ? reason : "error " + std::to_string(ERR_GET_REASON(code));
  }
  ERR_clear_error();
  return runtime::Error::New(std::move(text));
}

PKey::PKey(EvpPkeyPtr key) : key_(key.release(), [](EVP_PKEY* k) { EVP_PKEY_free(k); }) {}

int PKey::type() const { return key_ ? EVP_PKEY_get_id(key_.get()) : EVP_PKEY_NONE; }

runtime::Result<std::string> RandomBytes(size_t n) {
  ErrorQueueGuard guard;
  std::string out(n, '\0');
  if (n > 0 && (!FitsInt(n) || RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1))
    return OpenSSLError("random source failed");
  return out;
}

std::string Sha256(std::string_view data) {
  ErrorQueueGuard guard;
  std::string out(32, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha256(), nullptr) !=
          1 ||
      len != 32)
    throw std::runtime_error("SHA-256 failed");  // cannot fail with the built-in provider
  return out;
}

runtime::Result<PKey> GenerateEd25519() { return Generate(EVP_PKEY_ED25519, "failed to generate Ed25519 key"); }
runtime::Result<PKey> GenerateX25519() { return Generate(EVP_PKEY_X25519, "failed to generate X25519 key"); }

runtime::Result<PKey> Ed25519PrivateKeyFromRaw(std::string_view raw) {
  return RawKey(EVP_PKEY_ED25519, true, raw, "invalid Ed25519 private key");
}
runtime::Result<PKey> Ed25519PublicKeyFromRaw(std::string_view raw) {
  return RawKey(EVP_PKEY_ED25519, false, raw, "invalid Ed25519 public key");
}
runtime::Result<PKey> X25519PrivateKeyFromRaw(std::string_view raw) {
  return RawKey(EVP_PKEY_X25519, true, raw, "invalid X25519 private key");
}
runtime::Result<PKey> X25519PublicKeyFromRaw(std::string_view raw) {
  return RawKey(EVP_PKEY_X25519, false, raw, "invalid X25519 public key");
}

runtime::Result<std::string> RawPublicKey(const PKey& key) {
  ErrorQueueGuard guard;
  if (!key) return runtime::Error::New("no key");
  size_t len = 0;
  if (EVP_PKEY_get_raw_public_key(key.get(), nullptr, &len) != 1) return OpenSSLError("failed to get public key");
  std::string out(len, '\0');
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1)
    return OpenSSLError("failed to get public key");
  out.resize(len);
  return out;
}

runtime::Result<PKey> PublicKeyOf(const PKey& key) {
  auto raw = RawPublicKey(key);
  if (!raw) return raw.error();
  int type = key.type();
  if (type != EVP_PKEY_ED25519 && type != EVP_PKEY_X25519)
    return runtime::Error::New("public half of this key type not supported");
  return RawKey(type, false, *raw, "invalid public key");
}

runtime::Result<std::string> Ed25519Sign(const PKey& private_key, std::string_view message) {
  ErrorQueueGuard guard;
  if (private_key.type() != EVP_PKEY_ED25519) return runtime::Error::New("signing key is not Ed25519");
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, private_key.get()) != 1)
    return OpenSSLError("failed to sign");
  std::string sig(kEd25519SignatureSize, '\0');
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, U(message), message.size()) != 1)
    return OpenSSLError("failed to sign");
  sig.resize(len);
  return sig;
}

bool Ed25519Verify(const PKey& public_key, std::string_view message, std::string_view signature) {
  ErrorQueueGuard guard;
  if (public_key.type() != EVP_PKEY_ED25519 || signature.size() != kEd25519SignatureSize) return false;
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, public_key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), U(signature), signature.size(), U(message), message.size()) == 1;
}

runtime::Result<std::string> X25519(const PKey& private_key, const PKey& peer_public_key) {
  ErrorQueueGuard guard;
  if (private_key.type() != EVP_PKEY_X25519 || peer_public_key.type() != EVP_PKEY_X25519)
    return runtime::Error::New("key exchange needs two X25519 keys");
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(private_key.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer_public_key.get()) != 1)
    return OpenSSLError("key exchange failed");
  std::string secret(kX25519KeySize, '\0');
  size_t len = secret.size();
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &len) != 1)
    return OpenSSLError("key exchange failed");
  // RFC 7748 section 6.1: a low-order peer key gives all zeros; refuse it.
  if (len != kX25519KeySize || std::all_of(secret.begin(), secret.end(), [](char c) { return c == 0; }))
    return runtime::Error::New("key exchange failed: all-zero shared secret");
  return secret;
}

runtime::Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                        size_t length) {
  ErrorQueueGuard guard;
  if (!FitsInt(ikm.size()) || !FitsInt(salt.size()) || !FitsInt(info.size()) || length == 0 || length > 255 * 32)
    return runtime::Error::New("invalid HKDF parameters");
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), U(ikm), static_cast<int>(ikm.size())) != 1)
    return OpenSSLError("key derivation failed");
  if (!salt.empty() && EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), U(salt), static_cast<int>(salt.size())) != 1)
    return OpenSSLError("key derivation failed");
  if (!info.empty() && EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), U(info), static_cast<int>(info.size())) != 1)
    return OpenSSLError("key derivation failed");
  std::string out(length, '\0');
  size_t len = length;
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != length)
    return OpenSSLError("key derivation failed");
  return out;
}

runtime::Result<std::string> Aes256GcmEncrypt(std::string_view key, std::string_view iv, std::string_view plaintext) {
  ErrorQueueGuard guard;
  if (key.size() != kAes256KeySize) return runtime::Error::New("invalid AES-256 key length");
  if (iv.size() != kAesGcmIvSize) return runtime::Error::New("invalid payload IV length");
  if (!FitsInt(plaintext.size())) return runtime::Error::New("payload too large");
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(iv)) != 1)
    return OpenSSLError("encryption failed");
  std::string out(plaintext.size() + kAesGcmTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, total = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), o, &len, U(plaintext), static_cast<int>(plaintext.size())) != 1)
    return OpenSSLError("encryption failed");
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), o + total, &len) != 1) return OpenSSLError("encryption failed");
  total += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize, o + total) != 1)
    return OpenSSLError("encryption failed");
  out.resize(static_cast<size_t>(total) + kAesGcmTagSize);
  return out;
}

runtime::Result<std::string> Aes256GcmDecrypt(std::string_view key, std::string_view iv,
                                              std::string_view ciphertext_and_tag) {
  ErrorQueueGuard guard;
  if (key.size() != kAes256KeySize) return runtime::Error::New("invalid AES-256 key length");
  if (iv.size() != kAesGcmIvSize) return runtime::Error::New("invalid payload IV length");
  if (ciphertext_and_tag.size() < kAesGcmTagSize) return runtime::Error::New("ciphertext too short");
  if (!FitsInt(ciphertext_and_tag.size())) return runtime::Error::New("payload too large");
  std::string_view ct = ciphertext_and_tag.substr(0, ciphertext_and_tag.size() - kAesGcmTagSize);
  std::string tag(ciphertext_and_tag.substr(ct.size()));
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(iv)) != 1)
    return OpenSSLError("decryption failed");
  std::string out(ct.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, total = 0;
  if (!ct.empty() && EVP_DecryptUpdate(ctx.get(), o, &len, U(ct), static_cast<int>(ct.size())) != 1)
    return OpenSSLError("decryption failed");
  total = len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, tag.data()) != 1)
    return OpenSSLError("decryption failed");
  if (EVP_DecryptFinal_ex(ctx.get(), o + total, &len) != 1) {
    ERR_clear_error();
    return runtime::Error::New("message authentication failed");
  }
  total += len;
  out.resize(static_cast<size_t>(total));
  return out;
}

runtime::Result<std::string> PublicKeyToSpkiDer(const PKey& key) {
  ErrorQueueGuard guard;
  if (!key) return runtime::Error::New("no key");
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0 || !der) return OpenSSLError("failed to encode public key");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

runtime::Result<std::string> PrivateKeyToPkcs8Der(const PKey& key) {
  ErrorQueueGuard guard;
  if (!key) return runtime::Error::New("no key");
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>> p8(
      EVP_PKEY2PKCS8(key.get()));
  if (!p8) return OpenSSLError("failed to encode private key");
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  if (len <= 0 || !der) return OpenSSLError("failed to encode private key");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_cleanse(der, static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

runtime::Result<PKey> PrivateKeyFromPkcs8Der(std::string_view der) {
  ErrorQueueGuard guard;
  if (!FitsInt(der.size())) return runtime::Error::New("failed to parse PKCS#8 private key: too long");
  const unsigned char* p = U(der);
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!p8) return OpenSSLError("failed to parse PKCS#8 private key");
  EVP_PKEY* k = EVP_PKCS82PKEY(p8.get());
  if (!k) return OpenSSLError("failed to parse PKCS#8 private key");
  return PKey(EvpPkeyPtr(k));
}

std::optional<PemBlock> DecodeFirstPemBlock(std::string_view text) {
  ErrorQueueGuard guard;
  if (!FitsInt(text.size())) return std::nullopt;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio_ex(bio.get(), &name, &header, &data, &len, PEM_FLAG_EAY_COMPATIBLE) != 1) return std::nullopt;
  PemBlock block{name ? name : "", std::string(reinterpret_cast<char*>(data), len > 0 ? static_cast<size_t>(len) : 0)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, len > 0 ? static_cast<size_t>(len) : 0);
  return block;
}

std::string EncodePem(std::string_view type, std::string_view der) {
  ErrorQueueGuard guard;
  BioPtr bio(BIO_new(BIO_s_mem()));
  std::string label(type);
  if (!bio || !FitsInt(der.size()) ||
      PEM_write_bio(bio.get(), label.c_str(), "", U(der), static_cast<long>(der.size())) <= 0)
    throw std::runtime_error("PEM encoding failed");  // memory BIO: only allocation can fail
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio.get(), &mem);
  return std::string(mem->data, mem->length);
}

runtime::Result<X509Ptr> ParseCertificateDer(std::string_view der) {
  ErrorQueueGuard guard;
  if (!FitsInt(der.size())) return runtime::Error::New("failed to parse certificate: too long");
  const unsigned char* p = U(der);
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return OpenSSLError("failed to parse certificate");
  return cert;
}

runtime::Result<PKey> CertificatePublicKey(X509* cert) {
  ErrorQueueGuard guard;
  if (!cert) return runtime::Error::New("no certificate");
  EVP_PKEY* k = X509_get_pubkey(cert);
  if (!k) return OpenSSLError("unsupported public key");
  return PKey(EvpPkeyPtr(k));
}

}  // namespace crypto
