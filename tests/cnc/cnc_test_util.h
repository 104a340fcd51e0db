// Shared pieces of the C&C tests: the known answers, a scripted medium and
// self-signed certificates made at test time.
#pragma once

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cnc/medium.h"
#include "kit/text/hex.h"
#include "platform/crypto/crypto.h"

namespace cnctest {

inline std::string Unhex(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  EXPECT_TRUE(text::DecodeHex(hex, out.data())) << hex;
  return out;
}
inline std::string Hex(std::string_view s) { return text::HexEncode(s.data(), s.size()); }

// tests/cnc/testdata/vectors.json: made independently of this code.
inline const nlohmann::json& Vectors() {
  static const nlohmann::json v = [] {
    std::ifstream in(CNC_VECTORS_PATH);
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str());
  }();
  return v;
}
inline std::string V(const char* a, const char* b) { return Vectors().at(a).at(b).get<std::string>(); }
inline std::string V(const char* a, const char* b, const char* c) {
  return Vectors().at(a).at(b).at(c).get<std::string>();
}

// A medium answering each request with a handler (default: `cert_pem` for
// the certificate path), counting calls per path.
class FakeMedium : public cnc::Medium {
 public:
  using Handler = std::function<runtime::Result<std::string>(std::string_view path, std::string_view method)>;
  explicit FakeMedium(std::string cert_pem = "") : cert_pem_(std::move(cert_pem)) {}

  runtime::Result<std::string> SendBytes(std::string_view path, std::string_view method,
                                         std::string_view body) override {
    Handler h;
    {
      std::lock_guard<std::mutex> lk(mu_);
      calls_.push_back(std::string(method) + " " + std::string(path) + " " + std::to_string(body.size()));
      h = handler_;
    }
    if (h) return h(path, method);
    return cert_pem_;
  }
  void SetHandler(Handler h) {
    std::lock_guard<std::mutex> lk(mu_);
    handler_ = std::move(h);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::string cert_pem_;
  Handler handler_;
  std::vector<std::string> calls_;
};

// A self-signed certificate for `key`, valid from `from_days` to `to_days`
// (relative to now).
inline std::string SelfSignedCertPem(const crypto::PKey& key, long from_days = -1, long to_days = 365) {
  crypto::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), to_days * 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("server"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  const EVP_MD* md = key.type() == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  EXPECT_GT(X509_sign(cert.get(), key.get(), md), 0);
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return crypto::EncodePem("CERTIFICATE", out);
}

inline crypto::PKey GenerateKey(int type, int bits_or_nid = 0) {
  crypto::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(type, nullptr));
  EVP_PKEY_keygen_init(ctx.get());
  if (type == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits_or_nid);
  if (type == EVP_PKEY_EC) EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), bits_or_nid);
  EVP_PKEY* k = nullptr;
  EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &k), 1);
  return crypto::PKey(crypto::EvpPkeyPtr(k));
}

}  // namespace cnctest
