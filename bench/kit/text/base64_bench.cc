// Base64 through OpenSSL's block coder (with this system's checks first)
// beside the hand-written coder it replaced (kept here as the baseline),
// on the same inputs: a short signature and a 1 MiB blob.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>

#include "kit/text/base64.h"

namespace {

namespace before {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int s[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        s[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;
      s[k] = Sextet(c);
      if (s[k] < 0) return std::nullopt;
    }
    uint32_t v = (uint32_t(s[0]) << 18) | (uint32_t(s[1]) << 12) | (uint32_t(s[2]) << 6) | uint32_t(s[3]);
    out += char(v >> 16);
    if (pad < 2) out += char((v >> 8) & 0xFF);
    if (pad < 1) out += char(v & 0xFF);
  }
  return out;
}

}  // namespace before

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// A 512-byte signature (RSA-4096) and a 1 MiB blob.
size_t SizeOf(const benchmark::State& state) { return state.range(0) == 0 ? 512 : size_t{1} << 20; }

void BM_Base64EncodeBefore(benchmark::State& state) {
  const std::string in = Bytes(SizeOf(state));
  for (auto _ : state) benchmark::DoNotOptimize(before::Encode(in));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
void BM_Base64EncodeOpenSSL(benchmark::State& state) {
  const std::string in = Bytes(SizeOf(state));
  for (auto _ : state) benchmark::DoNotOptimize(text::Base64Encode(in));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
void BM_Base64DecodeBefore(benchmark::State& state) {
  const std::string in = text::Base64Encode(Bytes(SizeOf(state)));
  for (auto _ : state) {
    auto out = before::Decode(in);
    if (!out) state.SkipWithError("not decoded");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
void BM_Base64DecodeOpenSSL(benchmark::State& state) {
  const std::string in = text::Base64Encode(Bytes(SizeOf(state)));
  for (auto _ : state) {
    auto out = text::Base64Decode(in);
    if (!out) state.SkipWithError("not decoded");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_Base64EncodeBefore)->Arg(0)->Arg(1);
BENCHMARK(BM_Base64EncodeOpenSSL)->Arg(0)->Arg(1);
BENCHMARK(BM_Base64DecodeBefore)->Arg(0)->Arg(1);
BENCHMARK(BM_Base64DecodeOpenSSL)->Arg(0)->Arg(1);

}  // namespace
