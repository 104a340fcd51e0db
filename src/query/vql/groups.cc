#include "query/vql/groups.h"

#include <algorithm>
#include <cassert>
#include <functional>

#include "query/vql/rows.h"

namespace vql {
namespace {

// Replaced rows are let go once they outweigh the live ones and this.
constexpr size_t kCompactAbove = size_t{1} << 20;
// About what one entry of rate()'s side table takes (a node of the map).
constexpr size_t kPreviousEntryBytes = 96;

uint32_t HashOf(std::string_view key) { return static_cast<uint32_t>(std::hash<std::string_view>()(key)); }

}  // namespace

GroupTable::Place GroupTable::Arena::Put(std::string_view data) {
  Place p{chunks.Put(data, nullptr), static_cast<uint32_t>(data.size())};
  live += data.size();
  appended += data.size();
  return p;
}

void GroupTable::Arena::Overwrite(Place& p, std::string_view data) {
  chunks.Overwrite(p.at, data);
  live = live - p.size + data.size();
  p.size = static_cast<uint32_t>(data.size());
}

size_t GroupTable::bytes() const {
  size_t n = keys_.chunks.bytes() + rows_.chunks.bytes() + groups_.capacity() * sizeof(Group) +
             index_.capacity() * sizeof(uint32_t) + columns_.capacity() * sizeof(Column) +
             previous_.size() * kPreviousEntryBytes;
  for (const auto& c : columns_) n += c.slots.capacity() * sizeof(Slot);
  return n;
}

void GroupTable::Grow() {
  size_t size = std::max<size_t>(16, index_.size() * 2);
  index_.assign(size, 0);
  size_t mask = size - 1;
  for (size_t g = 0; g < groups_.size(); ++g) {
    size_t i = groups_[g].hash & mask;
    while (index_[i]) i = (i + 1) & mask;
    index_[i] = static_cast<uint32_t>(g + 1);
  }
}

uint32_t GroupTable::Find(std::string_view key) {
  if (index_.empty()) Grow();
  uint32_t hash = HashOf(key);
  size_t mask = index_.size() - 1;
  size_t i = hash & mask;
  for (; index_[i]; i = (i + 1) & mask) {
    const Group& g = groups_[index_[i] - 1];
    if (g.hash == hash && keys_.At(g.key) == key) return index_[i] - 1;
  }
  auto g = static_cast<uint32_t>(groups_.size());
  Group fresh;
  fresh.key = keys_.Put(key);
  fresh.hash = hash;
  groups_.push_back(fresh);
  for (auto& c : columns_) c.slots.emplace_back();
  index_[i] = g + 1;
  // At most half full, so that a probe stays short.
  if (groups_.size() * 2 > index_.size()) Grow();
  return g;
}

void GroupTable::Load(uint32_t g, AggBin& bin) {
  for (size_t c = 0; c < columns_.size(); ++c) {
    Slot& slot = columns_[c].slots[g];
    assert(c >= bin.size() || bin.site(c) == columns_[c].site);
    AggState& st = c < bin.size() ? bin.state(c) : bin[columns_[c].site];
    // Moved field by field: a state and a slot are moved for every row.
    st.set = slot.set;
    st.value = std::move(slot.value);
    st.bytes = slot.bytes;
    held_ -= slot.bytes;
    slot.set = false;
    slot.bytes = 0;
    if (previous_.empty()) continue;
    auto prev = previous_.find((uint64_t{c} << 32) | g);
    if (prev != previous_.end()) {
      st.prev_x = std::move(prev->second.first);
      st.prev_y = std::move(prev->second.second);
      previous_.erase(prev);
    }
  }
}

void GroupTable::Save(uint32_t g, AggBin& bin) {
  for (size_t c = 0; c < bin.size(); ++c) {
    const Expr* site = bin.site(c);
    assert(c <= columns_.size() && (c == columns_.size() || columns_[c].site == site));
    if (c == columns_.size()) {
      columns_.push_back(Column{site, std::vector<Slot>(groups_.size())});
      column_of_.emplace(site, c);
    }
    AggState& st = bin.state(c);
    Slot& slot = columns_[c].slots[g];
    slot.set = st.set;
    std::shared_ptr<Value> list = std::move(st.list);
    // The list holds the state only once enumerate() took it from `value`
    // (where Load put it) in this group's rows: a row that did not reach
    // the call leaves the list in `value`, and the place empty.
    const bool in_list = list && st.value.is_null();
    if (in_list && list.use_count() == 1) {
      slot.value = std::move(*list);
      *list = Value();
    } else {
      // A value moved from is left null.
      slot.value = in_list ? *list : std::move(st.value);
    }
    slot.bytes = static_cast<uint32_t>(st.bytes);
    held_ += st.bytes;
    if (!st.prev_x.is_null() || !st.prev_y.is_null())
      previous_[(uint64_t{c} << 32) | g] = {std::exchange(st.prev_x, Value()), std::exchange(st.prev_y, Value())};
    st.set = false;
    st.bytes = 0;
    // The list's place serves the next group's row.
    if (list && list.use_count() == 1) st.list = std::move(list);
  }
}

AggState GroupTable::Take(uint32_t g, const Expr* site) {
  AggState st;
  auto c = column_of_.find(site);
  if (c == column_of_.end()) return st;
  Slot& slot = columns_[c->second].slots[g];
  st.set = slot.set;
  st.value = std::move(slot.value);
  st.bytes = slot.bytes;
  held_ -= slot.bytes;
  slot = Slot();
  return st;
}

bool GroupTable::SetRow(uint32_t g, std::string_view encoded) {
  Group& gr = groups_[g];
  if (gr.room >= encoded.size() && gr.room > 0) {
    rows_.Overwrite(gr.row, encoded);
    return false;
  }
  rows_.live -= gr.row.size;
  gr.row = rows_.Put(encoded);
  gr.room = gr.row.size;
  // Rows that outgrew their place leave it behind: once that is more than
  // what is in use (and 1 MiB), the rows move to fresh chunks.
  if (rows_.appended - rows_.live > std::max(rows_.live, kCompactAbove)) CompactRows();
  return true;
}

Value GroupTable::Row(uint32_t g) const {
  const Group& gr = groups_[g];
  if (gr.row.size == 0) return Value::object();
  return DecodeValue(rows_.At(gr.row));
}

void GroupTable::CompactRows() {
  Arena fresh;
  for (auto& gr : groups_) {
    if (gr.room == 0) continue;
    std::string_view at = rows_.At(gr.row);
    Place p = fresh.Put(at);
    gr.row = p;
    gr.room = p.size;
  }
  rows_ = std::move(fresh);
}

}  // namespace vql
