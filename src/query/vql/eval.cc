#include "query/vql/eval.h"

#include <pthread.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <system_error>
#include <utility>

#include "kit/text/ascii.h"
#include "kit/text/utf8.h"
#include "platform/logging/log.h"
#include "query/vql/groups.h"
#include "query/vql/internal.h"
#include "query/vql/parser.h"
#include "query/vql/timefmt.h"

namespace vql {
namespace {

Row FailureRow(const std::string& text) { return Row::object({{"Failed", true}, {"Error", text}}); }

// A text from the query's data as kept and logged: its first 256 bytes (the
// characters whole), and "..." where it was cut.
std::string Shortened(const std::string& text) {
  constexpr size_t kMax = 256;
  if (text.size() <= kMax) return text;
  return std::string(text::Utf8Prefix(text, kMax)) + "...";
}

// A member of a dict: exactly, else ignoring ASCII case.
const Value* FindMember(const Value& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it != obj.end()) return &*it;
  for (auto m = obj.begin(); m != obj.end(); ++m)
    if (text::EqualFold(m.key(), name)) return &*m;
  return nullptr;
}

// The part of `base` at `inside`: a view (pinned as `base` is) when `base`
// is one, else moved out of the value `base` owns.
Val Part(Val&& base, const Value* inside) {
  if (!inside) return Val();
  if (base.is_ref()) return Val::Ref(*inside, nullptr, base.pin());
  return Val(std::move(const_cast<Value&>(*inside)));
}

// The lowest address the calling thread's frames may reach before the
// engine gives up on a query: the end of the thread's stack plus a reserve
// (a quarter, at least 256 KiB) for what a step still calls from there (a
// function, a row's JSON, the log). 0 when the stack is unknown.
uintptr_t StackFloor() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  size_t reserve = std::max<size_t>(size / 4, size_t{256} << 10);
  if (rc != 0 || reserve >= size) return 0;
  return reinterpret_cast<uintptr_t>(low) + reserve;
}

// RAII over Engine::Enter/Leave.
struct Nesting {
  explicit Nesting(Engine& e) : eng(e), ok(e.Enter()) {}
  ~Nesting() { eng.Leave(); }
  Engine& eng;
  bool ok;
};

}  // namespace

// ---- the select frame: the current row and its lazily computed columns

struct SelectFrame {
  enum class Mode { kWhere, kColumn, kOutput };
  const Select* sel = nullptr;
  Env env;
  Value row;
  const Value* output = nullptr;  // kOutput: the output row (ORDER BY)
  std::vector<Value> memo;
  std::vector<uint8_t> state;  // 0 not computed, 1 computing, 2 done
  // Per column: its value came through an aggregate call (its own, or one
  // of a column or query it read), so it depends on the bin it was
  // computed with.
  std::vector<uint8_t> aggregated;
  Mode mode = Mode::kWhere;
  size_t column = 0;
  // While a group's columns are computed: columns that are a whole
  // aggregate call (`aggregate_column`) are views of the group's state
  // (`state_view`) instead of a copy of it per row.
  bool grouping = false;
  const std::vector<uint8_t>* aggregate_column = nullptr;
  std::vector<const Value*> state_view;

  void Reset() {
    std::fill(state.begin(), state.end(), 0);
    std::fill(state_view.begin(), state_view.end(), nullptr);
  }
  // Forgets only the columns computed through an aggregate: the others
  // keep their value (a column is computed once per row).
  void ResetAggregated() {
    for (size_t j = 0; j < state.size(); ++j)
      if (aggregated[j]) {
        state[j] = 0;
        state_view[j] = nullptr;
      }
  }
};

namespace {

// `by_name`: reached through an alias from another expression. An alias met
// first in WHERE computes the aliases it reads on the way, so a long chain
// of them nests and counts; a column computed for the output row does not
// (its SELECT counted already).
Val EvalColumn(Engine& eng, SelectFrame& f, size_t j, bool by_name) {
  if (f.state[j] == 2) {
    // A column read from one that met an aggregate has met it too: it is
    // computed again with the group's states, as the other is.
    if (f.aggregated[j]) eng.NoteAggregateRead();
    return Val::Ref(f.state_view[j] ? *f.state_view[j] : f.memo[j]);
  }
  if (f.state[j] == 1) return Val();  // cannot happen: columns see only earlier aliases
  std::optional<Nesting> n;
  if (by_name) {
    n.emplace(eng);
    if (!n->ok) return Val();
  }
  f.state[j] = 1;
  const uint64_t aggregate_calls = eng.aggregate_calls();
  auto mode = f.mode;
  size_t column = f.column;
  f.mode = SelectFrame::Mode::kColumn;
  f.column = j;
  if (f.grouping && (*f.aggregate_column)[j]) {
    Val v = eng.EvalAggregateColumn(f.sel->columns[j].expr, &f.env);
    f.state_view[j] = v.is_ref() ? &*v : nullptr;
    f.memo[j] = v.is_ref() ? Value() : std::move(v).take();
  } else {
    f.memo[j] = eng.Take(eng.Eval(f.sel->columns[j].expr, &f.env));
  }
  f.state[j] = 2;
  f.aggregated[j] = eng.aggregate_calls() != aggregate_calls;
  f.mode = mode;
  f.column = column;
  return Val::Ref(f.state_view[j] ? *f.state_view[j] : f.memo[j]);
}

}  // namespace

// ---- call arguments

Call::Call(Engine& eng, const std::vector<std::string>& names, const std::vector<Expr>& exprs, bool spread,
           const Env* env)
    : eng_(eng), names_(names), exprs_(exprs), env_(env), spread_(spread) {
  if (!spread) return;
  // f(`**`=d): the members of d are the arguments; the others are ignored.
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] != "**") continue;
    Val d = eng.Eval(exprs[i], env);
    if (d->is_object()) spread_values_ = eng.Take(std::move(d));
    break;
  }
  if (!spread_values_.is_object()) spread_values_ = Value::object();
}

int Call::Find(std::string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return static_cast<int>(i);
  return -1;
}

bool Call::Has(std::string_view name) const {
  if (spread_) return spread_values_.find(name) != spread_values_.end();
  return Find(name) >= 0;
}

const Expr* Call::ExprOf(std::string_view name) const {
  if (spread_) return nullptr;
  int i = Find(name);
  return i >= 0 ? &exprs_[i] : nullptr;
}

Val Call::Get(std::string_view name) const {
  if (spread_) {
    auto it = spread_values_.find(name);
    return it != spread_values_.end() ? Val::Ref(*it) : Val();
  }
  int i = Find(name);
  if (i < 0) return Val();
  return eng_.EvalArg(exprs_[i], env_);
}

void Call::ForEach(const std::function<void(const std::string& name, Val v)>& fn) const {
  if (spread_) {
    for (auto it = spread_values_.begin(); it != spread_values_.end(); ++it) fn(it.key(), Val::Ref(*it));
    return;
  }
  for (size_t i = 0; i < names_.size() && !eng_.Stopped(); ++i) fn(names_[i], eng_.EvalArg(exprs_[i], env_));
}

std::vector<std::string> Call::Names() const {
  if (!spread_) return names_;
  std::vector<std::string> out;
  for (auto it = spread_values_.begin(); it != spread_values_.end(); ++it) out.push_back(it.key());
  return out;
}

bool Call::Iterate(std::string_view name, RowSink sink) const {
  if (spread_) {
    auto it = spread_values_.find(name);
    return it == spread_values_.end() || eng_.IterateValue(*it, sink);
  }
  int i = Find(name);
  if (i < 0) return true;
  return eng_.Iterate(exprs_[i], env_, sink);
}

std::string Call::String(std::string_view name, std::string def) const {
  if (!Has(name)) return def;
  Val v = Get(name);
  if (v->is_null()) return def;
  std::string out = ToText(*v);
  (void)eng_.Built(TextBytes(out.size()));  // past the budget the engine has stopped: callers look
  return out;
}

std::optional<int64_t> Call::Int(std::string_view name) const {
  if (!Has(name)) return std::nullopt;
  Val v = Get(name);
  auto n = AsNumber(*v);
  if (!n) return std::nullopt;
  if (n->is_number_float()) {
    double d = n->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<int64_t>(std::clamp(d, -9.2e18, 9.2e18));
  }
  if (n->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(n->get<uint64_t>(), INT64_MAX));
  return n->get<int64_t>();
}

// ---- the engine

Engine::Engine(runtime::Context ctx, std::shared_ptr<const Query> query, std::shared_ptr<const Registry> registry,
               std::shared_ptr<Scope> scope, Limits limits)
    : ctx_(std::move(ctx)),
      query_(std::move(query)),
      registry_(std::move(registry)),
      scope_(scope ? std::move(scope) : std::make_shared<Scope>()),
      limits_(limits),
      memory_(limits.max_memory, limits.memory_pool),
      stack_floor_(StackFloor()) {
  bin_ = &statement_bin_;
  cancel_callback_ = ctx_.OnCancel([flag = cancelled_] { flag->store(true, std::memory_order_relaxed); });
}

bool Engine::StackLow() {
  if (!stack_floor_ || reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) >= stack_floor_) return false;
  Fail(runtime::Error::New("the query nests deeper than the evaluation's stack allows"));
  return true;
}

Engine::~Engine() {
  // The callback holds the flag, not the engine: it may still run.
  (void)ctx_.RemoveCallback(cancel_callback_);
}

