// ECS formatting of coalesced audit events: one aucoalesce::Event (names
// already resolved) becomes one pooled event::ECSEvent. Never fails and
// never drops an event; a missing input leaves its fields empty.
#pragma once

#include <string>
#include <string_view>

#include "event/event.h"
#include "libaudit/libaudit.h"

namespace audit {

// Event codes set by the formatting (event.code).
inline constexpr uint16_t kCodeProcessStart = 1;
inline constexpr uint16_t kCodeNetworkConnection = 3;
inline constexpr uint16_t kCodeProcessEnd = 5;
inline constexpr uint16_t kCodeFileCreation = 11;
inline constexpr uint16_t kCodeFileDeletion = 23;

inline constexpr std::string_view kProvider = "QUELTA-IO-Endpoint";

// A pooled event filled from `a`; the caller owns it (sends it on with
// ToRawEvent or drops it with Reset). Reads only `a`; safe to call from
// several threads at once.
event::ECSEvent* format(const aucoalesce::Event& a);

// A relative file path made absolute: against the process's working
// directory, else against the first PARENT path record (after the source
// record of a rename) whose name it does not already start with; else as
// it is.
std::string ResolveFullPath(const aucoalesce::Event& a, std::string_view path);

}  // namespace audit
