// Integer parsing for rule values: the text forms that rule files use
// (optional sign, 0x / 0o / 0b / leading-0 base prefixes), with syntax and
// range failures told apart so callers can fall back to a name lookup only
// when the text is not a number at all.
#pragma once

#include <cstdint>
#include <string_view>

#include "kit/runtime/error.h"

namespace rule::numbers {

// The text is not a number (identity of the cause).
const runtime::Error& ErrSyntax();
// The number does not fit (identity of the cause).
const runtime::Error& ErrRange();

// An unsigned integer of `bits` bits. `base` 0 reads the prefix: "0x"
// hexadecimal, "0o" or a leading "0" octal, "0b" binary, else decimal.
// No sign is accepted.
runtime::Result<uint64_t> ParseUint(std::string_view s, int base, int bits);
// A signed integer of `bits` bits with an optional "+" or "-" sign.
runtime::Result<int64_t> ParseInt(std::string_view s, int base, int bits);
// A decimal syscall number with an optional sign, as 32 unsigned bits (so
// "-1" is 4294967295). A value that fits neither 32 signed nor 32 unsigned
// bits is a range error rather than silently truncated.
runtime::Result<uint32_t> ParseDecimal(std::string_view s);

}  // namespace rule::numbers
