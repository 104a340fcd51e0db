// Sealing and unsealing of C&C messages beside the primitives they call,
// in one run on the same inputs, so the protocol's own cost shows as the
// difference; the transaction caches under 8 threads; inflating 1 MiB.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "cnc/compress.h"
#include "cnc/crypto.h"
#include "cnc/lru.h"
#include "platform/logging/log.h"

namespace {

class NoMedium : public cnc::Medium {
 public:
  std::string cert;
  runtime::Result<std::string> SendBytes(std::string_view, std::string_view, std::string_view) override { return cert; }
};

// A typical result payload: a serialised Payload around 300 bytes of rows.
std::string TypicalPayload() {
  cnc::v1::QueryResult r;
  r.set_id("q-1");
  r.set_status(cnc::v1::QueryResult::QUERY_STATUS_FINISHED);
  r.set_success(true);
  for (int i = 0; i < 4; ++i) r.add_results(R"({"pid":1234,"name":"sshd","cmdline":"/usr/sbin/sshd -D"})");
  cnc::v1::Payload p;
  p.set_timestamp(1700000000000000000);
  p.set_message_type(cnc::v1::Payload::MESSAGE_TYPE_QUERY_RESULT);
  p.set_compressed_message(*cnc::CompressPayload(r.SerializeAsString()));
  return p.SerializeAsString();
}

std::string SelfSignedCert(const crypto::PKey& key) {
  crypto::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), nullptr);
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  std::string pem = crypto::EncodePem("CERTIFICATE", std::string(reinterpret_cast<char*>(der), len));
  OPENSSL_free(der);
  return pem;
}

struct World {
  crypto::PKey server_key = *crypto::GenerateEd25519();
  crypto::PKey server_x = *crypto::GenerateX25519();
  std::string server_x_pub = *crypto::RawPublicKey(server_x);
  std::shared_ptr<NoMedium> medium = std::make_shared<NoMedium>();
  std::shared_ptr<cnc::CryptoManager> manager;
  std::string payload = TypicalPayload();
  std::string fixed_nonce = std::string(16, 'n');

  World() {
    // The per-unseal debug line is not what is measured.
    logging::SetMinLevelForTest(logging::Level::kInfo);
    medium->cert = SelfSignedCert(server_key);
    cnc::CryptoManagerConfig cfg;
    cfg.agent_signing_key = *crypto::GenerateEd25519();
    manager = *cnc::NewCryptoManager(cfg, medium);
    (void)manager->LoadServerSigningKey();
  }

  // A reply on `tx`, signed by the server, plain or encrypted for the
  // agent's key of the transaction.
  cnc::v1::SealedMessage Reply(const std::string& tx, const std::string& nonce, bool encrypted) {
    auto poll = manager->Seal("poll", tx);
    cnc::v1::Header poll_header;
    poll_header.ParseFromString(poll->message.header());
    cnc::v1::Header h;
    h.set_source(manager->AgentCertificateName());
    h.set_public_key(server_x_pub);
    h.set_nonce(nonce);
    h.set_transaction(tx);
    std::string body = payload;
    if (encrypted) {
      h.set_hkdf_salt(std::string(32, 's'));
      h.set_payload_iv(std::string(12, 'i'));
      auto agent_pub = *crypto::X25519PublicKeyFromRaw(poll_header.public_key());
      auto key = *cnc::GetEncryptionKey(server_x, agent_pub, h.hkdf_salt());
      body = *crypto::Aes256GcmEncrypt(key, h.payload_iv(), payload);
    }
    cnc::v1::SealedMessage m;
    m.set_version(1);
    m.set_header(h.SerializeAsString());
    m.set_payload(body);
    m.set_signature(*crypto::Ed25519Sign(server_key, m.header()));
    return m;
  }
};

World& W() {
  static World w;
  return w;
}

