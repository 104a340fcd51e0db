// What the evaluator shares with the built-in functions and plugins: the
// per-evaluation engine state, scopes, evaluated values that may point at
// existing ones, call arguments, and the tables of built-ins.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kit/runtime/context.h"
#include "kit/runtime/error.h"
#include "query/vql/ast.h"
#include "query/vql/eval.h"
#include "query/vql/memory.h"
#include "query/vql/plugin.h"
#include "query/vql/registry.h"
#include "query/vql/rows.h"
#include "query/vql/value.h"

namespace re2 {
class RE2;
}

namespace vql {

class Engine;
class TimeZone;
struct BoundValue;

// The result of evaluating an expression: a value of its own, or a view of
// a value that outlives the expression (a row field, a bound variable, a
// constant), with the constant's index when it has one. A view of a value
// that set() may change (a LET <= dict) pins it: set() changes such a
// value in place only while nothing pins it, else a copy.
class Val {
 public:
  Val() = default;
  Val(Value v) : own_(std::move(v)) {}  // NOLINT: a value converts
  static Val Ref(const Value& v, const ValueIndex* idx = nullptr, std::shared_ptr<const void> pin = nullptr) {
    Val out;
    out.ref_ = &v;
    out.idx_ = idx;
    out.pin_ = std::move(pin);
    return out;
  }
  const Value& get() const { return ref_ ? *ref_ : own_; }
  const Value* operator->() const { return &get(); }
  const Value& operator*() const { return get(); }
  // The value itself: moved when owned, copied when a view (uncounted:
  // the engine's Take counts the copy).
  Value take() && { return ref_ ? *ref_ : std::move(own_); }
  const ValueIndex* index() const { return idx_; }
  bool is_ref() const { return ref_ != nullptr; }
  const std::shared_ptr<const void>& pin() const { return pin_; }
  // A view of a LET's whole value: where its index is built when a look-up
  // first needs it (Engine::IndexOf).
  static Val Bound(BoundValue& b, const Value& v, const ValueIndex* idx, std::shared_ptr<const void> pin) {
    Val out = Ref(v, idx, std::move(pin));
    out.bound_ = &b;
    return out;
  }
  BoundValue* bound() const { return bound_; }

