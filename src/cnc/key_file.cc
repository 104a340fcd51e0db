// The key file "signing_key.pem".
#include <cerrno>
#include <string>

#include "cnc/identity.h"
#include "platform/utils/file.h"

namespace cnc {

runtime::Result<crypto::PKey> LoadOrCreateSigningKey(const std::string& path) {
  auto key = LoadPemSigningKey(path);
  if (!key && key.error().sys_errno() == ENOENT) return CreateSigningKey(path);
  return key;
}

runtime::Result<crypto::PKey> LoadPemSigningKey(const std::string& path) {
  auto text = utils::ReadFile(path);
  if (!text) return text.error();
  return ED25519PrivateKeyFromPem(*text);
}

runtime::Result<crypto::PKey> CreateSigningKey(const std::string& path) {
  auto key = crypto::GenerateEd25519();
  if (!key) return key.error();
  auto pem = PrivateKeyAsPem(*key);
  if (!pem) return pem.error();
  // Through a temporary file: a torn key would fail every later start.
  if (auto err = utils::WriteFileAtomic(path, *pem, 0600)) return err;
  return key;
}

}  // namespace cnc
