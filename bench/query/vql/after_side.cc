// This tree's engine, doing what before_side.cc does with main's.
#include <memory>

#include "compare_side.h"
#include "query/vql/eval.h"
#include "query/vql/parser.h"
#include "query/vql/stand_in_plugins.h"

namespace vqlbench {
namespace {

class After : public Side {
 public:
  After() : registry_(std::make_shared<vql::Registry>()) {
    (void)registry_->Add(std::make_shared<testvql::StandIn>("stand_in"));
  }
  bool Parse(const std::string& text) override { return vql::Parse(text, *registry_).ok(); }
  size_t Evaluate(const std::string& text) override {
    auto q = vql::Parse(text, *registry_);
    if (!q.ok()) return 0;
    auto ev = vql::Evaluation::Start({}, *q, registry_, std::make_shared<vql::Scope>());
    vql::Output o;
    size_t bytes = 0;
    while (ev->Rows()->Recv(o) == runtime::ChanStatus::kOk) bytes += vql::RowToJSON(o.row)->size();
    return bytes;
  }
  bool PrepareFilter(const std::string& text) override {
    auto q = vql::Parse(text, *registry_);
    if (!q.ok() || !(*q)->statements[0].select->where) return false;
    query_ = *q;
    eval_ = std::make_unique<vql::ExprEvaluator>(query_, registry_);
    return true;
  }
  size_t FilterAndJSON(const std::vector<json::Value>& rows) override {
    size_t bytes = 0;
    const vql::Expr& where = *query_->statements[0].select->where;
    for (const auto& row : rows)
      if (vql::Truthy(*eval_->Eval(where, row))) bytes += vql::RowToJSON(row)->size();
    return bytes;
  }
  bool ParseAndEvalOneRow(const std::string& text, const json::Value& row) override {
    auto q = vql::Parse(text, *registry_);
    if (!q.ok()) return false;
    vql::ExprEvaluator eval(*q, registry_);
    return eval.Eval((*q)->statements.back().select->columns[0].expr, row).ok();
  }

 private:
  std::shared_ptr<vql::Registry> registry_;
  std::shared_ptr<const vql::Query> query_;
  std::unique_ptr<vql::ExprEvaluator> eval_;
};

}  // namespace

std::unique_ptr<Side> MakeAfter() { return std::make_unique<After>(); }

}  // namespace vqlbench
