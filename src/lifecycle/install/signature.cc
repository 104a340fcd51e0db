#include "lifecycle/install/signature.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "kit/text/base64.h"
#include "platform/crypto/crypto.h"

namespace install {

namespace {

SignatureCheck Fail(std::string message, runtime::Error err = {}) {
  SignatureCheck c;
  c.message = std::move(message);
  c.err = std::move(err);
  return c;
}

}  // namespace

runtime::Result<std::string> DecodeBase64Std(std::string_view text) {
  if (size_t at = text::Base64ErrorOffset(text); at != std::string_view::npos) {
    return runtime::Error::New("illegal base64 data at input byte " + std::to_string(at));
  }
  return *text::Base64Decode(text);
}

SignatureCheck VerifySignature(std::string_view public_key_pem, const PieceReader& next,
                               std::string_view signature_base64, std::string_view read_failure) {
  crypto::ErrorQueueGuard guard;
  auto block = crypto::DecodeFirstPemBlock(public_key_pem);
  if (!block) return Fail("Public key is not a valid PEM block");
  const auto* der = reinterpret_cast<const unsigned char*>(block->bytes.data());
  crypto::EvpPkeyPtr key(d2i_PUBKEY(nullptr, &der, static_cast<long>(block->bytes.size())));
  if (!key) return Fail("Impossible to parse public key", crypto::OpenSSLError("not a SubjectPublicKeyInfo key"));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return Fail("Impossible to assert public key type");

  auto sig = DecodeBase64Std(signature_base64);
  if (!sig.ok()) return Fail("Impossible to decode base64 signature", sig.error());

  crypto::EvpMdCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) <= 0 ||
      // The salt length is read from the signature; any length is accepted.
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) <= 0) {
    return Fail("Signature verification failed", crypto::OpenSSLError("verification set-up failed"));
  }
  while (true) {
    auto piece = next();
    if (!piece.ok()) return Fail(std::string(read_failure), piece.error());
    if (piece->empty()) break;
    if (EVP_DigestVerifyUpdate(md.get(), piece->data(), piece->size()) != 1) {
      return Fail("Signature verification failed", crypto::OpenSSLError("digest failed"));
    }
  }
  int rc = EVP_DigestVerifyFinal(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size());
  if (rc != 1) return Fail("Signature verification failed", runtime::Error::New("crypto/rsa: verification error"));
  SignatureCheck ok;
  ok.ok = true;
  return ok;
}

SignatureCheck VerifySignature(std::string_view public_key_pem, std::string_view data,
                               std::string_view signature_base64) {
  bool given = false;
  PieceReader whole = [&]() -> runtime::Result<std::string_view> {
    if (given) return std::string_view();
    given = true;
    return data;
  };
  return VerifySignature(public_key_pem, whole, signature_base64, "");
}

}  // namespace install
