#include "query/vql/eval.h"

#include <re2/re2.h>

#include <cctype>
#include <limits>
#include <utility>

#include "kit/runtime/task.h"
#include "kit/text/ascii.h"

namespace vql {
namespace {

const Value& NullValue() {
  static const Value kNull;
  return kNull;
}

const Value& Lookup(const Row& row, const std::string& name) {
  if (!row.is_object()) return NullValue();
  auto it = row.find(name);
  if (it != row.end()) return *it;
  for (const auto& [k, v] : row.items())
    if (text::EqualFold(k, name)) return v;
  return NullValue();
}

// Integers of either signedness compare by value; floats (which plugins may
// produce) compare as doubles.
int CompareNumbers(const Value& a, const Value& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    bool au = a.is_number_unsigned(), bu = b.is_number_unsigned();
    if (au && bu) {
      auto x = a.get<uint64_t>(), y = b.get<uint64_t>();
      return x < y ? -1 : x > y;
    }
    if (!au && !bu) {
      auto x = a.get<int64_t>(), y = b.get<int64_t>();
      return x < y ? -1 : x > y;
    }
    // One is unsigned: a negative signed value is smaller; else compare as unsigned.
    if (au) return -CompareNumbers(b, a);
    auto x = a.get<int64_t>();
    if (x < 0) return -1;
    auto ux = static_cast<uint64_t>(x), y = b.get<uint64_t>();
    return ux < y ? -1 : ux > y;
  }
  double x = a.get<double>(), y = b.get<double>();
  return x < y ? -1 : x > y;
}

bool Equal(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) return CompareNumbers(a, b) == 0;
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!Equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !Equal(*ia, *ib)) return false;
    return true;
  }
  return a == b;
}

// Ordering is defined for two numbers or two strings; mixed types compare false.
bool Ordered(CompareOp op, const Value& a, const Value& b) {
  int c;
  if (a.is_number() && b.is_number()) {
    c = CompareNumbers(a, b);
  } else if (a.is_string() && b.is_string()) {
    c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    c = c < 0 ? -1 : c > 0;
  } else {
    return false;
  }
  switch (op) {
    case CompareOp::kLt:
      return c < 0;
    case CompareOp::kLe:
      return c <= 0;
    case CompareOp::kGt:
      return c > 0;
    case CompareOp::kGe:
      return c >= 0;
    default:
      return false;
  }
}

Row FailureRow(const std::string& text) { return Row::object({{"Failed", true}, {"Error", text}}); }

}  // namespace

bool Truthy(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return false;
    case Value::value_t::boolean:
      return v.get<bool>();
    case Value::value_t::number_integer:
      return v.get<int64_t>() != 0;
    case Value::value_t::number_unsigned:
      return v.get<uint64_t>() != 0;
    case Value::value_t::number_float:
      return v.get<double>() != 0;
    case Value::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object:
      return !v.empty();
    default:
      return true;
  }
}

runtime::Result<Value> EvalExpr(const Expr& e, const Row& row) {
  using K = Expr::Kind;
  switch (e.kind) {
    case K::kLiteral:
      return e.value;
    case K::kIdent:
      return Lookup(row, e.name);
    case K::kList: {
      Value out = Value::array();
      for (const auto& c : e.children) {
        auto v = EvalExpr(c, row);
        if (!v.ok()) return v.error();
        out.push_back(std::move(v).value());
      }
      return out;
    }
    case K::kDict: {
      Value out = Value::object();
      for (size_t i = 0; i < e.children.size(); ++i) {
        auto v = EvalExpr(e.children[i], row);
        if (!v.ok()) return v.error();
        out[e.keys[i]] = std::move(v).value();
      }
      return out;
    }
    case K::kNot: {
      auto v = EvalExpr(e.children[0], row);
      if (!v.ok()) return v.error();
      return Value(!Truthy(*v));
    }
    case K::kAnd:
    case K::kOr: {
      // Short-circuit: AND stops at the first false operand, OR at the first true.
      bool want = e.kind == K::kOr;
      for (const auto& c : e.children) {
        auto v = EvalExpr(c, row);
        if (!v.ok()) return v.error();
        if (Truthy(*v) == want) return Value(want);
      }
      return Value(!want);
    }
    default:
      break;
  }
  // Binary operators.
  auto lhs = EvalExpr(e.children[0], row);
  if (!lhs.ok()) return lhs.error();
  auto rhs = EvalExpr(e.children[1], row);
  if (!rhs.ok()) return rhs.error();
  const Value& a = *lhs;
  const Value& b = *rhs;
  switch (e.kind) {
    case K::kCompare:
      if (e.op == CompareOp::kEq) return Value(Equal(a, b));
      if (e.op == CompareOp::kNe) return Value(!Equal(a, b));
      return Value(Ordered(e.op, a, b));
    case K::kIn:
      if (b.is_array()) {
        for (const auto& item : b)
          if (Equal(a, item)) return Value(true);
      }
      return Value(false);
    case K::kMatch: {
      if (!a.is_string()) return Value(false);
      std::shared_ptr<const re2::RE2> re = e.regex;
      if (!re) {
        if (!b.is_string()) return runtime::Error::New("=~ needs a string pattern");
        auto compiled = CompileMatch(b.get_ref<const std::string&>());
        if (!compiled.ok()) return compiled.error();
        re = std::move(compiled).value();
      }
      return Value(re2::RE2::PartialMatch(a.get_ref<const std::string&>(), *re));
    }
    default:
      return runtime::Error::New("vql: unknown expression");
  }
}

