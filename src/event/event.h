// The event record: an ECS event plus the agent's own "queltaio" group,
// its raw (JSON text) form, and the process-wide pool the records are
// recycled through.
//
// Lifecycle: NewEvent() hands out a record that holds its whole tree of
// nested records and the agent defaults; one producer fills it, then
// releases it exactly once, by ToRawEvent() (encode, then release) or by
// Reset() (drop). The record must not be touched after that.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "event/fields.h"
#include "event/records.h"
#include "kit/json/reader.h"
#include "kit/json/value.h"
#include "kit/json/writer.h"
#include "kit/runtime/error.h"

namespace event {

// event.outcome and action.outcome. kNone is the unset value (left out of
// the JSON); the others are written as "success", "failure", "unknown".
enum class Outcome : uint8_t { kNone, kSuccess, kFailure, kUnknown };
// network.direction; kNone is unset.
enum class NetworkDirection : uint8_t {
  kNone,
  kIngress,
  kEgress,
  kInbound,
  kOutbound,
  kInternal,
  kExternal,
  kUnknown,
};

std::string_view ToString(Outcome o);
std::string_view ToString(NetworkDirection d);
// "success" and "failure" as they are; any other text (other letter case,
// empty) is kUnknown.
Outcome GetOutcome(std::string_view s);
// The six named directions as they are (exact, case-sensitive); any other
// text is kUnknown.
NetworkDirection GetNetworkDirection(std::string_view s);

// Forward declarations of every record.
#define EVENT_FORWARD(Rec) struct Rec;
EVENT_RECORDS(EVENT_FORWARD)
#undef EVENT_FORWARD

#define EVENT_MEMBER_TYPE_STR(T) std::string
#define EVENT_MEMBER_TYPE_INT(T) int64_t
#define EVENT_MEMBER_TYPE_U64(T) uint64_t
#define EVENT_MEMBER_TYPE_U32(T) uint32_t
#define EVENT_MEMBER_TYPE_U16(T) uint16_t
#define EVENT_MEMBER_TYPE_F32(T) float
#define EVENT_MEMBER_TYPE_F32_KEEP(T) float
#define EVENT_MEMBER_TYPE_STRS(T) std::vector<std::string>
#define EVENT_MEMBER_TYPE_IPS(T) std::shared_ptr<const std::vector<std::string>>
#define EVENT_MEMBER_TYPE_OUTCOME(T) ::event::Outcome
#define EVENT_MEMBER_TYPE_DIRECTION(T) ::event::NetworkDirection
#define EVENT_MEMBER_TYPE_PROPS(T) json::Object
#define EVENT_MEMBER_TYPE_LABELS(T) std::map<std::string, std::string>
#define EVENT_MEMBER_TYPE_REF(T) std::unique_ptr<::event::T>
#define EVENT_MEMBER_TYPE_REFLIST(T) std::unique_ptr<std::vector<::event::T>>
#define EVENT_MEMBER_TYPE_EMBED(T) std::unique_ptr<::event::T>
#define EVENT_MEMBER(KIND, T, Name, key) EVENT_MEMBER_TYPE_##KIND(T) Name{};

#define EVENT_DEFINE_RECORD(Rec)     \
  struct Rec {                       \
    EVENT_FIELDS_##Rec(EVENT_MEMBER) \
  };
// All records but the event itself, whose struct adds its operations.
EVENT_DEFINE_RECORD(ErrorFields)
EVENT_DEFINE_RECORD(GroupFields)
EVENT_DEFINE_RECORD(UserFields)
EVENT_DEFINE_RECORD(HashFields)
EVENT_DEFINE_RECORD(FileFields)
EVENT_DEFINE_RECORD(ActionFields)
EVENT_DEFINE_RECORD(SourceDestFields)
EVENT_DEFINE_RECORD(DLLFields)
EVENT_DEFINE_RECORD(DNSAnswerFields)
EVENT_DEFINE_RECORD(DNSQuestionFields)
EVENT_DEFINE_RECORD(DNSFields)
EVENT_DEFINE_RECORD(EventFields)
EVENT_DEFINE_RECORD(URLFields)
EVENT_DEFINE_RECORD(AgentFields)
EVENT_DEFINE_RECORD(LogFileFields)
EVENT_DEFINE_RECORD(LogOriginFileFields)
EVENT_DEFINE_RECORD(LogOriginFields)
EVENT_DEFINE_RECORD(LogFields)
EVENT_DEFINE_RECORD(OSFields)
EVENT_DEFINE_RECORD(HostFields)
EVENT_DEFINE_RECORD(NetworkFields)
EVENT_DEFINE_RECORD(ThreadFields)
EVENT_DEFINE_RECORD(ProcessFields)
EVENT_DEFINE_RECORD(RegistryDataFields)
EVENT_DEFINE_RECORD(RegistryFields)
EVENT_DEFINE_RECORD(ContainerImageFields)
EVENT_DEFINE_RECORD(ContainerFields)
EVENT_DEFINE_RECORD(QueltaIOAgentFields)
EVENT_DEFINE_RECORD(QueltaIOHostFields)
EVENT_DEFINE_RECORD(QueltaIOProcessFields)
EVENT_DEFINE_RECORD(QueltaIOExtendedProcessFields)
EVENT_DEFINE_RECORD(RepeatFields)
EVENT_DEFINE_RECORD(QueltaIOFields)
#undef EVENT_DEFINE_RECORD

// The JSON text of one event (or, for watched log files, one log line).
// A default-constructed raw event is absent (null), unlike an empty one.
class RawEvent {
 public:
  RawEvent() = default;
  explicit RawEvent(std::string bytes) : bytes_(std::move(bytes)), present_(true) {}

