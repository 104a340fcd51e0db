// Counts heap allocations made through C++ new in a benchmark binary that
// links this library (its operators replace the standard ones).
#pragma once

#include <cstdint>

namespace benchsupport {

// Allocations through any form of operator new since the process began.
uint64_t Allocations();

}  // namespace benchsupport
