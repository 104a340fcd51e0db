// Standard base64 (RFC 4648, section 4: "+/" alphabet, "=" padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace text {

std::string Base64Encode(std::string_view data);
// The decoded bytes, or nothing for text that is not padded base64 (white
// space is not allowed either).
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace text
