// JSON texts read into values in time linear in the text. nlohmann's own
// reader, building an ordered dict, looks up each key among the members
// before it, and scans the list or dict around each dict that ends: a dict
// of n members, or a list of n dicts, costs n^2. Here nlohmann's lexer and
// grammar read the text and this reader builds the value: members are
// appended, a key seen again is found by a scan of a small dict or by a
// table of a larger one's keys, and nothing is looked at twice.
#pragma once

#include <cstddef>
#include <string_view>

#include "query/vql/value.h"

namespace vql {

// Told each part as it is read, in the order of the text (nlohmann's
// parser callback sees the same parts in the same order); a false answer
// stops the read there.
class JSONTextWatcher {
 public:
  virtual ~JSONTextWatcher() = default;
  // A list or dict begins (before it is made).
  virtual bool Opened() = 0;
  // A dict member's key (before its member is made or found).
  virtual bool Key(std::string_view key) = 0;
  // A null, boolean, number or text, made but not yet placed.
  virtual bool Scalar(const Value& v) = 0;
  // A list or dict ends.
  virtual bool Closed() = 0;
};

struct JSONText {
  enum Status { kRead, kInvalid, kStopped };
  Status status = kInvalid;
  Value value;  // when kRead
};

// Reads `text` as exactly one JSON value with white space around it, as
// nlohmann's Value::parse reads it: an integer is unsigned without a
// minus sign, signed with one, and floating when it does not fit 64 bits
// (a float out of range is invalid); texts must be valid UTF-8 with valid
// escapes (a lone surrogate is invalid). A dict keeps its members in the
// order their keys first appear; a key seen again keeps its place and
// takes the later value. Iterative: a text nested deeply costs no stack,
// only the memory of its containers. A text longer than kMaxJSONTextBytes
// is invalid, unread (a dict's member positions are kept in 32 bits, and
// a member takes 5 bytes of text or more).
inline constexpr size_t kMaxJSONTextBytes = size_t{16} << 30;
JSONText ReadJSONText(std::string_view text, JSONTextWatcher& watcher);

}  // namespace vql
