// Match conditions in include/exclude lists (DNS names and the like).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace utils {

using ConditionType = int64_t;
inline constexpr ConditionType kConditionEquals = 0;
inline constexpr ConditionType kConditionContains = 1;
inline constexpr ConditionType kConditionStartsWith = 2;
inline constexpr ConditionType kConditionEndsWith = 3;

struct Condition {
  std::string Value;
  ConditionType Type = kConditionEquals;
};

struct ValueFilter {
  std::vector<Condition> Include;
  std::vector<Condition> Exclude;
};

// The Include lists of all filters form one list, the Exclude lists
// another. A value passes when the include list is empty or one of its
// conditions matches, and no exclude condition matches. Matching is
// case-sensitive; only texts can match. An empty filter list accepts all.
bool ValueMatchesFilter(const nlohmann::ordered_json& value, const std::vector<ValueFilter>& filters);
bool ValueMatchesFilter(std::string_view value, const std::vector<ValueFilter>& filters);
inline bool ValueMatchesFilter(const char* value, const std::vector<ValueFilter>& filters) {
  return ValueMatchesFilter(std::string_view(value), filters);
}
inline bool ValueMatchesFilter(const std::string& value, const std::vector<ValueFilter>& filters) {
  return ValueMatchesFilter(std::string_view(value), filters);
}

}  // namespace utils
