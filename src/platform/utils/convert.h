// Loose number conversions and small list helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace utils {

// Integer literal parsing with the base taken from the prefix: an optional
// sign, "0x" hexadecimal, "0o" or a bare leading "0" octal, "0b" binary,
// else decimal (prefixes in either letter case; "_" allowed between
// digits). Empty on a malformed text or when the value leaves 64 bits.
std::optional<int64_t> ParseInt(std::string_view text);
// As ParseInt, without a sign, for the unsigned 64-bit range.
std::optional<uint64_t> ParseUint(std::string_view text);

// An integer as is; a text parsed by ParseInt. Anything else (or a text
// that does not parse) logs the warning "Could not convert value to int"
// and gives 0.
int64_t AsInt(const nlohmann::ordered_json& value);
int64_t AsInt(std::string_view text);
inline int64_t AsInt(const char* text) { return AsInt(std::string_view(text)); }
inline int64_t AsInt(const std::string& text) { return AsInt(std::string_view(text)); }
inline int64_t AsInt(int64_t v) { return v; }
inline int64_t AsInt(int v) { return v; }

// An unsigned integer as is; a signed one reinterpreted (same bits); a text
// parsed by ParseUint. Failures log "Could not convert value to uint" and
// give 0.
uint64_t AsUInt(const nlohmann::ordered_json& value);
uint64_t AsUInt(std::string_view text);
inline uint64_t AsUInt(const char* text) { return AsUInt(std::string_view(text)); }
inline uint64_t AsUInt(const std::string& text) { return AsUInt(std::string_view(text)); }
inline uint64_t AsUInt(uint64_t v) { return v; }
inline uint64_t AsUInt(int64_t v) { return static_cast<uint64_t>(v); }
inline uint64_t AsUInt(int v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// Whether any element equals `s` exactly.
bool Contains(const std::vector<std::string>& list, std::string_view s);

// The name of a value's kind as the warnings report it ("float64", "bool",
// ...); empty for null, which has no type.
std::string_view TypeName(const nlohmann::ordered_json& value);

}  // namespace utils
