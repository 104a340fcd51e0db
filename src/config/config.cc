#include "config/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "config/identity.h"
#include "config/keys.h"
#include "config/yaml_value.h"
#include "kit/text/ascii.h"
#include "kit/text/split.h"
#include "platform/logging/log.h"
#include "platform/utils/convert.h"
#include "platform/utils/duration.h"
#include "platform/utils/file.h"

namespace config {

namespace {

constexpr mode_t kDirMode = 0700;
// The file holds the intake key and the token: owner only.
constexpr mode_t kConfigFileMode = 0600;
// No configuration comes near this; a larger file (or a device behind a
// link) is refused rather than read into memory.
constexpr size_t kMaxConfigFileSize = 16 << 20;

// Reads a configuration file without ever blocking (a FIFO) or reading
// without end (a device): regular files of at most kMaxConfigFileSize.
runtime::Result<std::string> ReadConfigText(const std::string& path) {
  auto text = utils::ReadSmallFile(path, kMaxConfigFileSize + 1);
  if (text.ok() && text->size() > kMaxConfigFileSize) {
    return runtime::Error::New("read " + path + ": larger than " + std::to_string(kMaxConfigFileSize >> 20) + " MiB");
  }
  return text;
}

std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> parts;
  std::string lower = text::AsciiLower(key);
  size_t start = 0;
  for (;;) {
    size_t dot = lower.find('.', start);
    parts.push_back(lower.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Mapping keys lower-cased at every level of nested mappings (lists are
// kept as they are; record decoding matches their keys case-insensitively).
Value LowerKeys(const Value& v) {
  if (!v.is_object()) return v;
  Value out = Value::object();
  for (const auto& [k, item] : v.items()) out[text::AsciiLower(k)] = LowerKeys(item);
  return out;
}

// Null entries of mappings mean "no value"; they are not kept when merging.
void DropNulls(Value& v) {
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end();) {
    if (it->is_null()) {
      it = v.erase(it);
    } else {
      DropNulls(*it);
      ++it;
    }
  }
}

enum class Found { kYes, kNo, kShadowed };

// Looks a path up in one layer. A non-mapping value on the way shadows
// every key below it: that layer decides the key has no value.
Found Lookup(const Value& root, const std::vector<std::string>& path, const Value** out) {
  const Value* cur = &root;
  for (size_t i = 0; i < path.size(); ++i) {
    if (!cur->is_object()) return Found::kNo;
    auto it = cur->find(path[i]);
    if (it == cur->end() || it->is_null()) return Found::kNo;
    cur = &*it;
    if (i + 1 < path.size() && !cur->is_object()) return Found::kShadowed;
  }
  *out = cur;
  return Found::kYes;
}

// Puts `value` at `path`, replacing non-mappings on the way.
void Put(Value& root, const std::vector<std::string>& path, Value value) {
  Value* cur = &root;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    if (!cur->is_object()) *cur = Value::object();
    Value& next = (*cur)[path[i]];
    if (!next.is_object()) next = Value::object();
    cur = &next;
  }
  if (!cur->is_object()) *cur = Value::object();
  (*cur)[path.back()] = std::move(value);
}

// Merges `hi` over `lo`: mappings merge key by key, anything else replaces.
void DeepMerge(Value& lo, const Value& hi) {
  if (hi.is_null()) return;
  if (lo.is_object() && hi.is_object()) {
    for (const auto& [k, item] : hi.items()) {
      if (item.is_null()) continue;
      auto it = lo.find(k);
      if (it == lo.end()) {
        Value copy = item;
        DropNulls(copy);
        lo[k] = std::move(copy);
      } else {
        DeepMerge(*it, item);
      }
    }
    return;
  }
  lo = hi;
  DropNulls(lo);
}

struct Binding {
  std::vector<std::string> path;
  std::string key;  // lower case, dotted
  std::string variable;
};

}  // namespace

struct Store::Layers {
  mutable std::shared_mutex mu;
  Value set = Value::object();
  Value file = Value::object();
  Value defaults = Value::object();
  std::vector<Binding> bindings;
};

namespace {

using Layers = Store::Layers;

// A present, non-empty variable; an empty one counts as absent.
bool EnvValue(const Binding& b, std::string* out) {
  const char* v = std::getenv(b.variable.c_str());
  if (v == nullptr || *v == '\0') return false;
  *out = v;
  return true;
}

Value AllSettingsLocked(const Layers& s) {
  Value merged = Value::object();
  DeepMerge(merged, s.defaults);
  DeepMerge(merged, s.file);
  for (const auto& b : s.bindings) {
    std::string v;
    if (EnvValue(b, &v)) Put(merged, b.path, v);
  }
  DeepMerge(merged, s.set);
  return merged;
}

Value GetLocked(const Layers& s, std::string_view key, bool with_file = true) {
  const auto path = SplitKey(key);
  const auto lower_key = text::AsciiLower(key);
  const Value* found = nullptr;
  auto layer = [&](const Value& root) {
    switch (Lookup(root, path, &found)) {
      case Found::kYes:
        return 1;
      case Found::kShadowed:
        return -1;
      case Found::kNo:
        break;
    }
    return 0;
  };
  int r = layer(s.set);
  if (r == 0) {
    for (const auto& b : s.bindings) {
      std::string v;
      if (b.key == lower_key && EnvValue(b, &v)) return v;
    }
    if (with_file) r = layer(s.file);
    if (r == 0) r = layer(s.defaults);
    if (r == 0) {
      const Key* k = FindKey(lower_key);
      return k ? k->default_value : Value();
    }
  }
  if (r <= 0) return Value();
  if (!found->is_object()) return *found;
  // A mapping: what every layer holds under it, merged.
  Value all = AllSettingsLocked(s);
  const Value* merged = nullptr;
  if (Lookup(all, path, &merged) == Found::kYes) return *merged;
  return Value();
}

runtime::Error LoadFileLayerLocked(Layers& s, std::string_view text) {
  auto parsed = yaml::Parse(text, true);
  if (!parsed) return runtime::Error::Wrap(parsed.error(), "While parsing config");
  Value v = std::move(parsed).value();
  if (v.is_null()) v = Value::object();
  if (!v.is_object()) return runtime::Error::New("While parsing config: the document is not a mapping");
  s.file = std::move(v);
  return runtime::Error();
}

bool HasDurationUnitChar(std::string_view s) {
  return s.find_first_of("nsumh") != std::string_view::npos || s.find("\xC2\xB5") != std::string_view::npos;
}

std::optional<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// A float's whole part as int64, 0 when out of range or not a number.
int64_t Truncate(double d) {
  if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return 0;
  return static_cast<int64_t>(d);
}

runtime::Error ErrNotFoundSentinel() {
  static const runtime::Error e = runtime::Error::New("config file not found");
  return e;
}

}  // namespace

const runtime::Error& ErrConfigFileNotFound() {
  static const runtime::Error e = ErrNotFoundSentinel();
  return e;
}

// ---- conversions ----

bool ToBool(const Value& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0;
  if (v.is_string()) return ParseBoolText(v.get_ref<const std::string&>()).value_or(false);
  return false;
}

int64_t ToInt(const Value& v) {
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return Truncate(v.get<double>());
  if (v.is_string()) return utils::ParseInt(v.get_ref<const std::string&>()).value_or(0);
  return 0;
}

std::string ToString(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) return FormatFloat(v.get<double>());
  return "";
}

runtime::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  if (HasDurationUnitChar(text)) return utils::ParseDuration(text);
  return utils::ParseDuration(std::string(text) + "ns");
}

