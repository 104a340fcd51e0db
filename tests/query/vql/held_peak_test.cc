// What a query refuses for its budget is refused before it is made: this
// binary follows the bytes allocated while a query runs, and their peak.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "query/vql/eval.h"
#include "query/vql/parser.h"
#include "query/vql/plugin.h"
#include "query/vql/registry.h"
#include "query/vql/run_text.h"

// The replacements pair malloc with free on purpose; GCC cannot see that
// every operator new here is one of them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<bool> g_following{false};
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void Allocated(void* p) {
  if (!g_following.load(std::memory_order_relaxed)) return;
  int64_t now = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
                static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void Freed(void* p) {
  if (p && g_following.load(std::memory_order_relaxed))
    g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}
}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    Allocated(p);
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  Freed(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace vql {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// peak_mark(): no rows; what is allocated from its call on is followed.
class PeakMark : public Plugin {
 public:
  PluginInfo Info() const override { return PluginInfo{"peak_mark", "Starts following allocations.", {}}; }
  RowStream Call(runtime::Context, std::shared_ptr<Scope>, CallArgs) override {
    g_live = 0;
    g_peak = 0;
    g_following = true;
    auto out = std::make_shared<runtime::Channel<Row>>(0);
    out->Close();
    return out;
  }
};

struct Followed {
  std::vector<std::string> rows;
  std::string error;
  int64_t peak = 0;  // the most bytes allocated at once after peak_mark() (what was freed counted off)
};

Followed RunFollowed(const std::string& text, const Limits& limits) {
  Followed out;
  auto registry = std::make_shared<Registry>();
  EXPECT_TRUE(registry->Add(std::make_shared<PeakMark>()).ok());
  auto q = Parse(text, *registry);
  EXPECT_TRUE(q.ok()) << text;
  if (!q.ok()) return out;
  auto err = RunQuery({}, *q, registry, nullptr, limits, [&](Output&& o) {
    out.rows.push_back(*RowToJSON(o.row));
    return true;
  });
  g_following = false;
  out.error = err.ok() ? "" : err.message();
  out.peak = g_peak.load();
  return out;
}

// foreach() over a list value hands each item on as a copy: an item the
// budget has no room for is refused before it is copied.
TEST(HeldPeakTest, AnItemIsCountedBeforeItIsCopied) {
  constexpr int64_t kItem = 12000000;
  const std::string text = "LET a <= \"x\" * " + std::to_string(kItem) +
                           " LET L <= [a] SELECT * FROM chain(m={SELECT * FROM peak_mark()}, b={SELECT * FROM "
                           "foreach(row=L, query={SELECT len(list=_value) AS n FROM scope()})})";
  // a and L take two items' worth; a third does not fit in 32 MiB.
  Followed r = RunFollowed(text, testvql::WithMemory(32 * kMiB));
  EXPECT_EQ(r.error, "query memory limit of 32 MiB reached");
  EXPECT_TRUE(r.rows.empty());
  EXPECT_LT(r.peak, kItem / 2) << "a copy of the item was made before it was refused";
  // With room for it, the item is handed on.
  r = RunFollowed(text, testvql::WithMemory(64 * kMiB));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.rows, (std::vector<std::string>{R"({"n":12000000})"}));
  EXPECT_GE(r.peak, kItem);
}

}  // namespace
}  // namespace vql
