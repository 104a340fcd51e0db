// The descriptor tables, generated from the field lists of records.h.
#include "event/fields.h"

#include "event/event.h"

namespace event {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kString:
      return "string";
    case Kind::kInt64:
      return "int64";
    case Kind::kUint64:
      return "uint64";
    case Kind::kUint32:
      return "uint32";
    case Kind::kUint16:
      return "uint16";
    case Kind::kFloat32:
      return "float32";
    case Kind::kStringList:
      return "[]string";
    case Kind::kSharedStringList:
      return "[]string";
    case Kind::kOutcome:
      return "event.Outcome";
    case Kind::kNetworkDirection:
      return "event.NetworkDirection";
    case Kind::kAnyMap:
      return "map[string]interface {}";
    case Kind::kStringMap:
      return "map[string]string";
    case Kind::kRecord:
      return "record";
    case Kind::kRecordList:
      return "[]record";
    case Kind::kEmbedded:
      return "embedded record";
  }
  return "";
}

#define EVENT_KIND_STR Kind::kString
#define EVENT_KIND_INT Kind::kInt64
#define EVENT_KIND_U64 Kind::kUint64
#define EVENT_KIND_U32 Kind::kUint32
#define EVENT_KIND_U16 Kind::kUint16
#define EVENT_KIND_F32 Kind::kFloat32
#define EVENT_KIND_F32_KEEP Kind::kFloat32
#define EVENT_KIND_STRS Kind::kStringList
#define EVENT_KIND_IPS Kind::kSharedStringList
#define EVENT_KIND_OUTCOME Kind::kOutcome
#define EVENT_KIND_DIRECTION Kind::kNetworkDirection
#define EVENT_KIND_PROPS Kind::kAnyMap
#define EVENT_KIND_LABELS Kind::kStringMap
#define EVENT_KIND_REF Kind::kRecord
#define EVENT_KIND_REFLIST Kind::kRecordList
#define EVENT_KIND_EMBED Kind::kEmbedded

#define EVENT_OMITEMPTY(KIND) (EVENT_KIND_##KIND != Kind::kEmbedded && !EVENT_IS_KEEP_##KIND)
#define EVENT_IS_KEEP_F32_KEEP true
#define EVENT_IS_KEEP_STR false
#define EVENT_IS_KEEP_INT false
#define EVENT_IS_KEEP_U64 false
#define EVENT_IS_KEEP_U32 false
#define EVENT_IS_KEEP_U16 false
#define EVENT_IS_KEEP_F32 false
#define EVENT_IS_KEEP_STRS false
#define EVENT_IS_KEEP_IPS false
#define EVENT_IS_KEEP_OUTCOME false
#define EVENT_IS_KEEP_DIRECTION false
#define EVENT_IS_KEEP_PROPS false
#define EVENT_IS_KEEP_LABELS false
#define EVENT_IS_KEEP_REF false
#define EVENT_IS_KEEP_REFLIST false
#define EVENT_IS_KEEP_EMBED false

#define EVENT_NO_FOLLOW(Name) nullptr
#define EVENT_PTR_FOLLOW(Name) [](void* p) -> void* { return static_cast<Self*>(p)->Name.get(); }
#define EVENT_FOLLOW_STR EVENT_NO_FOLLOW
#define EVENT_FOLLOW_INT EVENT_NO_FOLLOW
#define EVENT_FOLLOW_U64 EVENT_NO_FOLLOW
#define EVENT_FOLLOW_U32 EVENT_NO_FOLLOW
#define EVENT_FOLLOW_U16 EVENT_NO_FOLLOW
#define EVENT_FOLLOW_F32 EVENT_NO_FOLLOW
#define EVENT_FOLLOW_F32_KEEP EVENT_NO_FOLLOW
#define EVENT_FOLLOW_STRS EVENT_NO_FOLLOW
#define EVENT_FOLLOW_IPS EVENT_NO_FOLLOW
#define EVENT_FOLLOW_OUTCOME EVENT_NO_FOLLOW
#define EVENT_FOLLOW_DIRECTION EVENT_NO_FOLLOW
#define EVENT_FOLLOW_PROPS EVENT_NO_FOLLOW
#define EVENT_FOLLOW_LABELS EVENT_NO_FOLLOW
#define EVENT_FOLLOW_REF EVENT_PTR_FOLLOW
#define EVENT_FOLLOW_REFLIST EVENT_PTR_FOLLOW
#define EVENT_FOLLOW_EMBED EVENT_PTR_FOLLOW

#define EVENT_NO_NESTED(T) nullptr
#define EVENT_HAS_NESTED(T) []() -> const RecordDesc* { return &Describe<T>(); }
#define EVENT_NESTED_STR EVENT_NO_NESTED
#define EVENT_NESTED_INT EVENT_NO_NESTED
#define EVENT_NESTED_U64 EVENT_NO_NESTED
#define EVENT_NESTED_U32 EVENT_NO_NESTED
#define EVENT_NESTED_U16 EVENT_NO_NESTED
#define EVENT_NESTED_F32 EVENT_NO_NESTED
#define EVENT_NESTED_F32_KEEP EVENT_NO_NESTED
#define EVENT_NESTED_STRS EVENT_NO_NESTED
#define EVENT_NESTED_IPS EVENT_NO_NESTED
#define EVENT_NESTED_OUTCOME EVENT_NO_NESTED
#define EVENT_NESTED_DIRECTION EVENT_NO_NESTED
#define EVENT_NESTED_PROPS EVENT_NO_NESTED
#define EVENT_NESTED_LABELS EVENT_NO_NESTED
#define EVENT_NESTED_REF EVENT_HAS_NESTED
#define EVENT_NESTED_REFLIST EVENT_HAS_NESTED
#define EVENT_NESTED_EMBED EVENT_HAS_NESTED

#define EVENT_DESC_FIELD(KIND, T, Name, key)                               \
  FieldDesc{#Name,                                                         \
            key,                                                           \
            EVENT_KIND_##KIND,                                             \
            EVENT_OMITEMPTY(KIND),                                         \
            [](void* p) -> void* { return &static_cast<Self*>(p)->Name; }, \
            EVENT_FOLLOW_##KIND(Name),                                     \
            EVENT_NESTED_##KIND(T)},

#define EVENT_DECLARE_DESCRIBE(Rec) \
  template <>                       \
  const RecordDesc& Describe<Rec>();
EVENT_RECORDS(EVENT_DECLARE_DESCRIBE)
#undef EVENT_DECLARE_DESCRIBE

#define EVENT_DEFINE_DESCRIBE(Rec)                                             \
  template <>                                                                  \
  const RecordDesc& Describe<Rec>() {                                          \
    using Self = Rec;                                                          \
    static const FieldDesc kFields[] = {EVENT_FIELDS_##Rec(EVENT_DESC_FIELD)}; \
    static const RecordDesc kDesc{#Rec, kFields};                              \
    return kDesc;                                                              \
  }
EVENT_RECORDS(EVENT_DEFINE_DESCRIBE)
#undef EVENT_DEFINE_DESCRIBE

}  // namespace event
