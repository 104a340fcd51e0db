// Helpers for the wire messages of cnc/v1/messages.proto.
#pragma once

#include <string>
#include <string_view>

#include "cnc/v1/messages.pb.h"

namespace cnc {

// `text` with each run of bytes that is not valid UTF-8 replaced by U+FFFD.
std::string ToValidUTF8(std::string_view text);

// Makes a result safe to serialise: proto3 parsers refuse a string field
// that is not valid UTF-8, so the error text (which may quote command
// output or file content) is repaired.
void PrepareQueryResultForWire(v1::QueryResult& result);

}  // namespace cnc
