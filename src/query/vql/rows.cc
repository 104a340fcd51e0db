#include "query/vql/rows.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

#include "kit/text/ascii.h"

namespace vql {
namespace {

// One byte of kind, then what the kind needs: numbers as variable-length
// integers (signed ones zigzagged), texts and binary values with their
// length first, lists and dicts with their count first, then their
// elements (a dict's members as key, value).
enum Tag : uint8_t {
  kNull = 0,
  kFalse,
  kTrue,
  kInt,
  kUint,
  kFloat,
  kString,
  kArray,
  kObject,
  kBinary,
  kBinarySubtype,
};

// The lists and dicts being walked: the first few in place (a row nests
// little), deeper ones on the heap. Frame references stay good only until
// the next push.
template <typename Frame>
class WalkStack {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  Frame& back() { return size_ <= kInPlace ? near_[size_ - 1] : far_.back(); }
  void push_back(const Frame& f) {
    if (size_ < kInPlace)
      near_[size_] = f;
    else
      far_.push_back(f);
    ++size_;
  }
  void pop_back() {
    if (size_ > kInPlace) far_.pop_back();
    --size_;
  }

 private:
  static constexpr size_t kInPlace = 16;
  Frame near_[kInPlace];
  std::vector<Frame> far_;
  size_t size_ = 0;
};

// Writes `v` at `p`; returns the end.
char* WriteVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

size_t VarintLength(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// Appends to a string through a pointer: room is made ahead (the string
// grown, by doubling), then bytes are written where they go, without a
// check of the string's room per byte or per piece. The string gets its
// true length back at the end.
class Writer {
 public:
  // Past `limit` bytes (0: none) the writer stops: full() says so, and
  // nothing more is written.
  explicit Writer(std::string& out, size_t limit = 0) : out_(out), at_(out.size()), limit_(limit) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { out_.resize(at_); }

  bool full() const { return full_; }

  void Tagged(Tag tag, uint64_t v) {
    char* p = Room(1 + VarintLength(v));
    if (!p) return;
    *p++ = static_cast<char>(tag);
    Done(WriteVarint(p, v));
  }
  // A text with its length first (a member's name, or the bytes of a
  // text or binary value after its kind).
  void Text(std::string_view s) {
    // Exactly its room: a value written into a chunk made for its length
    // fills it.
    char* p = Room(VarintLength(s.size()) + s.size());
    if (!p) return;
    p = WriteVarint(p, s.size());
    std::memcpy(p, s.data(), s.size());
    Done(p + s.size());
  }
  void Byte(char c) {
    char* p = Room(1);
    if (!p) return;
    *p = c;
    Done(p + 1);
  }
  void Float(double d) {
    char* p = Room(1 + sizeof d);
    if (!p) return;
    *p = static_cast<char>(kFloat);
    std::memcpy(p + 1, &d, sizeof d);
    Done(p + 1 + sizeof d);
  }

 private:
  // Where `n` bytes may be written; null once full (nothing is written).
  char* Room(size_t n) {
    if (full_ || (limit_ && at_ + n > limit_)) {
      full_ = true;
      return nullptr;
    }
    if (out_.size() - at_ < n) {
      // Within the room the string has, when it has enough (a chunk made
      // for the value): it never moves then.
      size_t want = std::max({out_.size() * 2, at_ + n, size_t{256}});
      if (out_.capacity() >= at_ + n) want = std::min(want, out_.capacity());
      out_.resize(want);
    }
    return out_.data() + at_;
  }
  // The bytes written up to `end` (from Room's pointer).
  void Done(char* end) { at_ = static_cast<size_t>(end - out_.data()); }

  std::string& out_;
  size_t at_;
  size_t limit_;
  bool full_ = false;
};

// The same interface, counting what would be written.
class Counter {
 public:
  void Tagged(Tag, uint64_t v) { length_ += 1 + VarintLength(v); }
  void Text(std::string_view s) { length_ += VarintLength(s.size()) + s.size(); }
  void Byte(char) { ++length_; }
  void Float(double d) { length_ += 1 + sizeof d; }
  bool full() const { return false; }
  size_t length() const { return length_; }

 private:
  size_t length_ = 0;
};

uint64_t GetVarint(std::string_view data, size_t& pos) {
  uint64_t v = 0;
  for (int shift = 0; pos < data.size() && shift < 64; shift += 7) {
    auto b = static_cast<uint8_t>(data[pos++]);
    v |= uint64_t{b & 0x7Fu} << shift;
    if (!(b & 0x80)) break;
  }
  return v;
}

std::string_view GetText(std::string_view data, size_t& pos) {
  size_t n = GetVarint(data, pos);
  n = std::min(n, data.size() - pos);
  std::string_view s = data.substr(pos, n);
  pos += n;
  return s;
}

// Writes a scalar, or the head of a list or dict (its elements follow).
template <typename Out>
void PutHead(const Value& v, Out& out) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out.Byte(static_cast<char>(kNull));
      break;
    case Value::value_t::boolean:
      out.Byte(static_cast<char>(v.get<bool>() ? kTrue : kFalse));
      break;
    case Value::value_t::number_integer: {
      auto n = *v.get_ptr<const int64_t*>();
      out.Tagged(kInt, (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63));
      break;
    }
    case Value::value_t::number_unsigned:
      out.Tagged(kUint, *v.get_ptr<const uint64_t*>());
      break;
    case Value::value_t::number_float: {
      out.Float(*v.get_ptr<const double*>());
      break;
    }
    case Value::value_t::string:
      out.Byte(static_cast<char>(kString));
      out.Text(v.get_ref<const std::string&>());
      break;
    case Value::value_t::array:
      out.Tagged(kArray, v.size());
      break;
    case Value::value_t::object:
      out.Tagged(kObject, v.size());
      break;
    case Value::value_t::binary: {
      const auto& b = v.get_binary();
      if (b.has_subtype())
        out.Tagged(kBinarySubtype, b.subtype());
      else
        out.Byte(static_cast<char>(kBinary));
      out.Text(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      break;
    }
  }
}

// Writes `v` to `out`; returns its depth, or 0 once `out` is full.
template <typename Out>
size_t Encode(const Value& v, Out& out) {
  // Lists and dicts being written, with the next element to write.
  struct Frame {
    const Value* v;
    size_t next;
  };
  WalkStack<Frame> stack;
  size_t depth = 1;
  PutHead(v, out);
  if (v.is_structured() && !v.empty()) stack.push_back({&v, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.v->size()) {
      stack.pop_back();
      continue;
    }
    const Value* child;
    if (f.v->is_array()) {
      child = &(*f.v)[f.next];
    } else {
      const auto& member = MembersOf(const_cast<Value&>(*f.v))[f.next];
      out.Text(member.first);
      child = &member.second;
    }
    ++f.next;
    // Below every list and dict on the stack.
    depth = std::max(depth, stack.size() + 1);
    PutHead(*child, out);
    if (out.full()) return 0;
    if (child->is_structured() && !child->empty()) stack.push_back({child, 0});
  }
  return out.full() ? 0 : depth;
}

}  // namespace

size_t EncodeValue(const Value& v, std::string& s, size_t limit) {
  const size_t start = s.size();
  size_t depth = 0;
  {
    Writer out(s, limit);
    depth = Encode(v, out);
  }
  if (depth == 0) s.resize(start);
  return depth;
}

size_t EncodedLength(const Value& v) {
  Counter out;
  Encode(v, out);
  return out.length();
}

Value DecodeValue(std::string_view data, size_t* used) {
  size_t pos = 0;
  // Reads one scalar, or an empty list or dict with room for `count`.
  auto head = [&](size_t& count) -> Value {
    count = 0;
    if (pos >= data.size()) return Value();
    auto tag = static_cast<Tag>(data[pos++]);
    switch (tag) {
      case kNull:
        return Value();
      case kFalse:
        return Value(false);
      case kTrue:
        return Value(true);
      case kInt: {
        uint64_t z = GetVarint(data, pos);
        return Value(static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1)));
      }
      case kUint:
        return Value(GetVarint(data, pos));
      case kFloat: {
        double d = 0;
        if (pos + sizeof d <= data.size()) std::memcpy(&d, data.data() + pos, sizeof d);
        pos += sizeof d;
        return Value(d);
      }
      case kString:
        return Value(std::string(GetText(data, pos)));
      case kArray: {
        count = GetVarint(data, pos);
        Value out = Value::array();
        out.get_ref<Value::array_t&>().reserve(count);
        return out;
      }
      case kObject: {
        count = GetVarint(data, pos);
        Value out = Value::object();
        MembersOf(out).reserve(count);
        return out;
      }
      case kBinary:
      case kBinarySubtype: {
        uint64_t subtype = tag == kBinarySubtype ? GetVarint(data, pos) : 0;
        std::string_view bytes = GetText(data, pos);
        Value::binary_t::container_type c(bytes.begin(), bytes.end());
        return tag == kBinarySubtype ? Value::binary(std::move(c), subtype) : Value::binary(std::move(c));
      }
    }
    assert(false && "not an encoded value");
    return Value();
  };
  // Lists and dicts being filled, with the elements still to read. Their
  // storage was reserved for every element, so what points into it stays.
  struct Frame {
    Value* v;
    size_t left;
  };
  WalkStack<Frame> stack;
  size_t count = 0;
  Value root = head(count);
  if (count > 0) stack.push_back({&root, count});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.left == 0 || pos >= data.size()) {
      stack.pop_back();
      continue;
    }
    --f.left;
    Value* slot;
    if (f.v->is_array()) {
      f.v->push_back(head(count));
      slot = &f.v->back();
    } else {
      std::string key(GetText(data, pos));
      Value child = head(count);
      AppendMember(*f.v, std::move(key), std::move(child));
      slot = &MembersOf(*f.v).back().second;
    }
    if (count > 0) stack.push_back({slot, count});
  }
  if (used) *used = pos;
  return root;
}

