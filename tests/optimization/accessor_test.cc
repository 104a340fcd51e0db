#include "optimization/accessor.h"

#include <gtest/gtest.h>

#include "optimization/fixture.h"

namespace optimization {
namespace {

using testutil::MakeEvent;

// What a read gave, as text, for table comparisons.
std::string Show(const Read& r) {
  if (!r.ok()) return "error: " + r.error->message();
  const Value& v = r.value;
  switch (v.type) {
    case ValueType::kNone:
      return "none";
    case ValueType::kBool:
      return v.b ? "bool true" : "bool false";
    case ValueType::kInt64:
      return "int64 " + std::to_string(v.i);
    case ValueType::kUint64:
      return "uint64 " + std::to_string(v.u);
    case ValueType::kUint32:
      return "uint32 " + std::to_string(v.u);
    case ValueType::kUint16:
      return "uint16 " + std::to_string(v.u);
    case ValueType::kFloat32:
      return "float32 " + std::to_string(v.f);
    case ValueType::kFloat64:
      return "float64 " + std::to_string(v.f);
    case ValueType::kString:
      return "string " + std::string(v.text);
    case ValueType::kOutcome:
      return "outcome " + std::string(v.text);
    case ValueType::kNetworkDirection:
      return "direction " + std::string(v.text);
    case ValueType::kStringList:
      return "list";
    case ValueType::kAnyMap:
      return "anymap";
    case ValueType::kStringMap:
      return "stringmap";
    case ValueType::kRecord:
      return v.p ? "record" : "record absent";
    case ValueType::kRecordList:
      return v.p ? "records" : "records absent";
    case ValueType::kArray:
      return "array";
    case ValueType::kObject:
      return "object";
    case ValueType::kBinary:
      return "binary";
    case ValueType::kDynamic:
      return "dynamic?";
  }
  return "?";
}

struct PathCase {
  const char* path;
  const char* type;  // declared type name
  const char* read;  // what the fixture event gives
};

TEST(PathWalk, ResolvesAndReads) {
  const PathCase cases[] = {
      {"action.id", "uint16", "uint16 7"},
      {"event.code", "uint16", "uint16 4624"},
      {"PROCESS.EXECUTABLE", "string", "string /usr/bin/curl"},
      {"process.commandline", "string", "string curl -s http://example.test"},
      {"process.pid", "int64", "int64 4242"},
      {"file.size", "uint64", "uint64 1234"},
      {"event.outcome", "event.Outcome", "outcome failure"},
      {"action.outcome", "event.Outcome", "outcome success"},
      {"network.direction", "event.NetworkDirection", "direction egress"},
      {"process.args", "[]string", "list"},
      {"host.ip", "[]string", "list"},
      {"process.parent", "*event.ProcessFields", "record"},
      {"process.parent.parent", "*event.ProcessFields", "record absent"},
      {"process.parent.name", "string", "string bash"},
      {"dns.answers", "*[]event.DNSAnswerFields", "records absent"},
      {"queltaio.agent.cpuusage", "float32", "float32 1.500000"},
      // Embedded records: their fields count as the embedding record's.
      {"queltaio.sourceprocess.name", "string", "string sshd"},
      {"QueltaIO.SourceProcess.GUID", "string", "string guid-1"},
      {"queltaio.sourceprocess.processfields.name", "string", "string sshd"},
      // Maps: the part after a map names an entry, as written.
      {"action.properties", "map[string]interface {}", "anymap"},
      {"action.properties.user", "interface {}", "string root"},
      {"action.properties.count", "interface {}", "int64 5"},
      {"action.properties.ratio", "interface {}", "float64 2.500000"},
      {"action.properties.flag", "interface {}", "bool true"},
      {"action.properties.list", "interface {}", "array"},
      {"action.properties.obj", "interface {}", "object"},
      {"action.properties.nothing", "interface {}", "none"},
      {"action.properties.Foo", "interface {}", "string upper"},
      {"action.properties.foo", "interface {}", "string lower"},
      {"action.properties.", "interface {}", "error: key \"\" not found in map"},
      {"action.properties.missing", "interface {}", "error: key \"missing\" not found in map"},
      {"action.properties.a\"b", "interface {}", "error: key \"a\\\"b\" not found in map"},
      {"container.labels.app", "string", "string web"},
      {"container.labels.App", "string", "error: key \"App\" not found in map"},
      // Unicode simple folding: U+017F is "s", U+212A (Kelvin) is "k".
      {"proce\xC5\xBF\x73.name", "string", "string curl"},
      {"error.\xE2\x84\xAAind", "", ""},
  };
  auto ev = MakeEvent();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resolved = GetReflectionIndexAndType(c.path);
    if (c.type[0] == '\0') {
      EXPECT_FALSE(resolved.ok());
      continue;
    }
    ASSERT_TRUE(resolved.ok()) << resolved.error().message();
    EXPECT_EQ(resolved->type.Name(), c.type);
    auto acc = BuildReflectionAccessor(c.path);
    ASSERT_TRUE(acc.ok());
    EXPECT_EQ(Show((*acc)(*ev)), c.read);
  }
}

TEST(PathWalk, KelvinSignFoldsToK) {
  // "Kind" of the event group, with U+212A for its K.
  auto r = GetReflectionIndexAndType("event.\xE2\x84\xAAind");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->steps.back().field->name, "Kind");
  // A letter that folds to nothing ASCII matches nothing.
  EXPECT_FALSE(GetReflectionIndexAndType("event.\xC4\xB1nd").ok());
}