void Engine::Fail(runtime::Error err) {
  if (!stopped_) error_ = std::move(err);
  stopped_ = true;
}

bool Engine::Counted(MemoryBudget::Status st) {
  switch (st) {
    case MemoryBudget::Status::kOk:
      break;
    case MemoryBudget::Status::kQueryLimit:
      Fail(runtime::Error::New("query memory limit of " + BytesText(memory_.limit()) + " reached"));
      break;
    case MemoryBudget::Status::kPoolLimit:
      Fail(runtime::Error::New("memory limit of " + BytesText(memory_.pool()->limit()) +
                               " for all queries at once reached"));
      break;
  }
  return CheckCancel();
}

bool Engine::CheckDepth(size_t depth, const std::string& name) {
  if (depth <= kMaxValueDepth) return true;
  Fail(
      runtime::Error::New("LET " + name + " would nest lists and dicts deeper than " + std::to_string(kMaxValueDepth)));
  return false;
}

bool Engine::Enter() {
  if (++depth_ > limits_.max_call_depth) {
    Fail(runtime::Error::New("queries and calls nested deeper than " + std::to_string(limits_.max_call_depth)));
    return false;
  }
  return !stopped_ && !StackLow();
}

bool Engine::CountCall() {
  if (++calls_ > limits_.max_calls_per_row) {
    Fail(runtime::Error::New("more than " + std::to_string(limits_.max_calls_per_row) + " function calls for one row"));
    return false;
  }
  return true;
}

RowCalls::RowCalls(Engine& e) : eng_(e), saved_(e.StartRowCalls()) {}
RowCalls::~RowCalls() { eng_.EndRowCalls(saved_); }

AggState& Engine::Agg(const Expr& site) {
  ++aggregate_calls_;
  return (*bin_)[&site];
}

Val Engine::FunctionFailed(std::string_view function, const std::string& why) {
  // The reason may quote the input: what is kept and logged of it is short.
  std::string key = std::string(function) + ": " + Shortened(why);
  if (failures_logged_.size() < 1000 && failures_logged_.insert(key).second)
    logging::Warn().Str("function", function).Err(Shortened(why)).Msg("Query function failed");
  return Val();
}

bool Engine::Deduplicated(const std::string& key) {
  auto now = std::chrono::steady_clock::now();
  size_t hash = std::hash<std::string>()(key);
  auto it = log_dedup_.find(hash);
  if (it != log_dedup_.end() && now - it->second < std::chrono::seconds(60)) return true;
  if (log_dedup_.size() >= 1000) log_dedup_.clear();
  log_dedup_[hash] = now;
  return false;
}

const Binding* Engine::FindBinding(const std::string& name) const {
  auto it = vars_.find(name);
  return it != vars_.end() ? &it->second : nullptr;
}

Binding* Engine::FindBinding(const std::string& name) {
  auto it = vars_.find(name);
  return it != vars_.end() ? &it->second : nullptr;
}

std::shared_ptr<const re2::RE2> Engine::Regex(const std::string& pattern, std::string* err) {
  auto it = regexes_.find(pattern);
  if (it != regexes_.end()) return it->second;
  auto re = CompileMatch(pattern);
  if (!re.ok()) {
    if (err) *err = re.error().message();
    return nullptr;
  }
  // Bounded: at most kMaxPatterns compiled patterns are kept at once.
  if (regexes_.size() >= kMaxPatterns) regexes_.clear();
  regexes_.emplace(pattern, *re);
  return *re;
}

std::shared_ptr<const Lambda> Engine::LambdaFor(const std::string& text) {
  auto it = lambdas_.find(text);
  if (it != lambdas_.end()) return it->second;
  auto l = ParseLambda(text, *registry_, [this](const std::string& n) { return vars_.count(n) > 0; });
  if (!l.ok()) {
    FunctionFailed("lambda", l.error().message());
    return nullptr;
  }
  if (lambdas_.size() >= 256) lambdas_.clear();
  lambdas_.emplace(text, *l);
  return *l;
}

Val Engine::CallLambda(const Lambda& l, std::vector<Value> args, const Env* env) {
  Nesting n(*this);
  if (!n.ok || !CountCall()) return Val();
  std::vector<std::pair<std::string, Value>> params;
  for (size_t i = 0; i < l.params.size(); ++i)
    params.emplace_back(l.params[i], i < args.size() ? std::move(args[i]) : Value());
  Env penv;
  penv.parent = env;
  penv.kind = Env::Kind::kParams;
  penv.params = &params;
  return Own(Eval(l.body, &penv));  // the parameters go with this frame
}

Value Engine::ScopeRow(const Env* env) {
  ++scope_rows_;
  struct Done {
    int& n;
    ~Done() { --n; }
  } done{scope_rows_};
  Value out = Value::object();
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& k, Val&& v) {
    if (!seen.insert(k).second) return;
    // A copy of every value in sight, counted before it is made; a value
    // made for this row (a lazy LET's) was counted when made.
    if (!v.is_ref()) {
      if (Built(kMemberBytes + k.size())) AppendMember(out, k, std::move(v).take());
    } else if (Built(kMemberBytes + k.size() + ValueBytes(*v))) {
      AppendMember(out, k, *v);
    }
  };
  for (const Env* e = env; e; e = e->parent) {
    switch (e->kind) {
      case Env::Kind::kRow:
        if (e->row && e->row->is_object())
          for (auto it = e->row->begin(); it != e->row->end(); ++it) add(it.key(), Val::Ref(*it));
        break;
      case Env::Kind::kSelect:
        if (e->frame->row.is_object())
          for (auto it = e->frame->row.begin(); it != e->frame->row.end(); ++it) add(it.key(), Val::Ref(*it));
        break;
      case Env::Kind::kParams:
        for (const auto& [k, v] : *e->params) add(k, Val::Ref(v));
        break;
      case Env::Kind::kRoot:
        // Every LET but definitions that take arguments: values as they
        // are, lazy ones and stored queries as they come out now (not
        // inside another scope row: one of them may read the scope).
        for (const auto& name : var_order_) {
          if (seen.count(name)) continue;
          auto it = vars_.find(name);
          if (it == vars_.end()) continue;
          Binding& b = it->second;
          bool now = b.kind == Binding::Kind::kValue ||
                     (scope_rows_ == 1 && (b.kind == Binding::Kind::kLazy || b.kind == Binding::Kind::kQuery));
          if (!now) continue;
          Val v = BindingValue(b, env);
          if (stopped_) return out;
          add(name, std::move(v));
        }
        break;
    }
  }
  Export(out);
  return out;
}

// ---- names

namespace {

// What a plain name finds first, walking out from `env`: a row field, a
// parameter or an output row's member (`value`), a SELECT's alias it sees
// (`frame` and `column`: computed by the caller), else the root, where the
// LETs are. Lookup reads what this finds; a stored LET is read as rows
// only where nothing comes before the root.
struct ScopeHit {
  const Value* value = nullptr;
  SelectFrame* frame = nullptr;
  size_t column = 0;
  bool root = false;
};

ScopeHit FindInScope(const std::string& name, const Env* env) {
  ScopeHit hit;
  for (const Env* e = env; e; e = e->parent) {
    switch (e->kind) {
      case Env::Kind::kRow:
        if (e->row && e->row->is_object()) {
          auto it = e->row->find(name);
          if (it != e->row->end()) {
            hit.value = &*it;
            return hit;
          }
        }
        break;
      case Env::Kind::kSelect: {
        SelectFrame& f = *e->frame;
        if (f.mode == SelectFrame::Mode::kOutput) {
          if (f.output && f.output->is_object()) {
            auto it = f.output->find(name);
            if (it != f.output->end()) {
              hit.value = &*it;
              return hit;
            }
          }
          break;
        }
        std::optional<size_t> alias;
        if (f.mode == SelectFrame::Mode::kWhere) alias = f.sel->FindAlias(name);
        if (!alias && f.row.is_object()) {
          auto it = f.row.find(name);
          if (it != f.row.end()) {
            hit.value = &*it;
            return hit;
          }
        }
        // A column sees the aliases before it.
        if (f.mode == SelectFrame::Mode::kColumn) alias = f.sel->FindAlias(name, f.column);
        if (alias) {
          hit.frame = &f;
          hit.column = *alias;
          return hit;
        }
        break;
      }
      case Env::Kind::kParams:
        for (const auto& [k, v] : *e->params) {
          if (k == name) {
            hit.value = &v;
            return hit;
          }
        }
        break;
      case Env::Kind::kRoot:
        hit.root = true;
        return hit;
    }
  }
  return hit;
}

// Whether `name` read plainly would find something before the LET of that
// name.
bool HiddenByScope(const std::string& name, const Env* env) {
  const ScopeHit hit = FindInScope(name, env);
  return hit.value || hit.frame;
}

}  // namespace

Val Engine::LookupName(const std::string& name, const Env* env) {
  bool found = true;
  Val v = Lookup(name, env, &found);
  if (!found) SymbolNotFound(name);
  return v;
}

Val Engine::LookupSetting(const std::string& name, const Env* env) {
  bool found = true;
  return Lookup(name, env, &found, false);
}

