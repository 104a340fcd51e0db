#include "optimization/rules.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "optimization/fixture.h"
#include "support/log_capture.h"

namespace optimization {
namespace {

class RulesTest : public ::testing::Test {
 protected:
  config::Store store_;
};

TEST_F(RulesTest, ConfigUnsetMeansNoRules) {
  auto rules = LoadFromConfig(store_);
  ASSERT_TRUE(rules.ok());
  EXPECT_TRUE(rules->empty());
}

TEST_F(RulesTest, ConfigRulesDecode) {
  ASSERT_FALSE(store_.LoadYaml(R"(
OptimizationRules:
  - uuid: r1
    action: 1
    filters:
      - field: event.code
        operator: "<"
        value: 4700
      - Field: process.name
        OPERATOR: "=="
        value: curl
  - UUID: r2
    Action: "1"
    filters:
      - field: action.properties.ratio
        operator: ">"
        value: 1.5
      - field: action.properties.flag
        operator: "=="
        value: true
  - uuid: r3
)"));
  auto rules = LoadFromConfig(store_);
  ASSERT_TRUE(rules.ok()) << rules.error().message();
  ASSERT_EQ(rules->size(), 3u);
  const Rule& r1 = (*rules)[0];
  EXPECT_EQ(r1.UUID, "r1");
  EXPECT_EQ(r1.Action, kIgnoreEvent);
  ASSERT_EQ(r1.Filters.size(), 2u);
  EXPECT_EQ(r1.Filters[0].Field, "event.code");
  EXPECT_EQ(r1.Filters[0].Operator, "<");
  // Integers from the configuration stay integers.
  ASSERT_NE(json::IntIf(r1.Filters[0].Value), nullptr);
  EXPECT_EQ(*json::IntIf(r1.Filters[0].Value), 4700);
  EXPECT_EQ(r1.Filters[1].Field, "process.name");
  EXPECT_EQ(r1.Filters[1].Operator, "==");
  ASSERT_NE(r1.Filters[1].Value.get_ptr<const std::string*>(), nullptr);
  const Rule& r2 = (*rules)[1];
  EXPECT_EQ(r2.UUID, "r2");
  EXPECT_EQ(r2.Action, 1);  // text converted
  ASSERT_NE(r2.Filters[0].Value.get_ptr<const double*>(), nullptr);
  ASSERT_NE(r2.Filters[1].Value.get_ptr<const bool*>(), nullptr);
  EXPECT_TRUE((*rules)[2].Filters.empty());
  EXPECT_EQ((*rules)[2].Action, 0);
}

TEST_F(RulesTest, ConfigDecodingErrorsAreWrapped) {
  const char* cases[] = {
      "OptimizationRules: 5\n",
      "OptimizationRules:\n  - uuid: r1\n    action: many\n",
      "OptimizationRules:\n  - uuid: r1\n    filters: 3\n",
      "OptimizationRules:\n  - uuid: r1\n    filters:\n      - 7\n",
  };
  for (const char* yaml : cases) {
    SCOPED_TRACE(yaml);
    config::Store store;
    ASSERT_FALSE(store.LoadYaml(yaml));
    auto rules = LoadFromConfig(store);
    ASSERT_FALSE(rules.ok());
    EXPECT_EQ(rules.error().message().rfind("error unmarshaling optimization rules from config: ", 0), 0u)
        << rules.error().message();
  }
}

TEST(DecodeConfig, Answers) {
  auto cfg = DecodeConfig(
      R"({"optimization_rules":[{"uuid":"a","filters":[{"field":"event.code","operator":"==","value":5}],"action":1,"extra":true}],"other":1})");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  ASSERT_EQ(cfg->OptimizationRules.size(), 1u);
  const Rule& r = cfg->OptimizationRules[0];
  EXPECT_EQ(r.UUID, "a");
  EXPECT_EQ(r.Action, 1);
  ASSERT_EQ(r.Filters.size(), 1u);
  // Every number of the answer is a 64-bit float.
  ASSERT_NE(r.Filters[0].Value.get_ptr<const double*>(), nullptr);
  EXPECT_EQ(*r.Filters[0].Value.get_ptr<const double*>(), 5.0);

  auto nested = DecodeConfig(R"({"optimization_rules":[{"filters":[{"value":[1,{"k":2}]}]}]})");
  ASSERT_TRUE(nested.ok());
  const auto* arr = nested->OptimizationRules[0].Filters[0].Value.get_ptr<const json::Array*>();
  ASSERT_NE(arr, nullptr);
  EXPECT_NE((*arr)[0].get_ptr<const double*>(), nullptr);

  // Keys match ignoring letter case.
  auto folded = DecodeConfig(
      R"({"Optimization_Rules":[{"UUID":"b","ACTION":1,"Filters":[{"Field":"x","Operator":"!=","Value":"y"}]}]})");
  ASSERT_TRUE(folded.ok());
  ASSERT_EQ(folded->OptimizationRules.size(), 1u);
  EXPECT_EQ(folded->OptimizationRules[0].UUID, "b");
  EXPECT_EQ(folded->OptimizationRules[0].Filters[0].Operator, "!=");

  for (const char* empty : {"{}", "null", R"({"optimization_rules":null})", R"({"optimization_rules":[]})"}) {
    auto c = DecodeConfig(empty);
    ASSERT_TRUE(c.ok()) << empty;
    EXPECT_TRUE(c->OptimizationRules.empty()) << empty;
  }
}

TEST(DecodeConfig, Refusals) {
  const char* cases[] = {
      "",
      "{",
      "[]",
      R"({"optimization_rules":{}})",
      R"({"optimization_rules":[1]})",
      R"({"optimization_rules":[{"uuid":5}]})",
      R"({"optimization_rules":[{"action":"1"}]})",
      R"({"optimization_rules":[{"action":1.5}]})",
      R"({"optimization_rules":[{"action":18446744073709551615}]})",
      R"({"optimization_rules":[{"filters":{}}]})",
      R"({"optimization_rules":[{"filters":["x"]}]})",
      R"({"optimization_rules":[{"filters":[{"field":1}]}]})",
      R"({"optimization_rules":[{"filters":[{"operator":true}]}]})",
  };
  for (const char* body : cases) {
    EXPECT_FALSE(DecodeConfig(body).ok()) << body;
  }
}

// A filter value nests at most 64 levels; a deeper one fails the answer
// instead of being walked (deep enough, it would end the thread's stack).
TEST(DecodeConfig, DeeplyNestedValue) {
  auto answer = [](size_t depth) {
    return R"({"optimization_rules":[{"uuid":"a","action":1,"filters":[{"field":"event.code","operator":"==","value":)" +
           std::string(depth, '[') + std::string(depth, ']') + "}]}]}";
  };
  EXPECT_TRUE(DecodeConfig(answer(64)).ok());
  for (size_t depth : {65, 500000}) {
    auto cfg = DecodeConfig(answer(depth));
    ASSERT_FALSE(cfg.ok()) << depth;
    EXPECT_EQ(cfg.error().message(), "value nested deeper than 64 levels") << depth;
  }
  // In the configuration the YAML load itself refuses a document that
  // nests so deep, before any rule is read.
  config::Store store;
  auto err = store.LoadYaml(
      "OptimizationRules:\n  - uuid: a\n    action: 1\n    filters:\n      - field: event.code\n"
      "        operator: \"==\"\n        value: " +
      std::string(65, '[') + std::string(65, ']') + "\n");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("nests deeper than"), std::string::npos) << err.message();
}

TEST(CompileRule, Errors) {
  AccessorRegistry reg = NewAccessorRegistry();
  RegisterCommonAccessors(reg);
  struct Case {
    Rule rule;
    const char* error;
  };
  const Case cases[] = {
      {Rule{"a", {}, 2}, "only IgnoreEvent action is supported"},
      {Rule{"a", {}, 0}, "only IgnoreEvent action is supported"},
      {Rule{"a", {{"process.command_line", "==", json::Value("x")}}, 1},
       "error getting field accessor for process.command_line: field command_line not found in type ProcessFields"},
      {Rule{"a", {{"event.code", "==", json::Value("4624")}}, 1},
       "error compiling filter for field event.code: value type does not match field type and cannot be converted"},
      {Rule{"a", {{"process.name", "==", json::Value("ok")}, {"process.args", "contains", json::Value("x")}}, 1},
       "error compiling filter for field process.args: operator contains not supported for field type []string"},
      {Rule{"a", {{"event.code", "==", json::Value(70000.0)}}, 1},
       "error compiling filter for field event.code: value 70000 cannot be represented in field type uint16"},
  };
  for (const auto& c : cases) {
    auto r = NewCompiledRule(c.rule, reg);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(CompileRule, AllFiltersMustMatch) {
  AccessorRegistry reg = NewAccessorRegistry();
  RegisterCommonAccessors(reg);
  auto ev = testutil::MakeEvent();
  auto rule = NewCompiledRule(
      Rule{"a", {{"event.code", "<", json::Value(4700.0)}, {"process.name", "==", json::Value("curl")}}, 1}, reg);
  ASSERT_TRUE(rule.ok());
  EXPECT_EQ(rule->UUID, "a");
  EXPECT_TRUE(rule->Match(*ev));
  ev->Process->Name = "wget";
  EXPECT_FALSE(rule->Match(*ev));
  auto empty = NewCompiledRule(Rule{"all", {}, 1}, reg);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Match(*ev));
}

TEST(CompileRules, LeavesOutFailuresAndLogs) {
  auto logs = testsupport::LogCapture::Install(logging::Level::kInfo);
  AccessorRegistry reg = NewAccessorRegistry();
  RegisterCommonAccessors(reg);
  std::vector<Rule> rules = {
      Rule{"good-1", {{"event.code", "<", json::Value(4700.0)}}, 1},
      Rule{"bad-action", {}, 2},
      Rule{"good-2", {{"process.name", "==", json::Value("a<b&c")}}, 1},
  };
  auto compiled = CompileRules(rules, reg);
  ASSERT_EQ(compiled.size(), 2u);
  EXPECT_EQ(compiled[0]->UUID, "good-1");
  EXPECT_EQ(compiled[1]->UUID, "good-2");
  auto errors = logs->WithMessage("Error compiling rule, it will be ignored");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(R"("level":"error")"), std::string::npos);
  EXPECT_NE(errors[0].find(R"("error":"only IgnoreEvent action is supported")"), std::string::npos);
  EXPECT_NE(errors[0].find(R"("rule_id":"bad-action")"), std::string::npos);
  auto loaded = logs->WithMessage("Optimization rule loaded");
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_NE(
      loaded[0].find(
          R"("rule":{"uuid":"good-1","filters":[{"field":"event.code","operator":"\u003c","value":4700}],"action":1})"),
      std::string::npos)
      << loaded[0];
  EXPECT_NE(loaded[1].find(R"("value":"a\u003cb\u0026c")"), std::string::npos) << loaded[1];
}

TEST(RuleJSON, Layout) {
  EXPECT_EQ(RuleJSON(Rule{"u", {}, 1}), R"({"uuid":"u","filters":[],"action":1})");
  EXPECT_EQ(
      RuleJSON(Rule{"u", {{"f", ">=", json::Value(int64_t{3})}, {"g", "==", json::Value(true)}}, 1}),
      R"({"uuid":"u","filters":[{"field":"f","operator":"\u003e=","value":3},{"field":"g","operator":"==","value":true}],"action":1})");
}

}  // namespace
}  // namespace optimization
