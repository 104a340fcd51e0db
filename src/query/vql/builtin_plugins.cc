// The built-in plugins: info, scope, foreach, if, chain (and combine),
// switch, flatten, items, range, column_filter, parse_csv. They run on the
// evaluation's own thread and stream their rows to the SELECT reading
// them; queries given as arguments run lazily, only as far as needed.
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/utils/file.h"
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

// ---- parse_csv

// Records of CSV text (RFC 4180): fields separated by commas, records by
// CRLF or LF; a field in double quotes may hold commas, line breaks and
// quotes (doubled). A quote inside an unquoted field is kept as it is; a
// character other than a separator or a line end after a closing quote, and
// a quote still open at the end, are errors. Blank lines are skipped. The
// text is fed in pieces, each record handed over whole.
class CsvReader {
 public:
  // `may_take(bytes)` says whether the record being read may take `bytes`
  // in all; it is asked before the field being read grows.
  explicit CsvReader(FnRef<bool(size_t)> may_take) : may_take_(may_take) {}

  // Feeds the next piece: `record` gets each record completed (its fields,
  // which it may take) and returns false to stop. False when stopped, when
  // the record may not take more, or when the text is malformed (error()
  // says why).
  template <typename F>
  bool Feed(std::string_view data, F&& record) {
    if (!started_) {
      started_ = true;
      if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);  // a byte order mark is no part of a name
    }
    for (size_t i = 0; i < data.size(); ++i) {
      const char ch = data[i];
      if (ch == '\n') ++line_;
      switch (state_) {
        case State::kFieldStart:
          if (ch == '"') {
            state_ = State::kQuoted;
            quoted_ = true;
            quote_line_ = line_;
            break;
          }
          state_ = State::kUnquoted;
          [[fallthrough]];
        case State::kUnquoted:
          if (ch == ',') {
            EndField();
          } else if (ch == '\n') {
            EndField();
            if (!EndRecord(record)) return false;
          } else if (ch == '\r') {
            state_ = State::kCR;
          } else {
            // The rest of a plain run in one piece.
            size_t end = data.find_first_of(",\r\n", i);
            if (end == std::string_view::npos) end = data.size();
            if (!Append(data.substr(i, end - i))) return false;
            i = end - 1;
          }
          break;
        case State::kCR:
        case State::kCRAfterQuote:
          if (ch == '\n') {
            EndField();
            if (!EndRecord(record)) return false;
            break;
          }
          if (state_ == State::kCRAfterQuote) return Malformed("text after a closing quote");
          // A carriage return that ends no line is data.
          if (!Append("\r")) return false;
          if (ch == ',') {
            EndField();
          } else if (ch != '\r') {
            if (!Append(std::string_view(&data[i], 1))) return false;
            state_ = State::kUnquoted;
          }
          break;
        case State::kQuoted: {
          if (ch == '"') {
            state_ = State::kQuoteInQuoted;
            break;
          }
          size_t end = data.find('"', i);
          if (end == std::string_view::npos) end = data.size();
          std::string_view run = data.substr(i, end - i);
          if (!Append(run)) return false;
          for (size_t k = 1; k < run.size(); ++k) line_ += run[k] == '\n';  // the first was counted above
          i = end - 1;
          break;
        }
        case State::kQuoteInQuoted:
          if (ch == '"') {
            if (!Append("\"")) return false;
            state_ = State::kQuoted;
          } else if (ch == ',') {
            EndField();
          } else if (ch == '\n') {
            EndField();
            if (!EndRecord(record)) return false;
          } else if (ch == '\r') {
            state_ = State::kCRAfterQuote;
          } else {
            return Malformed("text after a closing quote");
          }
          break;
      }
    }
    return true;
  }

  // The end of the text: its last record when no line end closed it.
  template <typename F>
  bool Finish(F&& record) {
    if (state_ == State::kQuoted) {
      error_ = "unterminated quoted field from line " + std::to_string(quote_line_);
      return false;
    }
    if (state_ == State::kFieldStart && fields_.empty()) return true;
    EndField();
    return EndRecord(record);
  }

  const std::string& error() const { return error_; }
  // What the record being read takes so far: its fields' buffers, not
  // only their texts.
  size_t PendingBytes() const { return pending_ + TextBytes(field_.capacity()); }

 private:
  enum class State { kFieldStart, kUnquoted, kCR, kQuoted, kQuoteInQuoted, kCRAfterQuote };

  // Appends to the field being read. Its buffer grows by doubling, once the
  // record may take the new buffer and the old one beside it (both are
  // held while the text is copied over); false when it may not.
  bool Append(std::string_view s) {
    const size_t need = field_.size() + s.size();
    if (need > field_.capacity()) {
      const size_t grown = std::max(need, 2 * field_.capacity());
      if (!may_take_(pending_ + TextBytes(grown) + field_.capacity())) return false;
      field_.reserve(grown);
    }
    field_.append(s);
    return true;
  }
  void EndField() {
    pending_ += kMemberBytes + TextBytes(field_.capacity());
    fields_.push_back(std::move(field_));
    field_.clear();
    state_ = State::kFieldStart;
  }
  template <typename F>
  bool EndRecord(F&& record) {
    bool blank = fields_.size() == 1 && fields_[0].empty() && !quoted_;
    bool go_on = blank || record(fields_);
    fields_.clear();
    pending_ = 0;
    quoted_ = false;
    return go_on;
  }
  bool Malformed(const std::string& why) {
    error_ = "line " + std::to_string(line_) + ": " + why;
    return false;
  }

  FnRef<bool(size_t)> may_take_;
  State state_ = State::kFieldStart;
  bool started_ = false;
  bool quoted_ = false;  // the record has a quoted field (so it is not blank)
  size_t line_ = 1;
  size_t quote_line_ = 0;
  std::vector<std::string> fields_;
  std::string field_;
  size_t pending_ = 0;
  std::string error_;
};

