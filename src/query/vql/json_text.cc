#include "query/vql/json_text.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vql {
namespace {

// A dict up to this many members finds a key seen again by a scan; past
// it, by a table of its keys built then.
constexpr size_t kScannedMembers = 8;

// The positions of a dict's members by the hash of their keys, which are
// read where they lie (so the members may move as the dict grows). Open
// addressing with slots of 4 bytes, 2 to 4 per member: beside the 48
// bytes and more the budget counts for a member, the table, which lives
// only while its dict is read, adds little that is not counted.
class KeyTable {
 public:
  static constexpr size_t kNone = SIZE_MAX;

  // The position of the member named `key`; when there is none, kNone,
  // `key` being noted at members.size() (where the caller appends it).
  size_t Find(const Members& members, std::string_view key) {
    if (2 * (members.size() + 1) > slots_.size()) Rebuild(members);
    size_t mask = slots_.size() - 1;
    for (size_t i = std::hash<std::string_view>()(key) & mask;; i = (i + 1) & mask) {
      uint32_t slot = slots_[i];
      if (slot == 0) {
        slots_[i] = static_cast<uint32_t>(members.size() + 1);
        return kNone;
      }
      if (members[slot - 1].first == key) return slot - 1;
    }
  }

 private:
  void Rebuild(const Members& members) {
    size_t size = 16;
    while (size < 4 * (members.size() + 1)) size *= 2;
    slots_.assign(size, 0);
    for (size_t pos = 0; pos < members.size(); ++pos) {
      size_t i = std::hash<std::string_view>()(members[pos].first) & (size - 1);
      while (slots_[i] != 0) i = (i + 1) & (size - 1);
      slots_[i] = static_cast<uint32_t>(pos + 1);
    }
  }

  std::vector<uint32_t> slots_;  // a member's position + 1; 0 when free
};

// nlohmann's SAX events, building the value. The containers being read
// are on a stack of their own: each is the last element of the one below
// it, which does not grow while it is open, so pointers to them hold.
class Builder {
 public:
  explicit Builder(JSONTextWatcher& watcher) : watcher_(watcher) {}

  bool null() { return Scalar(Value(nullptr)); }
  bool boolean(bool b) { return Scalar(Value(b)); }
  bool number_integer(Value::number_integer_t n) { return Scalar(Value(n)); }
  bool number_unsigned(Value::number_unsigned_t n) { return Scalar(Value(n)); }
  bool number_float(Value::number_float_t x, const Value::string_t&) { return Scalar(Value(x)); }
  bool string(Value::string_t& s) { return Scalar(Value(s)); }
  bool binary(Value::binary_t& b) { return Scalar(Value(std::move(b))); }  // never from a text

  bool start_object(size_t) { return Open(Value::value_t::object); }
  bool start_array(size_t) { return Open(Value::value_t::array); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(Value::string_t& key) {
    if (!watcher_.Key(key)) return Stop();
    Container& dict = open_.back();
    Members& members = MembersOf(*dict.value);
    if (!dict.keys && members.size() > kScannedMembers) dict.keys = std::make_unique<KeyTable>();
    size_t at = KeyTable::kNone;
    if (dict.keys) {
      at = dict.keys->Find(members, key);
    } else {
      for (size_t i = 0; i < members.size() && at == KeyTable::kNone; ++i)
        if (members[i].first == key) at = i;
    }
    if (at == KeyTable::kNone) {
      members.emplace_back(key, nullptr);
      at = members.size() - 1;
    }
    member_ = &members[at].second;  // a key seen again takes the later value in its first place
    return true;
  }

  bool parse_error(size_t, const std::string&, const Value::exception&) {
    invalid_ = true;
    return false;
  }

  JSONText Result() && {
    JSONText out;
    if (invalid_) {
      out.status = JSONText::kInvalid;
    } else if (stopped_) {
      out.status = JSONText::kStopped;
    } else {
      out.status = JSONText::kRead;
      out.value = std::move(root_);
    }
    return out;
  }

 private:
  struct Container {
    Value* value;
    std::unique_ptr<KeyTable> keys;  // a dict's, past kScannedMembers
  };

  bool Stop() {
    stopped_ = true;
    return false;
  }

  // Where a value read goes: the root, the end of the open list, or the
  // member whose key was just read.
  Value* Place(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *open_.back().value;
    if (top.is_array()) {
      auto& list = top.get_ref<Value::array_t&>();
      list.push_back(std::move(v));
      return &list.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  bool Scalar(Value v) {
    if (!watcher_.Scalar(v)) return Stop();
    Place(std::move(v));
    return true;
  }

  bool Open(Value::value_t type) {
    if (!watcher_.Opened()) return Stop();
    open_.push_back({Place(Value(type)), nullptr});
    return true;
  }

  bool Close() {
    if (!watcher_.Closed()) return Stop();
    open_.pop_back();
    return true;
  }

  JSONTextWatcher& watcher_;
  Value root_;
  std::vector<Container> open_;
  Value* member_ = nullptr;  // the member whose value comes next
  bool invalid_ = false;
  bool stopped_ = false;
};

}  // namespace

JSONText ReadJSONText(std::string_view text, JSONTextWatcher& watcher) {
  if (text.size() > kMaxJSONTextBytes) return {};
  Builder builder(watcher);
  // Strict: nothing but white space may follow the value.
  (void)Value::sax_parse(text, &builder);  // the builder knows how it ended
  return std::move(builder).Result();
}

}  // namespace vql
