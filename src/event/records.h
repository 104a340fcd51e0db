// The field lists of the event records: the one place where each
// record's fields are declared. The members, the encoder, the reset and
// the field descriptor table (fields.h) are all generated from these.
//
// Each entry is F(KIND, TYPE, Name, "json key"):
//   STR      text                          INT     signed 64-bit
//   U64/U32/U16  unsigned of that width    F32     32-bit float
//   F32_KEEP 32-bit float written even when zero (no omitempty)
//   STRS     list of texts                 IPS     shared read-only list of texts
//   OUTCOME  event::Outcome                DIRECTION  event::NetworkDirection
//   PROPS    map of text to any value      LABELS  map of text to text
//   REF      reference to record TYPE      REFLIST reference to a list of TYPE
//   EMBED    embedded reference to TYPE: its keys are lifted into this object
// TYPE is `_` for entries that are not references. Every field except
// F32_KEEP and EMBED is left out of the JSON when empty.
#pragma once

#define EVENT_FIELDS_ErrorFields(F)    \
  F(STR, _, Code, "code")              \
  F(STR, _, ID, "id")                  \
  F(STR, _, Message, "message")        \
  F(STR, _, StackTrace, "stack_trace") \
  F(STR, _, Type, "type")

#define EVENT_FIELDS_GroupFields(F) \
  F(STR, _, ID, "id")               \
  F(STR, _, Name, "name")           \
  F(STR, _, Domain, "domain")

#define EVENT_FIELDS_UserFields(F)           \
  F(REF, UserFields, Effective, "effective") \
  F(REF, UserFields, Changes, "changes")     \
  F(REF, UserFields, Target, "target")       \
  F(REF, GroupFields, Group, "group")        \
  F(STR, _, ID, "id")                        \
  F(STR, _, Name, "name")                    \
  F(STR, _, Domain, "domain")

#define EVENT_FIELDS_HashFields(F) \
  F(STR, _, MD5, "md5")            \
  F(STR, _, SHA1, "sha1")          \
  F(STR, _, SHA256, "sha256")      \
  F(STR, _, Imphash, "imphash")

#define EVENT_FIELDS_FileFields(F)       \
  F(REF, HashFields, Hash, "hash")       \
  F(STR, _, Device, "device")            \
  F(STR, _, Inode, "inode")              \
  F(STR, _, Name, "name")                \
  F(STR, _, Owner, "owner")              \
  F(STR, _, Group, "group")              \
  F(STR, _, MTime, "mtime")              \
  F(STR, _, Directory, "directory")      \
  F(STR, _, DriveLetter, "drive_letter") \
  F(STR, _, Path, "path")                \
  F(STR, _, Mode, "mode")                \
  F(STR, _, Extension, "extension")      \
  F(STR, _, Accessed, "accessed")        \
  F(STR, _, Created, "created")          \
  F(STR, _, Ctime, "ctime")              \
  F(STR, _, Type, "type")                \
  F(U64, _, GID, "gid")                  \
  F(U64, _, UID, "uid")                  \
  F(U64, _, Size, "size")

#define EVENT_FIELDS_ActionFields(F)    \
  F(PROPS, _, Properties, "properties") \
  F(OUTCOME, _, Outcome, "outcome")     \
  F(U16, _, ID, "id")                   \
  F(STR, _, Name, "name")

#define EVENT_FIELDS_SourceDestFields(F) \
  F(STR, _, Address, "address")          \
  F(STR, _, Domain, "domain")            \
  F(STR, _, IP, "ip")                    \
  F(INT, _, Port, "port")                \
  F(INT, _, SizeInChar, "size_in_char")

#define EVENT_FIELDS_DLLFields(F)  \
  F(REF, HashFields, Hash, "hash") \
  F(STR, _, Name, "name")          \
  F(STR, _, Path, "path")

#define EVENT_FIELDS_DNSAnswerFields(F) \
  F(STR, _, Data, "data")               \
  F(STR, _, Name, "name")               \
  F(STR, _, Type, "type")               \
  F(U32, _, TTL, "ttl")

#define EVENT_FIELDS_DNSQuestionFields(F)          \
  F(STR, _, Name, "name")                          \
  F(STR, _, Type, "type")                          \
  F(STR, _, RegisteredDomain, "registered_domain") \
  F(STR, _, Subdomain, "subdomain")                \
  F(STR, _, TopLevelDomain, "top_level_domain")    \
  F(INT, _, SizeInChar, "size_in_char")            \
  F(STR, _, Class, "class")

