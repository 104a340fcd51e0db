// Size limits of the command-and-control exchange. A reply is read and
// inflated before any signature can be checked, so an on-path host or a
// proxy must not be able to make the agent hold more than this.
#pragma once

#include <cstddef>

namespace cnc {

// Largest response body the medium reads; a longer one is an error.
inline constexpr size_t kMaxResponseBody = size_t{16} << 20;
// Largest inner message DecompressPayload inflates; a longer one is an error.
inline constexpr size_t kMaxInflatedMessage = size_t{16} << 20;

}  // namespace cnc
