// The table of configuration keys: the one place a key's type, its default
// and its environment variable are written down. The store answers a key
// that no layer holds with the table's default, config::BindEnvironment
// binds the table's variables, and the README's key list is this table
// (a test compares them).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace config {

enum class KeyType { kString, kBool, kInt, kDuration, kStringList, kRecords };

struct Key {
  std::string name;  // as documented; the store ignores letter case
  KeyType type;
  // What the store answers when no layer holds the key; null when the key
  // simply reads as its zero value. Defaults are never written to
  // "config.yaml", so a changed default reaches installed agents.
  nlohmann::ordered_json default_value;
  std::string env;  // overriding environment variable; empty: none
  // The README's "default" column: what an absent key means. Empty: the
  // default value itself. Where the key has a default value, the text
  // names it (a test checks).
  std::string default_text;
  std::string purpose;  // the README's "what it does" column
};

// Every key the agent reads, in the README's order.
const std::vector<Key>& Keys();
// The row of a key (letter case ignored, dotted keys as written); null
// when the table has none.
const Key* FindKey(std::string_view name);

std::string_view KeyTypeName(KeyType t);
// The README's default cell of a key.
std::string DefaultCell(const Key& k);
// The README's key table (Markdown, one row per key, ending with a line
// break): key, type, default, environment variable, what it does.
std::string KeysMarkdown();

}  // namespace config
