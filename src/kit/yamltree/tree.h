// The one way the agent reads a YAML document: parsed, then walked once,
// aliases followed, before any reader sees it.
//
// An alias names a node of the document, so the node tree yaml-cpp builds
// is a graph: an alias inside the node it names ("a: &a [*a]") makes a
// cycle that a recursive reader follows until the stack runs out, and
// aliases of aliases ("a: &a [x, x]", "b: &b [*a, *a]", ...) make a few
// hundred bytes stand for billions of nodes. A document that passes Check
// is a finite tree of bounded depth and size once aliases are followed, so
// every reader may walk it recursively.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <string_view>

#include "kit/runtime/error.h"

namespace yamltree {

// What one document may expand to, each use of an alias counted again.
struct Limits {
  size_t max_nodes = 1000000;
  size_t max_text_bytes = 16 << 20;  // scalars and keys
  // Nested sequences and mappings: no configuration comes near it.
  size_t max_depth = 64;
};

// Checks that walking `root`, aliases followed, finds no node inside
// itself and stays within `limits`. The error says which bound was passed.
runtime::Error Check(const YAML::Node& root, const Limits& limits = {});

// Parses one YAML document and checks it. A syntax error reads
// "yaml: " followed by yaml-cpp's text.
runtime::Result<YAML::Node> Load(std::string_view text, const Limits& limits = {});

}  // namespace yamltree
