// Assembly of the crypto manager around the identity on disk. Kept apart
// from the sealing itself, which reads no configuration.
#include <memory>
#include <string>
#include <utility>

#include "cnc/crypto.h"
#include "config/identity.h"
#include "platform/utils/file.h"

namespace cnc {

runtime::Result<std::shared_ptr<CryptoManager>> CreateCryptoManager(std::shared_ptr<Medium> medium,
                                                                    const std::string& config_dir) {
  auto key = LoadOrCreateSigningKey(config_dir + "/" + kSigningKeyFileName);
  if (!key) return key.error();
  auto manager = NewCryptoManager(CryptoManagerConfig{.agent_signing_key = *key}, std::move(medium));
  if (!manager) return manager.error();
  const std::string& id = (*manager)->AgentCertificateName();
  config::SetAgentID(id);
  // The ID in memory is already replaced; a later start derives it again.
  (void)utils::WriteFileAtomic(config_dir + "/" + kAgentIDFileName, id, 0600);
  return manager;
}

runtime::Result<std::shared_ptr<CryptoManager>> CreateCryptoManager(std::shared_ptr<Medium> medium) {
  return CreateCryptoManager(std::move(medium), config::ConfigDir());
}

}  // namespace cnc