Val Engine::Lookup(const std::string& name, const Env* env, bool* found, bool fold) {
  const ScopeHit hit = FindInScope(name, env);
  if (hit.value) return Val::Ref(*hit.value);
  if (hit.frame) return EvalColumn(*this, *hit.frame, hit.column, true);
  if (hit.root) {
    auto it = vars_.find(name);
    if (it != vars_.end()) return BindingValue(it->second, env);
  }
  // Row fields also match ignoring case.
  for (const Env* e = fold ? env : nullptr; e; e = e->parent) {
    const Value* row = nullptr;
    if (e->kind == Env::Kind::kRow) row = e->row;
    if (e->kind == Env::Kind::kSelect)
      row = e->frame->mode == SelectFrame::Mode::kOutput ? e->frame->output : &e->frame->row;
    if (row && row->is_object())
      for (auto it = row->begin(); it != row->end(); ++it)
        if (text::EqualFold(it.key(), name)) return Val::Ref(*it);
  }
  *found = false;
  return Val();
}

void Engine::SymbolNotFound(std::string_view name) {
  // What tells names apart is bounded: a cut of each, so many long names
  // (lambda texts are made at run time) cannot grow it without limit.
  name = text::Utf8Prefix(name, kSymbolLogBytes);
  if (missing_logged_.size() >= kMaxSymbolsLogged || missing_logged_.find(name) != missing_logged_.end()) return;
  missing_logged_.emplace(name);
  logging::Warn().Str("symbol", name).Msg("Symbol " + std::string(name) + " not found");
}

Val Engine::BindingValue(Binding& b, const Env* env) {
  switch (b.kind) {
    case Binding::Kind::kValue:
      if (b.rows && !DecodeRows(b)) return Val();
      return View(b.bound);
    case Binding::Kind::kLazy: {
      Nesting n(*this);
      if (!n.ok || !CountCall()) return Val();
      return Eval(b.let->expr, env);
    }
    case Binding::Kind::kQuery:
    case Binding::Kind::kPluginDef: {
      if (!CountCall()) return Val();
      std::vector<std::pair<std::string, Value>> params;
      for (const auto& p : b.let->params) params.emplace_back(p, Value());
      Env penv{env, Env::Kind::kParams, nullptr, nullptr, &params};
      return Materialise(*b.let->select, &penv);
    }
    case Binding::Kind::kFunction:
      return Val();
  }
  return Val();
}

bool Engine::DecodeRows(Binding& b) {
  // The list is built as the stored rows are decoded, then takes their
  // place. When no reader holds the rows, each chunk of them is let go
  // once decoded: the rows are held once, not twice.
  std::shared_ptr<RowStore> rows = b.rows;
  const bool drain = rows.use_count() == 2;  // the binding's and this one
  Value list = Value::array();
  size_t bytes = kNodeBytes + kContainerBytes + rows->size() * kNodeBytes;
  bool ok = HoldBytes(bytes);
  if (ok) list.get_ref<Value::array_t&>().reserve(rows->size());
  for (size_t i = 0; ok && i < rows->size(); ++i) {
    Value row = rows->Get(i);
    size_t n = ValueBytes(row) - kNodeBytes;
    bytes += n;
    ok = HoldBytes(n) && CheckCancel();
    list.push_back(std::move(row));
    if (drain) {
      size_t freed = rows->ReleaseBefore(i + 1);
      ReleaseBytes(freed);
      b.bytes -= freed;
    }
  }
  if (!ok) {
    ReleaseBytes(bytes);
    if (drain) {
      // Partly let go: nothing of it can be read any more.
      ReleaseBytes(b.bytes);
      b.bytes = 0;
      b.rows.reset();
      DropColumns(b);
    }
    return false;
  }
  // The list takes the rows' place, and its own columns are read from it.
  ReleaseBytes(b.bytes);
  b.bytes = bytes;
  b.bound->value = std::move(list);
  b.rows.reset();
  DropColumns(b);
  return true;
}

std::vector<std::pair<std::string, Value>> Engine::BindParams(const Let& let, const std::vector<std::string>& names,
                                                              const std::vector<Expr>& exprs, bool spread,
                                                              const Env* env) {
  std::vector<std::pair<std::string, Value>> params;
  Call call(*this, names, exprs, spread, env);
  if (let.has_params) {
    for (const auto& p : let.params) params.emplace_back(p, call.Has(p) ? Take(call.Get(p)) : Value());
  } else {
    call.ForEach([&](const std::string& n, Val v) { params.emplace_back(n, Take(std::move(v))); });
  }
  return params;
}

Val Engine::CallLet(Binding& b, const Expr& e, const std::vector<std::string>& names, const std::vector<Expr>& exprs,
                    const Env* env) {
  auto params = BindParams(*b.let, names, exprs, e.spread, env);
  if (stopped_) return Val();
  Env penv{env, Env::Kind::kParams, nullptr, nullptr, &params};
  if (b.kind == Binding::Kind::kValue) return BindingValue(b, env);
  if (!CountCall()) return Val();
  // A query body is one level: its SELECT counts it.
  if (b.let->select) return Materialise(*b.let->select, &penv);
  Nesting n(*this);
  if (!n.ok) return Val();
  return Own(Eval(b.let->expr, &penv));  // the parameters go with this frame
}

// ---- expressions

Val Engine::Eval(const Expr& e, const Env* env) {
  using K = Expr::Kind;
  // Every node looks at the context: one long expression ends with it too.
  if (!CheckCancel() || StackLow()) return Val();
  switch (e.kind) {
    case K::kLiteral:
      return Val::Ref(e.value, e.index());
    case K::kIdent:
      return LookupName(e.name, env);
    case K::kList: {
      if (e.folded) return Val::Ref(e.value, e.index());
      if (!Built(kNodeBytes + kContainerBytes + e.children.size() * kNodeBytes)) return Val();
      Value out = Value::array();
      out.get_ref<Value::array_t&>().reserve(e.children.size());
      for (const auto& c : e.children) {
        Value x = Take(Eval(c, env));
        if (stopped_) return Val();
        out.push_back(std::move(x));
      }
      return Val(std::move(out));
    }
    case K::kCall:
      return EvalCall(e, env);
    case K::kSubquery: {
      Val rows = Materialise(*e.select(), env);
      const Value& r = *rows;
      if (r.is_array() && r.size() == 1 && r[0].is_object()) {
        if (r[0].size() == 1) return Val(std::move(const_cast<Value&>(r[0].begin().value())));
        return Val(std::move(const_cast<Value&>(r[0])));
      }
      return rows;
    }
    case K::kMember:
      // A column of the rows a LET <= SELECT stored: read from them, one
      // at a time.
      if (Binding* b = StoredBinding(e.children[0], env)) return StoredColumn(*b, e.name);
      return Member(Eval(e.children[0], env), e.name);
    case K::kIndex: {
      // One of the rows a LET <= SELECT stored: that row only is decoded.
      if (auto rows = StoredRows(e.children[0], env)) return IndexRows(*rows, *Eval(e.children[1], env));
      Val base = Eval(e.children[0], env);
      Val idx = Eval(e.children[1], env);
      return Index(std::move(base), *idx);
    }
    case K::kSlice:
      return Slice(Eval(e.children[0], env), e, env);
    case K::kNot:
      return Val(Value(!Truthy(*Eval(e.children[0], env))));
    case K::kNeg: {
      Val v = Eval(e.children[0], env);
      const Value& x = *v;
      if (x.is_number_integer() && !x.is_number_unsigned() && x.get<int64_t>() != INT64_MIN)
        return Val(Value(-x.get<int64_t>()));
      if (x.is_number()) return Val(Value(-x.get<double>()));
      return Val();
    }
    case K::kAnd:
    case K::kOr: {
      bool want = e.kind == K::kOr;
      for (const auto& c : e.children)
        if (Truthy(*Eval(c, env)) == want) return Val(Value(want));
      return Val(Value(!want));
    }
    case K::kValueAnd: {
      Val last;
      for (const auto& c : e.children) {
        last = Eval(c, env);
        if (!Truthy(*last)) return Val(Value(false));
      }
      return last;
    }
    case K::kValueOr: {
      Val last;
      for (const auto& c : e.children) {
        last = Eval(c, env);
        if (Truthy(*last)) return last;
      }
      return last;
    }
    case K::kCompare: {
      Val a = Eval(e.children[0], env);
      Val b = Eval(e.children[1], env);
      if (e.op == CompareOp::kEq) return Val(Value(Equal(*a, *b)));
      if (e.op == CompareOp::kNe) return Val(Value(!Equal(*a, *b)));
      auto c = Compare(*a, *b);
      if (!c) return Val(Value(false));
      switch (e.op) {
        case CompareOp::kLt:
          return Val(Value(*c < 0));
        case CompareOp::kLe:
          return Val(Value(*c <= 0));
        case CompareOp::kGt:
          return Val(Value(*c > 0));
        default:
          return Val(Value(*c >= 0));
      }
    }
    case K::kMatch:
      return MatchOp(e, env);
    case K::kIn:
      return InOp(e, env);
    case K::kArith:
      return Arith(e, env);
  }
  return Val();
}

Val Engine::EvalArg(const Expr& e, const Env* env) {
  if (e.kind == Expr::Kind::kSubquery) return Materialise(*e.select(), env);
  return Eval(e, env);
}

