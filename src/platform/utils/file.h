// Crash-safe file writing and directory creation.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include <string>
#include <string_view>

#include "kit/runtime/error.h"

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

// Reads a regular file of at most `max_bytes` without ever blocking on a
// FIFO or device: the open is non-blocking and the type is checked with
// fstat on the descriptor. Files under /proc (size 0 in stat) read fine.
// Bytes past `max_bytes` are left unread, so a caller sees a prefix.
runtime::Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes);

// The directory part of a slash-separated path ("." when there is none).
std::string DirName(const std::string& path);

}  // namespace utils
