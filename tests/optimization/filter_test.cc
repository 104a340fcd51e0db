#include "optimization/filter.h"

#include <gtest/gtest.h>

#include <functional>

#include "optimization/fixture.h"

namespace optimization {
namespace {

using testutil::MakeEvent;

Field FieldOf(const char* path) {
  static AccessorRegistry reg = [] {
    AccessorRegistry r = NewAccessorRegistry();
    RegisterCommonAccessors(r);
    return r;
  }();
  auto f = reg.Get(path);
  if (!f.ok()) ADD_FAILURE() << path << ": " << f.error().message();
  return *f;
}

struct CompileCase {
  const char* path;
  const char* op;
  json::Value value;
  const char* error;  // "" when it compiles
};

TEST(CompileFilter, OperatorByType) {
  const std::string kNoConvert = "value type does not match field type and cannot be converted";
  const CompileCase cases[] = {
      // Equality: every type (then the value must convert).
      {"event.code", "==", json::Value(4624.0), ""},
      {"event.code", "!=", json::Value(int64_t{4624}), ""},
      {"process.name", "==", json::Value("curl"), ""},
      {"event.outcome", "==", json::Value("failure"), ""},
      {"network.direction", "!=", json::Value("egress"), ""},
      {"process.args", "==", json::Value("curl"), kNoConvert.c_str()},
      {"process.args", "==", json::Value(json::Array{json::Value("curl")}), kNoConvert.c_str()},
      {"action.properties", "==", json::Value(json::Object{}), kNoConvert.c_str()},
      {"process.parent", "==", json::Value("x"), kNoConvert.c_str()},
      {"dns.answers", "!=", json::Value(1.0), kNoConvert.c_str()},
      // Ordering: numbers, texts and dynamic values.
      {"event.code", "<", json::Value(4700.0), ""},
      {"process.pid", ">=", json::Value(int64_t{-3}), ""},
      {"file.size", "<=", json::Value(uint64_t{10}), ""},
      {"queltaio.agent.cpuusage", ">", json::Value(0.5), ""},
      {"process.name", "<", json::Value("m"), ""},
      {"event.outcome", ">", json::Value("a"), ""},
      {"action.properties.count", "<", json::Value(int64_t{9}), ""},
      {"container.labels.app", "<=", json::Value("x"), ""},
      {"process.args", "<", json::Value("a"), "operator < not supported for field type []string"},
      {"action.properties", ">", json::Value(1.0), "operator > not supported for field type map[string]interface {}"},
      {"process.parent", ">=", json::Value(1.0), "operator >= not supported for field type *event.ProcessFields"},
      // contains: texts and dynamic values only.
      {"process.executable", "contains", json::Value("curl"), ""},
      {"event.outcome", "contains", json::Value("fail"), ""},
      {"action.properties.user", "not contains", json::Value(1.0), ""},
      {"event.code", "contains", json::Value("46"), "operator contains not supported for field type uint16"},
      {"process.args", "contains", json::Value("curl"), "operator contains not supported for field type []string"},
      {"container.labels", "not contains", json::Value("a"),
       "operator not contains not supported for field type map[string]string"},
      // Unknown operators, including the internal forms.
      {"process.name", "=~", json::Value("c"), "operator =~ not supported for field type string"},
      {"process.name", "safe ==", json::Value("c"), "operator safe == not supported for field type string"},
      {"action.properties.user", "safe !=", json::Value("c"),
       "operator safe != not supported for field type interface {}"},
      {"process.name", "", json::Value("c"), "operator  not supported for field type string"},
      // The value must be present.
      {"process.name", "==", json::Value(), "value cannot be nil"},
      {"action.properties.user", "==", json::Value(), "value cannot be nil"},
      // Conversions.
      {"event.code", "==", json::Value("4624"), kNoConvert.c_str()},
      {"event.code", "==", json::Value(true), kNoConvert.c_str()},
      {"process.name", "==", json::Value(int64_t{65}), kNoConvert.c_str()},
      {"process.name", "==", json::Value(false), kNoConvert.c_str()},
      {"action.properties.flag", "==", json::Value(true), ""},
      {"action.properties.list", "!=", json::Value(json::Array{}), ""},
      // Values the field cannot hold are refused, not wrapped or cut.
      {"event.code", "==", json::Value(int64_t{70000}), "value 70000 cannot be represented in field type uint16"},
      {"event.code", "==", json::Value(65536.0), "value 65536 cannot be represented in field type uint16"},
      {"event.code", "==", json::Value(int64_t{-1}), "value -1 cannot be represented in field type uint16"},
      {"event.code", "==", json::Value(4624.5), "value 4624.5 cannot be represented in field type uint16"},
      {"event.code", "==", json::Value(65535.0), ""},
      {"event.code", "==", json::Value(-0.0), ""},
      {"process.pid", "==", json::Value(1e19), "value 1e+19 cannot be represented in field type int64"},
      {"process.pid", "==", json::Value(uint64_t{1} << 63),
       "value 9223372036854775808 cannot be represented in field type int64"},
      {"process.pid", "==", json::Value(-9223372036854775807.0 - 1.0), ""},
      {"file.size", "==", json::Value(int64_t{-5}), "value -5 cannot be represented in field type uint64"},
      {"file.size", "==", json::Value(18446744073709551615.0),
       "value 18446744073709551616 cannot be represented in field type uint64"},
      {"file.size", "==", json::Value(uint64_t{18446744073709551615u}), ""},
      {"dns.answers", "==", json::Value(int64_t{1}), kNoConvert.c_str()},
      {"queltaio.agent.cpuusage", "==", json::Value(1e39), "value 1e+39 cannot be represented in field type float32"},
      {"queltaio.agent.cpuusage", "==", json::Value(int64_t{3}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.op);
    auto f = NewCompiledFilter(FieldOf(c.path), c.op, c.value);
    if (c.error[0] == '\0') {
      EXPECT_TRUE(f.ok()) << f.error().message();
    } else {
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().message(), c.error);
    }
  }
}

TEST(CompileFilter, ConvertedValueAndKind) {
  auto code = NewCompiledFilter(FieldOf("event.code"), "<", json::Value(4700.0));
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(code->value().type, ValueType::kUint16);
  EXPECT_EQ(code->value().u, 4700u);
  EXPECT_EQ(code->ValueKindForTest(), ValueType::kUint16);
  EXPECT_EQ(code->op(), "<");

  auto outcome = NewCompiledFilter(FieldOf("event.outcome"), "==", json::Value("failure"));
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->value().type, ValueType::kOutcome);
  EXPECT_EQ(outcome->value().text, "failure");
  EXPECT_EQ(outcome->ValueKindForTest(), ValueType::kString);

