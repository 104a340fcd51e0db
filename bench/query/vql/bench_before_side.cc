// main's engine. Compiled with its sources' directory first on the include
// path and with vql renamed to vql_before (testvql to testvql_before), so
// that both engines live in one benchmark program.
#include <memory>

#include "compare_side.h"
#include "query/vql/eval.h"
#include "query/vql/parser.h"
#include "query/vql/stand_in_plugins.h"

namespace vqlbench {
namespace {

class Before : public Side {
 public:
  Before() : registry_(std::make_shared<vql::Registry>()) {
    (void)registry_->Add(std::make_shared<testvql::StandIn>("stand_in"));
  }
  bool Parse(const std::string& text) override { return vql::Parse(text, *registry_).ok(); }
  size_t Evaluate(const std::string& text) override {
    auto q = vql::Parse(text, *registry_);
    if (!q.ok()) return 0;
    auto ev = vql::Evaluation::Start({}, *q, registry_, std::make_shared<vql::Scope>());
    vql::Row row;
    size_t bytes = 0;
    while (ev->Rows()->Recv(row) == runtime::ChanStatus::kOk) bytes += vql::RowToJSON(row)->size();
    return bytes;
  }
  bool PrepareFilter(const std::string& text) override {
    auto q = vql::Parse(text, *registry_);
    if (!q.ok() || !(*q)->where) return false;
    query_ = *q;
    return true;
  }
  size_t FilterAndJSON(const std::vector<json::Value>& rows) override {
    size_t bytes = 0;
    for (const auto& row : rows)
      if (vql::Truthy(*vql::EvalExpr(*query_->where, row))) bytes += vql::RowToJSON(row)->size();
    return bytes;
  }
  bool ParseAndEvalOneRow(const std::string& text, const json::Value& row) override {
    auto q = vql::Parse(text, *registry_);
    if (!q.ok() || (*q)->columns.empty()) return false;
    return vql::EvalExpr((*q)->columns[0].expr, row).ok();
  }

 private:
  std::shared_ptr<vql::Registry> registry_;
  std::shared_ptr<const vql::Query> query_;
};

}  // namespace

std::unique_ptr<Side> MakeBefore() { return std::make_unique<Before>(); }

}  // namespace vqlbench
