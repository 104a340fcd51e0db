// Splits a command line into words by shell quoting rules, without any
// expansion: nothing is substituted or run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/runtime/error.h"

namespace audit {

// Blanks (space, tab, newline) separate words. Single quotes keep
// everything up to the next single quote; double quotes group too, and a
// backslash inside them escapes only $ ` " \ and a newline; elsewhere a
// backslash escapes any character. "$", "`", "*" and the like are plain
// characters. An unquoted ";", "&", "|", "<" or ">" ends the split: the
// words before it are the result. An unterminated quote is an error.
runtime::Result<std::vector<std::string>> SplitShellWords(std::string_view line);

}  // namespace audit
