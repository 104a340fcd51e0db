// The release verification key, alone in its object file: the test-only
// agent executable links its own definition of ServerPublicKey in place of
// this one (the archive member is then never pulled in).
#include "agent_build_info.h"
#include "config/identity.h"

namespace config {

const std::string& ServerPublicKey() {
  static const std::string k = build::kServerPublicKey;
  return k;
}

}  // namespace config
