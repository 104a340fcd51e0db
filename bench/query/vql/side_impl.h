// The body of one side of the comparison, compiled once against main's
// engine (bench_before_side.cc, where `vql` names main's copy) and once
// against this tree's (after_side.cc). Both engines share this API.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "compare_side.h"
#include "query/vql/eval.h"
#include "query/vql/parser.h"
#include "query/vql/stand_in_plugins.h"

namespace vqlbench {

class SideImpl : public Side {
 public:
  SideImpl() : registry_(std::make_shared<vql::Registry>()) {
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
  Outcome Run(const std::string& text) override {
    Outcome out;
    auto q = vql::Parse(text, *registry_);
    if (!q.ok()) {
      out.error = "parse: " + q.error().message();
      return out;
    }
    auto ev = vql::Evaluation::Start({}, *q, registry_, std::make_shared<vql::Scope>());
    vql::Output o;
    while (ev->Rows()->Recv(o) == runtime::ChanStatus::kOk) {
      ++out.rows;
      auto failed = o.row.find("Failed");
      auto error = o.row.find("Error");
      bool fail = failed != o.row.end() && failed->is_boolean() && failed->template get<bool>();
      out.error = fail && error != o.row.end() && error->is_string() ? error->template get<std::string>() : "";
    }
    return out;
  }
  double SecondsToEndAfterCancel(const std::string& text) override {
    auto q = vql::Parse(text, *registry_);
    if (!q.ok()) return -1;
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    auto ev = vql::Evaluation::Start(ctx, *q, registry_, std::make_shared<vql::Scope>());
    vql::Output o;
    if (ev->Rows()->Recv(o) != runtime::ChanStatus::kOk) return -1;
    auto t0 = std::chrono::steady_clock::now();
    cancel();
    while (ev->Rows()->Recv(o) == runtime::ChanStatus::kOk) {
    }
    ev.reset();  // joined: the evaluation has ended
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

 private:
  std::shared_ptr<vql::Registry> registry_;
  std::shared_ptr<const vql::Query> query_;
  std::unique_ptr<vql::ExprEvaluator> eval_;
};

}  // namespace vqlbench
