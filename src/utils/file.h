// Crash-safe file writing and directory creation.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "runtime/error.h"

namespace utils {

// Writes `data` to a temporary file in the target's directory, sets `mode`,
// flushes it to disk and renames it over `path` (then syncs the
// directory). A crash leaves either the old file or the new one, never a
// truncated one. The temporary file is removed on failure.
runtime::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Creates `dir` and its missing parents with `mode`; an existing
// directory is fine, an existing non-directory is an error.
runtime::Error MkdirAll(const std::string& dir, mode_t mode);

// The whole content of a file.
runtime::Result<std::string> ReadFile(const std::string& path);

// The directory part of a slash-separated path ("." when there is none).
std::string DirName(const std::string& path);

}  // namespace utils
