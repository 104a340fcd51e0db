#include "config/yaml_value.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <regex>

#include "kit/text/ascii.h"
#include "platform/utils/convert.h"

namespace config::yaml {

namespace {

std::string Lower(const std::string& s) { return text::AsciiLower(s); }

bool IsFloatText(const std::string& s) {
  static const std::regex re(R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)");
  return std::regex_match(s, re);
}

Value Convert(const YAML::Node& n, bool lower_keys) {
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value();
    case YAML::NodeType::Scalar: {
      const std::string& tag = n.Tag();
      if (tag == "?") return ResolvePlain(n.Scalar());
      if (tag == "tag:yaml.org,2002:int") {
        if (auto v = utils::ParseInt(n.Scalar())) return *v;
      } else if (tag == "tag:yaml.org,2002:bool") {
        return ResolvePlain(n.Scalar()).is_boolean() ? ResolvePlain(n.Scalar()) : Value(n.Scalar());
      } else if (tag == "tag:yaml.org,2002:null") {
        return Value();
      }
      return n.Scalar();  // quoted, block or explicitly tagged text
    }
    case YAML::NodeType::Sequence: {
      Value arr = Value::array();
      for (const auto& item : n) arr.push_back(Convert(item, lower_keys));
      return arr;
    }
    case YAML::NodeType::Map: {
      Value obj = Value::object();
      for (const auto& kv : n) {
        std::string key = kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first);
        if (lower_keys) key = Lower(std::move(key));
        obj[key] = Convert(kv.second, lower_keys);
      }
      return obj;
    }
  }
  return Value();
}

std::string FloatText(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // stays a float on reading
  return s;
}

void EmitValue(YAML::Emitter& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      out << YAML::Null;
      break;
    case Value::value_t::boolean:
      out << v.get<bool>();
      break;
    case Value::value_t::number_integer:
      out << static_cast<long long>(v.get<int64_t>());
      break;
    case Value::value_t::number_unsigned:
      out << static_cast<unsigned long long>(v.get<uint64_t>());
      break;
    case Value::value_t::number_float:
      out << FloatText(v.get<double>());
      break;
    case Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // A text that would read back as another kind is quoted.
      if (!ResolvePlain(s).is_string() || s.empty()) out << YAML::DoubleQuoted;
      out << s;
      break;
    }
    case Value::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& item : v) EmitValue(out, item);
      out << YAML::EndSeq;
      break;
    case Value::value_t::object: {
      out << YAML::BeginMap;
      // Sorted keys: the same store always gives the same file.
      std::vector<std::pair<std::string, const Value*>> entries;
      for (const auto& [k, item] : v.items()) entries.emplace_back(k, &item);
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [k, itemp] : entries) {
        const Value& item = *itemp;
        out << YAML::Key;
        if (!ResolvePlain(k).is_string() || k.empty()) out << YAML::DoubleQuoted;
        out << k << YAML::Value;
        EmitValue(out, item);
      }
      out << YAML::EndMap;
      break;
    }
    default:
      out << YAML::Null;
      break;
  }
}

}  // namespace

Value ResolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  const char c = s[0];
  if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
    std::string plain;
    plain.reserve(s.size());
    for (char ch : s) {
      if (ch != '_') plain.push_back(ch);
    }
    if (auto i = utils::ParseInt(plain)) return *i;
    if (auto u = utils::ParseUint(plain)) return *u;
    if (IsFloatText(plain)) {
      double d = 0;
      auto res = std::from_chars(plain.data() + (plain[0] == '+' ? 1 : 0), plain.data() + plain.size(), d);
      if (res.ec == std::errc() && res.ptr == plain.data() + plain.size()) return d;
    }
    if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF")
      return std::numeric_limits<double>::infinity();
    if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  }
  return s;
}

runtime::Result<Value> Parse(std::string_view text, bool lower_keys) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    return Convert(root, lower_keys);
  } catch (const YAML::Exception& e) {
    return runtime::Error::New(std::string("yaml: ") + e.what());
  }
}

std::string Emit(const Value& v) {
  YAML::Emitter out;
  EmitValue(out, v);
  std::string s = out.c_str();
  if (!s.empty() && s.back() != '\n') s.push_back('\n');
  return s;
}

}  // namespace config::yaml
