// Field access for the ignore rules: a dotted path ("process.parent.name",
// "action.properties.user") is resolved once, at rule compilation, into a
// reader of that field of event::ECSEvent, driven by the event record's
// field descriptor table (event/fields.h). Reading a field at match time
// walks a fixed list of steps; it neither parses the path nor allocates.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "event/event.h"
#include "event/fields.h"
#include "kit/runtime/error.h"

namespace optimization {

// The type of a field or of a value read from one. Texts of the named
// text types (event::Outcome, event::NetworkDirection) are their own
// types but order and match like plain texts.
enum class ValueType : uint8_t {
  kNone,  // nothing: a dynamic value that holds nothing
  kBool,
  kInt64,
  kUint64,
  kUint32,
  kUint16,
  kFloat32,
  kFloat64,
  kString,
  kOutcome,
  kNetworkDirection,
  kStringList,
  kAnyMap,     // text -> any value (action.properties)
  kStringMap,  // text -> text (container.labels)
  kRecord,     // reference to a record (possibly absent)
  kRecordList,
  kArray,    // list held by a dynamic value
  kObject,   // map held by a dynamic value
  kBinary,   // bytes held by a dynamic value
  kDynamic,  // field types only: an entry of a text -> any map
};

inline bool IsText(ValueType t) {
  return t == ValueType::kString || t == ValueType::kOutcome || t == ValueType::kNetworkDirection;
}
// Plain text for every text type: the kind that decides ordering.
inline ValueType BasicKind(ValueType t) { return IsText(t) ? ValueType::kString : t; }

// A field's declared type.
struct FieldType {
  ValueType kind = ValueType::kNone;
  const event::RecordDesc* record = nullptr;  // kRecord, kRecordList

  // As shown in error texts: "uint16", "event.Outcome", "[]string",
  // "map[string]interface {}", "*event.ProcessFields", "interface {}".
  std::string Name() const;
  friend bool operator==(const FieldType&, const FieldType&) = default;
};

// One value read from an event. Texts point into the event (valid while
// the event is not changed); containers and records are given by address.
struct Value {
  ValueType type = ValueType::kNone;
  std::string_view text;  // text types
  union {
    int64_t i;      // kInt64
    uint64_t u;     // kUint64, kUint32, kUint16
    double f;       // kFloat32 (exactly widened), kFloat64
    bool b;         // kBool
    const void* p;  // containers, records
  };

  Value() : u(0) {}
  static Value Text(ValueType t, std::string_view s) {
    Value v;
    v.type = t;
    v.text = s;
    return v;
  }
  static Value Int(int64_t x) {
    Value v;
    v.type = ValueType::kInt64;
    v.i = x;
    return v;
  }
  static Value Uint(ValueType t, uint64_t x) {
    Value v;
    v.type = t;
    v.u = x;
    return v;
  }
  static Value Float(ValueType t, double x) {
    Value v;
    v.type = t;
    v.f = x;
    return v;
  }
  static Value Bool(bool x) {
    Value v;
    v.type = ValueType::kBool;
    v.b = x;
    return v;
  }
  static Value Ptr(ValueType t, const void* x) {
    Value v;
    v.type = t;
    v.p = x;
    return v;
  }
};

// The outcome of one read: the value, or why the field could not be read.
// The reason is an error that outlives the read (a fixed error, or one
// built with the accessor), so a failed read allocates nothing either.
struct Read {
  Value value;
  const runtime::Error* error = nullptr;

  bool ok() const { return error == nullptr; }
  static Read Of(Value v) { return Read{v, nullptr}; }
  static Read Fail(const runtime::Error& e) { return Read{Value(), &e}; }
};

// Reads the value at one path of an event.
using FieldAccessor = std::function<Read(const event::ECSEvent&)>;

struct Field {
  FieldAccessor Accessor;
  FieldType Type;
};

// Read errors (fixed texts).
const runtime::Error& ErrNonStruct();  // "unexpected non-struct during access"

// One step of a resolved path: a field of the current record, or an entry
// of the current map.
struct ReflectionStep {
  int field_index = -1;                     // position in the record's table
  const event::FieldDesc* field = nullptr;  // that entry
  std::string map_key;
  bool is_map_key = false;
};

struct ResolvedPath {
  std::vector<ReflectionStep> steps;
  FieldType type;
};

// Resolves a dotted path against the record tree of event::ECSEvent:
// field names match their part ignoring letter case (JSON keys play no
// role), fields of embedded records count as fields of the embedding
// record (the shallowest match wins, two at one depth are none), and a
// part after a map field names an entry, kept exactly as written.
runtime::Result<ResolvedPath> GetReflectionIndexAndType(std::string_view path);

// The general reader of a path (or the resolution's error).
runtime::Result<FieldAccessor> BuildReflectionAccessor(std::string_view path);

// Paths resolved to their readers and types. Entries are added while
// rules compile and never removed. Not locked: rules compile on one
// thread at a time.
class AccessorRegistry {
 public:
  // Resolves the path for its type; on success stores {accessor, type}
  // (replacing an earlier entry for the same field) and returns it.
  runtime::Result<Field> Register(std::string_view path, FieldAccessor accessor);
  // The stored entry for the path's field, else a general reader built
  // and stored for it.
  runtime::Result<Field> Get(std::string_view path);
  size_t size() const { return cache_.size(); }

 private:
  // Keyed by the resolved field: record field names in lower case and map
  // keys exactly as written, so "PROCESS.Executable" finds the entry of
  // "process.executable" while action.properties.Foo and
  // action.properties.foo stay two different entries.
  std::unordered_map<std::string, Field> cache_;
};

// An empty registry.
AccessorRegistry NewAccessorRegistry();

// Stores the direct readers of the most used paths ("action.id",
// "action.name", "event.code", "event.action", "process.executable",
// "user.name", "source.ip"); they read exactly what the general reader
// reads, without its step loop.
void RegisterCommonAccessors(AccessorRegistry& registry);

// Letter-case-insensitive comparison of `text` (UTF-8, as written in a
// rule or a server answer) with the ASCII name of a field, under Unicode
// simple case folding: besides ASCII letters, U+017F folds to "s" and
// U+212A (Kelvin sign) to "k".
bool FoldEquals(std::string_view text, std::string_view ascii_name);

}  // namespace optimization