namespace {

// Skips the scalar whose kind byte is at `pos` (a byte of no known kind
// counts as one); false, with `pos` unmoved, for a list or dict.
bool SkipScalar(std::string_view data, size_t& pos) {
  switch (static_cast<Tag>(data[pos])) {
    case kArray:
    case kObject:
      return false;
    case kInt:
    case kUint:
      (void)GetVarint(data, ++pos);
      return true;
    case kFloat:
      pos += 1 + sizeof(double);
      return true;
    case kBinarySubtype:
      (void)GetVarint(data, ++pos);
      (void)GetText(data, pos);
      return true;
    case kString:
    case kBinary:
      (void)GetText(data, ++pos);
      return true;
    default:
      ++pos;
      return true;
  }
}

}  // namespace

size_t EncodedSize(std::string_view data) {
  size_t pos = 0;
  // A scalar needs no walk.
  if (data.empty() || SkipScalar(data, pos)) return std::min(pos, data.size());
  // Lists and dicts being skipped, with their elements left (a dict's
  // members each start with their key, which has no kind byte).
  struct Frame {
    uint64_t left;
    bool object;
  };
  // Skips a scalar, or the head of a list or dict (then its frame).
  auto head = [&](WalkStack<Frame>& stack) {
    if (pos >= data.size() || SkipScalar(data, pos)) return;
    const bool object = static_cast<Tag>(data[pos++]) == kObject;
    uint64_t n = GetVarint(data, pos);
    if (n > 0) stack.push_back({n, object});
  };
  WalkStack<Frame> stack;
  head(stack);
  while (!stack.empty() && pos < data.size()) {
    Frame& f = stack.back();
    if (f.left == 0) {
      stack.pop_back();
      continue;
    }
    --f.left;
    if (f.object) (void)GetText(data, pos);
    head(stack);
  }
  return std::min(pos, data.size());
}