std::chrono::nanoseconds ToDuration(const Value& v) {
  if (v.is_number_unsigned()) return std::chrono::nanoseconds(static_cast<int64_t>(v.get<uint64_t>()));
  if (v.is_number_integer()) return std::chrono::nanoseconds(v.get<int64_t>());
  if (v.is_number_float()) return std::chrono::nanoseconds(Truncate(v.get<double>()));
  if (v.is_string()) {
    auto d = ParseDuration(v.get_ref<const std::string&>());
    return d ? *d : std::chrono::nanoseconds(0);
  }
  return std::chrono::nanoseconds(0);
}

std::vector<std::string> ToStringSlice(const Value& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& item : v) out.push_back(ToString(item));
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      size_t start = i;
      while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      if (i > start) out.push_back(s.substr(start, i - start));
    }
  }
  return out;
}

// ---- record decoding ----

bool KeyEquals(std::string_view a, std::string_view b) { return text::EqualFold(a, b); }

runtime::Error DecodeBool(const Value& v, bool& out) {
  if (v.is_null()) return runtime::Error();
  if (v.is_boolean() || v.is_number()) {
    out = ToBool(v);
    return runtime::Error();
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) {
      out = false;
      return runtime::Error();
    }
    if (auto b = ParseBoolText(s)) {
      out = *b;
      return runtime::Error();
    }
    return runtime::Error::New("cannot parse '" + s + "' as bool");
  }
  return runtime::Error::New("expected a bool, got " + std::string(v.type_name()));
}

