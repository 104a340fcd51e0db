// One kernel audit record: its header (type, time, serial) parsed eagerly,
// its key=value fields parsed, cleaned and enriched lazily on first demand.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json/value.h"

#include "kit/runtime/error.h"
#include "libaudit/auparse/tables.h"

namespace auparse {

// A record type number (1300 SYSCALL, 1302 PATH, 1320 EOE, ...).
class AuditMessageType {
 public:
  constexpr AuditMessageType() = default;
  constexpr AuditMessageType(uint16_t v) : v_(v) {}   // NOLINT: a number is a type
  constexpr operator uint16_t() const { return v_; }  // NOLINT

  // The table name ("SYSCALL"), or "UNKNOWN[%d]".
  std::string String() const;
  // The JSON form: String() in lower case ("syscall", "unknown[1399]").
  std::string MarshalText() const;
  // Upper-cases and looks up a name; else reads the decimal number between
  // the first "[" and the "]" after it; else "invalid message type".
  static runtime::Result<AuditMessageType> UnmarshalText(std::string_view text);

 private:
  uint16_t v_ = 0;
};

runtime::Result<AuditMessageType> GetAuditMessageType(std::string_view name);

// Record types the parser and the reassembler treat specially.
inline constexpr uint16_t kTypeLogin = 1006;
inline constexpr uint16_t kTypeUserAuth = 1100;
inline constexpr uint16_t kTypeCredDisp = 1104;
inline constexpr uint16_t kTypeUserStart = 1105;
inline constexpr uint16_t kTypeUserEnd = 1106;
inline constexpr uint16_t kTypeUserLogin = 1112;
inline constexpr uint16_t kTypeUserCmd = 1123;
inline constexpr uint16_t kTypeUserTty = 1124;
inline constexpr uint16_t kTypeSyscall = 1300;
inline constexpr uint16_t kTypePath = 1302;
inline constexpr uint16_t kTypeSockaddr = 1306;
inline constexpr uint16_t kTypeCwd = 1307;
inline constexpr uint16_t kTypeExecve = 1309;
inline constexpr uint16_t kTypeTty = 1319;
inline constexpr uint16_t kTypeEOE = 1320;
inline constexpr uint16_t kTypeSeccomp = 1326;
inline constexpr uint16_t kTypeProctitle = 1327;
inline constexpr uint16_t kTypeAvc = 1400;

// Sentinel errors (compare with Error::Is).
const runtime::Error& ErrInvalidHeader();       // "invalid audit message header"
const runtime::Error& ErrInvalidMessageType();  // "invalid message type"
const runtime::Error& ErrNoData();              // "message has no data content"

// The hash of a field key (FieldMap::Field::hash): keys are short, so
// their first and last eight bytes and their length are enough to tell
// them apart.
inline uint32_t KeyHash(std::string_view k) {
  const size_t n = k.size();
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    std::memcpy(&a, k.data(), 8);
    std::memcpy(&b, k.data() + n - 8, 8);
  } else if (n >= 4) {
    uint32_t x, y;
    std::memcpy(&x, k.data(), 4);
    std::memcpy(&y, k.data() + n - 4, 4);
    a = x;
    b = y;
  } else if (n > 0) {
    a = static_cast<unsigned char>(k[0]) | static_cast<uint64_t>(static_cast<unsigned char>(k[n / 2])) << 8 |
        static_cast<uint64_t>(static_cast<unsigned char>(k[n - 1])) << 16;
  }
  const uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ULL) ^ n) * 0xFF51AFD7ED558CCDULL;
  return static_cast<uint32_t>(h >> 32);
}

// Key indexes by open addressing with linear probing: `nslots` (a power
// of two) slots hold an entry's position + 1, 0 marking a free slot; the
// entries keep their key and its KeyHash.
namespace keyindex {
// The position of the entry with `key`, or -1. `entries` has `key` and
// `hash` members.
template <class Slot, class Entries>
int Find(const Slot* slots, size_t nslots, const Entries& entries, std::string_view key, uint32_t hash) {
  const size_t mask = nslots - 1;
  for (size_t s = hash & mask;; s = (s + 1) & mask) {
    const size_t at = slots[s];
    if (at == 0) return -1;
    const auto& e = entries[at - 1];
    if (e.hash == hash && e.key == key) return static_cast<int>(at - 1);
  }
}
// Indexes the entry at position `at - 1`; a free slot must remain.
template <class Slot>
void Insert(Slot* slots, size_t nslots, uint32_t hash, size_t at) {
  const size_t mask = nslots - 1;
  size_t s = hash & mask;
  while (slots[s] != 0) s = (s + 1) & mask;
  slots[s] = static_cast<Slot>(at);
}
}  // namespace keyindex

