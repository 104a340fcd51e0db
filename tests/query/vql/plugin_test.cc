#include "query/vql/plugin.h"

#include <gtest/gtest.h>

#include <thread>

namespace vql {
namespace {

PluginInfo ExecLike() {
  return PluginInfo{"exec",
                    "Execute the command given by arguments.",
                    {{"env", ArgKind::kDict, false, ""},
                     {"separator", ArgKind::kString, false, ""},
                     {"arguments", ArgKind::kStringList, true, ""},
                     {"pid", ArgKind::kInt64, false, ""}}};
}

TEST(ExtractArgsTest, ConvertsEachKind) {
  CallArgs call = {{"arguments", "ls"}, {"pid", "42"}, {"env", Value::object({{"LANG", "C"}})}};
  auto r = ExtractArgs(ExecLike(), call);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Args& a = r.value();
  EXPECT_EQ(a.StringList("arguments"), std::vector<std::string>{"ls"});
  EXPECT_EQ(a.Int("pid"), 42);
  EXPECT_EQ(a.Dict("env")["LANG"], "C");
  EXPECT_FALSE(a.Has("separator"));
  EXPECT_EQ(a.String("separator"), "");
}

TEST(ExtractArgsTest, RefusesBadCalls) {
  struct Case {
    const char* name;
    CallArgs call;
    const char* want;
  } cases[] = {
      {"missing required", {{"separator", ","}}, "exec: missing required argument 'arguments'"},
      {"unknown", {{"arguments", "ls"}, {"shell", "sh"}}, "exec: unknown argument 'shell'"},
      {"duplicate", {{"arguments", "ls"}, {"arguments", "id"}}, "exec: duplicate argument 'arguments'"},
      {"list of non-strings",
       {{"arguments", Value::array({"ls", 3})}},
       "exec: argument 'arguments' must be a list of strings"},
      {"int from a partly decimal text",
       {{"arguments", "ls"}, {"pid", "42x"}},
       "exec: argument 'pid' must be an integer"},
      {"int beyond int64",
       {{"arguments", "ls"}, {"pid", Value(uint64_t{1} << 63)}},
       "exec: argument 'pid' must be an integer"},
      {"dict from a string", {{"arguments", "ls"}, {"env", "LANG=C"}}, "exec: argument 'env' must be a dict"},
  };
  for (const auto& c : cases) {
    auto r = ExtractArgs(ExecLike(), c.call);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST(ScopeTest, DestructorsRunOnceLastFirstAndLateOnesAtOnce) {
  std::vector<int> order;
  {
    Scope s;
    s.AddDestructor([&] { order.push_back(1); });
    s.AddDestructor([&] { order.push_back(2); });
    s.RunDestructors();
    s.AddDestructor([&] { order.push_back(3); });
  }
  EXPECT_EQ(order, (std::vector<int>{2, 1, 3}));
}

TEST(PushRowTest, DeliversOrGivesUpOnContext) {
  auto stream = std::make_shared<runtime::Channel<Row>>(0);
  std::thread consumer([&] {
    Row r;
    ASSERT_EQ(stream->Recv(r), runtime::ChanStatus::kOk);
    EXPECT_EQ(r["Name"], "a");
  });
  EXPECT_TRUE(PushRow(runtime::Context::Background(), stream, Row::object({{"Name", "a"}})));
  consumer.join();

  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  std::thread canceller([c = cancel]() mutable { c(); });
  EXPECT_FALSE(PushRow(ctx, stream, Row::object({{"Name", "b"}})));  // nobody reads
  canceller.join();
}

}  // namespace
}  // namespace vql
