#include "optimization/accessor.h"

#include "platform/utils/quote.h"

#include <memory>
#include <utility>

#include "kit/json/value.h"
#include "kit/text/ascii.h"

namespace optimization {

std::string FieldType::Name() const {
  switch (kind) {
    case ValueType::kNone:
      return "nil";
    case ValueType::kBool:
      return "bool";
    case ValueType::kInt64:
      return "int64";
    case ValueType::kUint64:
      return "uint64";
    case ValueType::kUint32:
      return "uint32";
    case ValueType::kUint16:
      return "uint16";
    case ValueType::kFloat32:
      return "float32";
    case ValueType::kFloat64:
      return "float64";
    case ValueType::kString:
      return "string";
    case ValueType::kOutcome:
      return "event.Outcome";
    case ValueType::kNetworkDirection:
      return "event.NetworkDirection";
    case ValueType::kStringList:
      return "[]string";
    case ValueType::kAnyMap:
      return "map[string]interface {}";
    case ValueType::kStringMap:
      return "map[string]string";
    case ValueType::kRecord:
      return "*event." + std::string(record ? record->name : "");
    case ValueType::kRecordList:
      return "*[]event." + std::string(record ? record->name : "");
    case ValueType::kArray:
      return "[]interface {}";
    case ValueType::kObject:
      return "map[string]interface {}";
    case ValueType::kBinary:
      return "[]uint8";
    case ValueType::kDynamic:
      return "interface {}";
  }
  return "";
}

const runtime::Error& ErrNonStruct() {
  static const runtime::Error e = runtime::Error::New("unexpected non-struct during access");
  return e;
}

namespace {

FieldType TypeOf(const event::FieldDesc& f) {
  using event::Kind;
  switch (f.kind) {
    case Kind::kString:
      return {ValueType::kString};
    case Kind::kInt64:
      return {ValueType::kInt64};
    case Kind::kUint64:
      return {ValueType::kUint64};
    case Kind::kUint32:
      return {ValueType::kUint32};
    case Kind::kUint16:
      return {ValueType::kUint16};
    case Kind::kFloat32:
      return {ValueType::kFloat32};
    case Kind::kStringList:
    case Kind::kSharedStringList:
      return {ValueType::kStringList};
    case Kind::kOutcome:
      return {ValueType::kOutcome};
    case Kind::kNetworkDirection:
      return {ValueType::kNetworkDirection};
    case Kind::kAnyMap:
      return {ValueType::kAnyMap};
    case Kind::kStringMap:
      return {ValueType::kStringMap};
    case Kind::kRecord:
    case Kind::kEmbedded:
      return {ValueType::kRecord, f.nested()};
    case Kind::kRecordList:
      return {ValueType::kRecordList, f.nested()};
  }
  return {};
}

// Decodes one UTF-8 sequence at s[i]; invalid bytes decode as U+FFFD, one
// byte long (they can never equal an ASCII letter anyway).
char32_t DecodeRune(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t r = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  i += len;
  return r;
}

using text::AsciiLower;

// A field matched by name, with the embedded fields leading to it.
struct Found {
  std::vector<int> indexes;
  std::vector<const event::FieldDesc*> fields;
};

// The field named `part` in `rec` or, failing that, in its embedded
// records, shallowest first; two matches at one depth are no match.
bool FindField(const event::RecordDesc* rec, std::string_view part, Found& out) {
  std::vector<Found> level{Found{}};
  std::vector<const event::RecordDesc*> recs{rec};
  while (!recs.empty()) {
    std::vector<Found> next_level;
    std::vector<const event::RecordDesc*> next_recs;
    int matches = 0;
    for (size_t r = 0; r < recs.size(); ++r) {
      const auto& fields = recs[r]->fields;
      for (size_t i = 0; i < fields.size(); ++i) {
        Found path = level[r];
        path.indexes.push_back(static_cast<int>(i));
        path.fields.push_back(&fields[i]);
        if (FoldEquals(part, fields[i].name)) {
          ++matches;
          out = path;
        }
        if (fields[i].kind == event::Kind::kEmbedded) {
          next_level.push_back(std::move(path));
          next_recs.push_back(fields[i].nested());
        }
      }
    }
    if (matches == 1) return true;
    if (matches > 1) return false;
    level = std::move(next_level);
    recs = std::move(next_recs);
  }
  return false;
}

// The key of a resolved path in the registry.
std::string CacheKey(const ResolvedPath& p) {
  std::string key;
  for (const auto& s : p.steps) {
    if (!key.empty()) key += '.';
    if (s.is_map_key) {
      // Map keys are kept as written; the marker keeps a key that looks
      // like a field name apart from that field.
      key += '\x01';
      key += s.map_key;
    } else {
      for (char c : s.field->name) key += AsciiLower(c);
    }
  }
  return key;
}

// The general reader: what it needs, built once per path. A resolved path
// is a run of reference steps (records followed, embedded ones included)
// and one final read: the record reached, a list of records, a value
// field, or an entry of a map field (the path walk allows nothing after
// a map entry).
struct Plan {
  enum class Final : uint8_t { kRecord, kRecordList, kMember, kAnyEntry, kTextEntry };
  std::vector<void* (*)(void*)> follows;
  Final final = Final::kRecord;
  const event::FieldDesc* last = nullptr;  // the field of the final read
  std::string key;
  runtime::Error not_found;  // "key %q not found in map"
};

Value FromDynamic(const json::Value& v) {
  using T = json::Value::value_t;
  switch (v.type()) {
    case T::boolean:
      return Value::Bool(v.get_ref<const json::Value::boolean_t&>());
    case T::number_integer:
      return Value::Int(v.get_ref<const json::Value::number_integer_t&>());
    case T::number_unsigned:
      return Value::Uint(ValueType::kUint64, v.get_ref<const json::Value::number_unsigned_t&>());
    case T::number_float:
      return Value::Float(ValueType::kFloat64, v.get_ref<const json::Value::number_float_t&>());
    case T::string:
      return Value::Text(ValueType::kString, v.get_ref<const json::Value::string_t&>());
    case T::array:
      return Value::Ptr(ValueType::kArray, &v.get_ref<const json::Value::array_t&>());
    case T::object:
      return Value::Ptr(ValueType::kObject, &v.get_ref<const json::Value::object_t&>());
    case T::binary:
      return Value::Ptr(ValueType::kBinary, &v.get_binary());
    case T::null:
    case T::discarded:
      break;
  }
  return Value();
}

// The value of a non-reference field `f` of the record at `rec`.
Value ReadMember(const event::FieldDesc& f, void* rec) {
  using event::Kind;
  void* m = f.member(rec);
  switch (f.kind) {
    case Kind::kString:
      return Value::Text(ValueType::kString, *static_cast<const std::string*>(m));
    case Kind::kInt64:
      return Value::Int(*static_cast<const int64_t*>(m));
    case Kind::kUint64:
      return Value::Uint(ValueType::kUint64, *static_cast<const uint64_t*>(m));
    case Kind::kUint32:
      return Value::Uint(ValueType::kUint32, *static_cast<const uint32_t*>(m));
    case Kind::kUint16:
      return Value::Uint(ValueType::kUint16, *static_cast<const uint16_t*>(m));
    case Kind::kFloat32:
      return Value::Float(ValueType::kFloat32, *static_cast<const float*>(m));
    case Kind::kStringList:
      return Value::Ptr(ValueType::kStringList, m);
    case Kind::kSharedStringList:
      return Value::Ptr(ValueType::kStringList,
                        static_cast<const std::shared_ptr<const std::vector<std::string>>*>(m)->get());
    case Kind::kOutcome:
      return Value::Text(ValueType::kOutcome, event::ToString(*static_cast<const event::Outcome*>(m)));
    case Kind::kNetworkDirection:
      return Value::Text(ValueType::kNetworkDirection,
                         event::ToString(*static_cast<const event::NetworkDirection*>(m)));
    case Kind::kAnyMap:
      return Value::Ptr(ValueType::kAnyMap, m);
    case Kind::kStringMap:
      return Value::Ptr(ValueType::kStringMap, m);
    case Kind::kRecord:
    case Kind::kEmbedded:
    case Kind::kRecordList:
      break;
  }
  return Value::Ptr(ValueType::kRecord, f.follow(rec));
}

Read Walk(const Plan& plan, const event::ECSEvent& ev) {
  void* rec = const_cast<event::ECSEvent*>(&ev);
  for (auto follow : plan.follows) {
    if (rec == nullptr) return Read::Fail(ErrNonStruct());
    rec = follow(rec);
  }
  if (plan.final == Plan::Final::kRecord) return Read::Of(Value::Ptr(ValueType::kRecord, rec));
  if (rec == nullptr) return Read::Fail(ErrNonStruct());
  switch (plan.final) {
    case Plan::Final::kRecordList:
      return Read::Of(Value::Ptr(ValueType::kRecordList, plan.last->follow(rec)));
    case Plan::Final::kMember:
      return Read::Of(ReadMember(*plan.last, rec));
    case Plan::Final::kAnyEntry: {
      const auto& obj = *static_cast<const json::Object*>(plan.last->member(rec));
      auto it = obj.find(std::string_view(plan.key));
      if (it == obj.end()) return Read::Fail(plan.not_found);
      return Read::Of(FromDynamic(it->second));
    }
    case Plan::Final::kTextEntry: {
      const auto& labels = *static_cast<const std::map<std::string, std::string>*>(plan.last->member(rec));
      auto it = labels.find(plan.key);
      if (it == labels.end()) return Read::Fail(plan.not_found);
      return Read::Of(Value::Text(ValueType::kString, it->second));
    }
    case Plan::Final::kRecord:
      break;
  }
  return Read::Fail(ErrNonStruct());
}

}  // namespace

bool FoldEquals(std::string_view text, std::string_view ascii_name) {
  size_t i = 0;
  for (char want : ascii_name) {
    if (i >= text.size()) return false;
    char32_t r = DecodeRune(text, i);
    char lw = AsciiLower(want);
    if (r < 0x80) {
      if (AsciiLower(static_cast<char>(r)) != lw) return false;
    } else if (r == 0x017F) {
      if (lw != 's') return false;
    } else if (r == 0x212A) {
      if (lw != 'k') return false;
    } else {
      return false;
    }
  }
  return i == text.size();
}

runtime::Result<ResolvedPath> GetReflectionIndexAndType(std::string_view path) {
  ResolvedPath out;
  out.type = FieldType{ValueType::kRecord, &event::Describe<event::ECSEvent>()};
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    std::string_view part = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (out.type.kind == ValueType::kAnyMap || out.type.kind == ValueType::kStringMap) {
      // Every map of the event record is keyed by text.
      ReflectionStep s;
      s.map_key = std::string(part);
      s.is_map_key = true;
      out.steps.push_back(std::move(s));
      out.type = out.type.kind == ValueType::kAnyMap ? FieldType{ValueType::kDynamic} : FieldType{ValueType::kString};
    } else if (out.type.kind != ValueType::kRecord) {
      return runtime::Error::New("field " + std::string(part) + " is not in a struct");
    } else {
      Found found;
      if (!FindField(out.type.record, part, found)) {
        return runtime::Error::New("field " + std::string(part) + " not found in type " +
                                   std::string(out.type.record->name));
      }
      for (size_t k = 0; k < found.fields.size(); ++k) {
        ReflectionStep s;
        s.field_index = found.indexes[k];
        s.field = found.fields[k];
        out.steps.push_back(std::move(s));
      }
      out.type = TypeOf(*found.fields.back());
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

namespace {

FieldAccessor MakeGeneralAccessor(const ResolvedPath& resolved) {
  // Built now, so the first failed read does not allocate it.
  (void)ErrNonStruct();
  auto plan = std::make_shared<Plan>();
  for (const auto& s : resolved.steps) {
    if (s.is_map_key) {
      plan->final = plan->last->kind == event::Kind::kAnyMap ? Plan::Final::kAnyEntry : Plan::Final::kTextEntry;
      plan->key = s.map_key;
      plan->not_found = runtime::Error::New("key " + utils::GoQuote(s.map_key) + " not found in map");
    } else if (s.field->kind == event::Kind::kRecord || s.field->kind == event::Kind::kEmbedded) {
      plan->follows.push_back(s.field->follow);
      plan->final = Plan::Final::kRecord;
    } else {
      plan->last = s.field;
      plan->final = s.field->kind == event::Kind::kRecordList ? Plan::Final::kRecordList : Plan::Final::kMember;
    }
  }
  return [plan = std::shared_ptr<const Plan>(std::move(plan))](const event::ECSEvent& ev) { return Walk(*plan, ev); };
}

}  // namespace

runtime::Result<FieldAccessor> BuildReflectionAccessor(std::string_view path) {
  auto resolved = GetReflectionIndexAndType(path);
  if (!resolved.ok()) return resolved.error();
  return MakeGeneralAccessor(*resolved);
}

runtime::Result<Field> AccessorRegistry::Register(std::string_view path, FieldAccessor accessor) {
  auto resolved = GetReflectionIndexAndType(path);
  if (!resolved.ok()) return resolved.error();
  Field f{std::move(accessor), resolved->type};
  cache_[CacheKey(*resolved)] = f;
  return f;
}

runtime::Result<Field> AccessorRegistry::Get(std::string_view path) {
  auto resolved = GetReflectionIndexAndType(path);
  if (!resolved.ok()) return resolved.error();
  std::string key = CacheKey(*resolved);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  Field f{MakeGeneralAccessor(*resolved), resolved->type};
  cache_.emplace(std::move(key), f);
  return f;
}

AccessorRegistry NewAccessorRegistry() { return AccessorRegistry(); }

void RegisterCommonAccessors(AccessorRegistry& registry) {
  using event::ECSEvent;
  // Built now, before readers run on several threads; the value is not needed here.
  (void)ErrNonStruct();
  // Each reads exactly what the general reader reads: an absent record on
  // the way is the general reader's non-struct error. Results ignored: the
  // paths are fixed (a test registers all seven), and a path that failed to
  // register would get the general reader from Get, which reads the same.
  (void)registry.Register("action.id", [](const ECSEvent& ev) {
    if (!ev.Action) return Read::Fail(ErrNonStruct());
    return Read::Of(Value::Uint(ValueType::kUint16, ev.Action->ID));
  });
  (void)registry.Register("action.name", [](const ECSEvent& ev) {
    if (!ev.Action) return Read::Fail(ErrNonStruct());
    return Read::Of(Value::Text(ValueType::kString, ev.Action->Name));
  });
  (void)registry.Register("event.code", [](const ECSEvent& ev) {
    if (!ev.Event) return Read::Fail(ErrNonStruct());
    return Read::Of(Value::Uint(ValueType::kUint16, ev.Event->Code));
  });
  (void)registry.Register("event.action", [](const ECSEvent& ev) {
    if (!ev.Event) return Read::Fail(ErrNonStruct());
    return Read::Of(Value::Text(ValueType::kString, ev.Event->Action));
  });
  (void)registry.Register("process.executable", [](const ECSEvent& ev) {
    if (!ev.Process) return Read::Fail(ErrNonStruct());
    return Read::Of(Value::Text(ValueType::kString, ev.Process->Executable));
  });
  (void)registry.Register("user.name", [](const ECSEvent& ev) {
    if (!ev.User) return Read::Fail(ErrNonStruct());
    return Read::Of(Value::Text(ValueType::kString, ev.User->Name));
  });
  (void)registry.Register("source.ip", [](const ECSEvent& ev) {
    if (!ev.Source) return Read::Fail(ErrNonStruct());
    return Read::Of(Value::Text(ValueType::kString, ev.Source->IP));
  });
}

}  // namespace optimization