std::string_view FindEncodedMember(std::string_view data, std::string_view name) {
  if (data.empty() || static_cast<Tag>(data[0]) != kObject) return {};
  size_t pos = 1;
  const uint64_t members = GetVarint(data, pos);
  std::string_view folded;
  for (uint64_t i = 0; i < members && pos < data.size(); ++i) {
    std::string_view key = GetText(data, pos);
    if (pos >= data.size()) break;
    // A scalar is skipped at once; a list or dict is walked.
    size_t end = pos;
    if (!SkipScalar(data, end)) end = pos + EncodedSize(data.substr(pos));
    std::string_view value = data.substr(pos, std::min(end, data.size()) - pos);
    if (key == name) return value;
    if (folded.empty() && text::EqualFold(key, name)) folded = value;
    pos += value.size();
  }
  return folded;
}

namespace {

// What SortCompare looks at in an encoded value, found where it lies: its
// class (as ClassRank gives it), a text, a list's size and where its first
// element starts, a dict's size; a scalar of the numeric class is decoded
// (no allocation but for a binary value).
struct KeyView {
  int rank = 4;
  std::string_view text;     // rank 1
  uint64_t count = 0;        // rank 2 and 3
  std::string_view first;    // rank 2: from the first element on
  std::string_view encoded;  // rank 0 and 5: the scalar
};

KeyView ViewKey(std::string_view data) {
  KeyView k;
  if (data.empty()) return k;
  size_t pos = 1;
  switch (static_cast<Tag>(data[0])) {
    case kNull:
      return k;
    case kFalse:
    case kTrue:
    case kInt:
    case kUint:
    case kFloat:
      k.rank = 0;
      k.encoded = data;
      return k;
    case kString:
      k.rank = 1;
      k.text = GetText(data, pos);
      return k;
    case kArray:
      k.rank = 2;
      k.count = GetVarint(data, pos);
      k.first = data.substr(std::min(pos, data.size()));
      return k;
    case kObject:
      k.rank = 3;
      k.count = GetVarint(data, pos);
      return k;
    case kBinary:
    case kBinarySubtype: {
      // Timestamps are binary values of their own subtype, and sort as
      // numbers: the class needs the value.
      k.encoded = data;
      k.rank = IsTimestamp(DecodeValue(data)) ? 0 : 5;
      return k;
    }
  }
  return k;
}

}  // namespace

