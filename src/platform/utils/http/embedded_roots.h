// The root certificates compiled into the agent, as PEM text (each block
// preceded by comment lines giving its subject and validity).
#pragma once

namespace utils {
const char* EmbeddedRootsPEM();
}  // namespace utils
