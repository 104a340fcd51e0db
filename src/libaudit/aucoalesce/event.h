// One coalesced audit event: the records of one kernel audit event merged
// into when and what happened, a subject-verb-object summary, the user ids,
// the process, the file or socket involved and ECS hints. Built by
// CoalesceMessages (coalesce.h), names added by ResolveIDs (cache.h), read
// by the ECS formatting of the audit collector.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/runtime/error.h"
#include "libaudit/aucoalesce/string_map.h"
#include "libaudit/auparse/message.h"

namespace aucoalesce {

// The broad class of a record type.
enum class AuditEventType : uint16_t {
  kUnknown = 0,
  kUserSpace,
  kSystemServices,
  kConfig,
  kTTY,
  kUserAccount,
  kUserLogin,
  kAuditDaemon,
  kMACDecision,
  kAnomaly,
  kIntegrity,
  kAnomalyResponse,
  kMAC,
  kCrypto,
  kVirt,
  kAuditRule,
  kDACDecision,
  kGroupChange,
};

// "user-login", "audit-rule", ...; a value outside the list is "unknown".
std::string_view ToString(AuditEventType t);
AuditEventType GetAuditEventType(auparse::AuditMessageType type);

// Direction of a network event: 1 ingress, 2 egress, anything else unknown.
enum class Direction : uint8_t { kUnknown = 0, kIngress = 1, kEgress = 2 };
std::string_view ToString(Direction d);

struct Actor {
  std::string Primary;
  std::string Secondary;
};

struct Object {
  std::string Type;
  std::string Primary;
  std::string Secondary;
};

struct Summary {
  aucoalesce::Actor Actor;
  std::string Action;
  aucoalesce::Object Object;
  std::string How;
};

struct User {
  StringMap IDs;      // "uid", "euid", "auid", "gid", ... -> number
  StringMap Names;    // same keys -> names, from ResolveIDs
  StringMap SELinux;  // subject label parts: user, role, domain, level, category
};

struct Process {
  std::string PID, PPID, Title, Name, Exe, CWD;
  std::vector<std::string> Args;
  bool IsEmpty() const {
    return PID.empty() && PPID.empty() && Title.empty() && Name.empty() && Exe.empty() && CWD.empty() && Args.empty();
  }
};

struct File {
  std::string Path, Device, Inode, Mode, UID, GID, Owner, Group;
  StringMap SELinux;
};

struct Address {
  std::string Hostname, IP, Port, Path;
};

struct Network {
  aucoalesce::Direction Direction = aucoalesce::Direction::kUnknown;
};

struct ECSEntityData {
  std::string Name;
  std::string ID;
};

struct ECSEntity : ECSEntityData {
  ECSEntityData Effective;
  ECSEntityData Target;
  ECSEntityData Changes;
};

struct ECSEventHints {
  std::string Kind;
  std::vector<std::string> Category;
  std::vector<std::string> Type;
  std::string Outcome;
};

struct ECSFields {
  ECSEventHints Event;
  ECSEntity User;
  ECSEntityData Group;
};

struct Event {
  auparse::AuditMessage::Time Timestamp{};  // of the leading record
  uint32_t Sequence = 0;
  AuditEventType Category = AuditEventType::kUnknown;
  auparse::AuditMessageType Type;  // of the leading record
  std::string Result;              // success, fail or unknown
  std::string Session;             // "ses"
  std::vector<std::string> Tags;   // rule keys
  aucoalesce::Summary Summary;
  aucoalesce::User User;
  aucoalesce::Process Process;
  std::optional<aucoalesce::File> File;
  std::optional<Address> Source;
  std::optional<Address> Dest;
  std::optional<Network> Net;
  StringMap Data;                // every other field
  std::vector<StringMap> Paths;  // one per PATH record, in order
  ECSFields ECS;
  std::vector<runtime::Error> Warnings;  // problems met while coalescing
};

}  // namespace aucoalesce