int CompareEncoded(std::string_view a, std::string_view b) {
  // Two texts or two integers, the keys sorted most: compared at once.
  if (!a.empty() && !b.empty() && a[0] == b[0]) {
    size_t pa = 1, pb = 1;
    switch (static_cast<Tag>(a[0])) {
      case kString: {
        int c = GetText(a, pa).compare(GetText(b, pb));
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
      }
      case kInt: {
        uint64_t x = GetVarint(a, pa), y = GetVarint(b, pb);
        auto sx = static_cast<int64_t>((x >> 1) ^ (~(x & 1) + 1));
        auto sy = static_cast<int64_t>((y >> 1) ^ (~(y & 1) + 1));
        return sx < sy ? -1 : (sx > sy ? 1 : 0);
      }
      case kUint: {
        uint64_t x = GetVarint(a, pa), y = GetVarint(b, pb);
        return x < y ? -1 : (x > y ? 1 : 0);
      }
      default:
        break;
    }
  }
  // A list compares by its first element: followed down, without recursion.
  for (;;) {
    KeyView x = ViewKey(a), y = ViewKey(b);
    if (x.rank != y.rank) return x.rank < y.rank ? -1 : 1;
    switch (x.rank) {
      case 0:
        return SortCompare(DecodeValue(x.encoded), DecodeValue(y.encoded));
      case 1: {
        int c = x.text.compare(y.text);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
      }
      case 2:
        if (x.count == 0 || y.count == 0) return x.count == y.count ? 0 : (x.count == 0 ? -1 : 1);
        a = x.first;
        b = y.first;
        continue;
      case 3:
        return x.count < y.count ? -1 : (x.count > y.count ? 1 : 0);
      default:
        return 0;
    }
  }
}

