// Feeds arbitrary text to the query parser. An accepted query is printed as
// a tree, and its WHERE clause and columns are evaluated against a fixed
// row; neither may crash, and the printed tree must be non-empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "query/vql/eval.h"
#include "query/vql/parser.h"
#include "query/vql/stand_in_plugins.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vql::Registry registry = [] {
    vql::Registry r;
    (void)r.Add(std::make_shared<testvql::StandIn>("stand_in"));  // a fresh registry takes any name
    return r;
  }();
  static const vql::Row row = vql::Row::object({{"Name", "row0"}, {"Pid", 7}, {"L", vql::Row::array({1, "a"})}});
  auto q = vql::Parse(std::string_view(reinterpret_cast<const char*>(data), size), registry);
  if (!q.ok()) return 0;
  if (vql::Format(**q).empty()) std::abort();
  if ((*q)->where) (void)vql::EvalExpr(*(*q)->where, row);
  for (const auto& c : (*q)->columns) (void)vql::EvalExpr(c.expr, row);
  for (const auto& [name, e] : (*q)->args) (void)vql::EvalExpr(e, row);
  return 0;
}