void BM_SealPlain(benchmark::State& state) {
  auto& w = W();
  for (auto _ : state) {
    auto s = w.manager->Seal(w.payload, "plain-tx");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SealPlain);

void BM_SealEncrypted(benchmark::State& state) {
  auto& w = W();
  (void)w.manager->Unseal(w.Reply("enc-tx", w.fixed_nonce, false), w.fixed_nonce);
  for (auto _ : state) {
    auto s = w.manager->Seal(w.payload, "enc-tx");
    if (!s.ok() || !s->message.header().size()) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SealEncrypted);

void BM_UnsealPlain(benchmark::State& state) {
  auto& w = W();
  auto reply = w.Reply("unseal-plain", w.fixed_nonce, false);
  for (auto _ : state) {
    auto u = w.manager->Unseal(reply, w.fixed_nonce);
    if (!u.ok()) state.SkipWithError("unseal failed");
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_UnsealPlain);

void BM_UnsealEncrypted(benchmark::State& state) {
  auto& w = W();
  auto reply = w.Reply("unseal-enc", w.fixed_nonce, true);
  for (auto _ : state) {
    auto u = w.manager->Unseal(reply, w.fixed_nonce);
    if (!u.ok()) state.SkipWithError("unseal failed");
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_UnsealEncrypted);

// The primitives, on the same sizes: a header is about 130 bytes.
const std::string kHeader(130, 'h');

void BM_Ed25519Sign(benchmark::State& state) {
  auto key = *crypto::GenerateEd25519();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::Ed25519Sign(key, kHeader));
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  auto key = *crypto::GenerateEd25519();
  auto pub = *crypto::PublicKeyOf(key);
  auto sig = *crypto::Ed25519Sign(key, kHeader);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::Ed25519Verify(pub, kHeader, sig));
}
BENCHMARK(BM_Ed25519Verify);

void BM_X25519(benchmark::State& state) {
  auto a = *crypto::GenerateX25519();
  auto b = *crypto::PublicKeyOf(*crypto::GenerateX25519());
  for (auto _ : state) benchmark::DoNotOptimize(crypto::X25519(a, b));
}
BENCHMARK(BM_X25519);

void BM_HkdfSha256(benchmark::State& state) {
  const std::string ikm(32, 'k'), salt(32, 's');
  for (auto _ : state) benchmark::DoNotOptimize(crypto::HkdfSha256(ikm, salt, "", 32));
}
BENCHMARK(BM_HkdfSha256);

void BM_AesGcmEncrypt(benchmark::State& state) {
  const std::string key(32, 'k'), iv(12, 'i');
  const std::string payload = W().payload;
  for (auto _ : state) benchmark::DoNotOptimize(crypto::Aes256GcmEncrypt(key, iv, payload));
}
BENCHMARK(BM_AesGcmEncrypt);

void BM_AesGcmDecrypt(benchmark::State& state) {
  const std::string key(32, 'k'), iv(12, 'i');
  const std::string sealed = *crypto::Aes256GcmEncrypt(key, iv, W().payload);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::Aes256GcmDecrypt(key, iv, sealed));
}
BENCHMARK(BM_AesGcmDecrypt);

void BM_RandomBytes44(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::RandomBytes(12));
    benchmark::DoNotOptimize(crypto::RandomBytes(32));
  }
}
BENCHMARK(BM_RandomBytes44);

// The transaction caches: look-ups and adds from 8 threads on one cache.
cnc::LruCache<crypto::PKey>& SharedCache() {
  static cnc::LruCache<crypto::PKey> cache(128);
  return cache;
}

void BM_LruGetAdd(benchmark::State& state) {
  auto& cache = SharedCache();
  const crypto::PKey key = W().server_x;
  int i = static_cast<int>(state.thread_index()) * 1000;
  for (auto _ : state) {
    const std::string tx = "tx-" + std::to_string(i++ % 200);
    if (!cache.Get(tx)) cache.Add(tx, key);
  }
}
BENCHMARK(BM_LruGetAdd)->Threads(1)->Threads(8)->UseRealTime();

// Inflating a 1 MiB inner message (rows of JSON text).
void BM_Inflate1MiB(benchmark::State& state) {
  std::string rows;
  for (int i = 0; rows.size() < (1 << 20); ++i)
    rows += R"({"pid":)" + std::to_string(1000 + i) + R"(,"name":"proc-)" + std::to_string(i % 97) + R"("})";
  rows.resize(1 << 20);
  const std::string z = *cnc::CompressPayload(rows);
  for (auto _ : state) benchmark::DoNotOptimize(cnc::DecompressPayload(z));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
  state.counters["compressed_bytes"] = static_cast<double>(z.size());
}
BENCHMARK(BM_Inflate1MiB);

}  // namespace
