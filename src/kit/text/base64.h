// Standard base64 (RFC 4648, section 4: "+/" alphabet, "=" padding),
// through OpenSSL's block coder. The checks before decoding are this
// file's own: OpenSSL's decoder also takes white space, text after the
// padding and "=" anywhere, which callers must refuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace text {

std::string Base64Encode(std::string_view data);
// Writes the base64 text of `n` bytes at `dst`, which must have room for
// Base64EncodedSize(n) + 1 bytes (a NUL follows the text); returns the
// text's length.
size_t Base64EncodeTo(char* dst, const uint8_t* p, size_t n);
constexpr size_t Base64EncodedSize(size_t n) { return (n + 2) / 3 * 4; }

// The offset of the first byte where `text` stops being padded base64
// (the start of the last, incomplete group when the length is not a
// multiple of 4), or npos when it is well formed. White space is not
// allowed.
size_t Base64ErrorOffset(std::string_view text);
// The decoded bytes, or nothing for text that is not padded base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace text