size_t RowStore::Append(const Value& row, std::string& scratch, size_t* depth) {
  scratch.clear();
  size_t d = EncodeValue(row, scratch);
  if (depth) *depth = d;
  return AppendEncoded(scratch);
}

Chunks::Place Chunks::MakeRoom(size_t n, size_t* grew) {
  constexpr size_t kFirstChunk = size_t{4} << 10;
  constexpr size_t kLargestChunk = size_t{1} << 20;
  size_t before = bytes_;
  if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < n) {
    size_t size = chunks_.empty() ? kFirstChunk : std::min(chunks_.back().capacity() * 2, kLargestChunk);
    size = std::max(size, n);
    size_t list_capacity = chunks_.capacity();
    chunks_.emplace_back();
    chunks_.back().reserve(size);
    bytes_ += chunks_.back().capacity() + (chunks_.capacity() - list_capacity) * sizeof(std::string);
  }
  if (grew) *grew += bytes_ - before;
  return Place{static_cast<uint32_t>(chunks_.size() - 1), static_cast<uint32_t>(chunks_.back().size())};
}

Chunks::Place Chunks::Put(std::string_view data, size_t* grew) {
  Place p = MakeRoom(data.size(), grew);
  chunks_.back().append(data);
  return p;
}

Chunks::Place Chunks::PutEncoded(const Value& v, size_t n, size_t* grew, size_t* depth) {
  Place p = MakeRoom(n, grew);
  // Written where it is kept: the chunk has the room, so it never moves.
  *depth = EncodeValue(v, chunks_.back());
  return p;
}

size_t Chunks::ReleaseBefore(uint32_t chunk) {
  size_t freed = 0;
  for (; released_ < chunk && released_ < chunks_.size(); ++released_) {
    freed += chunks_[released_].capacity();
    std::string().swap(chunks_[released_]);
  }
  bytes_ -= freed;
  return freed;
}

void Chunks::Overwrite(Place p, std::string_view data) {
  std::copy(data.begin(), data.end(), chunks_[p.chunk].begin() + p.offset);
}

size_t RowStore::AppendLarge(const Value& row, size_t n, size_t* grew) {
  size_t depth = 0;
  *grew = 0;
  Chunks::Place p = chunks_.PutEncoded(row, n, grew, &depth);
  size_t where_capacity = where_.capacity();
  where_.push_back(p);
  *grew += (where_.capacity() - where_capacity) * sizeof(Chunks::Place);
  bytes_ += *grew;
  return depth;
}

size_t RowStore::AppendEncoded(std::string_view data) {
  size_t grew = 0;
  Chunks::Place p = chunks_.Put(data, &grew);
  size_t where_capacity = where_.capacity();
  where_.push_back(p);
  grew += (where_.capacity() - where_capacity) * sizeof(Chunks::Place);
  bytes_ += grew;
  return grew;
}

size_t RowStore::ReleaseBefore(size_t i) {
  uint32_t chunk = i < where_.size() ? where_[i].chunk : UINT32_MAX;
  size_t freed = chunks_.ReleaseBefore(chunk);
  bytes_ -= freed;
  return freed;
}

std::string_view RowStore::BytesFrom(size_t i) const { return chunks_.From(where_[i]); }

Value RowStore::Get(size_t i) const { return DecodeValue(BytesFrom(i)); }

}  // namespace vql
