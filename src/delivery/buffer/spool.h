// The spool directory: one batch per file, named so that byte order is
// creation order, states told by suffix. A file belongs to whoever first
// renames it to its ".processing" name, so senders and the cleaner share
// the directory without a lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "event/raw_batch.h"
#include "kit/runtime/error.h"

namespace buffer {

inline constexpr const char* kTmpSuffix = ".tmp";
inline constexpr const char* kProcessingSuffix = ".processing";
inline constexpr const char* kFailedSuffix = ".failed";
inline constexpr mode_t kSpoolDirMode = 0750;
inline constexpr mode_t kSpoolFileMode = 0644;

// "events_<unix ns>_<0..9999>.json".
std::string GenerateFileName();

// Writes `bytes` to path + ".tmp" (mode 0644), flushes it to disk, renames
// it to `path` and flushes the directory, so a crash leaves either the
// whole file or a ".tmp" file. A missing directory is created again.
runtime::Error WriteFileAtomicForTest(const std::string& path, std::string_view bytes);

// Encodes `events` and writes them as a new spool file of `dir`. Never
// replaces an existing file. Returns the new file's path.
runtime::Result<std::string> SaveToFile(const std::vector<event::RawEvent>& events, const std::string& dir);

// The same, written straight to the claimed (".processing") name: the
// caller owns the new file at once, and the recovery at start returns it
// to the queue if the process dies holding it. Returns the claimed path.
runtime::Result<std::string> SaveToClaimedFile(const std::vector<event::RawEvent>& events, const std::string& dir);

// Names of the ready files of `dir` (ending in ".json", not directories),
// sorted by name, so oldest first.
runtime::Result<std::vector<std::string>> ListAvailableFiles(const std::string& dir);

// Claims a file by renaming it to its ".processing" name; returns that name,
// or "" when someone else claimed it first or it vanished.
std::string MarkFileAsProcessing(const std::string& path);
// Returns a claimed file to the ready state.
void UnmarkFileAsProcessing(const std::string& path);
// Deletes a file; when that fails, renames it with ".failed" appended.
void RemoveFileOrMarkFailed(const std::string& path);
// Deletes every "*.failed" entry of `dir`.
void CleanupFailedFiles(const std::string& dir);
// Sum of the sizes of every non-directory entry under `dir`.
runtime::Result<int64_t> DirSize(const std::string& dir);

// Reads and decodes a spool file.
runtime::Result<std::vector<event::RawEvent>> DecodeSpoolFile(std::string_view content);
runtime::Result<std::string> ReadWholeFile(const std::string& path);

// Creates the directory and its parents with mode 0750 (an existing one is fine).
runtime::Error MakeSpoolDir(const std::string& dir);

// Start-up recovery for a spool directory that no running sender uses:
// claimed files left by a killed process go back to ready, and ".tmp"
// files are completed when they hold a whole batch, else removed.
// Returns how many files were made ready again.
int RecoverSpoolDir(const std::string& dir);

}  // namespace buffer
