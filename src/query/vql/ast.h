// The parse tree of a query text: statements (LET and SELECT), their
// clauses and expressions. Made by the parser, read by the evaluator; it
// never changes after parsing, so one tree may serve several evaluations.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "query/vql/value.h"

namespace re2 {
class RE2;
}

namespace vql {

struct BuiltinFunction;
struct BuiltinPlugin;
struct Select;

enum class CompareOp { kEq, kNe, kLt, kLe, kGt, kGe };
enum class ArithOp { kAdd, kSub, kMul, kDiv };

struct Expr {
  enum class Kind {
    kLiteral,   // value (index set for large lists and dicts)
    kIdent,     // name
    kList,      // children (folded into `value` when all are constant)
    kCall,      // name(arg_names()[i] = children[i], ...): a function or a LET definition
    kSubquery,  // { select }
    kMember,    // children[0].name
    kIndex,     // children[0][children[1]]
    kSlice,     // children[0][children[1]:children[2]]; an absent bound is a kLiteral null with `absent`
    kNot,       // NOT children[0]
    kNeg,       // -children[0]
    kAnd,       // children, two or more: AND (booleans)
    kOr,        // children, two or more: OR (booleans)
    kValueAnd,  // &&: the last operand when all are true, else false
    kValueOr,   // ||: the first true operand, else the last
    kCompare,   // op, children[0] op children[1]
    kMatch,     // children[0] =~ children[1]; regex set when the pattern is a literal
    kIn,        // children[0] IN children[1]
    kArith,     // children[0] ops[0] children[1] ops[1] ... from the left
  };
  Kind kind = Kind::kLiteral;
  CompareOp op = CompareOp::kEq;
  bool absent = false;  // a slice bound that was not written
  bool folded = false;  // kList / kCall of dict(): `value` holds the constant
  bool spread = false;  // kCall: has a `**` argument
  Value value;
  std::string name;
  std::vector<Expr> children;
  const BuiltinFunction* function = nullptr;  // kCall of a built-in (null: a LET definition, or unknown)
  size_t begin = 0;                           // where the expression starts in the text

  // What only some kinds hold, kept apart so that every node stays small.
  struct Extra {
    std::vector<ArithOp> ops;                 // kArith: between children, from the left
    std::vector<std::string> arg_names;       // kCall
    std::shared_ptr<const re2::RE2> regex;    // kMatch with a literal pattern
    std::shared_ptr<const ValueIndex> index;  // over `value`, for large constants
    std::shared_ptr<const Select> select;     // kSubquery
  };
  std::unique_ptr<Extra> extra;

  Extra& x() {
    if (!extra) extra = std::make_unique<Extra>();
    return *extra;
  }
  const std::vector<ArithOp>& ops() const { return extra ? extra->ops : kNoOps; }
  const std::vector<std::string>& arg_names() const { return extra ? extra->arg_names : kNoNames; }
  const std::shared_ptr<const re2::RE2>& regex() const { return extra ? extra->regex : kNoRegex; }
  const ValueIndex* index() const { return extra ? extra->index.get() : nullptr; }
  const Select* select() const { return extra ? extra->select.get() : nullptr; }

 private:
  static inline const std::vector<ArithOp> kNoOps;
  static inline const std::vector<std::string> kNoNames;
  static inline const std::shared_ptr<const re2::RE2> kNoRegex;
};

struct Column {
  Expr expr;
  std::string name;      // the AS name, else the expression's canonical text
  bool aliased = false;  // written with AS
};

struct OrderKey {
  Expr expr;
  bool desc = false;
};

// A FROM source: a built-in plugin, a plugin of the scope, a name bound by
// an earlier LET (which may take arguments), or a name none of these knew
// when the text was parsed (run as a LET of that name when one is bound by
// then, else it gives no rows).
struct Source {
  enum class Kind { kBuiltin, kPlugin, kLet, kUnknown };
  Kind kind = Kind::kPlugin;
  std::string name;
  bool call = false;  // written with parentheses
  bool spread = false;
  std::vector<std::string> arg_names;  // in call order, duplicates kept
  std::vector<Expr> args;
  const BuiltinPlugin* builtin = nullptr;
};

struct Select {
  bool explain = false;
  bool star = false;            // SELECT * (its columns come first)
  std::vector<Column> columns;  // written columns, in order
  Source source;
  std::optional<Expr> where;
  std::vector<Expr> group_by;
  std::vector<OrderKey> order_by;
  std::optional<int64_t> limit;
  // The output slots: slot i holds the value of column slot_column[i]
  // under slot_name[i] (equal names share one slot, at the first one's
  // place, with the last one's value).
  std::vector<std::string> slot_name;
  std::vector<size_t> slot_column;

  // The last column named `name` before column `limit` (all columns by
  // default): looked through for a few columns, hashed for more.
  static constexpr size_t kLinearColumns = 8;
  std::unordered_map<std::string, std::vector<size_t>> aliases;  // ascending column indexes
  std::optional<size_t> FindAlias(const std::string& name, size_t limit = SIZE_MAX) const {
    if (columns.size() > kLinearColumns) {
      auto it = aliases.find(name);
      if (it == aliases.end()) return std::nullopt;
      auto pos = std::lower_bound(it->second.begin(), it->second.end(), limit);
      if (pos == it->second.begin()) return std::nullopt;
      return *(pos - 1);
    }
    for (size_t i = std::min(limit, columns.size()); i-- > 0;)
      if (columns[i].name == name) return i;
    return std::nullopt;
  }
};

struct Let {
  std::string name;
  bool materialise = false;  // <=
  bool has_params = false;
  std::vector<std::string> params;
  std::shared_ptr<const Select> select;  // a query body, else `expr`
  Expr expr;
};

struct Statement {
  std::optional<Let> let;
  std::shared_ptr<const Select> select;  // when not a LET
  size_t begin = 0;                      // where it starts in the text
};

// A parsed query text: its statements in order. Each SELECT at the top
// gives one result set.
struct Query {
  std::vector<Statement> statements;
  size_t result_sets = 0;
};

// A lambda of the form "x => expr" or "(x, y) => expr".
struct Lambda {
  std::vector<std::string> params;
  Expr body;
};

}  // namespace vql
