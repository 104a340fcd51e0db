// The process-wide configuration store.
//
// Layers, highest first: values Set(), environment bindings (present and
// not empty), the "config.yaml" file, defaults SetDefault(). Keys are
// case-insensitive; a dotted key names a nested mapping
// ("audit.num_consumers"). One reader-writer lock guards the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/runtime/error.h"

namespace config {

// Values are held as JSON-like trees (YAML scalars resolved to booleans,
// numbers and texts; mapping keys lower-cased).
using Value = nlohmann::ordered_json;

// The name of the configuration file in every searched directory.
inline constexpr const char* kConfigFileName = "config.yaml";

// Sentinel wrapped by ReadConfig when no directory holds the file.
const runtime::Error& ErrConfigFileNotFound();

template <typename T>
class RecordFields;

// A layered key/value store. Layers, highest first: Set(), environment
// bindings (present and not empty), the file layer, SetDefault(), and last
// the key table's defaults (config/keys.h), which are never written out.
// Safe for concurrent use (one reader-writer lock).
//
// The agent has one, Store::Process(), which the free functions below
// read and write; the program hands it to the From() of each component's
// typed settings. Tests build a Store of their own.
class Store {
 public:
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The process's store.
  static Store& Process();

  // Binds a key to an environment variable: a present, non-empty variable
  // overrides the file and the defaults (read at each access).
  void BindEnv(std::string_view key, std::string variable);
  // The key table's bindings.
  void BindEnvironment();

  void Set(std::string_view key, Value value);
  void SetDefault(std::string_view key, Value value);
  // Replaces the file layer with YAML text (as if read from a file).
  runtime::Error LoadYaml(std::string_view yaml);

  // The merged value of a key (a sub-tree for a mapping); null when unset.
  Value Get(std::string_view key) const;
  std::string GetString(std::string_view key) const;
  std::string GetLowerString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;
  std::vector<std::string> GetStringSlice(std::string_view key) const;
  std::chrono::nanoseconds GetDuration(std::string_view key) const;
  // True when any layer, the key table's defaults included, has a value.
  bool IsSet(std::string_view key) const;
  // Every key with a value in a layer, merged (what WriteConfig writes;
  // the key table's defaults are not in it).
  Value AllSettings() const;

  template <typename T>
  runtime::Error UnmarshalKey(std::string_view key, T& out, const RecordFields<T>& fields) const;
  template <typename T>
  runtime::Error UnmarshalKey(std::string_view key, std::vector<T>& out, const RecordFields<T>& fields) const;

  struct Layers;  // defined in config.cc

