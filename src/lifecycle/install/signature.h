// Verification of a released executable's signature: RSA-PSS over the
// SHA-256 digest of the file's bytes (MGF1 with SHA-256, any salt length),
// checked against an RSA public key in PEM SubjectPublicKeyInfo form.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "kit/runtime/error.h"

namespace install {

// The outcome of one verification: on failure `message` is the updater's
// log line for the failing step and `err` the detail (may be empty).
struct SignatureCheck {
  bool ok = false;
  std::string message;
  runtime::Error err;
};

SignatureCheck VerifySignature(std::string_view public_key_pem, std::string_view data,
                               std::string_view signature_base64);

// The same over data read piece by piece, so that memory stays flat
// whatever its size: `next` returns the next piece, an empty one at the
// end, or an error, which fails the check with `read_failure` as message.
using PieceReader = std::function<runtime::Result<std::string_view>()>;
SignatureCheck VerifySignature(std::string_view public_key_pem, const PieceReader& next,
                               std::string_view signature_base64, std::string_view read_failure);

// Standard base64 with padding (RFC 4648, section 4); anything else, white
// space included, is an error naming the offending position.
runtime::Result<std::string> DecodeBase64Std(std::string_view text);

}  // namespace install
