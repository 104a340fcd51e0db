// YAML text <-> configuration values (internal to the config component).
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace config::yaml {

// Parses a YAML document into a value: plain scalars resolve to null,
// booleans, integers and floats as YAML 1.2 core does (quoted scalars stay
// texts); mapping keys are lower-cased when `lower_keys`. An empty
// document gives null.
runtime::Result<Value> Parse(std::string_view text, bool lower_keys);

// Emits a value as a YAML document that Parse reads back to the same value.
std::string Emit(const Value& v);

// How a plain scalar text resolves (exposed for tests).
Value ResolvePlain(const std::string& text);

}  // namespace config::yaml
