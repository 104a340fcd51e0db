// The normalisation mappings: for each system call and audit record type,
// the action verb of its events, where the actor, object and "how" are
// found among the event's fields, the object's kind and the ECS hints.
// The built-in document (normalizations.yaml) is compiled in and parsed
// once; the tables are read-only afterwards and shared without locking.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/runtime/error.h"

namespace aucoalesce {

// An ordered list of texts; in YAML one scalar or a sequence of scalars.
using Strings = std::vector<std::string>;

struct SubjectMapping {
  Strings PrimaryFieldName;    // "primary"
  Strings SecondaryFieldName;  // "secondary"
};

struct ObjectMapping {
  Strings PrimaryFieldName;    // "primary"
  Strings SecondaryFieldName;  // "secondary"
  std::string What;            // "what": file, filesystem and socket are special
  int64_t PathIndex = 0;       // "path_index": which PATH record a file object is
};

// A value of the coalesced event that an ECS mapping reads.
struct ReadReference {
  enum class Kind : uint8_t { kSubjectPrimary, kSubjectSecondary, kObjectPrimary, kObjectSecondary, kData, kUID };
  Kind kind = Kind::kSubjectPrimary;
  std::string key;  // for kData and kUID
  friend bool operator==(const ReadReference&, const ReadReference&) = default;
};

// An ECS entity of the coalesced event that an ECS mapping writes.
enum class WriteReference : uint8_t { kUser, kUserEffective, kUserTarget, kUserChanges, kGroup };

// Texts to references; the errors are the loader's.
runtime::Result<ReadReference> ParseReadReference(std::string_view text);
runtime::Result<WriteReference> ParseWriteReference(std::string_view text);

struct ECSFieldMapping {
  ReadReference From;  // "from"
  WriteReference To;   // "to"
};

struct ECSMapping {
  std::string Kind;                       // "kind"
  Strings Category;                       // "category"
  Strings Type;                           // "type"
  std::vector<ECSFieldMapping> Mappings;  // "mappings"
};

struct Normalization {
  SubjectMapping Subject;  // "subject"
  std::string Action;      // "action" (may be empty)
  ObjectMapping Object;    // "object"
  Strings How;             // "how"
  Strings RecordTypes;     // "record_types"
  Strings Syscalls;        // "syscalls" ("*" is the catch-all)
  Strings SourceIP;        // "source_ip"
  Strings HasFields;       // "has_fields": all must be data keys to qualify
  ECSMapping ECS;          // "ecs"
};

struct NormalizationConfig {
  std::optional<Normalization> Default;       // "default": accepted, unused
  std::vector<Normalization> Normalizations;  // "normalizations"
};

// Decodes a mapping document (YAML 1.1: anchors, aliases and "<<" merge
// keys resolve; unknown keys are ignored at every level).
runtime::Result<NormalizationConfig> DecodeNormalizationConfig(std::string_view document);

// The two lookup tables. Each entry is stored once; both tables point at
// that copy, so an entry naming syscalls and record types is one object.
class NormalizationTables {
 public:
  NormalizationTables() = default;
  NormalizationTables(NormalizationTables&&) = default;
  NormalizationTables& operator=(NormalizationTables&&) = default;
  NormalizationTables(const NormalizationTables&) = delete;
  NormalizationTables& operator=(const NormalizationTables&) = delete;

  // The entry of a syscall name, or nullptr.
  const Normalization* Syscall(std::string_view name) const;
  // The entries of a record type name in document order (empty when none).
  const std::vector<const Normalization*>& RecordType(std::string_view name) const;

  size_t SyscallCount() const { return syscalls_.size(); }
  size_t RecordTypeCount() const { return record_types_.size(); }
  const std::deque<Normalization>& Entries() const { return entries_; }

 private:
  friend runtime::Result<NormalizationTables> LoadNormalizationConfig(std::string_view document);
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::deque<Normalization> entries_;  // deque: entries never move
  std::unordered_map<std::string, const Normalization*, Hash, std::equal_to<>> syscalls_;
  std::unordered_map<std::string, std::vector<const Normalization*>, Hash, std::equal_to<>> record_types_;
};

// Decodes a document and builds the tables; duplicates fail with
// "duplication mappings for syscall %v" or "duplication mappings for
// record_type %v without has_fields qualifier". On error no tables.
runtime::Result<NormalizationTables> LoadNormalizationConfig(std::string_view document);

// The compiled-in document and its tables. The tables are built on first
// use; a failure ends the process with "failed to parse built in
// normalization mappings: %w" (it cannot happen with the shipped document,
// which a test loads).
std::string_view BuiltInDocument();
const NormalizationTables& BuiltInTables();

}  // namespace aucoalesce
