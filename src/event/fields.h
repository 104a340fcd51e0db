// The field descriptor tables of the event records, generated from the
// field lists in records.h: for generic walks over an event (field paths
// of the ignore rules, the reference encoder of the tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace event {

// What a field holds, and so the C++ type of its member:
enum class Kind : uint8_t {
  kString,            // std::string
  kInt64,             // int64_t
  kUint64,            // uint64_t
  kUint32,            // uint32_t
  kUint16,            // uint16_t
  kFloat32,           // float
  kStringList,        // std::vector<std::string>
  kSharedStringList,  // std::shared_ptr<const std::vector<std::string>>
  kOutcome,           // event::Outcome
  kNetworkDirection,  // event::NetworkDirection
  kAnyMap,            // json::Object (text -> json::Value)
  kStringMap,         // std::map<std::string, std::string>
  kRecord,            // std::unique_ptr<R>, R described by `nested`
  kRecordList,        // std::unique_ptr<std::vector<R>>
  kEmbedded,          // std::unique_ptr<R> whose fields belong to this record's object
};

std::string_view KindName(Kind k);

struct RecordDesc;

struct FieldDesc {
  std::string_view name;  // member name, e.g. "CommandLine"
  std::string_view key;   // JSON key, e.g. "command_line" ("" when embedded)
  Kind kind;
  bool omitempty;
  // The member inside `record` (its type follows from `kind`).
  void* (*member)(void* record);
  // kRecord and kEmbedded: the referenced record or nullptr when absent;
  // kRecordList: the std::vector<R>* or nullptr. nullptr for other kinds.
  void* (*follow)(void* record);
  // The described type of the referenced record (kRecord, kRecordList,
  // kEmbedded), else nullptr.
  const RecordDesc* (*nested)();

  template <class T>
  T& Get(void* record) const {
    return *static_cast<T*>(member(record));
  }
  template <class T>
  const T& Get(const void* record) const {
    return *static_cast<const T*>(member(const_cast<void*>(record)));
  }
};

struct RecordDesc {
  std::string_view name;  // type name, e.g. "ProcessFields"
  std::span<const FieldDesc> fields;
};

// The descriptor of record type R (one of the records of records.h).
template <class R>
const RecordDesc& Describe();

}  // namespace event
