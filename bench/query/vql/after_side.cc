// This tree's engine, doing what bench_before_side.cc does with main's.
#include "side_impl.h"

namespace vqlbench {

std::unique_ptr<Side> MakeAfter() { return std::make_unique<SideImpl>(); }

}  // namespace vqlbench