  bool is_null() const { return !present_; }
  const std::string& bytes() const { return bytes_; }
  std::string_view view() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

  // Its form inside other JSON: a JSON string of the bytes (null when
  // absent), escaped like every agent string.
  runtime::Result<std::string> MarshalJSON() const;
  // Reads that form back: the input must be a JSON string (null gives a
  // present, empty raw event). On error this raw event is unchanged.
  runtime::Error UnmarshalJSON(std::string_view data);
  // The same for a value already checked (an element of a spool file).
  runtime::Error UnmarshalJSON(const json::RawView& value);

  friend bool operator==(const RawEvent& a, const RawEvent& b) {
    return a.present_ == b.present_ && a.bytes_ == b.bytes_;
  }

 private:
  std::string bytes_;
  bool present_ = false;
};

// UnmarshalJSON through a pointer that may be null: a null target fails
// with "json.RawMessage: UnmarshalJSON on nil pointer".
runtime::Error UnmarshalRawEvent(RawEvent* target, std::string_view data);

struct ECSEvent {
  EVENT_FIELDS_ECSEvent(EVENT_MEMBER)

      // Encodes the event, then releases it to the pool (even on failure).
      // On failure logs "Error while marshalling event" and returns the error.
      runtime::Result<RawEvent> ToRawEvent();
  // Clears the event (keeping its tree of records), applies the defaults
  // and releases it to the pool.
  void Reset();
};

#undef EVENT_MEMBER

// A record from the pool (a new one when the pool is empty), holding its
// tree of nested records and the agent defaults.
ECSEvent* NewEvent();

// A pooled event describing one agent log line (logger and provider
// "QUELTA-IO-Endpoint", kind "event", category ["host"], the reason and
// level given, @timestamp now).
ECSEvent* NewLogEvent(std::string_view reason, std::string_view level);

// Writes a record as a JSON object (an empty record as {}). Found by the
// JSON encoder through argument lookup, so json::Marshal(*event) works.
#define EVENT_DECLARE_APPEND(Rec) void AppendJSON(json::Writer& w, const Rec& r);
EVENT_RECORDS(EVENT_DECLARE_APPEND)
#undef EVENT_DECLARE_APPEND
void AppendJSON(json::Writer& w, const RawEvent& r);

// The event's JSON text, without releasing it. An exception raised while
// encoding is caught once: logged as "panic during event marshalling,
// removing action properties", then the event is encoded again without
// action properties; a second exception reaches the caller.
runtime::Result<std::string> Marshal(ECSEvent& ev);

// Sets the text property `key` of an action's properties, as
// props.insert_or_assign(key, value) does. Most events bring their
// properties in increasing key order: such a key, past the last one, takes
// its map node (and the key's and the text's memory) from the nodes that
// resets of events on this thread left over, so filling and resetting the
// properties of one event after another allocates nothing.
void SetTextProperty(json::Object& props, std::string_view key, std::string_view value);

// Clears a record by the reset rule: texts, numbers, lists and maps become
// empty; references stay and their targets are cleared in turn.
#define EVENT_DECLARE_CLEAR(Rec) void Clear(Rec& r);
EVENT_RECORDS(EVENT_DECLARE_CLEAR)
#undef EVENT_DECLARE_CLEAR

namespace internal {
// A record with its whole pre-allocated tree and no values.
std::unique_ptr<ECSEvent> AllocateTree();
// Applies the agent defaults (agent id and version, empty properties,
// host name, "linux", host addresses).
void SetDefaultValues(ECSEvent& ev);
}  // namespace internal

}  // namespace event
