#include "kit/runtime/uuid.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

#include "kit/text/hex.h"

namespace runtime {

std::string Uuid::ToString() const {
  const char* hex = text::kLowerHexDigits;
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[bytes[i] >> 4]);
    out.push_back(hex[bytes[i] & 0xf]);
  }
  return out;
}

std::optional<Uuid> Uuid::Parse(std::string_view t) {
  if (t.size() != 36) return std::nullopt;
  Uuid u;
  size_t bi = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = text::HexDigitValue(t[i]), lo = text::HexDigitValue(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[bi++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

Uuid NewRandomUuid() {
  Uuid u;
  if (RAND_bytes(u.bytes.data(), 16) != 1) throw std::runtime_error("random source failed");
  u.bytes[6] = (u.bytes[6] & 0x0f) | 0x40;
  u.bytes[8] = (u.bytes[8] & 0x3f) | 0x80;
  return u;
}

namespace {

// The SHA-1 implementation, fetched once: the look-up that a digest named
// by EVP_sha1() costs on every use is dearer than hashing a short name,
// and process GUIDs are derived per event. The built-in one when the fetch
// fails.
const EVP_MD* Sha1() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return fetched ? fetched : EVP_sha1();
  }();
  return md;
}

}  // namespace

Uuid NewSha1Uuid(const Uuid& ns, std::string_view name) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // One context per thread, initialised again for each name: making and
  // freeing a context costs more than hashing a short name (one per
  // process start).
  thread_local const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_MD_CTX* c = ctx.get();
  bool ok = c && EVP_DigestInit_ex(c, Sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(c, ns.bytes.data(), ns.bytes.size()) == 1 &&
            EVP_DigestUpdate(c, name.data(), name.size()) == 1 && EVP_DigestFinal_ex(c, md, &len) == 1;
  if (!ok) throw std::runtime_error("sha1 failed");
  Uuid u;
  for (size_t i = 0; i < 16; ++i) u.bytes[i] = md[i];
  u.bytes[6] = (u.bytes[6] & 0x0f) | 0x50;
  u.bytes[8] = (u.bytes[8] & 0x3f) | 0x80;
  return u;
}

const Uuid& AgentNamespace() {
  static const Uuid ns = *Uuid::Parse(kAgentNamespaceText);
  return ns;
}

}  // namespace runtime