TEST(PathWalk, ErrorTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "field  not found in type ECSEvent"},
      {"nosuch", "field nosuch not found in type ECSEvent"},
      {"process..name", "field  not found in type ProcessFields"},
      {"process.", "field  not found in type ProcessFields"},
      {".process", "field  not found in type ECSEvent"},
      // JSON keys play no role.
      {"process.command_line", "field command_line not found in type ProcessFields"},
      {"queltaio.source_process.name", "field source_process not found in type QueltaIOFields"},
      {"queltaio.sourceprocess.nosuch", "field nosuch not found in type QueltaIOExtendedProcessFields"},
      {"process.name.first", "field first is not in a struct"},
      {"process.args.0", "field 0 is not in a struct"},
      {"dns.answers.data", "field data is not in a struct"},
      {"action.properties.user.name", "field name is not in a struct"},
      {"container.labels.app.x", "field x is not in a struct"},
  };
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path);
    auto r = GetReflectionIndexAndType(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), text);
    auto acc = BuildReflectionAccessor(path);
    ASSERT_FALSE(acc.ok());
    EXPECT_EQ(acc.error().message(), text);
  }
}

TEST(PathWalk, StepsFollowEmbeddingLevels) {
  auto r = GetReflectionIndexAndType("queltaio.sourceprocess.guid");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->steps.size(), 4u);  // QueltaIO, SourceProcess, QueltaIOProcessFields, GUID
  EXPECT_EQ(r->steps[2].field->name, "QueltaIOProcessFields");
  EXPECT_EQ(r->steps[3].field->name, "GUID");
  EXPECT_EQ(r->steps[3].field_index, 0);
  auto m = GetReflectionIndexAndType("action.properties.Key");
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->steps.size(), 3u);
  EXPECT_TRUE(m->steps[2].is_map_key);
  EXPECT_EQ(m->steps[2].map_key, "Key");
}

