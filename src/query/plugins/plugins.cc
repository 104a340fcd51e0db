#include "query/plugins/plugins.h"

#include <memory>
#include <system_error>
#include <utility>

namespace plugins {
namespace {

// Closes the stream on every way out of the body, a throw included.
struct CloseOnExit {
  vql::RowStream stream;
  ~CloseOnExit() { stream->Close(); }
};

}  // namespace

vql::RowStream Calls::Run(const runtime::Context& ctx, Body body) {
  auto stream = std::make_shared<runtime::Channel<vql::Row>>(0);
  auto [call_ctx, cancel] = runtime::WithCancel(ctx);
  uint64_t id;
  {
    std::lock_guard<std::mutex> lk(mu_);
    id = next_++;
    cancels_.emplace(id, cancel);
  }
  // The consumer learns the end from the stream's close; the task's own
  // end is Stop's concern.
  auto err =
      tasks_.Go("query plugin", [this, id, stream, call_ctx = call_ctx, cancel = cancel, body = std::move(body)] {
        // Runs last, a throw included: the call's context is released.
        struct Forget {
          Calls* self;
          uint64_t id;
          runtime::CancelFunc cancel;
          ~Forget() {
            cancel();
            std::lock_guard<std::mutex> lk(self->mu_);
            self->cancels_.erase(id);
          }
        } forget{this, id, cancel};
        CloseOnExit closer{stream};
        body(call_ctx, stream);
      });
  if (err) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      cancels_.erase(id);
    }
    cancel();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), err.message());
  }
  return stream;
}

void Calls::Stop() {
  std::map<uint64_t, runtime::CancelFunc> running;
  {
    std::lock_guard<std::mutex> lk(mu_);
    running = cancels_;
  }
  for (auto& [id, cancel] : running) cancel();
  tasks_.Wait();
}

}  // namespace plugins