 private:
  const Value* ref_ = nullptr;
  const ValueIndex* idx_ = nullptr;
  BoundValue* bound_ = nullptr;
  Value own_;
  std::shared_ptr<const void> pin_;
};

// Outputs that a function or operator may build from a small input
// (repeats, padding, decompression) stay below this.
inline constexpr size_t kMaxBuiltText = size_t{64} << 20;
// Long work on one text or list looks at the context about every this
// many bytes (or items).
inline constexpr size_t kWorkChunk = size_t{1} << 20;

// A callable without allocation, for the row sinks of the hot loop.
template <typename Sig>
class FnRef;
template <typename R, typename... A>
class FnRef<R(A...)> {
 public:
  // Views `f`, which must outlive this reference (copies view the same f).
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FnRef>>>
  FnRef(F& f)  // NOLINT: converts like a function pointer
      : obj_(&f), call_([](void* o, A... a) -> R { return (*static_cast<F*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// Receives one row (or item); returns false to stop the producer.
using RowSink = FnRef<bool(Value&&)>;

struct SelectFrame;

// One layer of a scope, innermost first through `parent`.
struct Env {
  enum class Kind { kRoot, kRow, kSelect, kParams };
  const Env* parent = nullptr;
  Kind kind = Kind::kRoot;
  const Value* row = nullptr;  // kRow: an object; kSelect: set per row by its frame
  SelectFrame* frame = nullptr;
  const std::vector<std::pair<std::string, Value>>* params = nullptr;
};

// The value of a LET <= and its index (built when a look-up in it first
// needs one, when large), shared with the views that pin it.
struct BoundValue {
  Value value;
  std::unique_ptr<ValueIndex> index;
  size_t index_bytes = 0;  // held for the index, with the binding's bytes
};

// A name bound by LET.
struct Binding {
  enum class Kind { kValue, kLazy, kQuery, kFunction, kPluginDef };
  Kind kind = Kind::kValue;
  const Let* let = nullptr;
  std::shared_ptr<BoundValue> bound;  // kValue
  // kValue of LET <= SELECT: the rows as stored, until the value is first
  // needed as a list (then `bound` holds it and this is gone). Read as rows
  // (FROM, a plugin's argument) they are decoded one at a time.
  std::shared_ptr<RowStore> rows;
  // Columns of the stored rows read as `x.Col`, each decoded once and kept
  // (its bytes in `bytes`, its index's in its index_bytes) while the rows
  // are: a column read inside WHERE is not decoded again at every row.
  struct KeptColumn {
    std::shared_ptr<BoundValue> column;
    size_t bytes = 0;
  };
  using KeptColumns = std::unordered_map<std::string, KeptColumn>;
  std::unique_ptr<KeptColumns> columns;  // made with the first (a binding moves often)
  size_t bytes = 0;                      // held: the value and its index, or the stored rows and their kept columns
};

// RAII over Engine::StartRowCalls/EndRowCalls.
class RowCalls {
 public:
  explicit RowCalls(Engine& e);
  ~RowCalls();
  RowCalls(const RowCalls&) = delete;
  RowCalls& operator=(const RowCalls&) = delete;

 private:
  Engine& eng_;
  uint64_t saved_;
};

// The state of one aggregate call site in one group.
struct AggState {
  bool set = false;
  Value value;
  Value prev_x, prev_y;  // rate()
  // enumerate(): the list, shared with the views of it handed out (a view
  // still in use keeps the list as it was: the next item goes to a copy).
  // Where the state is kept between rows (a group's), the list is `value`.
  std::shared_ptr<Value> list;
  size_t bytes = 0;  // held for what the state keeps, released when the SELECT ends
};
// The aggregate states of one bin (a SELECT's rows, or one group's while
// its row is computed), in the order their sites were first met. A state
// stays where it is while the bin lives, whatever sites are added after it.
class AggBin {
 public:
  AggState& operator[](const Expr* site) {
    // A row calls its sites in the same order as the row before: the one
    // after the last found is looked at first. Else a few sites are looked
    // through in turn, and many through a table.
    size_t next = next_ < entries_.size() ? next_ : 0;
    if (next < entries_.size() && entries_[next]->site == site) {
      next_ = next + 1;
      return entries_[next]->state;
    }
    if (by_site_.empty()) {
      for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i]->site == site) {
          next_ = i + 1;
          return entries_[i]->state;
        }
    } else if (auto it = by_site_.find(site); it != by_site_.end()) {
      next_ = it->second + 1;
      return entries_[it->second]->state;
    }
    next_ = entries_.size() + 1;
    entries_.push_back(std::make_unique<Entry>(Entry{site, AggState{}}));
    if (entries_.size() > kScanned) {
      if (by_site_.empty())
        for (size_t i = 0; i < entries_.size(); ++i) by_site_.emplace(entries_[i]->site, i);
      else
        by_site_.emplace(site, entries_.size() - 1);
    }
    return entries_.back()->state;
  }
  size_t size() const { return entries_.size(); }
  const Expr* site(size_t i) const { return entries_[i]->site; }
  AggState& state(size_t i) { return entries_[i]->state; }

 private:
  static constexpr size_t kScanned = 8;
  struct Entry {
    const Expr* site;
    AggState state;
  };
  std::vector<std::unique_ptr<Entry>> entries_;
  std::unordered_map<const Expr*, size_t> by_site_;  // past kScanned entries
  size_t next_ = 0;                                  // the entry after the last found
};

// The arguments of one call as written (a function's or a plugin's), read
// by name in the caller's scope. With a `**` argument, the spread dict's
// members are the arguments instead.
class Call {
 public:
  Call(Engine& eng, const std::vector<std::string>& names, const std::vector<Expr>& exprs, bool spread, const Env* env);
  Engine& eng() const { return eng_; }
  const Env* env() const { return env_; }

  bool Has(std::string_view name) const;
  // The expression of an argument, or null (also for spread arguments).
  const Expr* ExprOf(std::string_view name) const;
  // An argument's value; null when absent. A subquery or a stored query
  // gives all its rows (not simplified).
  Val Get(std::string_view name) const;
  // The first present of two names (`item`/`items`).
  Val Get(std::string_view a, std::string_view b) const { return Has(a) ? Get(a) : Get(b); }
  // Every argument in order, for functions that take any names.
  void ForEach(const std::function<void(const std::string& name, Val v)>& fn) const;
  // Iterates an argument as rows: a query runs (lazily, stopping when the
  // sink says so), a list gives its elements, a dict is one row, null
  // nothing, anything else one item. Returns false when stopped.
  bool Iterate(std::string_view name, RowSink sink) const;
  std::vector<std::string> Names() const;

  // Helpers for the common argument kinds; absent or wrong kinds give the
  // default.
  std::string String(std::string_view name, std::string def = "") const;
  std::optional<int64_t> Int(std::string_view name) const;

 private:
  int Find(std::string_view name) const;
  Engine& eng_;
  const std::vector<std::string>& names_;
  const std::vector<Expr>& exprs_;
  const Env* env_;
  bool spread_ = false;
  Value spread_values_;
};

using FunctionImpl = Val (*)(Call& call, const Expr& site);
struct BuiltinFunction {
  const char* name;
  FunctionImpl impl;
  std::vector<std::string_view> args;  // the names it takes
  bool free_form = false;              // any names
  bool aggregate = false;
};

using PluginImpl = void (*)(Call& call, const Source& source, RowSink sink);
struct BuiltinPlugin {
  const char* name;
  PluginImpl impl;
  std::vector<std::string_view> args;
  bool free_form = false;
};

const BuiltinFunction* FindBuiltinFunction(std::string_view name);
const BuiltinPlugin* FindBuiltinPlugin(std::string_view name);
const std::vector<BuiltinFunction>& BuiltinFunctions();
const std::vector<BuiltinPlugin>& BuiltinPlugins();

// Parses a lambda text ("x => x + 1"): names are checked against the
// built-ins and `is_let` (the names bound when it runs).
runtime::Result<std::shared_ptr<const Lambda>> ParseLambda(std::string_view text, const Registry& registry,
                                                           const std::function<bool(const std::string&)>& is_let);

// The facts of info(): one row.
Value HostInfoRow();

// The per-evaluation state: one thread evaluates the whole query text.
class Engine {
 public:
  Engine(runtime::Context ctx, std::shared_ptr<const Query> query, std::shared_ptr<const Registry> registry,
         std::shared_ptr<Scope> scope, Limits limits);
  ~Engine();

  // Runs every statement; each row of a top-level SELECT goes to `out`
  // (with its result set's number). A failure of the evaluation is the
  // error returned (the rows before it were delivered).
  runtime::Error Run(const std::function<bool(size_t set, Value&& row)>& out);

  // ---- evaluation
  Val Eval(const Expr& e, const Env* env);
  // As an argument: a subquery or a stored query gives all its rows.
  Val EvalArg(const Expr& e, const Env* env);
  // An aggregate call that is a whole column of a grouped SELECT: a view of
  // its state (which the group's row takes when the group is done), not a
  // copy per row.
  Val EvalAggregateColumn(const Expr& e, const Env* env);

  void RunSelect(const Select& s, const Env* env, RowSink sink);
  // The rows of a query-like expression (see Call::Iterate).
  bool Iterate(const Expr& e, const Env* env, RowSink sink);
  bool IterateValue(const Value& v, RowSink sink);
  // The rows a LET <= SELECT stored, one at a time.
  bool IterateRows(const RowStore& rows, RowSink sink);
  // Hands on a row decoded from what a query keeps (a stored row, a
  // group's, a sorted one) or an item of a value: it starts its own count
  // of calls and counts as the work at hand until `sink` is done with it.
  bool HandOn(Value&& row, RowSink sink);
  // The same for an item handed on as a copy: counted before it is made.
  bool HandOn(const Value& item, RowSink sink);
  // The stored rows of the LET that `e` (a name or a call of it) names
  // where it stands, if any.
  std::shared_ptr<const RowStore> StoredRows(const Expr& e, const Env* env);
  // The binding whose stored rows those are.
  Binding* StoredBinding(const Expr& e, const Env* env);
  // Runs a lambda with its parameters bound to `args`, in `env`.
  Val CallLambda(const Lambda& l, std::vector<Value> args, const Env* env);
  // The lambda a text gives (parsed once per evaluation); null when it does
  // not parse (logged).
  std::shared_ptr<const Lambda> LambdaFor(const std::string& text);
  // A regular expression compiled as =~ compiles (kept per evaluation);
  // null with `err` when it does not compile.
  std::shared_ptr<const re2::RE2> Regex(const std::string& pattern, std::string* err);
  // The rows a query-valued name or subquery gives, as a list.
  Val Materialise(const Select& s, const Env* env);

  // ---- state
  // Ends the evaluation with `err` (the first one wins).
  void Fail(runtime::Error err);
  bool Stopped() const { return stopped_; }
  // Stops the evaluation once its context has ended (a flag the context
  // sets: cheap enough for every node and every item of a loop).
  bool CheckCancel() {
    if (!stopped_ && cancelled_->load(std::memory_order_relaxed)) stopped_ = true;
    return !stopped_;
  }
  const runtime::Context& ctx() const { return ctx_; }
  AggState& Agg(const Expr& site);
  // How many times an aggregate's state was looked up so far: a column
  // whose computation changed it depends on the bin it was computed with.
  uint64_t aggregate_calls() const { return aggregate_calls_; }
  // A value computed through an aggregate call was read again (a column's
  // kept value): counted as the call was.
  void NoteAggregateRead() { ++aggregate_calls_; }
  // ---- memory (see memory.h): every function false, with the
  // evaluation failed, past the budget or once the context has ended.
  // Bytes kept beyond the work at hand, until released.
  bool HoldBytes(size_t n) { return Counted(memory_.Hold(n)); }
  void ReleaseBytes(size_t n) { memory_.Release(n); }
  // Whether `n` more bytes could be held now (if not, the evaluation has
  // failed): asked before something that large is made.
  bool MayHold(size_t n) {
    if (!HoldBytes(n)) return false;
    ReleaseBytes(n);
    return true;
  }
  // Bytes of a value built (or copied) for the work at hand: counted
  // until the enclosing Mark is reset.
  bool Built(size_t n) { return Counted(memory_.Build(n)); }
  size_t Mark() const { return memory_.Mark(); }
  void Reset(size_t mark) { memory_.Reset(mark); }
  // The room left for one value being built.
  size_t Room() const { return memory_.used() < memory_.limit() ? memory_.limit() - memory_.used() : 0; }
  // The value of `v`, counting the copy when `v` is a view.
  Value Take(Val&& v) {
    if (!v.is_ref()) return std::move(v).take();
    if (!Built(ValueBytes(*v))) return Value();
    return std::move(v).take();
  }
  // The same as a Val of its own: a view is copied (and counted).
  Val Own(Val&& v) { return v.is_ref() ? Val(Take(std::move(v))) : std::move(v); }
  // Stops the evaluation when a value to be kept by LET `name` nests
  // deeper than a value may; `depth` from Measure.
  bool CheckDepth(size_t depth, const std::string& name);

  // set() on a dict bound by LET <=: changes it where it is (a copy when
  // views of it are in use) and returns a view of it; nothing when `name`
  // is not such a variable in `env`.
  // `value` is moved from only when the variable changes.
  std::optional<Val> SetInVariable(const std::string& name, const std::string& field, Value& value, const Env* env);
  // A function's failure: logged once per function and text; the value is null.
  Val FunctionFailed(std::string_view function, const std::string& why);
  void NoteTimestamp() { made_timestamps_ = true; }
  const Binding* FindBinding(const std::string& name) const;
  Binding* FindBinding(const std::string& name);
  // The visible scope as one row (materialised variables), for scope().
  Value ScopeRow(const Env* env);
  // The log() dedup: true when `key` was logged in the last 60 s.
  bool Deduplicated(const std::string& key);
  const Registry& registry() const { return *registry_; }
  // Runtime nesting (queries, LET calls, lambdas): false past the limit.
  bool Enter();
  // True (and the evaluation failed) once this thread's stack is nearly
  // used up: whatever the limits let a text nest, it ends the query, not
  // the agent. The engine runs on the thread that made it.
  bool StackLow();
  void Leave() { --depth_; }
  // One function call (a built-in, a LET definition or a lambda): false
  // past the per-row budget.
  bool CountCall();
  // Each row a SELECT reads, at any level, and each item a function runs
  // a lambda on, starts its own count of calls; the count of what reads it
  // goes on after it (RowCalls).
  uint64_t StartRowCalls() {
    uint64_t saved = calls_;
    calls_ = 0;
    return saved;
  }
  void EndRowCalls(uint64_t saved) { calls_ = saved; }

  // A name's value in `env`: row fields, aliases, parameters, then LETs.
  Val LookupName(const std::string& name, const Env* env);
  // A setting a query may leave unset (TZ, PARSE_TZ): by its exact name
  // (read for every call that needs it), and null without a log line when
  // nothing has it.
  Val LookupSetting(const std::string& name, const Env* env);
  // A time zone by its tzdata name, read once per evaluation (the first
  // kMaxZones names; later ones each time); an error for a name that is
  // no zone.
  runtime::Result<std::shared_ptr<const TimeZone>> Zone(const std::string& name);
  static constexpr size_t kMaxZones = 64;
  // A name that is no variable, function or plugin: logged as "Symbol
  // <name> not found" once per name and evaluation (the first
  // kMaxSymbolsLogged names, each cut to kSymbolLogBytes).
  void SymbolNotFound(std::string_view name);
  // What the kept columns of stored rows may take together, as a share of
  // the query's budget: past it a column is decoded for the work at hand
  // only, so keeping them never leaves ordinary work without room.
  static constexpr size_t kKeptColumnsShare = 4;  // a quarter
  size_t kept_column_bytes_ = 0;
  static constexpr size_t kMaxSymbolsLogged = 1000;
  static constexpr size_t kSymbolLogBytes = 256;
  // The result set of the SELECT running (or the next one, in a LET).
  size_t current_set() const { return current_set_; }

 private:
  Val EvalCall(const Expr& e, const Env* env);
  // `fold`: row fields also match ignoring case.
  Val Lookup(const std::string& name, const Env* env, bool* found, bool fold = true);
  bool Counted(MemoryBudget::Status st);
  // A view of a bound value, pinned.
  static Val View(const std::shared_ptr<BoundValue>& b) { return Val::Bound(*b, b->value, b->index.get(), b); }
  // The index for look-ups in `v`: a constant's, or a large LET value's,
  // built (and held) the first time one needs it; null when there is none.
  const ValueIndex* IndexOf(const Val& v);
  Val CallLet(Binding& b, const Expr& e, const std::vector<std::string>& names, const std::vector<Expr>& exprs,
              const Env* env);
  void RunSource(const Select& s, const Env* env, RowSink sink);
  void Bind(const Let& let, const Env* root);
  Val BindingValue(Binding& b, const Env* env);
  // Turns a binding's stored rows into its list value (false, with the
  // evaluation failed, past the budget).
  bool DecodeRows(Binding& b);
  // Stored rows read as a list without making it: one row by position,
  // and one column of every row (kept with the rows once read).
  Val IndexRows(const RowStore& rows, const Value& index);
  Val StoredColumn(Binding& b, const std::string& name);
  // Lets go of a binding's kept columns' indexes (their values' bytes are
  // the caller's, in the binding's).
  void DropColumns(Binding& b);
  Val Member(Val base, const std::string& name);
  Val Index(Val base, const Value& index);
  Val Slice(Val base, const Expr& e, const Env* env);
  Val Arith(const Expr& e, const Env* env);
  Val MatchOp(const Expr& e, const Env* env);
  Val InOp(const Expr& e, const Env* env);
  std::vector<std::pair<std::string, Value>> BindParams(const Let& let, const std::vector<std::string>& names,
                                                        const std::vector<Expr>& exprs, bool spread, const Env* env);

  runtime::Context ctx_;
  // Set when ctx_ ends (by its callback, on the cancelling thread).
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  uint64_t cancel_callback_ = 0;
  std::shared_ptr<const Query> query_;
  std::shared_ptr<const Registry> registry_;
  std::shared_ptr<Scope> scope_;
  Limits limits_;
  runtime::Error error_;
  bool stopped_ = false;
  MemoryBudget memory_;
  int depth_ = 0;
  uintptr_t stack_floor_ = 0;  // 0: not checked
  uint64_t calls_ = 0;
  uint64_t aggregate_calls_ = 0;
  bool made_timestamps_ = false;
  size_t current_set_ = 0;
  AggBin* bin_ = nullptr;
  AggBin statement_bin_;
  std::unordered_map<std::string, Binding> vars_;
  std::vector<std::string> var_order_;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> regexes_;
  std::unordered_map<std::string, std::shared_ptr<const Lambda>> lambdas_;
  // Looked up by view: an unknown name read on every row allocates nothing.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_set<std::string, NameHash, std::equal_to<>> missing_logged_;
  std::unordered_set<std::string> failures_logged_;
  // ScopeRow runs: inside one, lazy and query LETs are left out (one of
  // them may read the scope itself).
  int scope_rows_ = 0;
  std::unordered_map<size_t, std::chrono::steady_clock::time_point> log_dedup_;  // by the message's hash
  std::unordered_map<std::string, runtime::Result<std::shared_ptr<const TimeZone>>> zones_;
  friend struct SelectRun;
};

}  // namespace vql