#define EVENT_FIELDS_DNSFields(F)                 \
  F(REFLIST, DNSAnswerFields, Answers, "answers") \
  F(REF, DNSQuestionFields, Question, "question") \
  F(STR, _, ResponseCode, "response_code")        \
  F(STR, _, Type, "type")                         \
  F(STRS, _, ResolvedIP, "resolved_ip")           \
  F(STRS, _, HeaderFlags, "header_flags")         \
  F(STR, _, OpCode, "op_code")                    \
  F(U16, _, ID, "id")

#define EVENT_FIELDS_EventFields(F) \
  F(STR, _, Action, "action")       \
  F(STR, _, Kind, "kind")           \
  F(STR, _, Provider, "provider")   \
  F(OUTCOME, _, Outcome, "outcome") \
  F(STR, _, Reason, "reason")       \
  F(STRS, _, Category, "category")  \
  F(STRS, _, Type, "type")          \
  F(U16, _, Code, "code")           \
  F(STR, _, Start, "start")         \
  F(STR, _, End, "end")

#define EVENT_FIELDS_URLFields(F) \
  F(STR, _, Full, "full")         \
  F(STR, _, Domain, "domain")     \
  F(STR, _, Original, "original") \
  F(STR, _, Path, "path")         \
  F(STR, _, Scheme, "scheme")     \
  F(INT, _, Port, "port")

#define EVENT_FIELDS_AgentFields(F) \
  F(STR, _, ID, "id")               \
  F(STR, _, Version, "version")

#define EVENT_FIELDS_LogFileFields(F) F(STR, _, Path, "path")

#define EVENT_FIELDS_LogOriginFileFields(F) \
  F(STR, _, Name, "name")                   \
  F(STR, _, Function, "function")           \
  F(INT, _, Line, "line")

#define EVENT_FIELDS_LogOriginFields(F) F(REF, LogOriginFileFields, File, "file")

#define EVENT_FIELDS_LogFields(F)           \
  F(REF, LogFileFields, File, "file")       \
  F(REF, LogOriginFields, Origin, "origin") \
  F(STR, _, Level, "level")                 \
  F(STR, _, Logger, "logger")

#define EVENT_FIELDS_OSFields(F)  \
  F(STR, _, Family, "family")     \
  F(STR, _, Full, "full")         \
  F(STR, _, Kernel, "kernel")     \
  F(STR, _, Name, "name")         \
  F(STR, _, Platform, "platform") \
  F(STR, _, Type, "type")         \
  F(STR, _, Version, "version")

#define EVENT_FIELDS_HostFields(F) \
  F(REF, OSFields, Os, "os")       \
  F(STR, _, Hostname, "hostname")  \
  F(U64, _, Uptime, "uptime")      \
  F(IPS, _, IP, "ip")              \
  F(STR, _, Architecture, "architecture")

#define EVENT_FIELDS_NetworkFields(F) \
  F(STR, _, Transport, "transport")   \
  F(STR, _, Type, "type")             \
  F(DIRECTION, _, Direction, "direction")

#define EVENT_FIELDS_ThreadFields(F) \
  F(STR, _, Name, "name")            \
  F(INT, _, ID, "id")

#define EVENT_FIELDS_ProcessFields(F)              \
  F(REF, HashFields, Hash, "hash")                 \
  F(REF, ProcessFields, Parent, "parent")          \
  F(REF, ThreadFields, Thread, "thread")           \
  F(STR, _, CommandLine, "command_line")           \
  F(STR, _, Executable, "executable")              \
  F(STR, _, Name, "name")                          \
  F(STR, _, WorkingDirectory, "working_directory") \
  F(STRS, _, Args, "args")                         \
  F(INT, _, ArgsCount, "args_count")               \
  F(INT, _, Pid, "pid")                            \
  F(STR, _, Start, "start")

#define EVENT_FIELDS_RegistryDataFields(F) \
  F(STR, _, Strings, "strings")            \
  F(STR, _, Type, "type")

#define EVENT_FIELDS_RegistryFields(F)     \
  F(REF, RegistryDataFields, Data, "data") \
  F(STR, _, Hive, "hive")                  \
  F(STR, _, Key, "key")                    \
  F(STR, _, Path, "path")                  \
  F(STR, _, Value, "value")

#define EVENT_FIELDS_ContainerImageFields(F) F(STR, _, Name, "name")

