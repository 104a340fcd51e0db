// The built-in plugins: info, scope, foreach, if, chain (and combine),
// switch, flatten, items, range, column_filter. They run on the
// evaluation's own thread and stream their rows to the SELECT reading
// them; queries given as arguments run lazily, only as far as needed.
#include <re2/re2.h>

#include "query/vql/internal.h"

namespace vql {
namespace {

const Value kNull;

Value AsRow(Value&& item) {
  if (item.is_object()) return std::move(item);
  Value row = Value::object();
  AppendMember(row, "_value", std::move(item));
  return row;
}

void Info(Call& c, const Source&, RowSink sink) {
  c.eng().NoteTimestamp();
  // One row: whether the reader wants more does not matter.
  (void)sink(HostInfoRow());
}

// One row: whether the reader wants more does not matter.
void ScopePlugin(Call&, const Source&, RowSink sink) { (void)sink(Value::object()); }

void Foreach(Call& c, const Source&, RowSink sink) {
  Engine& eng = c.eng();
  const std::string column = c.String("column");
  const bool has_query = c.Has("query");
  const Expr* query = c.ExprOf("query");
  Val spread_query;
  if (has_query && !query) spread_query = c.Get("query");  // spread arguments are values already
  // workers and async would run items in parallel with no order kept; one
  // after the other is one such order.
  auto per_item = [&](Value&& item) -> bool {
    Value row = AsRow(std::move(item));
    if (!column.empty()) {
      auto it = row.find(column);
      if (it == row.end()) return true;
      if (it->is_array()) {
        for (auto& x : *it)
          if (!sink(AsRow(std::move(x)))) return false;
        return !eng.Stopped();
      }
      return sink(AsRow(std::move(*it)));
    }
    if (!has_query) return sink(std::move(row));
    Env child;
    child.parent = c.env();
    child.kind = Env::Kind::kRow;
    child.row = &row;
    bool go_on = true;
    auto forward = [&](Value&& r) {
      go_on = sink(std::move(r));
      return go_on;
    };
    if (query)
      eng.Iterate(*query, &child, RowSink(forward));
    else
      eng.IterateValue(*spread_query, RowSink(forward));
    return go_on && !eng.Stopped();
  };
  c.Iterate("row", RowSink(per_item));
}

// Whether an argument is true; a query is true when it gives a row (only
// the first one is run for).
bool ArgTrue(Call& c, std::string_view name) {
  const Expr* e = c.ExprOf(name);
  if (e && e->kind == Expr::Kind::kSubquery) {
    bool any = false;
    auto first = [&](Value&&) {
      any = true;
      return false;
    };
    c.eng().Iterate(*e, c.env(), RowSink(first));
    return any;
  }
  return Truthy(*c.Get(name));
}

void IfPlugin(Call& c, const Source&, RowSink sink) {
  bool cond = ArgTrue(c, "condition");
  if (c.eng().Stopped()) return;
  c.Iterate(cond ? "then" : "else", sink);
}

void Chain(Call& c, const Source&, RowSink sink) {
  for (const auto& name : c.Names()) {
    if (name == "async") continue;  // interleaving is one of the orders; ours is the written one
    if (!c.Iterate(name, sink) || c.eng().Stopped()) return;
  }
}

void Switch(Call& c, const Source&, RowSink sink) {
  for (const auto& name : c.Names()) {
    bool any = false, go_on = true;
    auto forward = [&](Value&& r) {
      any = true;
      go_on = sink(std::move(r));
      return go_on;
    };
    c.Iterate(name, RowSink(forward));
    if (any || !go_on || c.eng().Stopped()) return;
  }
}

// Each row once per combination of the elements of its list columns (an
// empty list counts as one null).
void Flatten(Call& c, const Source&, RowSink sink) {
  Engine& eng = c.eng();
  auto per_row = [&](Value&& item) -> bool {
    Value row = AsRow(std::move(item));
    std::vector<size_t> lists;
    auto& members = MembersOf(row);
    for (size_t i = 0; i < members.size(); ++i)
      if (members[i].second.is_array()) lists.push_back(i);
    if (lists.empty()) return sink(std::move(row));
    std::vector<size_t> at(lists.size(), 0);
    std::vector<Value> originals;
    for (size_t i : lists) originals.push_back(std::move(members[i].second));
    for (;;) {
      // Each combination is a copy of the row, counted until read.
      size_t mark = eng.Mark();
      Value out = Value::object();
      size_t li = 0;
      for (size_t i = 0; i < members.size(); ++i) {
        const Value* v = &members[i].second;
        if (li < lists.size() && lists[li] == i) {
          v = originals[li].empty() ? &kNull : &originals[li][at[li]];
          ++li;
        }
        if (!eng.Built(kMemberBytes + members[i].first.size() + ValueBytes(*v))) return false;
        AppendMember(out, members[i].first, *v);
      }
      bool go_on = sink(std::move(out));
      eng.Reset(mark);
      if (!go_on || !eng.CheckCancel()) return false;
      size_t k = lists.size();
      while (k > 0) {
        --k;
        size_t n = std::max<size_t>(originals[k].size(), 1);
        if (++at[k] < n) break;
        at[k] = 0;
        if (k == 0) return true;
      }
    }
  };
  c.Iterate("query", RowSink(per_row));
}

void ItemsPlugin(Call& c, const Source&, RowSink sink) {
  Engine& eng = c.eng();
  Val item = c.Get("item");
  // Each row holds a copy of its value, counted until read.
  auto one = [&](Value key, const Value& v) {
    size_t mark = eng.Mark();
    bool go_on = eng.Built(ValueBytes(key) + ValueBytes(v) + kNodeBytes + kContainerBytes + 2 * kMemberBytes) &&
                 sink(Value::object({{"_key", std::move(key)}, {"_value", v}}));
    eng.Reset(mark);
    return go_on && eng.CheckCancel();
  };
  if (item->is_object()) {
    for (auto it = item->begin(); it != item->end(); ++it)
      if (!one(Value(it.key()), *it)) return;
    return;
  }
  if (!item->is_array()) return;
  for (size_t i = 0; i < item->size(); ++i)
    if (!one(Value(static_cast<int64_t>(i)), (*item)[i])) return;
}

void Range(Call& c, const Source&, RowSink sink) {
  Engine& eng = c.eng();
  int64_t start = c.Int("start").value_or(0);
  auto end = c.Int("end");
  int64_t step = c.Int("step").value_or(1);
  if (!end || step == 0) {
    eng.FunctionFailed("range", !end ? "end must be given" : "step must not be 0");
    return;
  }
  for (int64_t i = start; step > 0 ? i < *end : i > *end;) {
    Value row = Value::object();
    AppendMember(row, "_value", i);
    if (!sink(std::move(row)) || !eng.CheckCancel()) return;
    if (__builtin_add_overflow(i, step, &i)) return;
  }
}

void ColumnFilter(Call& c, const Source&, RowSink sink) {
  Engine& eng = c.eng();
  auto patterns = [&](std::string_view name, std::vector<std::shared_ptr<const re2::RE2>>& out) {
    Val v = c.Get(name);
    Value list = v->is_array() ? std::move(v).take() : (v->is_null() ? Value::array() : Value::array({*v}));
    for (const auto& p : list) {
      std::string err;
      auto re = eng.Regex(ToText(p), &err);
      if (!re) {
        eng.FunctionFailed("column_filter", err);
        return false;
      }
      out.push_back(re);
    }
    return true;
  };
  std::vector<std::shared_ptr<const re2::RE2>> include, exclude;
  if (!patterns("include", include) || !patterns("exclude", exclude)) return;
  auto per_row = [&](Value&& item) -> bool {
    Value row = AsRow(std::move(item));
    Value out = Value::object();
    for (auto it = row.begin(); it != row.end(); ++it) {
      bool keep = include.empty();
      for (const auto& re : include) keep = keep || re2::RE2::PartialMatch(it.key(), *re);
      for (const auto& re : exclude) keep = keep && !re2::RE2::PartialMatch(it.key(), *re);
      if (keep) AppendMember(out, it.key(), std::move(*it));
    }
    return sink(std::move(out));
  };
  c.Iterate("query", RowSink(per_row));
}

}  // namespace

const std::vector<BuiltinPlugin>& BuiltinPlugins() {
  static const std::vector<BuiltinPlugin> kTable = {
      {"info", Info, {}},
      {"scope", ScopePlugin, {}},
      {"foreach", Foreach, {"row", "query", "column", "workers", "async"}},
      {"if", IfPlugin, {"condition", "then", "else"}},
      {"chain", Chain, {}, true},
      {"combine", Chain, {}, true},
      {"switch", Switch, {}, true},
      {"flatten", Flatten, {"query"}},
      {"items", ItemsPlugin, {"item"}},
      {"range", Range, {"start", "end", "step"}},
      {"column_filter", ColumnFilter, {"query", "include", "exclude"}},
  };
  return kTable;
}

const BuiltinPlugin* FindBuiltinPlugin(std::string_view name) {
  for (const auto& p : BuiltinPlugins())
    if (name == p.name) return &p;
  return nullptr;
}

}  // namespace vql