// The column names of the rows: the header's fields, then names for fields
// past them ("_4" for a fourth field under a header of three), each kept
// apart from the others by the first suffix no column has ("a", "a_2",
// "a_3"; a header's own "a_2" takes that name first).
class CsvColumns {
 public:
  explicit CsvColumns(Engine& eng) : eng_(eng) {}
  ~CsvColumns() { eng_.ReleaseBytes(held_); }
  CsvColumns(const CsvColumns&) = delete;
  CsvColumns& operator=(const CsvColumns&) = delete;

  bool SetHeader(const std::vector<std::string>& fields) {
    for (const auto& f : fields)
      if (!Add(f)) return false;
    return true;
  }
  // The name of field `i` (from 0), made when first needed.
  const std::string* Name(size_t i) {
    while (names_.size() <= i)
      if (!Add("_" + std::to_string(names_.size() + 1))) return nullptr;
    return &names_[i];
  }
  size_t size() const { return names_.size(); }

 private:
  bool Add(const std::string& base) {
    std::string name = base;
    auto it = used_.find(base);
    int next = 0;
    if (it != used_.end()) {
      // Every suffix below the one kept for `base` is taken already, so
      // each name is tried once however often `base` comes.
      next = it->second;
      do {
        name = base + "_" + std::to_string(next++);
      } while (used_.count(name));
    }
    size_t bytes = 2 * TextBytes(name.size()) + kMemberBytes;
    if (!eng_.HoldBytes(bytes)) return false;
    held_ += bytes;
    if (it != used_.end()) it->second = next;
    used_.emplace(name, 2);
    names_.push_back(std::move(name));
    return true;
  }

  Engine& eng_;
  std::vector<std::string> names_;
  // Each name given, and the suffix to try next when it comes again.
  std::unordered_map<std::string, int> used_;
  size_t held_ = 0;
};

