// A query text run to its end on the calling thread, for tests: its rows as
// JSON texts, and the evaluation's error.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "query/vql/eval.h"
#include "query/vql/parser.h"
#include "query/vql/registry.h"
#include "query/vql/stand_in_plugins.h"

namespace testvql {

struct Outcome {
  std::vector<std::string> rows;  // JSON texts
  std::string error;              // the evaluation's, empty when it ended well
};

// Over the built-ins and the stand-in plugin "stand_in".
inline Outcome RunText(const std::string& text, const vql::Limits& limits = {}) {
  Outcome out;
  auto registry = std::make_shared<vql::Registry>();
  EXPECT_TRUE(registry->Add(std::make_shared<StandIn>("stand_in")).ok());
  auto q = vql::Parse(text, *registry);
  EXPECT_TRUE(q.ok()) << text << ": " << (q.ok() ? "" : q.error().message());
  if (!q.ok()) return out;
  auto err = vql::RunQuery({}, *q, registry, nullptr, limits, [&](vql::Output&& o) {
    out.rows.push_back(*vql::RowToJSON(o.row));
    return true;
  });
  if (!err.ok()) out.error = err.message();
  return out;
}

// The default limits with a memory budget of `bytes`.
inline vql::Limits WithMemory(size_t bytes) {
  vql::Limits l;
  l.max_memory = bytes;
  return l;
}

}  // namespace testvql
