// Crash-safe file writing and directory creation.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include <functional>
#include <string>
#include <string_view>

#include "kit/runtime/error.h"
#include "kit/runtime/fd.h"

namespace utils {

struct AtomicWriteOptions {
  mode_t mode = 0644;
  // The temporary file: empty for a fresh unique name next to the target;
  // a fixed name lets a reader recognise and finish or drop a write that a
  // crash interrupted.
  std::string temp_path;
  // Leave an existing target alone: the write fails with EEXIST
  // (sys_errno()). A fixed temporary file is then created exclusively too,
  // and one that exists already (another writer's) is left untouched.
  bool no_replace = false;
  // Called once when the directory is missing as the temporary file is
  // created; true when it was made again, so the create is tried once more.
  std::function<bool()> remake_dir;
};

// Which step a failed write stopped at: the data never became visible
// (kWrite), or it was complete but could not take the target's name
// (kRename).
enum class AtomicWriteStep { kNone, kWrite, kRename };

// Writes `data` to a temporary file in the target's directory, sets the
// mode, flushes it to disk and renames it over `path` (then syncs the
// directory). A crash leaves either the old file or the new one, never a
// truncated one. The temporary file is removed on failure. Errors name the
// step and the target: "open|chmod|write|sync|close|rename <path>: ...".
runtime::Error WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opts,
                               AtomicWriteStep* failed_step = nullptr);
inline runtime::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomic(path, data, AtomicWriteOptions{.mode = mode});
}

// Creates `dir` and its missing parents with `mode`; an existing
// directory is fine, an existing non-directory is an error.
runtime::Error MkdirAll(const std::string& dir, mode_t mode);

// The whole content of a file.
runtime::Result<std::string> ReadFile(const std::string& path);

// Opens a regular file for reading without ever blocking on a FIFO or
// device: the open is non-blocking and the type is checked with fstat on
// the descriptor, so a path swapped after a check cannot slip one past it.
// Anything else fails with "open <path>: not a regular file".
runtime::Result<runtime::Fd> OpenRegularFile(const std::string& path);

// Reads a regular file of at most `max_bytes` without ever blocking on a
// FIFO or device: the open is non-blocking and the type is checked with
// fstat on the descriptor. Files under /proc (size 0 in stat) read fine.
// Bytes past `max_bytes` are left unread, so a caller sees a prefix.
runtime::Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes);

// The directory part of a slash-separated path ("." when there is none).
std::string DirName(const std::string& path);

}  // namespace utils
