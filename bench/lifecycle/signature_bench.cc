// The updater's signature check of a 30 MiB download beside a bare SHA-256
// of the same bytes in memory: the check is one digest plus one RSA-4096
// verification, so the two should differ by a constant.
#include <openssl/evp.h>

#include <string>

#include <benchmark/benchmark.h>

#include "lifecycle/fakes.h"
#include "lifecycle/install/signature.h"

namespace {

constexpr size_t kSize = 30 << 20;

struct Fixture {
  std::string data;
  std::string pem;
  std::string signature;
  Fixture() : data(kSize, '\0') {
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    auto key = lifecycletest::TestKey::Rsa(4096);
    pem = key.PublicPEM();
    signature = lifecycletest::Base64(key.SignPSS(data));
  }
};

const Fixture& F() {
  static const Fixture f;
  return f;
}

void BM_VerifySignature30MiB(benchmark::State& state) {
  const Fixture& f = F();
  for (auto _ : state) {
    auto r = install::VerifySignature(f.pem, f.data, f.signature);
    if (!r.ok) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_VerifySignature30MiB)->Unit(benchmark::kMillisecond);

void BM_Sha256_30MiB(benchmark::State& state) {
  const Fixture& f = F();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  for (auto _ : state) {
    EVP_Digest(f.data.data(), f.data.size(), md, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_Sha256_30MiB)->Unit(benchmark::kMillisecond);

}  // namespace
