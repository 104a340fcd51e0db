// main's engine. Compiled with its sources' directory first on the include
// path and with vql renamed to vql_before (testvql to testvql_before), so
// that both engines live in one benchmark program; the side's body is the
// same text as this tree's (side_impl.h), here over main's engine.
#define SideImpl SideBefore
#include "side_impl.h"

namespace vqlbench {

std::unique_ptr<Side> MakeBefore() { return std::make_unique<SideBefore>(); }

}  // namespace vqlbench