runtime::Error DecodeInt(const Value& v, int64_t& out) {
  if (v.is_null()) return runtime::Error();
  if (v.is_boolean()) {
    out = v.get<bool>() ? 1 : 0;
    return runtime::Error();
  }
  if (v.is_number()) {
    out = ToInt(v);
    return runtime::Error();
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) {
      out = 0;
      return runtime::Error();
    }
    if (auto i = utils::ParseInt(s)) {
      out = *i;
      return runtime::Error();
    }
    return runtime::Error::New("cannot parse '" + s + "' as int");
  }
  return runtime::Error::New("expected an int, got " + std::string(v.type_name()));
}

runtime::Error DecodeDuration(const Value& v, std::chrono::nanoseconds& out) {
  if (v.is_null()) return runtime::Error();
  if (v.is_number()) {
    out = ToDuration(v);
    return runtime::Error();
  }
  if (v.is_string()) {
    auto d = ParseDuration(v.get_ref<const std::string&>());
    if (!d) return d.error();
    out = *d;
    return runtime::Error();
  }
  return runtime::Error::New("expected a duration, got " + std::string(v.type_name()));
}

runtime::Error DecodeStrings(const Value& v, std::vector<std::string>& out) {
  if (v.is_null()) return runtime::Error();
  if (v.is_array()) {
    std::vector<std::string> r;
    for (const auto& item : v) {
      if (item.is_array() || item.is_object()) {
        return runtime::Error::New("expected a text element, got " + std::string(item.type_name()));
      }
      r.push_back(ToString(item));
    }
    out = std::move(r);
    return runtime::Error();
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    std::vector<std::string> r;
    if (!s.empty()) {
      for (auto part : text::Split(s, ',')) r.emplace_back(part);
    }
    out = std::move(r);
    return runtime::Error();
  }
  return runtime::Error::New("expected a list, got " + std::string(v.type_name()));
}

// ---- the store ----

Store::Store() : l_(std::make_unique<Layers>()) {}
Store::~Store() = default;

Store& Store::Process() {
  static Store* s = new Store();  // never destroyed: other threads may read during exit
  return *s;
}

struct StoreAccess {
  static Layers& Of(Store& s) { return *s.l_; }
};

void Store::BindEnv(std::string_view key, std::string variable) {
  auto& s = *l_;
  std::unique_lock lk(s.mu);
  std::string lower = text::AsciiLower(key);
  for (auto& b : s.bindings) {
    if (b.key == lower) {
      b.variable = std::move(variable);
      return;
    }
  }
  s.bindings.push_back({SplitKey(key), lower, std::move(variable)});
}

void Store::BindEnvironment() {
  for (const auto& k : Keys()) {
    if (!k.env.empty()) BindEnv(k.name, k.env);
  }
}

