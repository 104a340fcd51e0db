// The query language's value rules over the one dynamic value type:
// timestamps, truthiness, equality, ordering, text forms, grouping keys,
// the weight that bounds what a query may build, and hashed indexes over
// large constant lists and dicts.
//
// Values are json::Value. A timestamp is a binary value of subtype 't'
// holding seconds and nanoseconds since the Unix epoch; it never leaves
// the engine as such (Export turns it into its RFC 3339 text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kit/json/value.h"

namespace vql {

using Value = json::Value;

// ---- timestamps

struct Timestamp {
  int64_t sec = 0;
  int32_t nsec = 0;  // 0 .. 999999999
};

// The zero time (year 1), which is false.
inline constexpr int64_t kZeroTimeSeconds = -62135596800;

Value MakeTimestamp(Timestamp t);
bool IsTimestamp(const Value& v);
// Precondition: IsTimestamp(v).
Timestamp GetTimestamp(const Value& v);
// "2006-01-02T15:04:05.999999999Z": the fraction only when non-zero,
// trailing zeros cut.
std::string FormatTimestamp(Timestamp t);
// Seconds since the epoch as a number (integer when whole).
Value TimestampSeconds(Timestamp t);

// ---- the rules of the language

// False: null, false, numbers <= 0 (NaN too), "", empty lists and dicts,
// the zero time. True: everything else.
bool Truthy(const Value& v);

// The text a boolean is compared with: "Y", "y", "true" and "True" are true.
bool TextIsTrue(std::string_view s);

// `=`: numbers by value (1 = 1.0), strings exactly, a string never equals
// a number, a boolean equals a string when the string's truth (TextIsTrue)
// is its value, a timestamp equals a number of epoch seconds, lists element
// by element, dicts by keys and values in any order, null only null.
bool Equal(const Value& a, const Value& b);

// `<` and friends: -1, 0 or 1, or nothing when the two are not ordered
// (null on either side, and values that have no number to compare).
// Numbers by value, strings bytewise, timestamps as instants (a number or
// a string on the other side is epoch seconds), dicts by key count, lists
// by their first element (an empty list first), booleans false < true;
// other mixed types compare as numbers.
std::optional<int> Compare(const Value& a, const Value& b);

// A total order for sorting rows: numbers, booleans and timestamps by
// value, then strings bytewise, then lists (empty first, then by first
// element), then dicts (by key count), then null. Two values of one class
// that Compare orders keep that order.
int SortCompare(const Value& a, const Value& b);

// Appends a key under which values that are Equal group together (types
// kept apart: 1 and 1.0 share a key, 1 and "1" do not; dicts ignore their
// key order).
void AppendGroupKey(const Value& v, std::string& out);

// The text form: strings as they are, numbers as Go prints them (%v),
// booleans "true"/"false", null "", timestamps in RFC 3339, lists and
// dicts as compact JSON.
std::string ToText(const Value& v);
// Compact JSON, invalid UTF-8 replaced by U+FFFD; never throws.
std::string ToJSON(const Value& v);
// The type's name as typeof and %T give it ("int64", "string", ...).
std::string TypeName(const Value& v);

// Numbers: the value as a double (NaN for non-numbers; booleans are 0/1,
// timestamps epoch seconds).
double ToDouble(const Value& v);
// The value as a number when it has one: numbers themselves, booleans,
// timestamps (epoch seconds) and strings that read wholly as a number.
std::optional<Value> AsNumber(const Value& v);

// Replaces every timestamp inside `v` by its text, in place.
void Export(Value& v);

// ---- sizes

// What a value costs in memory, as the engine counts it against a query's
// budget: each node, each text and key with its bytes, each list and dict
// with its storage. An estimate of the allocator's use, close enough to
// bound a query's memory; never recurses (a value may nest deeply).
inline constexpr size_t kNodeBytes = 16;
inline constexpr size_t kTextBytes = 48;        // a text's own object, beside its bytes
inline constexpr size_t kContainerBytes = 56;   // a list's or dict's own storage, beside its elements
inline constexpr size_t kMemberBytes = 32;      // a dict member's key, beside its bytes
inline constexpr size_t kIndexEntryBytes = 48;  // one entry of a ValueIndex
inline size_t TextBytes(size_t size) { return kNodeBytes + kTextBytes + size; }
struct ValueSize {
  size_t bytes = 0;
  size_t depth = 0;  // 1 for a scalar, one more per list or dict around it
};
ValueSize Measure(const Value& v);
inline size_t ValueBytes(const Value& v) {
  // Scalars and texts without a walk: they are most of what is measured.
  if (v.is_string()) return TextBytes(v.get_ref<const std::string&>().size());
  if (!v.is_structured() && !v.is_binary()) return kNodeBytes;
  return Measure(v).bytes;
}

// At least the length of the value's JSON text (RowToJSON): control
// characters count 6 bytes, quotes and backslashes 2, and bytes of 0x80
// and above 3 (invalid UTF-8 becomes U+FFFD). Never recurses.
size_t JSONBound(const Value& v);

// The members of an ordered dict in order, appended without a look-up:
// the caller guarantees that `key` is not there yet.
void AppendMember(Value& object, std::string key, Value v);
// An ordered dict's members as the vector they are (index access).
using Members = Value::object_t::Container;
inline Members& MembersOf(Value& object) { return static_cast<Members&>(object.get_ref<Value::object_t&>()); }

// ---- hashed indexes over one list or dict

// A list's members for `IN` and a dict's keys for member access, each
// looked up in constant time. Built once per constant (or per bound
// variable); the indexed value must outlive the index. A list must not
// change; a dict may only grow at its end (Added) or have its members'
// values replaced, as set() does to a dict bound by LET <=.
class ValueIndex {
 public:
  // Lists and dicts of at least this many entries get an index.
  static constexpr size_t kMinEntries = 16;
  // A list's index views its elements: they must stay where they are
  // (moving `v` itself is fine) and unchanged while the index lives. A
  // dict's index holds positions in its members, so their storage may move.
  explicit ValueIndex(const Value& v);

