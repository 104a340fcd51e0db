// Rows a query keeps in bulk (the rows of LET <= SELECT, the rows ORDER BY
// sorts, the groups of GROUP BY), each kept as a compact encoding of its
// value instead of the value itself: a dict of a few short members costs
// about a hundred bytes as a value, and a dozen encoded, so a million of
// them stay well within a query's memory budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "query/vql/value.h"

namespace vql {

// The encoding of one value: exact for every kind a query makes (signed
// and unsigned integers stay apart, binary values keep their subtype,
// dicts their member order). Neither call recurses: a value may nest
// deeply. Appends to `out`; returns the value's depth, as Measure gives
// it. With a `limit`, it stops once `out` would pass that many bytes in
// all, and returns 0 with what it wrote taken back.
size_t EncodeValue(const Value& v, std::string& out, size_t limit = 0);
// The length of `v`'s encoding (a walk; nothing is written).
size_t EncodedLength(const Value& v);
// Decodes the value that starts at `data`; `used` gets its length. Only
// for what EncodeValue wrote (checked in debug builds only).
Value DecodeValue(std::string_view data, size_t* used = nullptr);

// The length of the encoded value that starts at `data` (without decoding
// it).
size_t EncodedSize(std::string_view data);
// The encoding of member `name` of the encoded dict at `data`, found where
// it lies: the first member of exactly that name, else the first whose
// name equals it ignoring ASCII case (as a member is looked up in a
// value); the other members are skipped, not decoded. Empty when `data` is
// no dict or has no such member.
std::string_view FindEncodedMember(std::string_view data, std::string_view name);
// SortCompare of two encoded values, where they lie: what it looks at (a
// text, a number, a list's first element, a dict's size) is read from the
// encoding; only a number or a timestamp is decoded, never a list or dict.
int CompareEncoded(std::string_view a, std::string_view b);

// A buffer a value is encoded into before it is kept, reused from value to
// value. One grown past kKeptScratch is let go once used, so that a large
// row's encoding lasts no longer than the row (its reader counts
// capacity() as the row's work while it is used).
inline constexpr size_t kKeptScratch = size_t{64} << 10;
inline void DoneWithScratch(std::string& scratch) {
  if (scratch.capacity() > kKeptScratch) std::string().swap(scratch);
}

// Bytes appended in chunks that are never moved or grown, so that what is
// kept grows without copying what it holds and a place stays good: chunks
// start at 4 KiB (a query keeping three rows takes little) and double up
// to 1 MiB; a larger piece gets a chunk of its own size.
class Chunks {
 public:
  struct Place {
    uint32_t chunk = 0;
    uint32_t offset = 0;
  };
  // Appends `data`; `grew` gets the bytes the storage grew by.
  Place Put(std::string_view data, size_t* grew);
  // Appends the encoding of `v`, `n` bytes long (EncodedLength), written
  // in place; `depth` gets its depth.
  Place PutEncoded(const Value& v, size_t n, size_t* grew, size_t* depth);
  // From `p` to its chunk's end.
  std::string_view From(Place p) const { return std::string_view(chunks_[p.chunk]).substr(p.offset); }
  // Writes `data` over what is at `p` (no longer than what was put there).
  void Overwrite(Place p, std::string_view data);
  // Lets go of the chunks before `chunk`, whose bytes nobody reads any
  // more; returns the bytes let go.
  size_t ReleaseBefore(uint32_t chunk);
  // The chunks' storage and their list.
  size_t bytes() const { return bytes_; }

 private:
  std::vector<std::string> chunks_;
  // Where `n` more bytes go: the last chunk, or a new one.
  Place MakeRoom(size_t n, size_t* grew);

  size_t bytes_ = 0;
  uint32_t released_ = 0;  // chunks before this one are let go
};

// An append-only list of encoded rows, read by position. Its storage
// grows by chunks (never by copying what it holds), so what it takes is
// about what it holds.
class RowStore {
 public:
  RowStore() = default;
  RowStore(const RowStore&) = delete;
  RowStore& operator=(const RowStore&) = delete;

  // Appends the encoding of `row`, made in `scratch`; returns the bytes
  // the store grew by (what the caller counts in its budget, with the
  // scratch's while it holds the encoding). `depth` gets the row's depth.
  size_t Append(const Value& row, std::string& scratch, size_t* depth = nullptr);
  // The same, but a row whose encoding would pass kKeptScratch is
  // measured first and written straight into the store, once
  // `may_take(its length)` says so: no copy of it is made beside the store
  // (false, with nothing appended, when it says no). `grew` gets the bytes
  // the store grew by.
  template <typename MayTake>
  bool Append(const Value& row, std::string& scratch, MayTake&& may_take, size_t* grew, size_t* depth = nullptr) {
    scratch.clear();
    size_t d = EncodeValue(row, scratch, kKeptScratch);
    if (d > 0) {
      *grew = AppendEncoded(scratch);
    } else {
      size_t n = EncodedLength(row);
      if (!may_take(n)) return false;
      d = AppendLarge(row, n, grew);
    }
    if (depth) *depth = d;
    return true;
  }
  // The same for what is encoded already (one value or several in turn).
  size_t AppendEncoded(std::string_view bytes);
  // A row `n` bytes long encoded (EncodedLength), written in place;
  // returns its depth.
  size_t AppendLarge(const Value& row, size_t n, size_t* grew);
  // The row at `i` (< size()).
  Value Get(size_t i) const;
  // The stored bytes from where row `i` starts to its chunk's end (the
  // row, and the rows stored after it in the same chunk).
  std::string_view BytesFrom(size_t i) const;
  size_t size() const { return where_.size(); }
  // For a reader that is done with the rows before `i` and with the store
  // once it has read them all (nobody else reads it): lets go of the
  // chunks that hold only rows before `i`; returns the bytes let go.
  size_t ReleaseBefore(size_t i);
  // What the store takes in memory: its chunks and its index.
  size_t bytes() const { return bytes_; }

 private:
  Chunks chunks_;
  std::vector<Chunks::Place> where_;
  size_t bytes_ = 0;
};

}  // namespace vql