void BindEnv(std::string_view key, std::string variable) { Store::Process().BindEnv(key, std::move(variable)); }
void BindEnvironment() { Store::Process().BindEnvironment(); }

std::string ExpandEnv(std::string_view s) {
  auto is_name = [](char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  auto is_special = [](char c) {
    return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' || c == '?' || c == '-' || (c >= '0' && c <= '9');
  };
  auto lookup = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out.push_back(s[i++]);
      continue;
    }
    std::string_view rest = s.substr(i + 1);
    if (rest[0] == '{') {
      if (rest.size() > 2 && is_special(rest[1]) && rest[2] == '}') {
        out += lookup(std::string(1, rest[1]));
        i += 4;
        continue;
      }
      size_t close = rest.find('}');
      if (close == std::string_view::npos) {
        i += 2;  // bad syntax: "${" is dropped
        continue;
      }
      if (close == 1) {
        i += 3;  // "${}" is dropped
        continue;
      }
      out += lookup(std::string(rest.substr(1, close - 1)));
      i += 1 + close + 1;
      continue;
    }
    if (is_special(rest[0])) {
      out += lookup(std::string(1, rest[0]));
      i += 2;
      continue;
    }
    size_t n = 0;
    while (n < rest.size() && is_name(rest[n])) ++n;
    if (n == 0) {
      out.push_back('$');  // not followed by a name: kept
      ++i;
      continue;
    }
    out += lookup(std::string(rest.substr(0, n)));
    i += 1 + n;
  }
  return out;
}

void Store::Set(std::string_view key, Value value) {
  std::unique_lock lk(l_->mu);
  Put(l_->set, SplitKey(key), LowerKeys(value));
}

void Store::SetDefault(std::string_view key, Value value) {
  std::unique_lock lk(l_->mu);
  Put(l_->defaults, SplitKey(key), LowerKeys(value));
}

runtime::Error Store::LoadYaml(std::string_view text) {
  std::unique_lock lk(l_->mu);
  return LoadFileLayerLocked(*l_, text);
}

Value Store::Get(std::string_view key) const {
  std::shared_lock lk(l_->mu);
  return GetLocked(*l_, key);
}

bool Store::IsSet(std::string_view key) const { return !Get(key).is_null(); }

bool ReportedAutoUpdate(const Store& store) {
  if (store.IsSet("AutoUpdate")) return store.GetBool("AutoUpdate");
  return !store.GetBool("DisableAutoUpdate");
}

Value Store::AllSettings() const {
  std::shared_lock lk(l_->mu);
  return AllSettingsLocked(*l_);
}

std::string Store::GetString(std::string_view key) const { return ToString(Get(key)); }
std::string Store::GetLowerString(std::string_view key) const { return text::AsciiLower(GetString(key)); }
namespace {

// Whether a value converts to the type asked for without loss; null (an
// empty entry) reads as the type's zero, as before.
bool ConvertsToBool(const Value& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return s.empty() || ParseBoolText(s).has_value();
  }
  return v.is_null() || v.is_boolean() || v.is_number();
}

bool ConvertsToInt(const Value& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
  if (v.is_number_float()) {
    double d = v.get<double>();
    return std::isfinite(d) && d < 9223372036854775808.0 && d >= -9223372036854775808.0;
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return s.empty() || utils::ParseInt(s).has_value();
  }
  return v.is_null() || v.is_number_integer();
}

bool ConvertsToDuration(const Value& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return s.empty() || ParseDuration(s).ok();
  }
  return ConvertsToInt(v);
}

// A configured value of the wrong type would otherwise read as zero and
// silently mean something else: the key's default is used, and said so.
// Only the key is logged: the value may be a secret.
Value DefaultAfterBadValue(std::string_view key, const char* type) {
  const Key* row = FindKey(key);
  Value def = row != nullptr ? row->default_value : Value();
  logging::Warn()
      .Str("key", std::string(key))
      .Str("expected", type)
      .Str("default", ToString(def))
      .Msg("Configuration value cannot be converted or is out of range, the default is used");
  return def;
}

}  // namespace

