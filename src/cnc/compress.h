// The zlib wrapping of the inner message of every C&C exchange.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cnc/limits.h"
#include "kit/runtime/error.h"

namespace cnc {

// The zlib stream (RFC 1950 around RFC 1951) of `data`, at level 1 (best
// speed), with no preset dictionary.
runtime::Result<std::string> CompressPayload(std::string_view data);

// Inflates a zlib stream to its end. Empty, malformed or truncated input is
// an error, and so is a stream that inflates to more than `max_size` bytes;
// bytes after the end of the stream are ignored.
runtime::Result<std::string> DecompressPayload(std::string_view data, size_t max_size = kMaxInflatedMessage);

}  // namespace cnc
