// The agent's long-term identity: an Ed25519 key kept in "signing_key.pem"
// in the configuration directory, the agent ID derived from it, and the
// certificate request that registers it with the server.
#pragma once

#include <string>
#include <string_view>

#include "kit/runtime/error.h"
#include "platform/crypto/crypto.h"

namespace cnc {

inline constexpr const char* kSigningKeyFileName = "signing_key.pem";
inline constexpr const char* kAgentIDFileName = "agentid";

// Loads the key at `path`; only when the file does not exist is a new key
// created there. Any other failure is returned and the file is left alone.
runtime::Result<crypto::PKey> LoadOrCreateSigningKey(const std::string& path);
// Reads the file and decodes it with ED25519PrivateKeyFromPem.
runtime::Result<crypto::PKey> LoadPemSigningKey(const std::string& path);
// A new Ed25519 key written to `path` (mode 0600, through a temporary file
// in the same directory, so a crash never leaves a torn key).
runtime::Result<crypto::PKey> CreateSigningKey(const std::string& path);
// PKCS#8 DER in one "PRIVATE KEY" PEM block.
runtime::Result<std::string> PrivateKeyAsPem(const crypto::PKey& key);
// The PKCS#8 key of the first PEM block, whatever its label.
runtime::Result<crypto::PKey> PrivateKeyFromPem(std::string_view pem);
// PrivateKeyFromPem, holding an Ed25519 key ("key type is not ED25519").
runtime::Result<crypto::PKey> ED25519PrivateKeyFromPem(std::string_view pem);

// The agent ID of a key: the version 5 UUID, in the agent's namespace, of
// the lower-case hex SHA-256 of the public key's SubjectPublicKeyInfo DER.
// Throws (an unexpected error) when the key cannot be encoded.
std::string GetCommonNameFromPublicKey(const crypto::PKey& key);

// PEM text ("CERTIFICATE REQUEST") of a PKCS#10 request whose subject is
// only the common name, with no attributes, signed with pure Ed25519.
runtime::Result<std::string> BuildCSR(std::string_view common_name, const crypto::PKey& signing_key);

}  // namespace cnc