Val Engine::EvalCall(const Expr& e, const Env* env) {
  // A LET definition of that name wins over a built-in.
  if (!vars_.empty()) {
    auto it = vars_.find(e.name);
    if (it != vars_.end()) return CallLet(it->second, e, e.arg_names(), e.children, env);
  }
  if (!e.function) {
    // Neither a built-in nor bound: null, and the query carries on. The
    // arguments are not evaluated.
    SymbolNotFound(e.name);
    return Val();
  }
  if (!CountCall()) return Val();
  Call call(*this, e.arg_names(), e.children, e.spread, env);
  Val v = e.function->impl(call, e);
  // A spread argument lives in `call`, and an aggregate's state changes
  // with the next row: what points into them is copied out. A pinned view
  // stays as it is (the aggregate leaves what it pins alone).
  if (v.is_ref() && !v.pin() && (e.spread || e.function->aggregate)) return Own(std::move(v));
  return v;
}

Val Engine::EvalAggregateColumn(const Expr& e, const Env* env) {
  if (!CountCall()) return Val();
  Call call(*this, e.arg_names(), e.children, e.spread, env);
  return e.function->impl(call, e);
}

const ValueIndex* Engine::IndexOf(const Val& v) {
  if (v.index() || !v.bound()) return v.index();
  BoundValue& bv = *v.bound();
  if (&bv.value != &*v || (!bv.value.is_array() && !bv.value.is_object()) || bv.value.size() < ValueIndex::kMinEntries)
    return nullptr;
  if (!bv.index) {
    // About what the index's table takes per entry.
    size_t bytes = bv.value.size() * kIndexEntryBytes;
    if (!HoldBytes(bytes)) return nullptr;
    bv.index_bytes += bytes;
    bv.index = std::make_unique<ValueIndex>(bv.value);
  }
  return bv.index.get();
}

Val Engine::Member(Val base, const std::string& name) {
  const Value& b = *base;
  if (b.is_object()) {
    const ValueIndex* idx = IndexOf(base);
    const Value* m = idx ? idx->Member(name) : FindMember(b, name);
    if (m) return Part(std::move(base), m);
    if (name == "Keys" || name == "Values" || name == "Items") {
      Value out = Value::array();
      for (auto it = b.begin(); it != b.end(); ++it) {
        size_t bytes = name == "Values" ? 0 : TextBytes(it.key().size());
        if (name != "Keys") bytes += ValueBytes(*it);
        if (name == "Items") bytes += kNodeBytes + kContainerBytes + 2 * kMemberBytes + 6;
        if (!Built(bytes)) return Val();
        if (name == "Keys")
          out.push_back(it.key());
        else if (name == "Values")
          out.push_back(*it);
        else
          out.push_back(Value::object({{"_key", it.key()}, {"_value", *it}}));
      }
      return Val(std::move(out));
    }
    if (name == "Len") return Val(Value(static_cast<int64_t>(b.size())));
    if (name == "String") return Val(Value(ToJSON(b)));
    return Val();
  }
  if (b.is_array()) {
    // A list of rows: the column of every row.
    if (!Built(kNodeBytes + kContainerBytes + b.size() * kNodeBytes)) return Val();
    Value out = Value::array();
    out.get_ref<Value::array_t&>().reserve(b.size());
    for (const auto& el : b) {
      const Value* m = el.is_object() ? FindMember(el, name) : nullptr;
      if (m && !Built(ValueBytes(*m))) return Val();
      out.push_back(m ? *m : Value());
    }
    return Val(std::move(out));
  }
  if (IsTimestamp(b)) {
    Timestamp t = GetTimestamp(b);
    Civil c = ToCivil(t);
    if (name == "Unix") return Val(Value(t.sec));
    if (name == "UnixMilli" || name == "UnixNano") {
      int64_t scale = name == "UnixMilli" ? 1000 : 1000000000;
      int64_t out = 0;
      if (__builtin_mul_overflow(t.sec, scale, &out) ||
          __builtin_add_overflow(out, t.nsec / (1000000000 / scale), &out))
        return Val();
      return Val(Value(out));
    }
    if (name == "Year") return Val(Value(c.year));
    if (name == "Month") return Val(Value(int64_t{c.month}));
    if (name == "Day") return Val(Value(int64_t{c.day}));
    if (name == "Hour") return Val(Value(int64_t{c.hour}));
    if (name == "Minute") return Val(Value(int64_t{c.minute}));
    if (name == "Second") return Val(Value(int64_t{c.second}));
    if (name == "Nanosecond") return Val(Value(int64_t{c.nsec}));
    if (name == "Weekday") return Val(Value(int64_t{c.weekday}));
    if (name == "YearDay") return Val(Value(int64_t{c.yday}));
    if (name == "String") return Val(Value(FormatLayout(t, "2006-01-02 15:04:05.999999999 -0700 MST")));
    if (name == "UTC") return base;
    if (name == "IsZero") return Val(Value(t.sec == kZeroTimeSeconds && t.nsec == 0));
    if (name == "Zone") return Val(Value("UTC"));
    return Val();
  }
  return Val();
}

namespace {

// The position `index` names in a list or text of `size` (negative ones
// from the end), if any.
std::optional<size_t> Position(const Value& index, size_t size) {
  if (!index.is_number()) return std::nullopt;
  double d = index.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  int64_t i = static_cast<int64_t>(std::clamp(d, -9e18, 9e18));
  if (i < 0) i += static_cast<int64_t>(size);
  if (i < 0 || i >= static_cast<int64_t>(size)) return std::nullopt;
  return static_cast<size_t>(i);
}

}  // namespace

Val Engine::IndexRows(const RowStore& rows, const Value& index) {
  auto i = Position(index, rows.size());
  if (!i) return Val();
  Value row = rows.Get(*i);
  if (!Built(ValueBytes(row))) return Val();
  return Val(std::move(row));
}

Val Engine::StoredColumn(Binding& b, const std::string& name) {
  if (b.columns) {
    auto kept = b.columns->find(name);
    if (kept != b.columns->end()) return View(kept->second.column);
  }
  // Only the member is decoded: the others are skipped where they lie.
  const RowStore& rows = *b.rows;
  const size_t mark = Mark();
  size_t bytes = kNodeBytes + kContainerBytes + rows.size() * kNodeBytes;
  if (!Built(bytes)) return Val();
  Value out = Value::array();
  out.get_ref<Value::array_t&>().reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string_view m = FindEncodedMember(rows.BytesFrom(i), name);
    Value v = m.empty() ? Value() : DecodeValue(m);
    size_t n = ValueBytes(v) - kNodeBytes;
    bytes += n;
    if (!Built(n) || !CheckCancel()) return Val();
    out.push_back(std::move(v));
  }
  // Kept with the rows while the kept columns take their share of the
  // budget at most; else it is this work's alone, as any value made.
  if (kept_column_bytes_ + bytes > limits_.max_memory / kKeptColumnsShare) return Val(std::move(out));
  Reset(mark);
  if (!HoldBytes(bytes)) return Val();
  auto column = std::make_shared<BoundValue>();
  column->value = std::move(out);
  b.bytes += bytes;
  kept_column_bytes_ += bytes;
  if (!b.columns) b.columns = std::make_unique<Binding::KeptColumns>();
  b.columns->emplace(name, Binding::KeptColumn{column, bytes});
  return View(column);
}

void Engine::DropColumns(Binding& b) {
  if (!b.columns) return;
  for (auto& [name, kept] : *b.columns) {
    ReleaseBytes(std::exchange(kept.column->index_bytes, 0));
    kept_column_bytes_ -= kept.bytes;
  }
  b.columns.reset();
}

Val Engine::Index(Val base, const Value& index) {
  const Value& b = *base;
  if (b.is_array() || b.is_string()) {
    auto i = Position(index, b.is_array() ? b.size() : b.get_ref<const std::string&>().size());
    if (!i) return Val();
    if (b.is_string()) return Val(Value(b.get_ref<const std::string&>().substr(*i, 1)));
    return Part(std::move(base), &b[*i]);
  }
  if (b.is_object() && index.is_string()) {
    const std::string& k = index.get_ref<const std::string&>();
    const ValueIndex* idx = IndexOf(base);
    const Value* m = idx ? idx->Member(k) : FindMember(b, k);
    return Part(std::move(base), m);
  }
  return Val();
}

Val Engine::Slice(Val base, const Expr& e, const Env* env) {
  const Value& b = *base;
  if (!b.is_array() && !b.is_string()) return Val();
  int64_t size = static_cast<int64_t>(b.is_array() ? b.size() : b.get_ref<const std::string&>().size());
  auto bound = [&](const Expr& x, int64_t def) -> std::optional<int64_t> {
    if (x.absent) return def;
    Val v = Eval(x, env);
    if (!v->is_number()) return std::nullopt;
    double d = v->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    int64_t i = static_cast<int64_t>(std::clamp(d, -9e18, 9e18));
    if (i < 0) i += size;
    return std::clamp<int64_t>(i, 0, size);
  };
  auto from = bound(e.children[1], 0);
  auto to = bound(e.children[2], size);
  if (!from || !to) return Val();
  if (*to < *from) to = from;
  if (b.is_string()) {
    if (!Built(TextBytes(static_cast<size_t>(*to - *from)))) return Val();
    return Val(
        Value(b.get_ref<const std::string&>().substr(static_cast<size_t>(*from), static_cast<size_t>(*to - *from))));
  }
  Value out = Value::array();
  for (int64_t i = *from; i < *to; ++i) {
    if (!Built(ValueBytes(b[static_cast<size_t>(i)]))) return Val();
    out.push_back(b[static_cast<size_t>(i)]);
  }
  return Val(std::move(out));
}

