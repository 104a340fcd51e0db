#include "config/yaml_value.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <regex>

#include "kit/text/ascii.h"
#include "platform/utils/convert.h"

namespace config::yaml {

namespace {

bool IsFloatText(const std::string& s) {
  static const std::regex re(R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)");
  return std::regex_match(s, re);
}

// Recursive: the document passed the shared walk's check, so it is a tree
// of bounded depth and size.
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
        if (lower_keys) key = text::AsciiLower(std::move(key));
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

bool ReadsBack(const std::string& s, YAML::EMITTER_MANIP style, bool as_key, bool explicit_key);

// The style in which a text reads back as the same text, in its place and
// without spilling into what follows: plain where that holds, else quoted;
// none when no style does.
std::optional<YAML::EMITTER_MANIP> ReadingStyle(const std::string& s, bool as_key, bool explicit_key) {
  if (s.empty() || !ResolvePlain(s).is_string()) {
    if (!as_key) return YAML::DoubleQuoted;
    // A key may be too long for its place: checked too.
    if (ReadsBack(s, YAML::DoubleQuoted, as_key, explicit_key)) return YAML::DoubleQuoted;
    return std::nullopt;
  }
  for (auto style : {YAML::Auto, YAML::DoubleQuoted, YAML::SingleQuoted}) {
    if (ReadsBack(s, style, as_key, explicit_key)) return style;
  }
  return std::nullopt;
}

YAML::EMITTER_MANIP StyleFor(const std::string& s) {
  return ReadingStyle(s, false, false).value_or(YAML::DoubleQuoted);  // else the whole document's check refuses it
}

// Writes a key. An implicit key ("key: value") may take no more than 1024
// characters as written (quotes and escapes count); a longer one is written
// as an explicit key ("? key"), which has no such bound.
void EmitKey(YAML::Emitter& out, const std::string& k) {
  auto style = ReadingStyle(k, true, false);
  const bool explicit_key = !style;
  if (explicit_key) style = ReadingStyle(k, true, true);
  // The key form holds for the rest of the mapping until set again.
  out << (explicit_key ? YAML::LongKey : YAML::Auto) << YAML::Key << style.value_or(YAML::DoubleQuoted) << k;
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
      out << StyleFor(s) << s;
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
        EmitKey(out, k);
        out << YAML::Value;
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

// A two-entry mapping with `s` as the first key (implicit or explicit) or
// value reads back with `s` unchanged and the second entry intact.
bool ReadsBack(const std::string& s, YAML::EMITTER_MANIP style, bool as_key, bool explicit_key) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  if (as_key) {
    if (explicit_key) out << YAML::LongKey;
    out << YAML::Key << style << s << YAML::Value << "v";
  } else {
    out << YAML::Key << "k" << YAML::Value << style << s;
  }
  // The second entry's key is another than `s`.
  const std::string other = as_key && s == "z" ? "y" : "z";
  out << YAML::Auto << YAML::Key << other << YAML::Value << "z" << YAML::EndMap;
  if (!out.good()) return false;
  auto back = Parse(out.c_str(), false);
  if (!back.ok() || !back->is_object() || back->size() != 2) return false;
  auto z = back->find(other);
  if (z == back->end() || *z != "z") return false;
  if (as_key) return back->contains(s);
  auto k = back->find("k");
  return k != back->end() && k->is_string() && k->get_ref<const std::string&>() == s;
}

// Equality where NaN equals NaN: a configuration may hold ".nan".
bool SameValue(const Value& a, const Value& b) {
  if (a.is_number_float() && b.is_number_float()) {
    double x = a.get<double>(), y = b.get<double>();
    return (std::isnan(x) && std::isnan(y)) || x == y;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameValue(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, item] : a.items()) {
      auto it = b.find(k);
      if (it == b.end() || !SameValue(item, *it)) return false;
    }
    return true;
  }
  return a == b;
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

runtime::Result<Value> Parse(std::string_view text, bool lower_keys, const ParseLimits& limits) {
  auto root = yamltree::Load(text, limits);
  if (!root.ok()) return root.error();
  try {
    return Convert(*root, lower_keys);
  } catch (const YAML::Exception& e) {
    return runtime::Error::New(std::string("yaml: ") + e.what());
  }
}

std::string Emit(const Value& v) {
  auto finish = [](std::string s) {
    if (!s.empty() && s.back() != '\n') s.push_back('\n');
    return s;
  };
  if (v.is_string()) {
    // A text alone is the whole document: plain, "---" or "..." would read
    // back as a document marker, so its style is checked as a document.
    const auto& text = v.get_ref<const std::string&>();
    for (auto style : {StyleFor(text), YAML::DoubleQuoted, YAML::SingleQuoted}) {
      YAML::Emitter out;
      out << style << text;
      std::string s = finish(out.c_str());
      auto back = Parse(s, false);
      if (back.ok() && SameValue(*back, v)) return s;
    }
  }
  YAML::Emitter out;
  EmitValue(out, v);
  return finish(out.c_str());
}

runtime::Result<std::string> EmitChecked(const Value& v) {
  std::string text = Emit(v);
  auto back = Parse(text, false);
  if (!back.ok()) return runtime::Error::Wrap(back.error(), "the written configuration does not read back");
  if (!SameValue(*back, v)) {
    // Texts that are not UTF-8 can only be written plain; where that is
    // ambiguous the document cannot hold them.
    return runtime::Error::New("the written configuration does not read back as written");
  }
  return text;
}

}  // namespace config::yaml
