// Putting a new executable in place of the installed one without ever
// leaving the installed path missing or half-written.
#pragma once

#include <functional>
#include <string>

#include "kit/runtime/error.h"

namespace install {

// The steps of a replacement, in order.
enum class ReplaceStep { kCreateTemp, kCopy, kChmod, kSync, kBackup, kRename };

struct ReplaceOptions {
  // Tests make one step fail: a non-empty error returned for a step is
  // taken as that step's failure.
  std::function<runtime::Error(ReplaceStep)> fail_at_for_test;
};

// Copies `source` to a temporary file beside `target`, makes it 0755 and
// flushes it to disk; then moves `target` aside (MoveExecutableToBackup,
// whose failure is logged and not fatal) and renames the temporary file to
// `target`. On any failure the temporary file is removed and the previous
// executable is back at `target`. When `source` is `target` only the mode
// is set.
runtime::Error ReplaceExecutable(const std::string& source, const std::string& target, const ReplaceOptions& opts = {});

// `path` renamed to `path` + ".old"; when that fails and a ".old" file
// exists, to `path` + ".1.old". A missing `path` is no error. `moved_to`
// receives the new name ("" when nothing was moved).
runtime::Error MoveExecutableToBackup(const std::string& path, std::string* moved_to = nullptr);

// The installer's and the updater's entry: ReplaceExecutable into the
// installed executable's path with the log lines of each step. True when
// the new executable is in place.
bool MoveExecutable(const std::string& source, const std::string& target);

}  // namespace install