namespace {

// int64 when both are integers that fit and the result does; else double.
Value NumberOp(ArithOp op, const Value& a, const Value& b) {
  auto as_int = [](const Value& v, int64_t& out) {
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return false;
      out = static_cast<int64_t>(u);
      return true;
    }
    if (v.is_number_integer()) {
      out = v.get<int64_t>();
      return true;
    }
    return false;
  };
  int64_t x = 0, y = 0, r = 0;
  if (op != ArithOp::kDiv && as_int(a, x) && as_int(b, y)) {
    bool overflow = false;
    switch (op) {
      case ArithOp::kAdd:
        overflow = __builtin_add_overflow(x, y, &r);
        break;
      case ArithOp::kSub:
        overflow = __builtin_sub_overflow(x, y, &r);
        break;
      default:
        overflow = __builtin_mul_overflow(x, y, &r);
        break;
    }
    if (!overflow) return Value(r);
  }
  double dx = ToDouble(a), dy = ToDouble(b);
  switch (op) {
    case ArithOp::kAdd:
      return Value(dx + dy);
    case ArithOp::kSub:
      return Value(dx - dy);
    case ArithOp::kMul:
      return Value(dx * dy);
    case ArithOp::kDiv:
      if (dy == 0) return Value();
      return Value(dx / dy);
  }
  return Value();
}

// =~ on one value: a text as it is, a list when any element matches, null
// never, anything else by its text form (dicts as JSON).
bool MatchValue(const re2::RE2& re, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return false;
    case Value::value_t::string:
      return re2::RE2::PartialMatch(v.get_ref<const std::string&>(), re);
    case Value::value_t::array:
      for (const auto& x : v)
        if (MatchValue(re, x)) return true;
      return false;
    default:
      return re2::RE2::PartialMatch(ToText(v), re);
  }
}

}  // namespace

Val Engine::Arith(const Expr& e, const Env* env) {
  // The running value is owned and grows in place, so a long chain of
  // texts, lists or dicts costs linear time; what it grows by is counted
  // first.
  Value acc = Take(Eval(e.children[0], env));
  // The keys of a dict being united, kept along the chain (empty when
  // `acc` is not that dict any more).
  std::unordered_map<std::string, size_t> pos;
  bool pos_valid = false;
  for (size_t i = 1; i < e.children.size() && !stopped_; ++i) {
    ArithOp op = e.ops()[i - 1];
    Val rv = Eval(e.children[i], env);
    const Value& r = *rv;
    if (IsTimestamp(acc)) acc = TimestampSeconds(GetTimestamp(acc));
    if (acc.is_number() && (r.is_number() || IsTimestamp(r))) {
      acc = NumberOp(op, acc, IsTimestamp(r) ? TimestampSeconds(GetTimestamp(r)) : r);
      continue;
    }
    if (op == ArithOp::kMul && (acc.is_string() || r.is_string()) && (acc.is_number() || r.is_number())) {
      const std::string s = acc.is_string() ? acc.get<std::string>() : r.get<std::string>();
      double times = acc.is_number() ? ToDouble(acc) : ToDouble(r);
      if (!(times >= 1) || s.empty()) {  // NaN too
        acc = std::string();
        continue;
      }
      if (static_cast<double>(s.size()) * times > static_cast<double>(kMaxBuiltText)) {
        Fail(runtime::Error::New("a text repeated by * would be longer than the limit of " + BytesText(kMaxBuiltText)));
        return Val();
      }
      size_t total = s.size() * static_cast<size_t>(times);
      if (!Built(TextBytes(total))) return Val();
      // Doubled until long enough, looking at the context between steps.
      std::string out;
      out.reserve(total);
      out = s;
      while (out.size() < total) {
        if (!CheckCancel()) return Val();
        out.append(out, 0, std::min(out.size(), total - out.size()));
      }
      acc = std::move(out);
      continue;
    }
    if (op == ArithOp::kAdd && acc.is_string() && r.is_string()) {
      std::string& a = acc.get_ref<std::string&>();
      const std::string& b = r.get_ref<const std::string&>();
      // The text grows by doubling while more of the chain is to come (a
      // long chain stays linear), to its exact length at its end; what the
      // new buffer adds is counted before it is made.
      if (a.size() + b.size() > a.capacity()) {
        const bool last = i + 1 == e.children.size();
        size_t grown = last ? a.size() + b.size() : std::max(a.size() + b.size(), 2 * a.capacity());
        if (!Built(grown - a.capacity())) return Val();
        a.reserve(grown);
      }
      a += b;
      continue;
    }
    if (op == ArithOp::kAdd && acc.is_array() && r.is_array()) {
      for (const auto& x : r) {
        if (!Built(ValueBytes(x))) return Val();
        acc.push_back(x);
      }
      continue;
    }
    if (acc.is_object() && r.is_object()) {
      if (op == ArithOp::kAdd) {
        // Union: the right side's values win; new keys are appended.
        auto& members = MembersOf(acc);
        if (!pos_valid) {
          pos.clear();
          for (size_t k = 0; k < members.size(); ++k) pos.emplace(members[k].first, k);
          pos_valid = true;
        }
        for (auto it = r.begin(); it != r.end(); ++it) {
          if (!Built(kMemberBytes + it.key().size() + ValueBytes(*it))) return Val();
          auto p = pos.find(it.key());
          if (p != pos.end()) {
            members[p->second].second = *it;
          } else {
            pos.emplace(it.key(), members.size());
            AppendMember(acc, it.key(), *it);
          }
        }
        continue;
      }
      if (op == ArithOp::kSub || op == ArithOp::kMul) {
        // Minus: the left side without the right side's keys; times: only
        // the keys also on the right.
        std::unordered_set<std::string_view> right;
        for (auto it = r.begin(); it != r.end(); ++it) right.insert(it.key());
        Value out = Value::object();
        for (auto it = acc.begin(); it != acc.end(); ++it) {
          bool on_right = right.count(it.key()) > 0;
          if (on_right == (op == ArithOp::kMul)) AppendMember(out, it.key(), std::move(*it));
        }
        acc = std::move(out);
        pos_valid = false;
        continue;
      }
    }
    acc = Value();  // no arithmetic between these kinds
  }
  return Val(std::move(acc));
}

Val Engine::MatchOp(const Expr& e, const Env* env) {
  Val left = Eval(e.children[0], env);
  std::shared_ptr<const re2::RE2> re = e.regex();
  std::string pattern;
  if (!re) {
    Val p = Eval(e.children[1], env);
    if (!p->is_string()) {
      Fail(runtime::Error::New("=~ needs a string pattern"));
      return Val();
    }
    std::string err;
    re = Regex(p->get<std::string>(), &err);
    if (!re) {
      Fail(runtime::Error::New(err));
      return Val();
    }
  }
  // "." alone matches anything, of any type.
  if (re->pattern() == ".") return Val(Value(true));
  return Val(Value(MatchValue(*re, *left)));
}

Val Engine::InOp(const Expr& e, const Env* env) {
  Val left = Eval(e.children[0], env);
  Val right = Eval(e.children[1], env);
  const Value& a = *left;
  const Value& b = *right;
  switch (b.type()) {
    case Value::value_t::string:
      if (a.is_null() || a.is_array() || a.is_object()) return Val(Value(false));
      return Val(Value(b.get_ref<const std::string&>().find(a.is_string() ? a.get_ref<const std::string&>()
                                                                          : ToText(a)) != std::string::npos));
    case Value::value_t::object:
      if (!a.is_string()) return Val(Value(false));
      if (auto idx = IndexOf(right)) return Val(Value(idx->Exact(a.get_ref<const std::string&>()) != nullptr));
      return Val(Value(b.find(a.get_ref<const std::string&>()) != b.end()));
    case Value::value_t::array:
      if (auto idx = IndexOf(right)) return Val(Value(idx->Contains(a)));
      for (const auto& x : b)
        if (Equal(a, x)) return Val(Value(true));
      return Val(Value(false));
    default:
      return Val(Value(false));
  }
}

// ---- queries

namespace {

// `row` is what the sink gets (a value, or a copy made once counted); it
// is counted as `counted` weighs.
template <typename Make>
bool HandOnCounted(Engine& eng, const Value& counted, Make&& row, RowSink sink) {
  RowCalls calls(eng);
  size_t mark = eng.Mark();
  bool go_on = eng.Built(ValueBytes(counted)) && sink(row()) && !eng.Stopped();
  eng.Reset(mark);
  return go_on && eng.CheckCancel();
}

}  // namespace

bool Engine::HandOn(Value&& row, RowSink sink) {
  return HandOnCounted(
      *this, row, [&]() -> Value&& { return std::move(row); }, sink);
}

bool Engine::HandOn(const Value& item, RowSink sink) {
  return HandOnCounted(
      *this, item, [&] { return Value(item); }, sink);
}

bool Engine::IterateValue(const Value& v, RowSink sink) {
  if (v.is_null()) return true;
  if (!v.is_array()) return HandOn(v, sink);
  for (const auto& x : v)
    if (!HandOn(x, sink)) return false;
  return true;
}

bool Engine::IterateRows(const RowStore& rows, RowSink sink) {
  for (size_t i = 0; i < rows.size(); ++i)
    if (!HandOn(rows.Get(i), sink)) return false;
  return true;
}

