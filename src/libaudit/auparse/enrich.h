// The steps that turn a record's data part into its field map: the rewrites
// by record type, the pair tokenizer and the enrichment of values.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "libaudit/auparse/message.h"

namespace auparse {

// Whole-text decimal/hex number parsing (optional sign for ParseSigned);
// false on an empty text, a stray character or overflow.
bool ParseUnsigned(std::string_view s, int base, uint64_t max, uint64_t* out);
bool ParseSigned(std::string_view s, int base, int64_t* out);

// Applies the LOGIN, CRED_DISP/USER_START/USER_END and AVC rewrites; other
// types come back unchanged. New text lives in the arena.
std::string_view RewriteByType(AuditMessageType type, std::string_view data, TextArena& arena);

// Extracts key=value pairs left to right. Keys are [a-z0-9_-]+, optionally
// with an "[n]" index (the pieces of a split EXECVE argument). Values are
// unquoted, 'single' or "double" quoted (a quote may be escaped with a
// backslash). The pairs inside msg='...' are merged in its place.
void ExtractPairs(std::string_view text, FieldMap& out);

// Runs every enrichment step in order; returns the first failure of a step
// that may fail.
runtime::Error Enrich(AuditMessageType type, FieldMap& m, std::vector<std::string_view>& tags, TextArena& arena);

// Decodes upper-case hex; NUL bytes become spaces. The text must be IsUpperHex.
std::string_view DecodeHexJoined(std::string_view hex, TextArena& arena);

// Decodes a SOCKADDR record's saddr into fields; the error text is the
// cause (the caller adds "failed to parse saddr: ").
runtime::Error DecodeSockaddr(std::string_view s, FieldMap& m, TextArena& arena);

// Standard IPv6 text (RFC 5952); IPv4-mapped addresses come out dotted.
std::string_view FormatIPv6(const uint8_t addr[16], TextArena& arena);

}  // namespace auparse
