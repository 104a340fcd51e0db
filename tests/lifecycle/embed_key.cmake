# Writes a C++ source that defines config::ServerPublicKey() from the PEM
# file PEM, for the test-only agent executable. Usage:
#   cmake -DPEM=public.pem -DOUT=key.cc -P embed_key.cmake
file(READ "${PEM}" pem)
if(pem MATCHES "PRIVATE")
  message(FATAL_ERROR "${PEM} holds a private key")
endif()
file(WRITE "${OUT}" "// Generated from a test-only public key; never a release key.
#include \"config/identity.h\"

namespace config {

const std::string& ServerPublicKey() {
  static const std::string k = R\"agentpem(${pem})agentpem\";
  return k;
}

}  // namespace config
")