Binding* Engine::StoredBinding(const Expr& e, const Env* env) {
  // A name, or a call of it (a definition wins over a row field there).
  if (e.kind != Expr::Kind::kIdent && e.kind != Expr::Kind::kCall) return nullptr;
  Binding* b = FindBinding(e.name);
  if (!b || !b->rows || (e.kind == Expr::Kind::kIdent && HiddenByScope(e.name, env))) return nullptr;
  return b;
}

std::shared_ptr<const RowStore> Engine::StoredRows(const Expr& e, const Env* env) {
  Binding* b = StoredBinding(e, env);
  return b ? b->rows : nullptr;
}

bool Engine::Iterate(const Expr& e, const Env* env, RowSink sink) {
  if (stopped_) return false;
  const Select* sel = nullptr;
  std::vector<std::pair<std::string, Value>> params;
  bool with_params = false;
  // The rows a LET <= SELECT stored are read as stored (held here: a
  // reader may turn them into a list meanwhile); a LET = SELECT runs its
  // query again, streaming. A row field or parameter of that name hides
  // either.
  if (auto rows = StoredRows(e, env)) return IterateRows(*rows, sink);
  if (e.kind == Expr::Kind::kSubquery) {
    sel = e.select();
  } else if (e.kind == Expr::Kind::kIdent || (e.kind == Expr::Kind::kCall && !e.function)) {
    bool hidden = e.kind == Expr::Kind::kIdent && HiddenByScope(e.name, env);
    Binding* b = hidden ? nullptr : FindBinding(e.name);
    if (b && (b->kind == Binding::Kind::kQuery || b->kind == Binding::Kind::kPluginDef)) {
      sel = b->let->select.get();
      if (!CountCall()) return false;
      if (e.kind == Expr::Kind::kCall) {
        params = BindParams(*b->let, e.arg_names(), e.children, e.spread, env);
      } else {
        for (const auto& p : b->let->params) params.emplace_back(p, Value());
      }
      with_params = true;
    }
  }
  if (sel) {
    Env penv{env, Env::Kind::kParams, nullptr, nullptr, &params};
    bool go_on = true;
    auto forward = [&](Value&& row) {
      go_on = sink(std::move(row));
      return go_on;
    };
    RunSelect(*sel, with_params ? &penv : env, RowSink(forward));
    return go_on && !stopped_;
  }
  Val v = EvalArg(e, env);
  return IterateValue(*v, sink);
}

Val Engine::Materialise(const Select& s, const Env* env) {
  Value rows = Value::array();
  size_t bytes = 0;
  auto collect = [&](Value&& row) {
    size_t b = ValueBytes(row);
    bytes += b;
    if (!HoldBytes(b)) return false;
    rows.push_back(std::move(row));
    return true;
  };
  RunSelect(s, env, RowSink(collect));
  // From here the list is the caller's, counted for the work at hand.
  ReleaseBytes(bytes);
  if (!Built(bytes)) return Val();
  return Val(std::move(rows));
}

void Engine::RunSource(const Select& s, const Env* env, RowSink sink) {
  const Source& src = s.source;
  // Rows are dicts: another item becomes {"_value": item}.
  auto as_row = [&](Value&& item) {
    if (item.is_object()) return sink(std::move(item));
    Value row = Value::object();
    AppendMember(row, "_value", std::move(item));
    return sink(std::move(row));
  };
  switch (src.kind) {
    case Source::Kind::kBuiltin: {
      if (std::string_view(src.builtin->name) == "scope") {
        // The scope as a row is built only for SELECT *: its names are
        // visible to the columns anyway.
        Value row = s.star ? ScopeRow(env) : Value::object();
        // One row: whether the reader wants more does not matter.
        (void)sink(std::move(row));
        return;
      }
      Call call(*this, src.arg_names, src.args, src.spread, env);
      src.builtin->impl(call, src, RowSink(as_row));
      return;
    }
    // A name unknown when parsed is what the scope holds by now: a LET
    // bound since, a field of the row around, else nothing (no rows, and
    // "Symbol ... not found").
    case Source::Kind::kUnknown:
    case Source::Kind::kLet: {
      Expr ref;
      ref.kind = src.call ? Expr::Kind::kCall : Expr::Kind::kIdent;
      ref.name = src.name;
      if (src.call) {
        // A definition called with the source's arguments; stored rows
        // are read by Iterate.
        ref.x().arg_names = src.arg_names;
        ref.spread = src.spread;
        Binding* b = FindBinding(src.name);
        if (b && !b->rows) {
          if (b->kind == Binding::Kind::kQuery || b->kind == Binding::Kind::kPluginDef) {
            if (!CountCall()) return;
            auto params = BindParams(*b->let, src.arg_names, src.args, src.spread, env);
            Env penv{env, Env::Kind::kParams, nullptr, nullptr, &params};
            RunSelect(*b->let->select, &penv, RowSink(as_row));  // one level: the SELECT counts it
            return;
          }
          Val v = CallLet(*b, ref, src.arg_names, src.args, env);
          IterateValue(*v, RowSink(as_row));
          return;
        }
      }
      Iterate(ref, env, RowSink(as_row));
      return;
    }
    case Source::Kind::kPlugin:
      break;
  }
  CallArgs args;
  Call call(*this, src.arg_names, src.args, src.spread, env);
  call.ForEach([&](const std::string& name, Val v) {
    Value value = Take(std::move(v));
    if (made_timestamps_) Export(value);
    args.emplace_back(name, std::move(value));
  });
  if (stopped_) return;
  std::shared_ptr<Plugin> plugin = registry_->FindPlugin(src.name);
  if (!plugin) {
    Fail(runtime::Error::New("plugin '" + src.name + "' is not in this scope"));
    return;
  }
  auto [pctx, cancel] = runtime::WithCancel(ctx_);
  RowStream in = plugin->Call(pctx, scope_, std::move(args));
  if (!in) {
    cancel();
    return;
  }
  Row row;
  // A receive takes a waiting row even after the context ended, so the end
  // is checked on each row: a plugin that keeps pushing cannot hold us.
  // Each row is counted until the SELECT is done with it.
  while (in->Recv(row, ctx_) == runtime::ChanStatus::kOk && CheckCancel()) {
    size_t mark = Mark();
    bool go_on = Built(ValueBytes(row)) && as_row(std::move(row)) && !stopped_;
    Reset(mark);
    if (!go_on) break;
    row = Row();
  }
  CheckCancel();
  cancel();
  in->Close();
}

// One run of a SELECT: WHERE on each row, then the columns (each computed
// once, when first needed), then GROUP BY, ORDER BY and LIMIT. What it
// keeps (groups, rows to sort) is held in the query's memory budget until
// delivered; what a row builds is counted until the row is done.
struct SelectRun {
  Engine& eng;
  const Select& s;
  RowSink sink;
  SelectFrame frame;
  bool consumer_stopped = false;
  int64_t delivered = 0;
  AggBin whole;
  // GROUP BY: the groups, and the bin their states are loaded into while
  // one of their rows is computed.
  GroupTable groups;
  AggBin group_bin;
  // The group whose states are in group_bin: rows of one group in a row
  // keep them there.
  static constexpr uint32_t kNoGroup = UINT32_MAX;
  uint32_t loaded = kNoGroup;
  size_t groups_counted = 0;  // of groups.bytes(), in held_bytes
  // ORDER BY: the rows kept encoded, and their sort keys encoded beside
  // them (a row's keys one after the other), compared where they lie: a
  // compact store sorts faster than values spread over the heap.
  RowStore ordered;
  RowStore order_keys;
  // Encodings made before they are kept (counted as the row's work).
  std::string row_scratch;
  std::string key_scratch;
  size_t held_bytes = 0;  // groups, their keys and rows to sort, while kept
  // Per column, with GROUP BY: the column is a whole call of a built-in
  // aggregate, whose state the group's row takes once the group is done.
  std::vector<uint8_t> aggregate_column;
  bool constant_row = false;

  SelectRun(Engine& e, const Select& sel, const Env* env, RowSink out) : eng(e), s(sel), sink(out) {
    frame.sel = &sel;
    frame.env.parent = env;
    frame.env.kind = Env::Kind::kSelect;
    frame.env.frame = &frame;
    frame.memo.resize(sel.columns.size());
    frame.state.resize(sel.columns.size());
    frame.state_view.resize(sel.columns.size());
    frame.aggregated.resize(sel.columns.size());
    if (!sel.group_by.empty()) {
      aggregate_column.resize(sel.columns.size());
      for (size_t j = 0; j < sel.columns.size(); ++j) {
        const Expr& x = sel.columns[j].expr;
        // A LET definition of that name would win over the built-in.
        aggregate_column[j] =
            x.kind == Expr::Kind::kCall && x.function && x.function->aggregate && !x.spread && !eng.FindBinding(x.name);
      }
      frame.aggregate_column = &aggregate_column;
      // Every column shown is a whole aggregate call: a group's row is the
      // same for each of its rows (its values come from the states).
      constant_row = !sel.star;
      for (size_t i = 0; i < sel.slot_column.size(); ++i)
        constant_row = constant_row && aggregate_column[sel.slot_column[i]];
    }
  }
  SelectRun(const SelectRun&) = delete;
  SelectRun& operator=(const SelectRun&) = delete;
  ~SelectRun() {
    eng.ReleaseBytes(held_bytes + groups.held());
    for (AggBin* bin : {&whole, &group_bin})
      for (size_t i = 0; i < bin->size(); ++i) eng.ReleaseBytes(bin->state(i).bytes);
  }