#define EVENT_FIELDS_ContainerFields(F)        \
  F(STR, _, ID, "id")                          \
  F(STR, _, Name, "name")                      \
  F(LABELS, _, Labels, "labels")               \
  F(REF, ContainerImageFields, Image, "image") \
  F(STR, _, Runtime, "runtime")

#define EVENT_FIELDS_QueltaIOAgentFields(F) \
  F(F32_KEEP, _, CPUUsage, "cpu_usage")     \
  F(F32, _, MemoryUsage, "memory_usage")    \
  F(U64, _, Uptime, "uptime")               \
  F(U64, _, HeapSize, "heap_size")          \
  F(U64, _, StackSize, "stack_size")

#define EVENT_FIELDS_QueltaIOHostFields(F)       \
  F(U64, _, MemoryTotal, "memory_total")         \
  F(U64, _, MemoryAvailable, "memory_available") \
  F(F32, _, CPUUsage, "cpu_usage")               \
  F(F32, _, MemoryUsage, "memory_usage")

#define EVENT_FIELDS_QueltaIOProcessFields(F) \
  F(STR, _, GUID, "guid")                     \
  F(STR, _, ParentGUID, "parent_guid")

#define EVENT_FIELDS_QueltaIOExtendedProcessFields(F) \
  F(EMBED, ProcessFields, ProcessFields, "")          \
  F(EMBED, QueltaIOProcessFields, QueltaIOProcessFields, "")

#define EVENT_FIELDS_RepeatFields(F) F(INT, _, Count, "count")

#define EVENT_FIELDS_QueltaIOFields(F)                                   \
  F(REF, QueltaIOAgentFields, Agent, "agent")                            \
  F(REF, QueltaIOHostFields, Host, "host")                               \
  F(REF, QueltaIOProcessFields, Process, "process")                      \
  F(REF, QueltaIOExtendedProcessFields, SourceProcess, "source_process") \
  F(REF, QueltaIOExtendedProcessFields, TargetProcess, "target_process") \
  F(REF, FileFields, SourceFile, "source_file")                          \
  F(REF, RepeatFields, Repeat, "repeat")

#define EVENT_FIELDS_ECSEvent(F)                       \
  F(REF, ErrorFields, Error, "error")                  \
  F(REF, UserFields, User, "user")                     \
  F(REF, FileFields, File, "file")                     \
  F(REF, ActionFields, Action, "action")               \
  F(REF, SourceDestFields, Destination, "destination") \
  F(REF, DLLFields, DLL, "dll")                        \
  F(REF, DNSFields, DNS, "dns")                        \
  F(REF, EventFields, Event, "event")                  \
  F(REF, URLFields, URL, "url")                        \
  F(REF, AgentFields, Agent, "agent")                  \
  F(REF, LogFields, Log, "log")                        \
  F(REF, HostFields, Host, "host")                     \
  F(REF, NetworkFields, Network, "network")            \
  F(REF, ProcessFields, Process, "process")            \
  F(REF, RegistryFields, Registry, "registry")         \
  F(REF, QueltaIOFields, QueltaIO, "queltaio")         \
  F(REF, SourceDestFields, Source, "source")           \
  F(REF, ContainerFields, Container, "container")      \
  F(STR, _, Timestamp, "@timestamp")                   \
  F(STRS, _, Tags, "tags")

// Every record type, dependencies before their users (ECSEvent last).
#define EVENT_RECORDS(R)           \
  R(ErrorFields)                   \
  R(GroupFields)                   \
  R(UserFields)                    \
  R(HashFields)                    \
  R(FileFields)                    \
  R(ActionFields)                  \
  R(SourceDestFields)              \
  R(DLLFields)                     \
  R(DNSAnswerFields)               \
  R(DNSQuestionFields)             \
  R(DNSFields)                     \
  R(EventFields)                   \
  R(URLFields)                     \
  R(AgentFields)                   \
  R(LogFileFields)                 \
  R(LogOriginFileFields)           \
  R(LogOriginFields)               \
  R(LogFields)                     \
  R(OSFields)                      \
  R(HostFields)                    \
  R(NetworkFields)                 \
  R(ThreadFields)                  \
  R(ProcessFields)                 \
  R(RegistryDataFields)            \
  R(RegistryFields)                \
  R(ContainerImageFields)          \
  R(ContainerFields)               \
  R(QueltaIOAgentFields)           \
  R(QueltaIOHostFields)            \
  R(QueltaIOProcessFields)         \
  R(QueltaIOExtendedProcessFields) \
  R(RepeatFields)                  \
  R(QueltaIOFields)                \
  R(ECSEvent)