bool Store::GetBool(std::string_view key) const {
  Value v = Get(key);
  return ToBool(ConvertsToBool(v) ? v : DefaultAfterBadValue(key, "a boolean"));
}
int64_t Store::GetInt(std::string_view key) const {
  Value v = Get(key);
  return ToInt(ConvertsToInt(v) ? v : DefaultAfterBadValue(key, "an integer"));
}
std::vector<std::string> Store::GetStringSlice(std::string_view key) const { return ToStringSlice(Get(key)); }
std::chrono::nanoseconds Store::GetDuration(std::string_view key) const {
  Value v = Get(key);
  return ToDuration(ConvertsToDuration(v) ? v : DefaultAfterBadValue(key, "a duration"));
}

void Set(std::string_view key, Value value) { Store::Process().Set(key, std::move(value)); }
void SetDefault(std::string_view key, Value value) { Store::Process().SetDefault(key, std::move(value)); }
Value Get(std::string_view key) { return Store::Process().Get(key); }
bool IsSet(std::string_view key) { return Store::Process().IsSet(key); }
Value AllSettings() { return Store::Process().AllSettings(); }
std::string ToYaml(const Store& store) { return yaml::Emit(store.AllSettings()); }
std::string GetString(std::string_view key) { return Store::Process().GetString(key); }
std::string GetLowerString(std::string_view key) { return Store::Process().GetLowerString(key); }
bool GetBool(std::string_view key) { return Store::Process().GetBool(key); }
int64_t GetInt(std::string_view key) { return Store::Process().GetInt(key); }
std::vector<std::string> GetStringSlice(std::string_view key) { return Store::Process().GetStringSlice(key); }
std::chrono::nanoseconds GetDuration(std::string_view key) { return Store::Process().GetDuration(key); }

// ---- the file ----

runtime::Error ReadConfig(Store& store) {
  auto& s = StoreAccess::Of(store);
  std::vector<std::string> dirs;
  auto add = [&](std::string d) {
    if (d.empty()) return;
    for (const auto& x : dirs) {
      if (x == d) return;
    }
    dirs.push_back(std::move(d));
  };
  // Only a default, a binding or a set value can move the search: the
  // file's own entry is not read yet.
  {
    std::shared_lock lk(s.mu);
    add(ExpandEnv(ToString(GetLocked(s, "CustomConfigPath", false))));
  }
  add(ConfigDir());
  add(".");
  add(BackupDir());
  add(OldConfigDir());

  std::unique_lock lk(s.mu);
  for (const auto& dir : dirs) {
    std::string path = dir + "/" + kConfigFileName;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto text = ReadConfigText(path);
    if (!text) return text.error();
    return LoadFileLayerLocked(s, *text);
  }
  std::string list;
  for (const auto& d : dirs) list += (list.empty() ? "" : " ") + d;
  return runtime::Error::WrapText(ErrConfigFileNotFound(), "Config File \"config\" Not Found in \"[" + list + "]\"");
}

