// The query language: a text of statements with no separator between them,
//
//   LET name [(param, ...)] = | <= (SELECT ... | expr)
//   [EXPLAIN] SELECT * | expr [AS name], ... [,] FROM source
//       [WHERE expr] [GROUP BY expr, ...] [ORDER BY expr [DESC], ...] [LIMIT n]
//
// where a source is a plugin call with named arguments, or a name bound by
// an earlier LET (with arguments when it takes parameters). Expressions:
// literals ('…' and "…" with escapes, '''…''' raw, integers, 0x hex,
// floats, TRUE, FALSE, NULL), lists [a, b] and (a, b) / (a,), subqueries
// { SELECT … }, names (`quoted` with back-ticks), calls with named
// arguments, member a.b, index a[i] and slice a[i:j], and the operators
// OR || / AND && / NOT / = != < <= > >= =~ IN / + - / * / unary -, loosest
// first. Comments: -- and // to the end of the line, /* … */. Keywords are
// case-insensitive, names are not. A plugin or function name that the
// registry, the built-ins and the earlier LETs do not know parses; it is
// looked for again when the query runs (see eval.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kit/runtime/context.h"
#include "kit/runtime/error.h"
#include "query/vql/ast.h"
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

// Parses a query text against the names in `registry`. The error text
// says where ("1:15: ..."). The parse gives up with "parse canceled" once
// `ctx` has ended.
runtime::Result<std::shared_ptr<const Query>> Parse(std::string_view text, const Registry& registry,
                                                    const runtime::Context& ctx = runtime::Context());

// A regular expression compiled the way =~ uses it (RE2, case-insensitive,
// at most kPatternMaxMem of memory).
runtime::Result<std::shared_ptr<const re2::RE2>> CompileMatch(const std::string& pattern);

// A canonical text of the parse tree, for tests and logs; never throws
// (invalid UTF-8 in strings is replaced):
// (select (* | (as NAME EXPR)...) (from PLUGIN (ARG EXPR)...) [(where EXPR)] ...)
std::string Format(const Query& q);
std::string Format(const Select& s);
std::string Format(const Expr& e);

// The expression as the language writes it, in one form whatever the
// spacing, quoting and parentheses of the text: strings in double quotes
// with the escapes the lexer reads back, calls and dict() as
// `name(a=1, b="x")`, lists as `[1, 2]`, binary operators between single
// blanks (`a + b`, `a AND b`), keywords in capitals, parentheses only where
// the grouping needs them. Unaliased columns are named by it.
std::string CanonicalText(const Expr& e);

}  // namespace vql
