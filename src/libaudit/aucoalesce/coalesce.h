// Turns the records of one reassembled audit event into one Event.
#pragma once

#include <memory>
#include <vector>

#include "kit/runtime/error.h"
#include "libaudit/aucoalesce/event.h"
#include "libaudit/aucoalesce/normalize.h"
#include "libaudit/auparse/message.h"

namespace aucoalesce {

// Coalesces the records of one event (in arrival order) with the built-in
// mappings. Fails only with "messages is empty" or "missing syscall message
// in compound event"; every other problem becomes a warning of the event.
// Reads the records' field maps, so one task at a time per record list.
runtime::Result<Event> CoalesceMessages(const std::vector<std::unique_ptr<auparse::AuditMessage>>& msgs);
// The same with the given mapping tables.
runtime::Result<Event> CoalesceMessages(const std::vector<std::unique_ptr<auparse::AuditMessage>>& msgs,
                                        const NormalizationTables& tables);

}  // namespace aucoalesce
