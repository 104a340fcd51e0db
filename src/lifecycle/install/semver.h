// Release versions: semantic versioning 2.0.0 precedence over texts with a
// mandatory leading "v".
#pragma once

#include <string_view>

namespace install {

// Negative, zero or positive as `a` sorts before, with or after `b`.
// "v1" and "v1.2" are completed with zeros; build metadata ("+...") is
// ignored; a pre-release sorts before its release; a text that is not a
// valid version sorts below every valid one and equal to every other
// invalid one.
int CompareVersions(std::string_view a, std::string_view b);

// True when `v` is a valid version in the sense above.
bool IsValidVersion(std::string_view v);

}  // namespace install