  // For a list: whether some element is Equal to `x`.
  bool Contains(const Value& x) const;
  // For a dict: the member named `key` (exactly, else ignoring ASCII case).
  const Value* Member(std::string_view key) const;
  const Value* Exact(std::string_view key) const;
  // The position of the member named exactly `key`.
  std::optional<size_t> ExactPosition(std::string_view key) const;
  // The dict's last member was just appended (not used by shared
  // constants: only their owner's thread may call it).
  void Added();

 private:
  // List membership by class; containers and timestamps are scanned.
  std::unordered_set<std::string_view> strings_;
  std::unordered_set<int64_t> ints_;
  std::unordered_set<uint64_t> bigs_;  // above INT64_MAX
  std::unordered_set<double> floats_;  // not whole, or beyond the integers
  std::unordered_set<int64_t> ts_seconds_;
  bool has_null_ = false, has_true_ = false, has_false_ = false;
  bool has_true_text_ = false, has_other_text_ = false, has_ts_fraction_ = false;
  std::vector<const Value*> scanned_;
  // Dict keys as positions in the dict's members, hashed by the keys they
  // hold (so the members may move as they grow); the lower-case ones are
  // built on the first miss.
  // (No member initialisers: the set is default-made inside this class.)
  struct KeyHash {
    const Members* members;
    using is_transparent = void;
    size_t operator()(size_t pos) const;
    size_t operator()(std::string_view key) const;
  };
  struct KeyEqual {
    const Members* members;
    using is_transparent = void;
    bool operator()(size_t a, size_t b) const;
    bool operator()(std::string_view a, size_t b) const;
    bool operator()(size_t a, std::string_view b) const;
  };
  const Members* members_ = nullptr;  // the dict's own member list, which stays put when the dict moves
  std::unordered_set<size_t, KeyHash, KeyEqual> keys_;
  mutable std::once_flag folded_once_;
  mutable bool folded_built_ = false;  // written once inside folded_once_
  mutable std::unordered_map<std::string, size_t> folded_;
};

}  // namespace vql
