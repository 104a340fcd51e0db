#include "cnc/identity.h"

#include <openssl/x509.h>

#include <stdexcept>

#include "kit/runtime/uuid.h"
#include "kit/text/hex.h"

namespace cnc {

runtime::Result<std::string> PrivateKeyAsPem(const crypto::PKey& key) {
  auto der = crypto::PrivateKeyToPkcs8Der(key);
  if (!der) return der.error();
  return crypto::EncodePem("PRIVATE KEY", *der);
}

runtime::Result<crypto::PKey> PrivateKeyFromPem(std::string_view pem) {
  auto block = crypto::DecodeFirstPemBlock(pem);
  if (!block) return runtime::Error::New("failed to parse PEM block containing the key");
  return crypto::PrivateKeyFromPkcs8Der(block->bytes);
}

runtime::Result<crypto::PKey> ED25519PrivateKeyFromPem(std::string_view pem) {
  auto key = PrivateKeyFromPem(pem);
  if (!key) return key.error();
  if (key->type() != EVP_PKEY_ED25519) return runtime::Error::New("key type is not ED25519");
  return key;
}

std::string GetCommonNameFromPublicKey(const crypto::PKey& key) {
  auto der = crypto::PublicKeyToSpkiDer(key);
  if (!der) throw std::runtime_error("Impossible to marshall the public key");
  const std::string digest = crypto::Sha256(*der);
  return runtime::NewSha1Uuid(runtime::AgentNamespace(), text::HexEncode(digest.data(), digest.size())).ToString();
}

runtime::Result<std::string> BuildCSR(std::string_view common_name, const crypto::PKey& signing_key) {
  crypto::ErrorQueueGuard guard;
  if (signing_key.type() != EVP_PKEY_ED25519) return runtime::Error::New("signing key is not Ed25519");
  crypto::X509ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1)
    return crypto::OpenSSLError("failed to create certificate request");
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  if (!name || X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                          reinterpret_cast<const unsigned char*>(common_name.data()),
                                          static_cast<int>(common_name.size()), -1, 0) != 1)
    return crypto::OpenSSLError("failed to create certificate request");
  // Ed25519 signs the message itself: no digest.
  if (X509_REQ_set_pubkey(req.get(), signing_key.get()) != 1 ||
      X509_REQ_sign(req.get(), signing_key.get(), nullptr) <= 0)
    return crypto::OpenSSLError("failed to sign certificate request");
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0 || !der) return crypto::OpenSSLError("failed to encode certificate request");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return crypto::EncodePem("CERTIFICATE REQUEST", out);
}

}  // namespace cnc
