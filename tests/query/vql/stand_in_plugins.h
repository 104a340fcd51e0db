// Stand-in plugins for the engine's and the runner's tests and benchmarks:
// deterministic rows, optional delays, a failing row, a cleanup on the
// scope, and a stubborn mode that ignores its context.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "query/vql/plugin.h"

namespace testvql {

struct StandInState {
  std::atomic<int> calls{0};
  std::atomic<int> ended{0};       // plugin threads that finished
  std::atomic<int> saw_cancel{0};  // ... and found their context ended
  std::atomic<int> cleanups{0};    // scope destructors run
};

// Arguments: rows (count), delay_ms (before each row), fail_at (index of the
// row with Failed true and Error "failed at <i>"), prefix (of Name),
// cleanup (1: register a scope destructor), stubborn (1: hand rows over
// without watching the context and sleep through it).
// Rows: {"Name": prefix+i, "Pid": i, "Failed": bool, "Error": text}.
class StandIn : public vql::Plugin {
 public:
  explicit StandIn(std::string name = "stand_in", std::shared_ptr<StandInState> state = nullptr)
      : name_(std::move(name)), state_(state ? std::move(state) : std::make_shared<StandInState>()) {}
  ~StandIn() override {
    std::lock_guard<std::mutex> lk(threads_mu_);
    for (auto& t : threads_) t.join();
  }

  const std::shared_ptr<StandInState>& state() const { return state_; }

  vql::PluginInfo Info() const override {
    return vql::PluginInfo{name_,
                           "Rows for tests.",
                           {{"rows", vql::ArgKind::kInt64, false, "Number of rows."},
                            {"delay_ms", vql::ArgKind::kInt64, false, "Wait before each row."},
                            {"fail_at", vql::ArgKind::kInt64, false, "Index of a failing row."},
                            {"prefix", vql::ArgKind::kString, false, "Start of each Name."},
                            {"cleanup", vql::ArgKind::kInt64, false, "Register a scope destructor."},
                            {"stubborn", vql::ArgKind::kInt64, false, "Ignore the context."}}};
  }

  vql::RowStream Call(runtime::Context ctx, std::shared_ptr<vql::Scope> scope, vql::CallArgs call) override {
    state_->calls++;
    auto out = std::make_shared<runtime::Channel<vql::Row>>(0);
    auto parsed = vql::ExtractArgs(Info(), call);
    if (parsed.ok() && parsed->Int("cleanup") == 1) scope->AddDestructor([st = state_] { st->cleanups++; });
    std::lock_guard<std::mutex> lk(threads_mu_);
    threads_.emplace_back([ctx, out, parsed, st = state_] {
      if (!parsed.ok()) {
        (void)vql::PushRow(ctx, out, vql::Row::object({{"Failed", true}, {"Error", parsed.error().message()}}));
      } else {
        const vql::Args& a = *parsed;
        int64_t rows = a.Has("rows") ? a.Int("rows") : 3;
        int64_t fail_at = a.Has("fail_at") ? a.Int("fail_at") : -1;
        bool stubborn = a.Int("stubborn") == 1;
        auto delay = std::chrono::milliseconds(a.Int("delay_ms"));
        std::string prefix = a.Has("prefix") ? a.String("prefix") : "row";
        for (int64_t i = 0; i < rows; ++i) {
          if (delay.count() > 0) {
            if (stubborn)
              std::this_thread::sleep_for(delay);
            else if (ctx.WaitFor(delay))
              break;
          }
          vql::Row row = vql::Row::object({{"Name", prefix + std::to_string(i)},
                                           {"Pid", i},
                                           {"Failed", i == fail_at},
                                           {"Error", i == fail_at ? "failed at " + std::to_string(i) : ""}});
          if (stubborn) {
            if (out->Send(row) != runtime::ChanStatus::kOk) break;  // only a close stops it
          } else if (!vql::PushRow(ctx, out, std::move(row))) {
            break;
          }
        }
      }
      if (ctx.Done()) st->saw_cancel++;
      st->ended++;
      out->Close();
    });
    return out;
  }

 private:
  std::string name_;
  std::shared_ptr<StandInState> state_;
  std::mutex threads_mu_;  // guards threads_
  std::vector<std::thread> threads_;
};

}  // namespace testvql