runtime::Result<std::string> RowToJSON(const Row& row) {
  try {
    return row.dump(-1, ' ', false, Value::error_handler_t::replace);
  } catch (const std::exception& e) {
    return runtime::Error::New(std::string("row cannot be written as JSON: ") + e.what());
  }
}

std::unique_ptr<Evaluation> Evaluation::Start(runtime::Context ctx, std::shared_ptr<const Query> query,
                                              std::shared_ptr<const Registry> registry, std::shared_ptr<Scope> scope) {
  std::unique_ptr<Evaluation> ev(new Evaluation());
  ev->query_ = std::move(query);
  ev->registry_ = std::move(registry);
  ev->scope_ = scope ? std::move(scope) : std::make_shared<Scope>();
  ev->out_ = std::make_shared<runtime::Channel<Row>>(0);
  auto [ectx, cancel] = runtime::WithCancel(ctx);
  ev->cancel_ = cancel;
  Evaluation* self = ev.get();
  ev->thread_ = runtime::Spawn([self, c = ectx] { self->Run(c); });
  return ev;
}

Evaluation::~Evaluation() {
  cancel_();
  out_->Close();
  if (thread_.joinable()) thread_.join();
}

void Evaluation::Run(runtime::Context ctx) {
  const Query& q = *query_;
  RowStream in;
  auto finish = [&] {
    cancel_();
    if (in) in->Close();
    scope_->RunDestructors();
    out_->Close();
  };
  auto fail = [&](const runtime::Error& err) {
    (void)PushRow(ctx, out_, FailureRow(err.message()));  // dropped when the evaluation was cancelled
  };

  CallArgs args;
  const Row no_row;
  for (const auto& [name, expr] : q.args) {
    auto v = EvalExpr(expr, no_row);
    if (!v.ok()) {
      fail(v.error());
      return finish();
    }
    args.emplace_back(name, std::move(v).value());
  }
  std::shared_ptr<Plugin> plugin = registry_->FindPlugin(q.plugin);
  if (!plugin) {
    fail(runtime::Error::New("plugin '" + q.plugin + "' is not in this scope"));
    return finish();
  }
  in = plugin->Call(ctx, scope_, std::move(args));
  if (!in) return finish();

  Row row;
  // A receive takes a waiting row even after the context ended, so the end
  // is checked on each row: a plugin that keeps pushing cannot hold us.
  while (in->Recv(row, ctx) == runtime::ChanStatus::kOk && !ctx.Done()) {
    if (q.where) {
      auto keep = EvalExpr(*q.where, row);
      if (!keep.ok()) {
        fail(keep.error());
        break;
      }
      if (!Truthy(*keep)) continue;
    }
    Row out;
    if (q.star) {
      out = std::move(row);
    } else {
      out = Row::object();
      bool failed = false;
      for (const auto& col : q.columns) {
        auto v = EvalExpr(col.expr, row);
        if (!v.ok()) {
          fail(v.error());
          failed = true;
          break;
        }
        out[col.name] = std::move(v).value();
      }
      if (failed) break;
    }
    if (!PushRow(ctx, out_, std::move(out))) break;
    row = Row();
  }
  finish();
}

}  // namespace vql
