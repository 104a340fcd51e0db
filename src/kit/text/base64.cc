#include "kit/text/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>

namespace text {
namespace {

// OpenSSL takes lengths as int: larger inputs go in pieces of whole groups.
constexpr size_t kEncodeChunk = size_t{3} << 28;  // bytes in
constexpr size_t kDecodeChunk = size_t{4} << 28;  // text in

constexpr std::array<bool, 256> MakeAlphabet() {
  std::array<bool, 256> a{};
  for (int c = 'A'; c <= 'Z'; ++c) a[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) a[c] = true;
  for (int c = '0'; c <= '9'; ++c) a[c] = true;
  a['+'] = true;
  a['/'] = true;
  return a;
}
constexpr std::array<bool, 256> kAlphabet = MakeAlphabet();

bool InAlphabet(char c) { return kAlphabet[static_cast<unsigned char>(c)]; }

}  // namespace

size_t Base64EncodeTo(char* dst, const uint8_t* p, size_t n) {
  size_t written = 0;
  do {
    const size_t take = n < kEncodeChunk ? n : kEncodeChunk;
    written += static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(dst + written), p, static_cast<int>(take)));
    p += take;
    n -= take;
  } while (n > 0);
  return written;
}

std::string Base64Encode(std::string_view data) {
  std::string out(Base64EncodedSize(data.size()) + 1, '\0');
  out.resize(Base64EncodeTo(out.data(), reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  return out;
}

size_t Base64ErrorOffset(std::string_view text) {
  const size_t n = text.size();
  if (n % 4 != 0) return n / 4 * 4;
  // "=" may only close the text: as its last byte, or its last two.
  const size_t body = n >= 2 ? n - 2 : 0;
  for (size_t i = 0; i < body; ++i) {
    if (!InAlphabet(text[i])) return i;
  }
  bool padded = false;
  for (size_t i = body; i < n; ++i) {
    if (text[i] == '=') {
      padded = true;
    } else if (padded || !InAlphabet(text[i])) {
      return i;
    }
  }
  return std::string_view::npos;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (Base64ErrorOffset(text) != std::string_view::npos) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out(text.size() / 4 * 3, '\0');
  size_t got = 0;
  for (size_t at = 0; at < text.size(); at += kDecodeChunk) {
    const size_t take = std::min(kDecodeChunk, text.size() - at);
    // Checked above, so OpenSSL cannot refuse it; its count includes a
    // zero byte for each "=".
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + got),
                                  reinterpret_cast<const unsigned char*>(text.data() + at), static_cast<int>(take));
    if (n < 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  out.resize(got - pad);
  return out;
}

}  // namespace text
