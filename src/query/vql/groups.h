// The groups of one GROUP BY, kept flat so that a million of them fit in a
// query's budget: each group's key and last row encoded in chunks, its
// number found through one open-addressing table, and the state of each
// aggregate call site in a column of its own, one slot per group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "query/vql/internal.h"
#include "query/vql/rows.h"

namespace vql {

class GroupTable {
 public:
  GroupTable() = default;
  GroupTable(const GroupTable&) = delete;
  GroupTable& operator=(const GroupTable&) = delete;

  // The number of the group of `key`, made when new: groups are numbered
  // from 0 in the order they were first seen.
  uint32_t Find(std::string_view key);
  size_t size() const { return groups_.size(); }

  // Moves group `g`'s aggregate states into `bin` and back. The bin is the
  // one used for every group: its entries are the table's columns in the
  // same order (sites first met in a row come after them, and get a
  // column of their own when saved).
  void Load(uint32_t g, AggBin& bin);
  void Save(uint32_t g, AggBin& bin);
  // The state of `site` in group `g`, or null when the site was never
  // met.
  AggState Take(uint32_t g, const Expr* site);

  // The group's last row (encoded), replaced by each of its rows; true
  // when it took new room (the table may have grown).
  bool SetRow(uint32_t g, std::string_view encoded);
  Value Row(uint32_t g) const;
  bool HasRow(uint32_t g) const { return groups_[g].row.size > 0; }

  // What the table takes in memory: groups, keys, rows, index and slots
  // (not what aggregates hold themselves: see held()).
  size_t bytes() const;
  // What the aggregates' states hold (their own accounting, AggState.bytes).
  size_t held() const { return held_; }

 private:
  // Encoded keys or rows: where each lies, and its size.
  struct Place {
    Chunks::Place at;
    uint32_t size = 0;
  };
  struct Arena {
    Place Put(std::string_view bytes);
    std::string_view At(const Place& p) const { return chunks.From(p.at).substr(0, p.size); }
    // Overwrites the bytes at `p` (the new ones no longer than p.size).
    void Overwrite(Place& p, std::string_view bytes);
    Chunks chunks;
    size_t live = 0;      // bytes in use
    size_t appended = 0;  // bytes put (the difference: replaced rows)
  };
  struct Group {
    Place key;
    Place row;
    uint32_t room = 0;  // bytes the row's place can take
    uint32_t hash = 0;
  };
  struct Slot {
    Value value;
    uint32_t bytes = 0;
    bool set = false;
  };
  struct Column {
    const Expr* site;
    std::vector<Slot> slots;  // one per group
  };

  void Grow();
  void CompactRows();

  std::vector<Group> groups_;
  Arena keys_;
  Arena rows_;
  std::vector<uint32_t> index_;  // group number + 1; 0 is free
  std::vector<Column> columns_;
  std::unordered_map<const Expr*, size_t> column_of_;
  // rate()'s previous point, for the few sites that use it: by site column
  // and group (the values are counted in the state's bytes).
  std::unordered_map<uint64_t, std::pair<Value, Value>> previous_;
  size_t held_ = 0;
};

}  // namespace vql