namespace {

runtime::Error WriteConfigToPath(Store& store, const std::string& path) {
  if (auto err = utils::MkdirAll(utils::DirName(path), kDirMode)) {
    logging::Error().Err(err).Msg("Impossible to create the directories to move the config file to");
    return err;
  }
  runtime::Error err;
  {
    auto& s = StoreAccess::Of(store);
    std::unique_lock lk(s.mu);  // one writer at a time; the content is a snapshot
    // Checked before the rename: a file that would not read back as
    // written must not replace one that does.
    auto text = yaml::EmitChecked(AllSettingsLocked(s));
    err = text.ok() ? utils::WriteFileAtomic(path, *text, kConfigFileMode) : text.error();
  }
  if (err) logging::Error().Err(err).Msg("Failed to write configuration file");
  return err;
}

void CopyConfigFile(const std::string& src, const std::string& dst) {
  auto data = ReadConfigText(src);
  if (!data) {
    logging::Error().Err(data.error()).Msg("Error reading backup config file");
    return;
  }
  if (auto err = utils::MkdirAll(utils::DirName(dst), kDirMode)) {
    logging::Error().Err(err).Str("path", dst).Msg("Error creating directories for config");
    return;
  }
  if (auto err = utils::WriteFileAtomic(dst, *data, kConfigFileMode)) {
    logging::Error().Err(err).Msg("Error writing config file");
  }
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

runtime::Error WriteConfig(Store& store) {
  if (auto err = WriteConfigToPath(store, ConfigDir() + "/" + kConfigFileName)) return err;
  (void)WriteConfigToPath(store, BackupDir() + "/" + kConfigFileName);  // logged by the write
  return runtime::Error();
}

void UpgradeConfigFile(Store& store) {
  bool changed = false;
  static const char* const kLegacy[] = {"publickey", "privatekey", "signingkey"};
  bool legacy = false;
  for (const char* k : kLegacy) legacy = legacy || store.IsSet(k);
  if (legacy) {
    Value all = store.AllSettings();
    for (const char* k : kLegacy) all.erase(k);
    std::string text;
    try {
      text = all.dump(1);
    } catch (const std::exception& e) {
      logging::Error().Err(std::string_view(e.what())).Msg("Impossible to encode the configuration");
      text.clear();
    }
    if (!text.empty()) {
      auto& s = StoreAccess::Of(store);
      std::unique_lock lk(s.mu);
      changed = !LoadFileLayerLocked(s, text);
    }
  }
  if (!store.IsSet("Roles")) {
    store.Set("Roles", Value::array({kRoleEventCollector}));
    changed = true;
  }
  // Best effort: the migrated values hold for this run and the next start migrates again.
  if (changed) (void)WriteConfig(store);

  const std::string cfg = ConfigDir() + "/" + kConfigFileName;
  const std::string bak = BackupDir() + "/" + kConfigFileName;
  if (!FileExists(cfg)) {
    logging::Warn().Msg("No config file found, restoring from backup");
    CopyConfigFile(bak, cfg);
  } else {
    CopyConfigFile(cfg, bak);
  }
}

void RestoreOldConfIfNeeded() {
  const std::string& old = OldConfigDir();
  if (old.empty() || FileExists(ConfigDir())) return;
  // Best effort: without the old copy the agent starts on its defaults.
  (void)CopyDir(old, ConfigDir());
}

namespace {

runtime::Error CopyTree(const std::string& src, const std::string& dst);

runtime::Error CopyRegular(const std::string& src, const std::string& dst, mode_t perm) {
  auto data = utils::ReadFile(src);
  if (!data) return runtime::Error::Wrap(data.error(), "copy " + dst);
  int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (perm & 07777) | 0600);
  if (fd < 0) return runtime::ErrnoError("open " + dst, errno);
  size_t off = 0;
  while (off < data->size()) {
    ssize_t n = ::write(fd, data->data() + off, data->size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return runtime::ErrnoError("write " + dst, e);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return runtime::ErrnoError("close " + dst, errno);
  return runtime::Error();
}

runtime::Error CopyTree(const std::string& src, const std::string& dst) {
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return runtime::ErrnoError("lstat " + src, errno);
  if (S_ISDIR(st.st_mode)) {
    if (auto err = utils::MkdirAll(dst, kDirMode)) return err;
    DIR* d = ::opendir(src.c_str());
    if (d == nullptr) return runtime::ErrnoError("open " + src, errno);
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (auto err = CopyTree(src + "/" + name, dst + "/" + name)) return err;
    }
    return runtime::Error();
  }
  if (S_ISREG(st.st_mode)) return CopyRegular(src, dst, st.st_mode);
  return runtime::ErrnoError("copy " + src, EINVAL);
}

}  // namespace

runtime::Error CopyDir(const std::string& src, const std::string& dst) { return CopyTree(src, dst); }

}  // namespace config
