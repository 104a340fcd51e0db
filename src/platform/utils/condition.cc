#include "platform/utils/condition.h"

#include "platform/logging/log.h"

namespace utils {

namespace {

constexpr const char* kBadCondition = "Unknown match condition or value is not a string";

// `text` is null when the value is not a text.
bool MatchOne(const std::string_view* text, const Condition& c) {
  if (c.Type == kConditionEquals) return text != nullptr && *text == c.Value;
  if (text != nullptr) {
    switch (c.Type) {
      case kConditionContains:
        return text->find(c.Value) != std::string_view::npos;
      case kConditionStartsWith:
        return text->starts_with(c.Value);
      case kConditionEndsWith:
        return text->ends_with(c.Value);
      default:
        break;
    }
  }
  logging::Error().Msg(kBadCondition);
  return false;
}

bool Matches(const std::string_view* text, const std::vector<ValueFilter>& filters) {
  bool has_include = false, included = false;
  for (const auto& f : filters) {
    for (const auto& c : f.Include) {
      has_include = true;
      if (!included && MatchOne(text, c)) included = true;
    }
  }
  if (has_include && !included) return false;
  for (const auto& f : filters) {
    for (const auto& c : f.Exclude) {
      if (MatchOne(text, c)) return false;
    }
  }
  return true;
}

}  // namespace

bool ValueMatchesFilter(const nlohmann::ordered_json& value, const std::vector<ValueFilter>& filters) {
  if (value.is_string()) {
    std::string_view text = value.get_ref<const std::string&>();
    return Matches(&text, filters);
  }
  return Matches(nullptr, filters);
}

bool ValueMatchesFilter(std::string_view value, const std::vector<ValueFilter>& filters) {
  return Matches(&value, filters);
}

}  // namespace utils
