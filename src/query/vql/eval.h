// Evaluation of a parsed query: the plugin of FROM is called on a context
// of the evaluation's own, its rows are filtered by WHERE and projected by
// the SELECT list, and handed over one at a time on a hand-off stream.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "kit/runtime/context.h"
#include "kit/runtime/error.h"
#include "query/vql/parser.h"
#include "query/vql/plugin.h"
#include "query/vql/registry.h"

namespace vql {

// Truthiness of WHERE, AND, OR and NOT: null and false are false, as are 0,
// "" and empty lists and dicts; everything else is true.
bool Truthy(const Value& v);

// Evaluates `e` against one row (an ordered dict; identifiers name its
// fields, exactly or else ignoring case; a missing field is null). A
// pattern of =~ that is not a literal is compiled here; a bad one fails.
runtime::Result<Value> EvalExpr(const Expr& e, const Row& row);

// The JSON text of a row: members in order, every field present, no HTML
// escaping, invalid UTF-8 replaced by U+FFFD.
runtime::Result<std::string> RowToJSON(const Row& row);

// One running evaluation. It starts on a thread of its own and hands rows
// over on Rows(), which is closed when the plugin's rows end, when `ctx`
// ends or when the evaluation is destroyed. At its end the plugin's context
// is cancelled, the plugin's stream is closed (so a plugin that ignores its
// context is not waited for) and the scope's destructors run. A failure of
// the evaluation itself (a bad pattern met at run time) is handed over as
// a last row {"Failed": true, "Error": text}.
class Evaluation {
 public:
  static std::unique_ptr<Evaluation> Start(runtime::Context ctx, std::shared_ptr<const Query> query,
                                           std::shared_ptr<const Registry> registry, std::shared_ptr<Scope> scope);
  Evaluation(const Evaluation&) = delete;
  Evaluation& operator=(const Evaluation&) = delete;
  // Cancels what is still running and joins the thread.
  ~Evaluation();

  const RowStream& Rows() const { return out_; }

 private:
  Evaluation() = default;
  void Run(runtime::Context ctx);

  std::shared_ptr<const Query> query_;
  std::shared_ptr<const Registry> registry_;
  std::shared_ptr<Scope> scope_;
  RowStream out_;
  runtime::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace vql