// The fields of one record. Keys and values are views into the record's own
// text or its private buffer: valid while the AuditMessage lives.
class FieldMap {
 public:
  struct Field {
    std::string_view key;
    std::string_view value;  // cleaned and enriched
    std::string_view orig;   // as it stood in the record, quotes included
    uint32_t hash = 0;       // of the key, for the map's index
  };
  using const_iterator = std::vector<Field>::const_iterator;

  FieldMap() = default;
  FieldMap(const FieldMap&) = default;
  FieldMap& operator=(const FieldMap&) = default;
  // A moved-from map is empty, its index included.
  FieldMap(FieldMap&& other) noexcept { *this = std::move(other); }
  FieldMap& operator=(FieldMap&& other) noexcept;

  std::optional<std::string_view> Get(std::string_view key) const;
  bool Contains(std::string_view key) const { return Find(key) >= 0; }
  const Field* FindField(std::string_view key) const;
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  // An owning copy, ordered by key.
  std::map<std::string, std::string> ToMap() const;

  // Building (used by the parser).
  void Reserve(size_t n) { fields_.reserve(n); }
  // Adds a field or replaces the value of the field with the same key.
  void Set(std::string_view key, std::string_view value, std::string_view orig);
  void SetValue(size_t index, std::string_view value) { fields_[index].value = value; }
  bool Erase(std::string_view key);
  // Index of a key, or -1.
  int Find(std::string_view key) const;
  const Field& at(size_t i) const { return fields_[i]; }

 private:
  // The key index: open addressing over entry index + 1 (0 is a free
  // slot). Up to kSmallFields fields it lives in the map itself, so a
  // record's fields cost no allocation besides their vector.
  static constexpr size_t kSmallFields = 32;
  static constexpr size_t kSmallSlots = 2 * kSmallFields;
  int Find(std::string_view key, uint32_t hash) const;
  void Reindex();
  void Index(uint32_t hash, uint32_t at);
  std::vector<Field> fields_;
  uint8_t small_[kSmallSlots] = {};
  std::vector<uint32_t> large_;  // the index past kSmallFields fields
};

// Bump allocator for text the parser makes (decoded hex, rewritten data).
// Chunks never move, so views into them stay valid.
class TextArena {
 public:
  char* Alloc(size_t n);
  std::string_view Copy(std::string_view s);

 private:
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t used_ = 0;
  size_t cap_ = 0;
};

class AuditMessage {
 public:
  using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

  AuditMessageType RecordType;
  Time Timestamp{};       // UTC
  uint32_t Sequence = 0;  // the serial number shared by one event's records
  std::string RawData;    // the record text, white space trimmed

  AuditMessage() = default;
  // Fields are views into RawData: the message stays where it was made.
  AuditMessage(const AuditMessage&) = delete;
  AuditMessage& operator=(const AuditMessage&) = delete;

  // Builds the field map on the first call and caches it with its failure;
  // later calls return the same map or the same error. Not thread-safe: one
  // task reads a message at a time.
  runtime::Result<const FieldMap*> Data();
  // The rule keys of the record (builds the field map first); *err gets
  // the field map's failure.
  const std::vector<std::string_view>& Tags(runtime::Error* err = nullptr);
  // The fields plus "record_type", "@timestamp", "sequence", "raw_msg",
  // "tags" (when any) and "error" (when set).
  json::Value ToMapStr();

  // Where the data part starts in RawData; negative when there is none
  // (for tests).
  int64_t OffsetForTest() const { return offset_; }

 private:
  friend runtime::Result<std::unique_ptr<AuditMessage>> ParseOwned(AuditMessageType, std::string&&);
  runtime::Error Build();

  int64_t offset_ = -1;
  bool built_ = false;
  FieldMap fields_;
  std::vector<std::string_view> tags_;
  runtime::Error error_;
  TextArena arena_;
};

// Parses the header of one record's text; the fields wait for Data().
// Records of any length are accepted.
runtime::Result<std::unique_ptr<AuditMessage>> Parse(AuditMessageType type, std::string_view text);
// The same for a text the message may keep: it becomes RawData without a
// copy (the received record's own buffer).
runtime::Result<std::unique_ptr<AuditMessage>> ParseOwned(AuditMessageType type, std::string&& text);

// Helpers shared with the tests and the rule builder.
// True when s has even length and only the characters 0-9 and A-F.
bool IsUpperHex(std::string_view s);

}  // namespace auparse
