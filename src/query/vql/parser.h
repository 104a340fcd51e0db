// The query language subset: one statement
//
//   SELECT * | expr [AS name], ... FROM plugin(name=expr, ...) [WHERE expr]
//
// with literals ('…', "…", '''…''', decimal int64, TRUE, FALSE, NULL),
// lists [...], dict(k=v, ...), identifiers, parentheses, the comparisons
// = != < <= > >=, =~ (RE2, case-insensitive), IN, AND, OR and NOT.
// Keywords are case-insensitive. Anything else is a parse error, and so is
// a name the registry does not know.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/runtime/error.h"
#include "query/vql/plugin.h"
#include "query/vql/registry.h"

namespace re2 {
class RE2;
}

namespace vql {

// Limits that turn a hostile text into a parse error.
inline constexpr size_t kMaxQueryBytes = 1 << 20;
inline constexpr int kMaxDepth = 64;
// Distinct literal patterns of =~ per query (identical ones share one), and
// the memory RE2 may use for each: a pattern's lazily built automaton grows
// with the text it matches, so both bound what one query can hold.
inline constexpr size_t kMaxPatterns = 64;
inline constexpr int64_t kPatternMaxMem = 1 << 20;

enum class CompareOp { kEq, kNe, kLt, kLe, kGt, kGe };

struct Expr {
  enum class Kind {
    kLiteral,  // value
    kIdent,    // name: a field of the current row
    kList,     // children
    kDict,     // keys[i] = children[i]
    kNot,      // children[0]
    kAnd,      // children, two or more
    kOr,       // children, two or more
    kCompare,  // op, children[0] op children[1]
    kMatch,    // children[0] =~ children[1]; regex set when the pattern is a literal
    kIn,       // children[0] IN children[1]
  };
  Kind kind = Kind::kLiteral;
  Value value;
  std::string name;
  CompareOp op = CompareOp::kEq;
  std::vector<Expr> children;
  std::vector<std::string> keys;
  std::shared_ptr<const re2::RE2> regex;
};

struct Column {
  Expr expr;
  std::string name;  // the AS name, else the expression's text
};

struct Query {
  bool star = false;            // SELECT *
  std::vector<Column> columns;  // otherwise
  std::string plugin;
  std::vector<std::pair<std::string, Expr>> args;  // in call order, duplicates kept
  std::optional<Expr> where;
};

// Parses one statement against the names in `registry`. The error text
// says where ("1:15: ...").
runtime::Result<std::shared_ptr<const Query>> Parse(std::string_view text, const Registry& registry);

// A regular expression compiled the way =~ uses it (RE2, case-insensitive,
// at most kPatternMaxMem of memory).
runtime::Result<std::shared_ptr<const re2::RE2>> CompileMatch(const std::string& pattern);

// A canonical text of the parse tree, for tests and logs:
// (select (* | (as NAME EXPR)...) (from PLUGIN (ARG EXPR)...) [(where EXPR)])
std::string Format(const Query& q);
std::string Format(const Expr& e);

}  // namespace vql