  // Counts what the group table grew (or shrank) by.
  bool SyncGroups() {
    size_t now = groups.bytes();
    if (now >= groups_counted) {
      size_t grew = now - groups_counted;
      groups_counted = now;
      return Keep(grew);
    }
    size_t shrank = groups_counted - now;
    groups_counted = now;
    held_bytes -= shrank;
    eng.ReleaseBytes(shrank);
    return true;
  }

  bool Keep(size_t n) {
    held_bytes += n;
    return eng.HoldBytes(n);
  }

  Value Project() {
    for (size_t j = 0; j < s.columns.size() && !eng.Stopped(); ++j) EvalColumn(eng, frame, j, false);
    Value out;
    if (s.star) {
      out = frame.row.is_object() ? std::move(frame.row) : Value::object();
      if (s.slot_name.empty()) return out;
      // Written columns replace the row's fields of the same name.
      std::unordered_map<std::string, size_t> pos;
      auto& members = MembersOf(out);
      bool indexed = members.size() > 8 && s.slot_name.size() > 8;
      if (indexed)
        for (size_t k = 0; k < members.size(); ++k) pos.emplace(members[k].first, k);
      for (size_t i = 0; i < s.slot_name.size(); ++i) {
        Value v = std::move(frame.memo[s.slot_column[i]]);
        const std::string& name = s.slot_name[i];
        if (indexed) {
          auto p = pos.find(name);
          if (p != pos.end()) {
            members[p->second].second = std::move(v);
            continue;
          }
          pos.emplace(name, members.size());
        } else {
          auto it = out.find(name);
          if (it != out.end()) {
            *it = std::move(v);
            continue;
          }
        }
        AppendMember(out, name, std::move(v));
      }
      return out;
    }
    out = Value::object();
    static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>()).reserve(s.slot_name.size());
    for (size_t i = 0; i < s.slot_name.size(); ++i)
      AppendMember(out, s.slot_name[i], std::move(frame.memo[s.slot_column[i]]));
    return out;
  }

  bool Deliver(Value&& out) {
    if (s.limit && delivered >= *s.limit) return false;
    ++delivered;
    if (!sink(std::move(out))) {
      consumer_stopped = true;
      return false;
    }
    return !(s.limit && delivered >= *s.limit);
  }

  // Keeps a row for ORDER BY: the row and its keys encoded.
  bool Buffer(Value&& out) {
    key_scratch.clear();
    frame.mode = SelectFrame::Mode::kOutput;
    frame.output = &out;
    for (const auto& k : s.order_by) {
      Val key = eng.Eval(k.expr, &frame.env);
      if (eng.Stopped()) break;
      EncodeValue(*key, key_scratch);
    }
    frame.mode = SelectFrame::Mode::kWhere;
    frame.output = nullptr;
    if (eng.Stopped()) return false;
    // The sort takes an index and a merge buffer per row.
    size_t grew = 0;
    auto may_take = [this](size_t n) { return eng.MayHold(n); };
    if (!ordered.Append(out, row_scratch, may_take, &grew)) return false;
    size_t bytes = grew + order_keys.AppendEncoded(key_scratch) + 2 * sizeof(uint32_t);
    bool ok = eng.Built(row_scratch.capacity() + key_scratch.capacity()) && Keep(bytes);
    DoneWithScratch(row_scratch);
    DoneWithScratch(key_scratch);
    return ok && !eng.Stopped();
  }

  // Sources look at the context themselves (a plugin's stream and built-in
  // loops on every row).
  bool OnRow(Value&& in) {
    if (eng.Stopped()) return false;
    RowCalls calls(eng);
    size_t mark = eng.Mark();
    bool go_on = Process(std::move(in));
    // Nothing of this row stays but what was delivered or kept (counted
    // by whoever keeps it).
    frame.row = Value();
    for (auto& m : frame.memo) m = Value();
    eng.Reset(mark);
    return go_on;
  }

  bool Process(Value&& in) {
    frame.row = std::move(in);
    frame.Reset();
    frame.mode = SelectFrame::Mode::kWhere;
    eng.bin_ = &whole;
    if (s.where && !Truthy(*eng.Eval(*s.where, &frame.env))) return !eng.Stopped();
    if (eng.Stopped()) return false;
    if (!s.group_by.empty()) {
      std::string key;
      for (const auto& g : s.group_by) AppendGroupKey(*eng.Eval(g, &frame.env), key);
      if (eng.Stopped() || !eng.Built(key.size())) return false;
      // The table is counted again only when it may have grown: a new
      // group, another group's states saved (they may bring new columns),
      // a row that outgrew its place.
      const size_t known = groups.size();
      uint32_t g = groups.Find(key);
      bool grew = groups.size() != known;
      if (grew && !SyncGroups()) return false;
      // The columns that met an aggregate again, with this group's
      // aggregates (the others keep what the key computed): the last row
      // of a group gives its other columns.
      if (g != loaded) {
        if (loaded != kNoGroup) groups.Save(loaded, group_bin);
        groups.Load(g, group_bin);
        loaded = g;
        grew = true;
      }
      frame.ResetAggregated();
      eng.bin_ = &group_bin;
      frame.grouping = true;
      Value row = Project();
      frame.grouping = false;
      eng.bin_ = &whole;
      if (eng.Stopped()) return false;
      if (constant_row && groups.HasRow(g)) return (!grew || SyncGroups()) && !eng.Stopped();
      row_scratch.clear();
      EncodeValue(row, row_scratch);
      grew = groups.SetRow(g, row_scratch) || grew;
      bool ok = eng.Built(row_scratch.capacity()) && (!grew || SyncGroups());
      DoneWithScratch(row_scratch);
      return ok && !eng.Stopped();
    }
    Value out = Project();
    if (eng.Stopped()) return false;
    if (!s.order_by.empty()) return Buffer(std::move(out));
    return Deliver(std::move(out));
  }

  // A group is done: its columns that are a whole aggregate call take the
  // aggregate's state (moved: nothing reads it again); the bytes held for
  // it stay counted until the SELECT ends.
  void TakeAggregates(uint32_t g, Value& row) {
    if (aggregate_column.empty() || !row.is_object()) return;
    for (size_t i = 0; i < s.slot_name.size(); ++i) {
      size_t j = s.slot_column[i];
      if (!aggregate_column[j]) continue;
      AggState st = groups.Take(g, &s.columns[j].expr);
      held_bytes += st.bytes;
      auto member = row.find(s.slot_name[i]);
      if (member == row.end() || !st.set) continue;
      *member = std::move(st.value);
    }
  }

  void Finish() {
    if (eng.Stopped() || consumer_stopped) return;
    if (!s.group_by.empty()) {
      if (loaded != kNoGroup) groups.Save(loaded, group_bin);
      loaded = kNoGroup;
      if (!SyncGroups()) return;
      // A group's row is a row of its own: its sort keys count their calls
      // on their own.
      uint32_t g = 0;
      auto one = [&](Value&& row) {
        TakeAggregates(g, row);
        return s.order_by.empty() ? Deliver(std::move(row)) : Buffer(std::move(row));
      };
      for (; g < groups.size(); ++g)
        if (!eng.HandOn(groups.Row(g), RowSink(one))) return;
    }
    if (s.order_by.empty()) return;
    std::vector<uint32_t> order(ordered.size());
    std::iota(order.begin(), order.end(), 0);
    const size_t nk = s.order_by.size();
    // Comparisons cost little each; the context is looked at now and then.
    size_t compared = 0;
    bool stop = false;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      if (stop || (++compared % 4096 == 0 && !eng.CheckCancel())) {
        stop = true;
        return false;
      }
      std::string_view ka = order_keys.BytesFrom(a), kb = order_keys.BytesFrom(b);
      for (size_t k = 0; k < nk; ++k) {
        int c = CompareEncoded(ka, kb);
        if (c != 0) return s.order_by[k].desc ? c > 0 : c < 0;
        if (k + 1 < nk) {
          ka.remove_prefix(EncodedSize(ka));
          kb.remove_prefix(EncodedSize(kb));
        }
      }
      return false;
    });
    // The rows stay kept (encoded) until the SELECT ends.
    auto deliver = [&](Value&& row) { return Deliver(std::move(row)); };
    for (uint32_t i : order)
      if (eng.Stopped() || !eng.HandOn(ordered.Get(i), RowSink(deliver))) return;
  }
};

void Engine::RunSelect(const Select& s, const Env* env, RowSink sink) {
  Nesting n(*this);
  if (!n.ok) return;
  if (s.explain) logging::Debug().Str("query", Format(s)).Msg("EXPLAIN");
  AggBin* saved_bin = bin_;
  {
    SelectRun run(*this, s, env, sink);
    auto on_row = [&run](Value&& in) { return run.OnRow(std::move(in)); };
    RunSource(s, env, RowSink(on_row));
    run.Finish();
  }
  bin_ = saved_bin;
}

