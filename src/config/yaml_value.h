// YAML text <-> configuration values (internal to the config component).
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "kit/yamltree/tree.h"

namespace config::yaml {

// What one document may expand to (nodes, text, nesting), aliases
// followed: the shared YAML walk's limits.
using ParseLimits = yamltree::Limits;

// Parses a YAML document into a value: plain scalars resolve to null,
// booleans, integers and floats as YAML 1.2 core does (quoted scalars stay
// texts); mapping keys are lower-cased when `lower_keys`. An empty
// document gives null. A document that expands past `limits`, or holds an
// alias inside the node it names, is refused.
runtime::Result<Value> Parse(std::string_view text, bool lower_keys, const ParseLimits& limits = {});

// Emits a value as a YAML document; each text is written plain only where
// it reads back unchanged, else quoted, and a key too long for the 1024
// characters YAML allows an implicit key is written explicit ("? key").
std::string Emit(const Value& v);
// The same, checked: the document is read back and must give `v` again
// (a text that no YAML form holds, such as some non-UTF-8 bytes, fails).
runtime::Result<std::string> EmitChecked(const Value& v);

// How a plain scalar text resolves (exposed for tests).
Value ResolvePlain(const std::string& text);

}  // namespace config::yaml
