#include "platform/utils/convert.h"

#include <algorithm>

#include "kit/text/ascii.h"
#include "kit/text/number.h"
#include "platform/logging/log.h"

namespace utils {

namespace {

char Lower(char c) { return text::AsciiLower(c); }

// "_" may only stand between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The text without its "_" separators; nothing when one stands anywhere
// but between digits.
std::optional<std::string> WithoutUnderscores(std::string_view s) {
  if (!UnderscoreOK(s)) return std::nullopt;
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<uint64_t> ParseUint(std::string_view s) {
  std::optional<std::string> plain;
  if (s.find('_') != std::string_view::npos) {
    plain = WithoutUnderscores(s);
    if (!plain) return std::nullopt;
    s = *plain;
  }
  uint64_t v = 0;
  if (text::ParseUnsigned(s, 0, UINT64_MAX, v) != text::NumberStatus::kOk) return std::nullopt;
  return v;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  std::optional<std::string> plain;
  if (s.find('_') != std::string_view::npos) {
    plain = WithoutUnderscores(s);
    if (!plain) return std::nullopt;
    s = *plain;
  }
  int64_t v = 0;
  if (text::ParseSigned(s, 0, 64, v) != text::NumberStatus::kOk) return std::nullopt;
  return v;
}

std::string_view TypeName(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::null:
      return "";
    case nlohmann::ordered_json::value_t::boolean:
      return "bool";
    case nlohmann::ordered_json::value_t::number_integer:
      return "int64";
    case nlohmann::ordered_json::value_t::number_unsigned:
      return "uint64";
    case nlohmann::ordered_json::value_t::number_float:
      return "float64";
    case nlohmann::ordered_json::value_t::string:
      return "string";
    case nlohmann::ordered_json::value_t::array:
      return "[]interface {}";
    case nlohmann::ordered_json::value_t::object:
      return "map[string]interface {}";
    case nlohmann::ordered_json::value_t::binary:
      return "[]uint8";
    default:
      return "unknown";
  }
}

namespace {
void WarnType(const char* msg, const nlohmann::ordered_json& v) {
  auto e = logging::Warn();
  if (!v.is_null()) e.Str("type", TypeName(v));
  e.Msg(msg);
}
constexpr const char* kIntMsg = "Could not convert value to int";
constexpr const char* kUintMsg = "Could not convert value to uint";
}  // namespace

int64_t AsInt(std::string_view text) {
  if (auto v = ParseInt(text)) return *v;
  logging::Warn().Str("value", text).Msg(kIntMsg);
  return 0;
}

int64_t AsInt(const nlohmann::ordered_json& v) {
  if (v.is_number_integer()) {
    // Signed as is; unsigned beyond the signed range keeps its bits.
    return v.is_number_unsigned() ? static_cast<int64_t>(v.get<uint64_t>()) : v.get<int64_t>();
  }
  if (v.is_string()) return AsInt(std::string_view(v.get_ref<const std::string&>()));
  WarnType(kIntMsg, v);
  return 0;
}

uint64_t AsUInt(std::string_view text) {
  if (auto v = ParseUint(text)) return *v;
  logging::Warn().Str("value", text).Msg(kUintMsg);
  return 0;
}

uint64_t AsUInt(const nlohmann::ordered_json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return static_cast<uint64_t>(v.get<int64_t>());
  if (v.is_string()) return AsUInt(std::string_view(v.get_ref<const std::string&>()));
  WarnType(kUintMsg, v);
  return 0;
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return e == s; });
}

}  // namespace utils