  // Dynamic fields: the value as given, and the safe forms of equality.
  auto eq = NewCompiledFilter(FieldOf("action.properties.count"), "==", json::Value(5.0));
  ASSERT_TRUE(eq.ok());
  EXPECT_EQ(eq->op(), "safe ==");
  EXPECT_EQ(eq->value().type, ValueType::kFloat64);
  auto ne = NewCompiledFilter(FieldOf("action.properties.count"), "!=", json::Value(int64_t{5}));
  ASSERT_TRUE(ne.ok());
  EXPECT_EQ(ne->op(), "safe !=");
  EXPECT_EQ(ne->value().type, ValueType::kInt64);
  // Not for a text-to-text map entry, whose type is fixed.
  auto label = NewCompiledFilter(FieldOf("container.labels.app"), "==", json::Value("web"));
  ASSERT_TRUE(label.ok());
  EXPECT_EQ(label->op(), "==");

  // The text survives copies of the filter.
  CompiledFilter copy = *outcome;
  auto ev = MakeEvent();
  EXPECT_TRUE(copy.Match(*ev));
}

struct MatchCase {
  const char* path;
  const char* op;
  json::Value value;
  bool want;
  std::function<void(event::ECSEvent&)> change = nullptr;
};

void NoLabels(event::ECSEvent& ev) { ev.Container->Labels.clear(); }
void NoContainer(event::ECSEvent& ev) { ev.Container.reset(); }
void NoUser(event::ECSEvent& ev) { ev.Action->Properties.erase("user"); }
void NoProcess(event::ECSEvent& ev) { ev.Process.reset(); }

TEST(MatchFilter, Table) {
  const MatchCase cases[] = {
      // Numbers, converted to the field's type.
      {"event.code", "==", json::Value(4624.0), true},
      {"event.code", "==", json::Value(int64_t{4625}), false},
      {"event.code", "!=", json::Value(4625.0), true},
      {"event.code", "<", json::Value(4700.0), true},
      {"event.code", ">", json::Value(4700.0), false},
      {"event.code", "<=", json::Value(4624.0), true},
      {"event.code", ">=", json::Value(4624.0), true},
      {"event.code", ">=", json::Value(4625.0), false},
      {"process.pid", ">", json::Value(int64_t{-1}), true},
      {"process.pid", "<", json::Value(int64_t{-1}), false},
      {"file.size", ">", json::Value(1000.0), true},
      {"queltaio.agent.cpuusage", "==", json::Value(1.5), true},
      {"queltaio.agent.cpuusage", "<", json::Value(1.6), true},
      {"queltaio.agent.cpuusage", "==", json::Value(0.1), false},
      // Texts, compared byte by byte.
      {"process.name", "==", json::Value("curl"), true},
      {"process.name", "==", json::Value("Curl"), false},
      {"process.name", "!=", json::Value("wget"), true},
      {"process.name", "<", json::Value("d"), true},
      {"process.name", ">", json::Value("curl"), false},
      {"process.name", ">=", json::Value("curl"), true},
      {"process.name", "<=", json::Value("cur"), false},
      {"process.executable", "contains", json::Value("/bin/"), true},
      {"process.executable", "contains", json::Value("/BIN/"), false},
      {"process.executable", "contains", json::Value(""), true},
      {"process.executable", "not contains", json::Value("wget"), true},
      {"process.executable", "not contains", json::Value("curl"), false},
      {"PROCESS.EXECUTABLE", "==", json::Value("/usr/bin/curl"), true},
      // Named text types behave like texts.
      {"event.outcome", "==", json::Value("failure"), true},
      {"event.outcome", "contains", json::Value("fail"), true},
      {"event.outcome", "!=", json::Value("success"), true},
      {"event.outcome", "<", json::Value("g"), true},
      {"network.direction", "==", json::Value("egress"), true},
      {"network.direction", "not contains", json::Value("in"), true},
      // An unset outcome reads as the empty text.
      {"event.outcome", "==", json::Value(""), true, [](event::ECSEvent& ev) { ev.Event->Outcome = {}; }},
      // Text-to-text map entries.
      {"container.labels.app", "==", json::Value("web"), true},
      {"container.labels.app", "==", json::Value("web"), false, NoLabels},
      {"container.labels.app", "!=", json::Value("db"), false, NoLabels},
      {"container.labels.app", "==", json::Value("web"), false, NoContainer},
      // Read errors never match, whatever the operator.
      {"action.properties.user", "==", json::Value("root"), true},
      {"action.properties.user", "!=", json::Value("admin"), true},
      {"action.properties.user", "!=", json::Value("admin"), false, NoUser},
      {"action.properties.user", "not contains", json::Value("x"), false, NoUser},
      {"process.parent.parent.name", "!=", json::Value("init"), false},
      {"process.parent.name", "==", json::Value("bash"), true},
      {"process.executable", "!=", json::Value("x"), false, NoProcess},
      {"process.executable", "not contains", json::Value("x"), false, NoProcess},
      {"queltaio.sourceprocess.name", "==", json::Value("sshd"), true},
      {"queltaio.sourceprocess.guid", "==", json::Value("guid-1"), true},
      // Dynamic values keep their own types: no conversion.
      {"action.properties.count", "==", json::Value(5.0), false},
      {"action.properties.count", "==", json::Value(int64_t{5}), true},
      {"action.properties.count", "!=", json::Value(5.0), true},
      {"action.properties.count", "!=", json::Value(int64_t{5}), false},
      {"action.properties.count", "<", json::Value(int64_t{6}), true},
      {"action.properties.count", "<", json::Value(6.0), false},
      {"action.properties.count", ">=", json::Value(6.0), false},
      {"action.properties.big", ">", json::Value(uint64_t{1}), true},
      {"action.properties.big", ">", json::Value(int64_t{1}), false},
      {"action.properties.ratio", ">", json::Value(2.0), true},
      {"action.properties.ratio", "==", json::Value(2.5), true},
      {"action.properties.user", "contains", json::Value("oo"), true},
      {"action.properties.user", "not contains", json::Value("xx"), true},
      {"action.properties.user", "<", json::Value("s"), true},
      {"action.properties.count", "contains", json::Value("5"), false},
      {"action.properties.count", "not contains", json::Value("5"), false},
      {"action.properties.user", "contains", json::Value(1.0), false},
      {"action.properties.flag", "==", json::Value(true), true},
      {"action.properties.flag", "!=", json::Value(false), true},
      {"action.properties.flag", "<", json::Value(true), false},
      // Values with no equality: "safe ==" never, "safe !=" always.
      {"action.properties.list", "==", json::Value(json::Array{json::Value("a")}), false},
      {"action.properties.list", "!=", json::Value(json::Array{json::Value("a")}), true},
      {"action.properties.obj", "==", json::Value("v"), false},
      {"action.properties.obj", "!=", json::Value("v"), true},
      {"action.properties.user", "!=", json::Value(json::Object{}), true},
      // A property holding nothing: no ordering, unequal to any value.
      {"action.properties.nothing", "==", json::Value("x"), false},
      {"action.properties.nothing", "!=", json::Value("x"), true},
      {"action.properties.nothing", "<", json::Value("x"), false},
      {"action.properties.nothing", ">=", json::Value(1.0), false},
      {"action.properties.nothing", "contains", json::Value(""), false},
      // Map keys keep their case.
      {"action.properties.Foo", "==", json::Value("upper"), true},
      {"action.properties.foo", "==", json::Value("upper"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.op);
    auto f = NewCompiledFilter(FieldOf(c.path), c.op, c.value);
    ASSERT_TRUE(f.ok()) << f.error().message();
    auto ev = MakeEvent();
    if (c.change) c.change(*ev);
    EXPECT_EQ(f->Match(*ev), c.want);
  }
}

// A dynamic value has one float kind: a 32-bit float stored in the
// properties is a 64-bit float there and compares as one.
TEST(MatchFilter, FloatPropertiesAreSixtyFourBitFloats) {
  auto ev = MakeEvent();
  ev->Action->Properties["f32"] = json::Value(2.5f);
  auto f = NewCompiledFilter(FieldOf("action.properties.f32"), ">", json::Value(1.0));
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->Match(*ev));
  auto eq = NewCompiledFilter(FieldOf("action.properties.f32"), "==", json::Value(2.5));
  ASSERT_TRUE(eq.ok());
  EXPECT_TRUE(eq->Match(*ev));
  auto as_int = NewCompiledFilter(FieldOf("action.properties.f32"), ">", json::Value(int64_t{1}));
  ASSERT_TRUE(as_int.ok());
  EXPECT_FALSE(as_int->Match(*ev));
}

}  // namespace
}  // namespace optimization
