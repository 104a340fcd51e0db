// Feeds arbitrary text to the query parser and runs what parses: the tree
// is printed (never throwing, whatever bytes its strings hold) and the
// query is evaluated with small limits and a short deadline, its rows
// written as JSON. None of it may crash, hang or exhaust memory.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/logging/log.h"
#include "query/vql/eval.h"
#include "query/vql/parser.h"

namespace {

// A plugin of the scope that needs no thread: its one row is already in
// the stream, which is closed.
class OneRow : public vql::Plugin {
 public:
  vql::PluginInfo Info() const override { return {"stand_in", "One row.", {{"rows", vql::ArgKind::kInt64}}}; }
  vql::RowStream Call(runtime::Context, std::shared_ptr<vql::Scope>, vql::CallArgs) override {
    auto out = std::make_shared<runtime::Channel<vql::Row>>(1);
    vql::Row row = vql::Row::object({{"Name", "row0"}, {"Pid", 7}, {"L", vql::Row::array({1, "a"})}});
    (void)out->Send(row);
    out->Close();
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<vql::Registry> registry = [] {
    logging::SetMinLevelForTest(logging::Level::kFatal);  // the engine's warnings are expected here
    auto r = std::make_shared<vql::Registry>();
    (void)r->Add(std::make_shared<OneRow>());  // a fresh registry takes any name
    return r;
  }();
  auto q = vql::Parse(std::string_view(reinterpret_cast<const char*>(data), size), *registry);
  if (!q.ok()) return 0;
  if (vql::Format(**q).empty()) std::abort();
  vql::Limits limits;
  limits.max_memory = 16 << 20;
  limits.max_call_depth = 16;
  limits.max_calls_per_row = 10000;
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), std::chrono::milliseconds(200));
  int rows = 0;
  runtime::Error err = vql::RunQuery(ctx, *q, registry, nullptr, limits, [&](vql::Output&& o) {
    if (!vql::RowToJSON(o.row).ok()) std::abort();
    return ++rows < 1000;
  });
  // The engine catches its own exceptions so that the agent lives on; here
  // one is a fault to find.
  if (!err.ok() && err.message().rfind(vql::kEngineFailure, 0) == 0) std::abort();
  cancel();
  return 0;
}