// A row per CSV record after the header, an ordered dict of texts under the
// header's names; a record shorter than the header gives null for the
// missing fields. With accessor "data" the argument is the CSV text itself;
// with none, "file" or "auto" it names a regular file, read as it streams.
void ParseCsv(Call& c, const Source&, RowSink sink) {
  Engine& eng = c.eng();
  const std::string accessor = c.String("accessor");
  const bool data = accessor == "data";
  if (!data && !accessor.empty() && accessor != "file" && accessor != "auto") {
    eng.FunctionFailed("parse_csv", "unknown accessor \"" + accessor + "\"");
    return;
  }
  Val arg = c.Get("filename");
  std::string converted;
  if (!arg->is_string() && !arg->is_null()) {
    converted = ToText(*arg);
    if (!eng.Built(TextBytes(converted.size()))) return;
  }
  const std::string& text = arg->is_string() ? arg->get_ref<const std::string&>() : converted;

  const size_t mark = eng.Mark();
  // The record being read is counted anew as it grows, over what the
  // records before it left: one longer than the budget ends the query.
  auto may_take = [&](size_t bytes) {
    eng.Reset(mark);
    return eng.Built(bytes);
  };
  CsvReader reader(may_take);
  CsvColumns columns(eng);
  bool header = true;
  auto on_record = [&](std::vector<std::string>& fields) -> bool {
    if (header) {
      header = false;
      return columns.SetHeader(fields) && eng.CheckCancel();
    }
    eng.Reset(mark);  // what the record held while it was read is in the row now
    Value row = Value::object();
    const size_t width = std::max(columns.size(), fields.size());
    for (size_t i = 0; i < width; ++i) {
      const std::string* name = columns.Name(i);
      if (!name) return false;
      AppendMember(row, *name, i < fields.size() ? Value(std::move(fields[i])) : Value());
    }
    bool go_on = eng.Built(ValueBytes(row)) && sink(std::move(row));
    eng.Reset(mark);
    return go_on && eng.CheckCancel();
  };
  auto failed = [&](const std::string& where) {
    if (!reader.error().empty()) eng.FunctionFailed("parse_csv", where + reader.error());
  };
  auto count_pending = [&] { return may_take(reader.PendingBytes()); };

  if (data) {
    for (size_t at = 0; at < text.size(); at += kWorkChunk) {
      if (!reader.Feed(std::string_view(text).substr(at, kWorkChunk), on_record)) return failed("");
      if (!count_pending()) return;
    }
    if (!reader.Finish(on_record)) failed("");
    return;
  }

  if (text.empty() || text.find('\0') != std::string::npos) {
    eng.FunctionFailed("parse_csv", text.empty() ? "no file name given" : "file name holds a NUL byte");
    return;
  }
  auto fd = utils::OpenRegularFile(text);
  if (!fd.ok()) {
    eng.FunctionFailed("parse_csv", fd.error().message());
    return;
  }
  const std::string where = text + ": ";
  constexpr size_t kReadBytes = size_t{64} << 10;
  auto buf = std::make_unique<char[]>(kReadBytes);
  for (;;) {
    if (!eng.CheckCancel()) return;
    ssize_t n = ::read(fd->Get(), buf.get(), kReadBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      eng.FunctionFailed("parse_csv", runtime::ErrnoError("read " + text, errno).message());
      return;
    }
    if (n == 0) break;
    if (!reader.Feed(std::string_view(buf.get(), static_cast<size_t>(n)), on_record)) return failed(where);
    if (!count_pending()) return;
  }
  if (!reader.Finish(on_record)) failed(where);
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
      {"parse_csv", ParseCsv, {"filename", "accessor"}},
  };
  return kTable;
}

const BuiltinPlugin* FindBuiltinPlugin(std::string_view name) {
  for (const auto& p : BuiltinPlugins())
    if (name == p.name) return &p;
  return nullptr;
}

}  // namespace vql
