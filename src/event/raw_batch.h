// The one place where the delivery pipeline touches the raw event type:
// its bytes, how to make one, and its JSON string form inside documents.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "event/event.h"
#include "kit/runtime/error.h"

namespace event {

inline std::string_view RawBytes(const event::RawEvent& e) { return e.view(); }
inline event::RawEvent MakeRaw(std::string bytes) { return event::RawEvent(std::move(bytes)); }

// Appends `events` as a JSON array of strings, each the text of one event
// (no HTML escaping, invalid UTF-8 replaced by U+FFFD; an absent event
// as null).
void AppendEventsArray(std::string& out, const std::vector<event::RawEvent>& events);

// Reads a JSON array of strings back into raw events, each element through
// RawEvent::UnmarshalJSON: a null element gives an empty event; any other
// non-string element, or a document that is not an array, is an error.
// The JSON null document is refused too: a spool file must hold a list.
runtime::Result<std::vector<event::RawEvent>> DecodeEventsArray(std::string_view text);

}  // namespace event