TEST(GeneralAccessor, AbsentRecordsOnTheWay) {
  auto ev = MakeEvent();
  ev->Process->Parent.reset();
  ev->Container.reset();
  ev->QueltaIO->SourceProcess->ProcessFields.reset();
  const std::pair<const char*, const char*> cases[] = {
      {"process.parent.name", "error: unexpected non-struct during access"},
      {"process.parent.parent.name", "error: unexpected non-struct during access"},
      {"process.parent", "record absent"},
      {"container.labels.app", "error: unexpected non-struct during access"},
      {"queltaio.sourceprocess.name", "error: unexpected non-struct during access"},
      {"queltaio.sourceprocess.guid", "string guid-1"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    auto acc = BuildReflectionAccessor(path);
    ASSERT_TRUE(acc.ok());
    EXPECT_EQ(Show((*acc)(*ev)), want);
  }
}

TEST(DirectAccessors, ReadWhatTheGeneralReaderReads) {
  const char* paths[] = {"action.id",          "action.name", "event.code", "event.action",
                         "process.executable", "user.name",   "source.ip"};
  AccessorRegistry reg = NewAccessorRegistry();
  RegisterCommonAccessors(reg);
  EXPECT_EQ(reg.size(), 7u);
  auto full = MakeEvent();
  auto bare = MakeEvent();
  bare->Action.reset();
  bare->Event.reset();
  bare->Process.reset();
  bare->User.reset();
  bare->Source.reset();
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    auto direct = reg.Get(path);
    ASSERT_TRUE(direct.ok());
    auto general = BuildReflectionAccessor(path);
    ASSERT_TRUE(general.ok());
    EXPECT_EQ(direct->Type, GetReflectionIndexAndType(path)->type);
    for (auto* ev : {full.get(), bare.get()}) {
      EXPECT_EQ(Show(direct->Accessor(*ev)), Show((*general)(*ev)));
    }
  }
  // Looking them up built nothing new.
  EXPECT_EQ(reg.size(), 7u);
}

TEST(Registry, LookupIgnoresLetterCaseOfFieldNames) {
  AccessorRegistry reg = NewAccessorRegistry();
  // A stand-in reader shows which entry a lookup finds.
  auto marker = [](const event::ECSEvent&) { return Read::Of(Value::Text(ValueType::kString, "marker")); };
  ASSERT_TRUE(reg.Register("process.executable", marker).ok());
  auto ev = MakeEvent();
  for (const char* path : {"process.executable", "PROCESS.EXECUTABLE", "Process.Executable"}) {
    auto f = reg.Get(path);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(Show(f->Accessor(*ev)), "string marker") << path;
  }
  EXPECT_EQ(reg.size(), 1u);
  // Registering again replaces the entry.
  ASSERT_TRUE(reg.Register("Process.Executable",
                           [](const event::ECSEvent&) { return Read::Of(Value::Text(ValueType::kString, "second")); })
                  .ok());
  EXPECT_EQ(Show(reg.Get("process.executable")->Accessor(*ev)), "string second");
  EXPECT_EQ(reg.size(), 1u);
}

TEST(Registry, MapKeysKeepTheirCase) {
  AccessorRegistry reg = NewAccessorRegistry();
  auto upper = reg.Get("action.properties.Foo");
  auto lower = reg.Get("action.properties.foo");
  ASSERT_TRUE(upper.ok());
  ASSERT_TRUE(lower.ok());
  EXPECT_EQ(reg.size(), 2u);
  auto ev = MakeEvent();
  EXPECT_EQ(Show(upper->Accessor(*ev)), "string upper");
  EXPECT_EQ(Show(lower->Accessor(*ev)), "string lower");
  // Field names on the way still ignore case.
  EXPECT_EQ(Show(reg.Get("ACTION.Properties.Foo")->Accessor(*ev)), "string upper");
  EXPECT_EQ(reg.size(), 2u);
}

TEST(Registry, FailedLookupsRegisterNothing) {
  AccessorRegistry reg = NewAccessorRegistry();
  auto f = reg.Get("process.command_line");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "field command_line not found in type ProcessFields");
  auto r = reg.Register("nosuch.path", [](const event::ECSEvent&) { return Read::Of(Value()); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "field nosuch not found in type ECSEvent");
  EXPECT_EQ(reg.size(), 0u);
}

TEST(FoldEquals, Table) {
  struct Case {
    const char* text;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"name", "Name", true},   {"NAME", "Name", true},  {"nam", "Name", false},         {"names", "Name", false},
      {"", "", true},           {"\xC5\xBF", "S", true}, {"\xE2\x84\xAA", "k", true},    {"\xE2\x84\xAA", "x", false},
      {"\xC5\xBF", "t", false}, {"\xFF", "a", false},    {"n\xC3\xA4me", "Name", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FoldEquals(c.text, c.name), c.want) << c.text << " vs " << c.name;
  }
}

}  // namespace
}  // namespace optimization