 private:
  friend struct StoreAccess;
  std::unique_ptr<Layers> l_;
};

// The process's store (Store::Process()), for code that has not moved to
// typed settings yet.
void BindEnv(std::string_view key, std::string variable);
// The key table's bindings (AUDIT_EVENT_BUFFER_SIZE, AUDIT_NUM_CONSUMERS,
// INTAKEBATCHURL, CNCENABLED, SERVERURL). Made once at process start.
void BindEnvironment();

// "$NAME" and "${NAME}" replaced by the variable's value (empty when unset).
std::string ExpandEnv(std::string_view text);

// Searches "config.yaml" ("CustomConfigPath" when set, the configuration
// directory, ".", the backup directory) and replaces the store's file layer.
runtime::Error ReadConfig(Store& store);
// Writes the store to the configuration directory, then to the backup
// directory (whose failure is only logged). Writes are atomic, mode 0600.
runtime::Error WriteConfig(Store& store);
// Start-up migration of the store (legacy keys, default roles) and
// backup/restore of its file.
void UpgradeConfigFile(Store& store);
// Copies the legacy configuration directory when there is one (none on Linux).
void RestoreOldConfIfNeeded();
// Recreates `src` under `dst`: directories 0700, regular files created
// exclusively with the source's bits plus owner read/write.
runtime::Error CopyDir(const std::string& src, const std::string& dst);

void Set(std::string_view key, Value value);
void SetDefault(std::string_view key, Value value);

std::string GetString(std::string_view key);
std::string GetLowerString(std::string_view key);
bool GetBool(std::string_view key);
int64_t GetInt(std::string_view key);
std::vector<std::string> GetStringSlice(std::string_view key);
std::chrono::nanoseconds GetDuration(std::string_view key);
bool IsSet(std::string_view key);
// The merged value of a key (a sub-tree for a mapping); null when unset.
Value Get(std::string_view key);
// Every key with a value in any layer, merged (what WriteConfig writes).
Value AllSettings();
// The store as the YAML text WriteConfig writes (keys lower case, dotted
// keys as nested mappings).
std::string ToYaml(const Store& store);

// Conversions used by the getters, exposed for decoders and tests.
bool ToBool(const Value& v);
int64_t ToInt(const Value& v);
std::string ToString(const Value& v);
std::chrono::nanoseconds ToDuration(const Value& v);
std::vector<std::string> ToStringSlice(const Value& v);
// Go-style duration text ("1h30m", "10s", "250ms"); a bare number counts
// nanoseconds. Fails on anything else.
runtime::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Field decoders of RecordFields (weak typing: texts convert to numbers and
// booleans, a comma-separated text to a list).
runtime::Error DecodeBool(const Value& v, bool& out);
runtime::Error DecodeInt(const Value& v, int64_t& out);
runtime::Error DecodeDuration(const Value& v, std::chrono::nanoseconds& out);
runtime::Error DecodeStrings(const Value& v, std::vector<std::string>& out);
bool KeyEquals(std::string_view a, std::string_view b);  // ASCII case-insensitive

// Decoding a sub-tree into records, without reflection: a record type
// lists its fields once.
//
//   struct LogFile { std::string FilePath, IntakeKey, Encoding; };
//   config::RecordFields<LogFile> fields{{"FilePath", &LogFile::FilePath}, ...};
//   std::vector<LogFile> files;
//   err = config::UnmarshalKey("LogFiles", files, fields);
//
// Mapping keys match field names case-insensitively; texts convert to
// numbers and booleans, duration fields take duration texts, string-list
// fields take a comma-separated text.
template <typename T>
class RecordFields {
 public:
  using Setter = std::function<runtime::Error(T&, const Value&)>;
  struct Field {
    std::string name;
    Setter set;
  };
  RecordFields() = default;
  RecordFields& Add(std::string name, Setter set) {
    fields_.push_back({std::move(name), std::move(set)});
    return *this;
  }
  RecordFields& Str(std::string name, std::string T::*m) {
    return Add(std::move(name), [m](T& t, const Value& v) {
      t.*m = ToString(v);
      return runtime::Error();
    });
  }
  RecordFields& Bool(std::string name, bool T::*m) {
    return Add(std::move(name), [m](T& t, const Value& v) { return DecodeBool(v, t.*m); });
  }
  RecordFields& Int(std::string name, int64_t T::*m) {
    return Add(std::move(name), [m](T& t, const Value& v) { return DecodeInt(v, t.*m); });
  }
  RecordFields& Dur(std::string name, std::chrono::nanoseconds T::*m) {
    return Add(std::move(name), [m](T& t, const Value& v) { return DecodeDuration(v, t.*m); });
  }
  RecordFields& Strs(std::string name, std::vector<std::string> T::*m) {
    return Add(std::move(name), [m](T& t, const Value& v) { return DecodeStrings(v, t.*m); });
  }
  RecordFields& Any(std::string name, Value T::*m) {
    return Add(std::move(name), [m](T& t, const Value& v) {
      t.*m = v;
      return runtime::Error();
    });
  }
  const std::vector<Field>& fields() const { return fields_; }

  // Decodes one mapping into `out` (unknown keys are ignored).
  runtime::Error Decode(const Value& v, T& out) const;

 private:
  std::vector<Field> fields_;
};

template <typename T>
runtime::Error RecordFields<T>::Decode(const Value& v, T& out) const {
  if (v.is_null()) return runtime::Error();
  if (!v.is_object()) return runtime::Error::New("expected a map, got " + std::string(v.type_name()));
  for (const auto& [k, item] : v.items()) {
    for (const auto& f : fields_) {
      if (KeyEquals(k, f.name)) {
        if (auto err = f.set(out, item)) return runtime::Error::Wrap(err, "'" + f.name + "'");
        break;
      }
    }
  }
  return runtime::Error();
}

template <typename T>
runtime::Error Store::UnmarshalKey(std::string_view key, T& out, const RecordFields<T>& fields) const {
  return fields.Decode(Get(key), out);
}

template <typename T>
runtime::Error Store::UnmarshalKey(std::string_view key, std::vector<T>& out, const RecordFields<T>& fields) const {
  Value v = Get(key);
  if (v.is_null()) return runtime::Error();
  if (!v.is_array()) return runtime::Error::New("expected a list, got " + std::string(v.type_name()));
  std::vector<T> result;
  for (const auto& item : v) {
    T t{};
    if (auto err = fields.Decode(item, t)) return err;
    result.push_back(std::move(t));
  }
  out = std::move(result);
  return runtime::Error();
}

template <typename T>
runtime::Error UnmarshalKey(std::string_view key, T& out, const RecordFields<T>& fields) {
  return Store::Process().UnmarshalKey(key, out, fields);
}

template <typename T>
runtime::Error UnmarshalKey(std::string_view key, std::vector<T>& out, const RecordFields<T>& fields) {
  return Store::Process().UnmarshalKey(key, out, fields);
}

// The "AutoUpdate" value the agent reports (statistics, installer): the key
// "AutoUpdate" when it is set, else the negation of "DisableAutoUpdate"
// (which the installer writes).
bool ReportedAutoUpdate(const Store& store = Store::Process());

}  // namespace config
