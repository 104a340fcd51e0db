// File digests (MD5, SHA-1, SHA-256 in one read), the digest exclusion
// list, the path-keyed digest cache protocol and the file copy used by the
// installer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json_fwd.hpp>

#include "kit/runtime/error.h"
#include "platform/utils/glob.h"

namespace utils {

// Lower-case hexadecimal digests; all three empty for an excluded path.
struct Hashes {
  std::string MD5;
  std::string SHA1;
  std::string SHA256;

  bool operator==(const Hashes&) const = default;
};

// JSON form: keys "MD5", "SHA1", "SHA256".
void to_json(nlohmann::ordered_json& j, const Hashes& h);
void from_json(const nlohmann::ordered_json& j, Hashes& h);

// Returned for a directory.
const runtime::Error& ErrPathIsDirectory();  // "path is a directory"
// Returned for anything that is neither a directory nor a regular file
// (FIFO, socket, device): reading it could block or never end.
const runtime::Error& ErrNotRegularFile();  // "path is not a regular file"

// The digest exclusion list ("HashesExcludedPaths"): each entry an exact
// path or a glob pattern (see GlobMatch) that must match the whole path.
using ExcludedPaths = std::vector<std::string>;

// Returned, wrapped with the path, for a file whose reading could take
// data that other readers of the host would get, found on the open
// descriptor before any read: /proc/kmsg through whatever path or procfs
// mount, and every file of tracefs and debugfs (trace_pipe, trace_pipe_raw).
const runtime::Error& ErrConsumingRead();  // "reading the file could take data from other readers of the host"

// Digests of a file, read once through a fixed-size buffer. Excluded
// paths give three empty texts and no error without the file being
// opened. The file is opened non-blocking and checked on the open
// descriptor, and reading stops at the size it had when opened; a file
// whose size reads as 0 (as procfs files do) is read to its end. A file
// whose size on the open descriptor exceeds max_size is refused with
// ErrFileTooLarge(), so a file swapped in after a size check cannot be
// read past the limit; a file read to its end is refused once more than
// max_size bytes came. When `opened` is given it receives the open
// descriptor's metadata (left untouched for an excluded path).
runtime::Result<Hashes> CalculateFileHashes(const std::string& path, const ExcludedPaths& excluded, uint64_t max_size,
                                            struct stat* opened = nullptr);
const runtime::Error& ErrFileTooLarge();  // "file too large"

// The three digests of bytes in memory (the same computation without I/O).
Hashes HashBytes(std::string_view data);

// The cache the caller owns (the process tracker's). Get answers
// ErrCacheEntryNotFound() when the key is absent; any other error is a
// cache failure. Implementations must be safe for concurrent use.
class DigestCache {
 public:
  virtual ~DigestCache() = default;
  virtual runtime::Result<std::string> Get(const std::string& key) = 0;
  virtual runtime::Error Set(const std::string& key, std::string value) = 0;
};
const runtime::Error& ErrCacheEntryNotFound();  // "entry not found"

// Digests from the cache when present, else computed (up to max_size, as
// CalculateFileHashes) and stored (only successful computations are stored).
runtime::Result<Hashes> ComputeHashWithCache(DigestCache& cache, const std::string& path, const ExcludedPaths& excluded,
                                             uint64_t max_size);

// Self-describing binary record of the three texts by field name.
runtime::Result<std::string> HashesSerialize(const Hashes& h);
runtime::Result<Hashes> HashesDeserialize(std::string_view data);

// True when the list holds the path exactly or a glob pattern matching all
// of it. A malformed pattern is logged at debug and skipped.
bool IsPathExcluded(const std::string& path, const ExcludedPaths& excluded);

// Copies a regular file's bytes over a destination (created with the
// source's permission bits when missing). Copying a file onto itself is a
// no-op that succeeds.
runtime::Error CopyFile(const std::string& src, const std::string& dst);

// "drwxr-xr-x"-style text of a st_mode value (type letter, nine permission letters).
std::string ModeString(unsigned mode);

}  // namespace utils
