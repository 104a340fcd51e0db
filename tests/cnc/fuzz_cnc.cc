// libFuzzer target of what the agent reads from the server before and
// after the signature check: the sealed message, the unsealing steps with
// fixed keys, the certificate, the zlib stream and the inner messages.
// Input: one selector byte, then the data.
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cnc/compress.h"
#include "cnc/crypto.h"
#include "cnc/v1/messages.pb.h"
#include "cnc/wire.h"
#include "platform/crypto/crypto.h"

namespace {

constexpr size_t kFuzzInflateCap = 1 << 20;

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The known-answer keys: agent RFC 8032 test 1, server RFC 8032 test 2,
// transaction key RFC 7748 Alice.
const std::string kTransaction = "6f1c1a3e-5f55-4d3b-9a57-6c2b4f1e8d20";
const std::string kNonce = Unhex("655a4c80101112131415161718191a1b");

class CertMedium : public cnc::Medium {
 public:
  std::string body;
  runtime::Result<std::string> SendBytes(std::string_view, std::string_view, std::string_view) override { return body; }
};

struct World {
  crypto::PKey server_key;
  std::shared_ptr<CertMedium> medium = std::make_shared<CertMedium>();
  std::shared_ptr<cnc::CryptoManager> manager;
  std::string cert_pem;

  World() {
    google::protobuf::SetLogHandler(nullptr);
    server_key =
        *crypto::Ed25519PrivateKeyFromRaw(Unhex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
    auto alice =
        *crypto::X25519PrivateKeyFromRaw(Unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    cnc::CryptoManagerConfig cfg;
    cfg.agent_signing_key =
        *crypto::Ed25519PrivateKeyFromRaw(Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
    cfg.nonce_generator = []() -> runtime::Result<std::string> { return kNonce; };
    cfg.transaction_key_generator = [alice]() -> runtime::Result<crypto::PKey> { return alice; };
    manager = *cnc::NewCryptoManager(std::move(cfg), medium);
    // A certificate for the server key, self-signed.
    crypto::X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), server_key.get());
    X509_sign(cert.get(), server_key.get(), nullptr);
    unsigned char* der = nullptr;
    int len = i2d_X509(cert.get(), &der);
    cert_pem = crypto::EncodePem("CERTIFICATE", std::string(reinterpret_cast<char*>(der), len));
    OPENSSL_free(der);
    medium->body = cert_pem;
    (void)manager->LoadServerSigningKey();
    (void)manager->Seal("poll", kTransaction);
  }
};

World& W() {
  static World w;
  return w;
}

void InnerDecode(std::string_view data) {
  cnc::v1::Query q;
  if (q.ParseFromArray(data.data(), static_cast<int>(data.size()))) (void)q.SerializeAsString();
  cnc::v1::QueryResult r;
  if (r.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    r.set_error(std::string(data));
    cnc::PrepareQueryResultForWire(r);
    cnc::v1::QueryResult back;
    if (!back.ParseFromString(r.SerializeAsString())) __builtin_trap();
  }
  cnc::v1::EnrollRequest e;
  (void)e.ParseFromArray(data.data(), static_cast<int>(data.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  World& w = W();
  if (size < 1) return 0;
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  switch (bytes[0] % 5) {
    case 0: {  // a whole body as received
      cnc::v1::SealedMessage m;
      if (m.ParseFromArray(data.data(), static_cast<int>(data.size()))) (void)w.manager->Unseal(m, kNonce);
      break;
    }
    case 1: {  // header and payload, signed by the server: every step after the signature
      if (data.size() < 2) return 0;
      const size_t n =
          std::min<size_t>(data.size() - 2, static_cast<uint8_t>(data[0]) | static_cast<uint8_t>(data[1]) << 8);
      cnc::v1::SealedMessage m;
      m.set_header(std::string(data.substr(2, n)));
      m.set_payload(std::string(data.substr(2 + n)));
      m.set_signature(*crypto::Ed25519Sign(w.server_key, m.header()));
      auto r = w.manager->Unseal(m, kNonce);
      if (r.ok()) {
        auto inner = cnc::DecompressPayload(r->payload.compressed_message(), kFuzzInflateCap);
        if (inner.ok()) InnerDecode(*inner);
      }
      break;
    }
    case 2: {  // zlib stream
      auto inner = cnc::DecompressPayload(data, kFuzzInflateCap);
      if (inner.ok()) {
        if (inner->size() > kFuzzInflateCap) __builtin_trap();
        InnerDecode(*inner);
      }
      break;
    }
    case 3:  // inner messages
      InnerDecode(data);
      break;
    case 4: {  // the certificate answer
      w.medium->body = std::string(data);
      (void)w.manager->LoadServerSigningKey();
      w.medium->body = w.cert_pem;
      (void)w.manager->LoadServerSigningKey();
      break;
    }
  }
  return 0;
}
