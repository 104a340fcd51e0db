#include "query/plugins/plugins.h"

#include <memory>
#include <thread>
#include <utility>

#include "kit/runtime/task.h"

namespace plugins {
namespace {

// Closes the stream on every way out of the body, a throw included.
struct CloseOnExit {
  vql::RowStream stream;
  ~CloseOnExit() { stream->Close(); }
};

}  // namespace

vql::RowStream RunOnOwnThread(std::function<void(const vql::RowStream&)> body) {
  auto stream = std::make_shared<runtime::Channel<vql::Row>>(0);
  // The consumer learns the end from the stream's close, so nothing joins
  // the thread.
  runtime::Spawn([stream, body = std::move(body)] {
    CloseOnExit closer{stream};
    body(stream);
  }).detach();
  return stream;
}

}  // namespace plugins
