// The memory accounts of the engine: a budget per evaluation drawing from a
// pool shared by all, and the sizes values are counted at.
#include "query/vql/memory.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "query/vql/value.h"

namespace vql {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
using Status = MemoryBudget::Status;

TEST(MemoryBudgetAccountTest, HeldAndTransientBytesAgainstBothLimits) {
  auto pool = std::make_shared<MemoryPool>(10 * kMiB);
  {
    MemoryBudget b(4 * kMiB, pool);
    EXPECT_EQ(b.Hold(kMiB), Status::kOk);
    size_t mark = b.Mark();
    EXPECT_EQ(b.Build(2 * kMiB), Status::kOk);
    EXPECT_EQ(b.used(), 3 * kMiB);
    EXPECT_EQ(b.Build(2 * kMiB), Status::kQueryLimit);  // 5 MiB: past the query's 4
    b.Reset(mark);                                      // what the row built is gone
    EXPECT_EQ(b.used(), kMiB);
    EXPECT_EQ(b.Build(2 * kMiB), Status::kOk);
    b.Reset(mark);
    b.Release(kMiB);
    EXPECT_EQ(b.used(), 0u);
    EXPECT_LE(pool->used(), 5 * kMiB);  // a few spare chunks at most stay taken
  }
  EXPECT_EQ(pool->used(), 0u);  // all given back at the end

  // Two budgets together past the pool's limit: the second one is refused.
  MemoryBudget a(8 * kMiB, pool), b(8 * kMiB, pool);
  EXPECT_EQ(a.Hold(6 * kMiB), Status::kOk);
  EXPECT_EQ(b.Hold(5 * kMiB), Status::kPoolLimit);
  b.Release(5 * kMiB);
  EXPECT_EQ(b.Hold(3 * kMiB), Status::kOk);
  EXPECT_LE(pool->used(), pool->limit());
}

TEST(MemoryBudgetAccountTest, PoolIsSharedBetweenThreads) {
  auto pool = std::make_shared<MemoryPool>(64 * kMiB);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([pool] {
      MemoryBudget b(16 * kMiB, pool);
      for (int i = 0; i < 2000; ++i) {
        size_t mark = b.Mark();
        (void)b.Build(3 * kMiB);  // refused at times when the others hold much: never past the pool
        EXPECT_LE(pool->used(), pool->limit());
        b.Reset(mark);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(pool->used(), 0u);
}

TEST(MemoryBudgetAccountTest, LimitsNamedInBytes) {
  EXPECT_EQ(BytesText(128 * kMiB), "128 MiB");
  EXPECT_EQ(BytesText(4096), "4 KiB");
  EXPECT_EQ(BytesText(1000), "1000 bytes");
}

TEST(ValueSizeTest, BytesAndDepthWithoutRecursion) {
  EXPECT_EQ(ValueBytes(Value(1)), kNodeBytes);
  EXPECT_EQ(ValueBytes(Value("abc")), TextBytes(3));
  Value row = Value::object({{"Name", "x"}, {"L", Value::array({1, 2})}});
  ValueSize s = Measure(row);
  EXPECT_EQ(s.depth, 3u);
  EXPECT_EQ(s.bytes, kNodeBytes + kContainerBytes + kMemberBytes + 4 + TextBytes(1) + kMemberBytes + 1 + kNodeBytes +
                         kContainerBytes + 2 * kNodeBytes);
  // Far deeper than a stack could recurse.
  Value deep = Value::array();
  for (int i = 0; i < 200000; ++i) deep = Value::array({std::move(deep)});
  EXPECT_EQ(Measure(deep).depth, 200001u);
  EXPECT_GE(JSONBound(deep), 400002u);
}

// The bound is never below the text RowToJSON writes.
TEST(ValueSizeTest, JSONBoundCoversTheText) {
  const Value values[] = {
      Value("plain"),
      Value(std::string("\x01\x02\"\\\n", 5)),
      Value("\xff\xfe invalid \xc3"),
      Value("ünïcödé"),
      Value(-1.0e300),
      Value(uint64_t{18446744073709551615u}),
      Value::object({{"\x01key\"", Value::array({nullptr, true, 1.5, "a\tb"})}, {"", Value::object()}}),
      Value::array(),
  };
  for (const auto& v : values) {
    std::string text = v.dump(-1, ' ', false, Value::error_handler_t::replace);
    EXPECT_GE(JSONBound(v), text.size()) << text;
  }
}

}  // namespace
}  // namespace vql
