#include "kit/runtime/uuid.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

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

Uuid NewSha1Uuid(const Uuid& ns, std::string_view name) {
  // OpenSSL's plain SHA-1 on a context of our own stack: no EVP context, no
  // provider look-up and no allocation. Process GUIDs are derived per
  // process start, where initialising an EVP digest (it allocates and
  // frees its algorithm state each time) cost several times the hashing
  // of the short name. The plain interface is deprecated in OpenSSL 3 but
  // kept; it is the same implementation the default provider runs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA_CTX c;
  unsigned char md[SHA_DIGEST_LENGTH];
  bool ok = SHA1_Init(&c) == 1 && SHA1_Update(&c, ns.bytes.data(), ns.bytes.size()) == 1 &&
            SHA1_Update(&c, name.data(), name.size()) == 1 && SHA1_Final(md, &c) == 1;
#pragma GCC diagnostic pop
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
