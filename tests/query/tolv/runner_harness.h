// A query runner on its own thread for the runner's tests, with the
// stand-in plugins and gates the test opens by name.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "query/tolv/tolv.h"
#include "query/vql/stand_in_plugins.h"

namespace tolv {

inline constexpr std::chrono::seconds kBound{60};  // generous: CI may be slow

// Gates the test opens by name: a query over gate(name=...) gives its one
// row ({"Gate": name}) once the test opens that gate, or ends with its
// context, so the test decides when each query ends.
class Gates {
 public:
  runtime::Context Of(const std::string& name) {
    std::lock_guard<std::mutex> lk(mu_);
    auto& g = gates_[name];
    if (!g.first.CanCancel()) g = runtime::WithCancel(runtime::Context::Background());
    return g.first;
  }
  void Open(const std::string& name) {
    Of(name);
    std::lock_guard<std::mutex> lk(mu_);
    gates_[name].second();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<runtime::Context, runtime::CancelFunc>> gates_;
};

class GatePlugin : public vql::Plugin {
 public:
  explicit GatePlugin(std::shared_ptr<Gates> gates) : gates_(std::move(gates)) {}
  ~GatePlugin() override {
    std::lock_guard<std::mutex> lk(threads_mu_);
    for (auto& t : threads_) t.join();
  }

  vql::PluginInfo Info() const override {
    return vql::PluginInfo{
        "gate", "One row once the gate opens.", {{"name", vql::ArgKind::kString, true, "The gate."}}};
  }

  vql::RowStream Call(runtime::Context ctx, std::shared_ptr<vql::Scope>, vql::CallArgs call) override {
    auto out = std::make_shared<runtime::Channel<vql::Row>>(0);
    auto args = vql::ExtractArgs(Info(), call);
    std::string name = args.ok() ? args->String("name") : "";
    runtime::Context gate = gates_->Of(name);
    std::lock_guard<std::mutex> lk(threads_mu_);
    threads_.emplace_back([ctx, gate, out, name] {
      auto [either, cancel] = runtime::WithCancel(ctx);
      uint64_t id = gate.OnCancel([cancel = cancel] { cancel(); });
      either.Wait();
      gate.RemoveCallback(id);
      if (!ctx.Done()) (void)vql::PushRow(ctx, out, vql::Row::object({{"Gate", name}}));
      out->Close();
    });
    return out;
  }

 private:
  std::shared_ptr<Gates> gates_;
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
};

inline PluginFactory StandIns(std::shared_ptr<testvql::StandInState> state, std::shared_ptr<Gates> gates = nullptr) {
  return [state, gates] {
    std::vector<std::shared_ptr<vql::Plugin>> plugins{std::make_shared<testvql::StandIn>("stand_in", state)};
    if (gates) plugins.push_back(std::make_shared<GatePlugin>(gates));
    return plugins;
  };
}

// A runner on its own thread, fed and read by the test.
class Harness {
 public:
  explicit Harness(runtime::Duration interval = std::chrono::milliseconds(50)) {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    config_.PublishInterval = interval;
    auto r = New(config_, StandIns(state_, gates_));
    EXPECT_TRUE(r.ok()) << r.error().message();
    runner_ = std::move(r).value();
    loop_ = std::thread([this] {
      runner_->Run(ctx_);
      returned_ = true;
    });
  }
  ~Harness() {
    cancel_();
    DrainAll();
    loop_.join();
  }

  void Submit(const std::string& id, const std::string& text, const std::string& transaction = "tx") {
    auto q = std::make_unique<cnc::Query>();
    q->query.set_id(id);
    q->query.set_query(text);
    q->transaction = transaction;
    ASSERT_EQ(config_.Queries->Send(q, {}, runtime::SteadyClock::now() + kBound), runtime::ChanStatus::kOk);
  }

  std::unique_ptr<cnc::QueryResult> Next() {
    std::unique_ptr<cnc::QueryResult> r;
    EXPECT_EQ(config_.Results->Recv(r, {}, runtime::SteadyClock::now() + kBound), runtime::ChanStatus::kOk);
    return r;
  }

  // The next result of `id`, those of other queries kept for their own
  // call; an empty one (and a failure) when none comes.
  cnc::QueryResult NextOf(const std::string& id) {
    auto r = Take(id);
    return r ? *r : cnc::QueryResult{};
  }

  // Every result of `id` up to and including its last one; results of
  // other queries are kept for their own call.
  std::vector<cnc::QueryResult> UntilFinal(const std::string& id) {
    std::vector<cnc::QueryResult> out;
    while (auto r = Take(id)) {
      out.push_back(*r);
      if (r->result.status() != cnc::v1::QueryResult::QUERY_STATUS_RUNNING) break;
    }
    return out;
  }

  // Reads results until the runner closes Results.
  std::vector<cnc::QueryResult> DrainAll() {
    std::vector<cnc::QueryResult> out;
    std::unique_ptr<cnc::QueryResult> r;
    while (config_.Results->Recv(r, {}, runtime::SteadyClock::now() + kBound) == runtime::ChanStatus::kOk)
      out.push_back(*r);
    return out;
  }

  // Stops the runner and keeps what is left, until it closes Results, for
  // NextOf.
  void Stop() {
    cancel_();
    for (auto& r : DrainAll()) others_[r.result.id()].push_back(std::move(r));
  }

  Config config_;
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  std::shared_ptr<testvql::StandInState> state_ = std::make_shared<testvql::StandInState>();
  std::shared_ptr<Gates> gates_ = std::make_shared<Gates>();
  std::unique_ptr<TOLV> runner_;
  std::thread loop_;
  std::atomic<bool> returned_{false};
  std::map<std::string, std::vector<cnc::QueryResult>> others_;

 private:
  // The next result of `id` (kept, or read while keeping the others'); none
  // when none comes.
  std::unique_ptr<cnc::QueryResult> Take(const std::string& id) {
    if (auto& kept = others_[id]; !kept.empty()) {
      auto r = std::make_unique<cnc::QueryResult>(std::move(kept.front()));
      kept.erase(kept.begin());
      return r;
    }
    for (;;) {
      auto next = Next();
      if (!next || next->result.id() == id) return next;
      others_[next->result.id()].push_back(*next);
    }
  }
};

}  // namespace tolv
