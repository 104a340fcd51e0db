// Evaluation of a parsed query text: its statements run in order on a
// thread of the evaluation's own; LET binds names, each top-level SELECT
// streams its rows (one result set per SELECT) on a hand-off stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kit/runtime/channel.h"
#include "kit/runtime/context.h"
#include "kit/runtime/error.h"
#include "kit/runtime/supervisor.h"
#include "query/vql/ast.h"
#include "query/vql/memory.h"
#include "query/vql/plugin.h"
#include "query/vql/registry.h"

namespace vql {

// What one evaluation may do; past a limit the query ends with an error
// row. What it holds is bounded in bytes (memory.h), not in rows.
inline constexpr int kMaxCallDepth = 32;
inline constexpr uint64_t kMaxCallsPerRow = 100000;
// Lists and dicts inside each other in a value a query keeps (a LET, a
// dict changed by set(), an aggregate): values are copied, compared and
// written by recursion, so their depth stays well within a thread's stack.
inline constexpr size_t kMaxValueDepth = 1000;

struct Limits {
  // Bytes the query may use: what it holds and what it builds for the row
  // at hand together (see memory.h).
  size_t max_memory = kQueryMemoryBytes;
  // The pool shared with the other queries running (null: this query's
  // own limit only).
  std::shared_ptr<MemoryPool> memory_pool;
  // Queries, LET definitions and lambdas running inside each other.
  int max_call_depth = kMaxCallDepth;
  // Function calls (built-in functions, LET definitions and lambdas) for
  // one row of one SELECT, at any level (and for one item a function runs
  // a lambda on): bounds what definitions calling each other can fan out
  // to. The rows of an inner query each count on their own.
  uint64_t max_calls_per_row = kMaxCallsPerRow;
};

// One row of a top-level SELECT, with the number of its result set (0 for
// the text's first SELECT, 1 for the second, ...).
struct Output {
  size_t set = 0;
  Row row;
};
using OutputStream = std::shared_ptr<runtime::Channel<Output>>;

// The JSON text of a row: members in order, every field present, no HTML
// escaping, invalid UTF-8 replaced by U+FFFD.
runtime::Result<std::string> RowToJSON(const Row& row);

// The start of the error of an evaluation that failed by an exception.
inline constexpr const char* kEngineFailure = "query engine failure: ";

// Runs `query` on the calling thread, handing each row to `out` (which
// returns false to stop). A failure of the evaluation (a limit passed, a
// bad pattern met at run time) is returned after the rows before it, with
// the result set it happened in in `error_set`; an exception thrown inside
// (a fault, or memory running out) is such a failure too, its text starting
// with kEngineFailure. Cancellation of `ctx` ends it early with no error.
runtime::Error RunQuery(runtime::Context ctx, std::shared_ptr<const Query> query,
                        std::shared_ptr<const Registry> registry, std::shared_ptr<Scope> scope, const Limits& limits,
                        const std::function<bool(Output&&)>& out, size_t* error_set = nullptr);

// Evaluates single expressions of a parsed query against rows, outside a
// running query (benchmarks, the fuzz target), on the thread that made it.
class ExprEvaluator {
 public:
  ExprEvaluator(std::shared_ptr<const Query> query, std::shared_ptr<const Registry> registry);
  ~ExprEvaluator();
  runtime::Result<Value> Eval(const Expr& e, const Row& row);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One running evaluation. It starts on a thread of its own and hands rows
// over on Rows(), which is closed when the statements end, when `ctx` ends
// or when the evaluation is destroyed. At its end every plugin's context is
// cancelled and its stream closed (so a plugin that ignores its context is
// not waited for), and the scope's destructors run. A failure of the
// evaluation itself is handed over as a last row {"Failed": true, "Error":
// text}.
class Evaluation {
 public:
  static std::unique_ptr<Evaluation> Start(runtime::Context ctx, std::shared_ptr<const Query> query,
                                           std::shared_ptr<const Registry> registry, std::shared_ptr<Scope> scope,
                                           Limits limits = {});
  Evaluation(const Evaluation&) = delete;
  Evaluation& operator=(const Evaluation&) = delete;
  // Cancels what is still running and joins the thread.
  ~Evaluation();

  const OutputStream& Rows() const { return out_; }

 private:
  Evaluation() = default;
  void Run(runtime::Context ctx);

  std::shared_ptr<const Query> query_;
  std::shared_ptr<const Registry> registry_;
  std::shared_ptr<Scope> scope_;
  Limits limits_;
  OutputStream out_;
  runtime::CancelFunc cancel_;
  // Last: the evaluation's thread uses the members above until joined.
  runtime::Supervisor task_;
};

}  // namespace vql