std::optional<Val> Engine::SetInVariable(const std::string& name, const std::string& field, Value& value,
                                         const Env* env) {
  auto it = vars_.find(name);
  if (it == vars_.end() || it->second.kind != Binding::Kind::kValue || !it->second.bound->value.is_object())
    return std::nullopt;
  Binding& b = it->second;
  {
    // Only when the name means the variable here (no row field hides it).
    Val seen = LookupName(name, env);
    if (!seen.is_ref() || &*seen != &b.bound->value) return std::nullopt;
  }
  ValueSize added = Measure(value);
  if (!CheckDepth(added.depth + 1, name)) return std::nullopt;
  if (b.bound.use_count() > 1) {
    // Views of the value are in use (a reader of it is running): they keep
    // the old one, and the binding gets a copy to change.
    size_t copy = ValueBytes(b.bound->value);
    if (!Built(copy)) return std::nullopt;
    auto fresh = std::make_shared<BoundValue>();
    fresh->value = b.bound->value;
    if (b.bound->index) fresh->index = std::make_unique<ValueIndex>(fresh->value);
    // The held index is the binding's; the old one goes with its views.
    fresh->index_bytes = std::exchange(b.bound->index_bytes, 0);
    b.bound = std::move(fresh);
  }
  BoundValue& bv = *b.bound;
  Members& members = MembersOf(bv.value);
  if (!bv.index && members.size() >= ValueIndex::kMinEntries) {
    size_t bytes = members.size() * kIndexEntryBytes;
    if (!HoldBytes(bytes)) return std::nullopt;
    bv.index_bytes += bytes;
    bv.index = std::make_unique<ValueIndex>(bv.value);
  }
  std::optional<size_t> pos;
  if (bv.index) {
    pos = bv.index->ExactPosition(field);
  } else {
    for (size_t i = 0; i < members.size() && !pos; ++i)
      if (members[i].first == field) pos = i;
  }
  size_t add = added.bytes, drop = 0;
  if (pos) {
    drop = ValueBytes(members[*pos].second);
    members[*pos].second = std::move(value);
  } else {
    add += kMemberBytes + field.size() + (bv.index ? kIndexEntryBytes : 0);
    AppendMember(bv.value, field, std::move(value));
    if (bv.index) bv.index->Added();
  }
  ReleaseBytes(drop);
  b.bytes = b.bytes - drop + add;
  if (!HoldBytes(add)) return std::nullopt;
  return View(b.bound);
}

void Engine::Bind(const Let& let, const Env* root) {
  Binding b;
  b.let = &let;
  if (let.has_params) {
    b.kind = let.select ? Binding::Kind::kPluginDef : Binding::Kind::kFunction;
  } else if (!let.materialise) {
    b.kind = let.select ? Binding::Kind::kQuery : Binding::Kind::kLazy;
  } else if (let.select) {
    // The query runs once, now, and its rows are stored as they come (the
    // old x is still bound while it runs: LET x <= SELECT ... FROM x reads
    // the old rows).
    b.kind = Binding::Kind::kValue;
    b.bound = std::make_shared<BoundValue>();
    auto rows = std::make_shared<RowStore>();
    size_t held = 0;
    std::string scratch;
    auto may_take = [this](size_t n) { return MayHold(n); };
    auto keep = [&](Value&& row) {
      size_t depth = 0, grew = 0;
      if (!rows->Append(row, scratch, may_take, &grew, &depth)) return false;
      held += grew;
      // As a list the rows nest one level deeper than each.
      bool ok = HoldBytes(grew) && Built(scratch.capacity()) && CheckDepth(depth + 1, let.name);
      DoneWithScratch(scratch);
      return ok;
    };
    size_t mark = Mark();
    RunSelect(*let.select, root, RowSink(keep));
    Reset(mark);
    if (stopped_) {
      ReleaseBytes(held);
      return;
    }
    b.rows = std::move(rows);
    b.bytes = held;
  } else {
    // The value is computed before the name is bound: LET x <= f(x) reads
    // the old x.
    b.kind = Binding::Kind::kValue;
    b.bound = std::make_shared<BoundValue>();
    size_t mark = Mark();
    b.bound->value = Take(Eval(let.expr, root));
    if (stopped_) return;
    // What was built on the way is gone but the value, held from here.
    Reset(mark);
    ValueSize size = Measure(b.bound->value);
    b.bytes = size.bytes;
    if (!HoldBytes(b.bytes) || !CheckDepth(size.depth, let.name)) {
      ReleaseBytes(b.bytes);
      return;
    }
  }
  auto it = vars_.find(let.name);
  if (it != vars_.end()) {
    ReleaseBytes(it->second.bytes + (it->second.bound ? it->second.bound->index_bytes : 0));
    DropColumns(it->second);
    it->second = std::move(b);
    return;
  }
  vars_.emplace(let.name, std::move(b));
  var_order_.push_back(let.name);
}

runtime::Error Engine::Run(const std::function<bool(size_t set, Value&& row)>& out) {
  Env root;
  root.kind = Env::Kind::kRoot;
  size_t set = 0;
  // The row last handed over: its reader writes it as JSON and holds that
  // text while this evaluation goes on, so its size counts until the next
  // row is taken.
  size_t handed_over = 0;
  for (const auto& st : query_->statements) {
    if (!CheckCancel()) break;
    size_t mark = Mark();
    if (st.let) {
      current_set_ = set;
      bin_ = &statement_bin_;
      calls_ = 0;
      Bind(*st.let, &root);
      Reset(mark);
      continue;
    }
    size_t this_set = set++;
    current_set_ = this_set;
    calls_ = 0;
    bool consumer_gone = false;
    auto deliver = [&](Value&& row) {
      if (made_timestamps_) Export(row);
      size_t json = JSONBound(row);
      if (!HoldBytes(json)) return false;
      bool taken = out(this_set, std::move(row));
      ReleaseBytes(handed_over);
      handed_over = json;
      if (!taken) {
        consumer_gone = true;
        stopped_ = true;
        return false;
      }
      return true;
    };
    RunSelect(*st.select, &root, RowSink(deliver));
    Reset(mark);
    if (consumer_gone) break;
  }
  ReleaseBytes(handed_over);
  return error_;
}

// ---- public entry points

runtime::Result<std::string> RowToJSON(const Row& row) {
  try {
    return row.dump(-1, ' ', false, Value::error_handler_t::replace);
  } catch (const std::exception& e) {
    return runtime::Error::New(std::string("row cannot be written as JSON: ") + e.what());
  }
}

runtime::Error RunQuery(runtime::Context ctx, std::shared_ptr<const Query> query,
                        std::shared_ptr<const Registry> registry, std::shared_ptr<Scope> scope, const Limits& limits,
                        const std::function<bool(Output&&)>& out, size_t* error_set) {
  Engine eng(std::move(ctx), std::move(query), std::move(registry), std::move(scope), limits);
  runtime::Error err;
  try {
    err = eng.Run([&](size_t set, Value&& row) { return out(Output{set, std::move(row)}); });
  } catch (const std::exception& e) {
    // A fault of the engine (or memory running out) ends this query, not
    // the agent.
    err = runtime::Error::New(std::string(kEngineFailure) + e.what());
  }
  if (error_set) *error_set = eng.current_set();
  return err;
}

struct ExprEvaluator::Impl {
  Engine eng;
  Impl(std::shared_ptr<const Query> q, std::shared_ptr<const Registry> r)
      : eng(runtime::Context(), std::move(q), std::move(r), nullptr, Limits()) {}
};

ExprEvaluator::ExprEvaluator(std::shared_ptr<const Query> query, std::shared_ptr<const Registry> registry)
    : impl_(std::make_unique<Impl>(std::move(query), std::move(registry))) {}
ExprEvaluator::~ExprEvaluator() = default;

runtime::Result<Value> ExprEvaluator::Eval(const Expr& e, const Row& row) {
  Env root;
  root.kind = Env::Kind::kRoot;
  Env env{&root, Env::Kind::kRow, &row, nullptr, nullptr};
  // What one evaluation builds is gone with it.
  size_t mark = impl_->eng.Mark();
  Value v = impl_->eng.Take(impl_->eng.Eval(e, &env));
  impl_->eng.Reset(mark);
  if (impl_->eng.Stopped()) return runtime::Error::New("evaluation failed");
  return v;
}

std::unique_ptr<Evaluation> Evaluation::Start(runtime::Context ctx, std::shared_ptr<const Query> query,
                                              std::shared_ptr<const Registry> registry, std::shared_ptr<Scope> scope,
                                              Limits limits) {
  std::unique_ptr<Evaluation> ev(new Evaluation());
  ev->query_ = std::move(query);
  ev->registry_ = std::move(registry);
  ev->scope_ = scope ? std::move(scope) : std::make_shared<Scope>();
  ev->limits_ = limits;
  ev->out_ = std::make_shared<runtime::Channel<Output>>(0);
  auto [ectx, cancel] = runtime::WithCancel(ctx);
  ev->cancel_ = cancel;
  Evaluation* self = ev.get();
  if (auto err = ev->task_.Go("query", [self, c = ectx] { self->Run(c); })) {
    // As before the supervisor: the caller learns it by the exception.
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), err.message());
  }
  return ev;
}

Evaluation::~Evaluation() {
  cancel_();
  out_->Close();
  task_.Wait();
}

void Evaluation::Run(runtime::Context ctx) {
  size_t error_set = 0;
  runtime::Error err = RunQuery(
      ctx, query_, registry_, scope_, limits_,
      [&](Output&& o) { return out_->Send(o, ctx) == runtime::ChanStatus::kOk; }, &error_set);
  if (!err.ok()) {
    Output fail{error_set, FailureRow(err.message())};
    (void)out_->Send(fail, ctx);  // dropped when the evaluation was cancelled
  }
  cancel_();
  scope_->RunDestructors();
  out_->Close();
}

}  // namespace vql
