// Glob patterns: matching a path against a pattern (the digest
// exclusions) and expanding a pattern over the file system (the watched
// log files). Syntax: "*" any run of characters other than "/", "?" one
// such character, "[...]" a class with ranges and "^" negation, "\\"
// takes the next character literally; no recursive wildcard. "*" also
// matches a leading dot.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/runtime/error.h"

namespace utils {

// Matches the whole of `path`. A malformed pattern gives ErrBadPattern()
// (whatever the path).
runtime::Result<bool> GlobMatch(std::string_view pattern, std::string_view path);
const runtime::Error& ErrBadPattern();  // "syntax error in pattern"

// The paths that match `pattern`, each path element matched against the
// pattern's element; matches come sorted by name within each directory. A
// pattern without special characters yields itself when that path exists.
// Directories that cannot be read are passed over; the only error is
// ErrBadPattern() for a malformed pattern.
runtime::Result<std::vector<std::string>> Glob(const std::string& pattern);

}  // namespace utils
