// Putting a new executable in place of the installed one without ever
// leaving the installed path missing or half-written.
#pragma once

#include <functional>
#include <string>

#include "kit/runtime/error.h"

namespace install {

// The steps of a replacement, in order. The installed path holds the
// previous executable up to kRename and the new one from there on.
enum class ReplaceStep { kCreateTemp, kCopy, kChmod, kSync, kBackup, kRename, kSyncDir };

// The temporary file a replacement writes beside its target:
// target + kTempInfix + six characters.
inline constexpr const char* kTempInfix = ".new-";

struct ReplaceOptions {
  // Called before each step. Tests make one step fail (a non-empty error
  // is taken as that step's failure) or end the process there.
  std::function<runtime::Error(ReplaceStep)> fail_at_for_test;
  // Tests stand for a file system that refuses hard links.
  bool refuse_hard_link_for_test = false;
};

// Copies `source` to a temporary file beside `target`, makes it 0755 and
// flushes it to disk; keeps the previous executable as a backup
// (LinkExecutableToBackup, whose failure is logged and not fatal); then
// renames the temporary file over `target` in one step. `target` never
// stops being a whole executable: up to the rename it is the previous
// one, untouched, and after it the new one. On failure the temporary file
// and the backup made are removed. When `source` is `target` only the
// mode is set.
runtime::Error ReplaceExecutable(const std::string& source, const std::string& target, const ReplaceOptions& opts = {});

// Makes `path` + ".old" a second name of `path` (a hard link, or a copy
// where the file system refuses links), replacing an older backup; when
// that fails and a ".old" entry exists, `path` + ".1.old". `path` itself is
// never moved. A missing `path` is no error. `made` receives the backup's
// name ("" when none was made).
runtime::Error LinkExecutableToBackup(const std::string& path, std::string* made = nullptr,
                                      const ReplaceOptions& opts = {});

// The installer's and the updater's entry: ReplaceExecutable into the
// installed executable's path with the log lines of each step. True when
// the new executable is in place.
bool MoveExecutable(const std::string& source, const std::string& target);

}  // namespace install
