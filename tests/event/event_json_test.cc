#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "event/event.h"
#include "kit/json/encode.h"
#include "kit/json/errors.h"

namespace event {
namespace {

// A record tree as the pool holds it, with no values at all.
std::unique_ptr<ECSEvent> Tree() { return internal::AllocateTree(); }

std::string Json(const ECSEvent& ev) {
  auto r = json::Marshal(ev);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::string();
}

TEST(EventJson, EmptyTreeIsAnEmptyObject) { EXPECT_EQ(Json(*Tree()), "{}"); }

TEST(EventJson, OnlyFilledGroupsAppear) {
  auto ev = Tree();
  ev->Agent->ID = "A";
  ev->Agent->Version = "V";
  ev->Host->Hostname = "h";
  ev->Host->Os->Type = "linux";
  ev->Host->IP = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"10.0.0.1"});
  ev->Timestamp = "2024-01-02T03:04:05Z";
  EXPECT_EQ(Json(*ev),
            R"({"agent":{"id":"A","version":"V"},"host":{"os":{"type":"linux"},"hostname":"h","ip":["10.0.0.1"]},)"
            R"("@timestamp":"2024-01-02T03:04:05Z"})");
}

TEST(EventJson, EmptinessTable) {
  const struct {
    const char* name;
    void (*fill)(ECSEvent&);
    const char* want;
  } cases[] = {
      {"queltaio.agent all zero", [](ECSEvent&) {}, "{}"},
      {"cpu_usage kept once the object is written", [](ECSEvent& e) { e.QueltaIO->Agent->Uptime = 5; },
       R"({"queltaio":{"agent":{"cpu_usage":0,"uptime":5}}})"},
      {"cpu_usage alone", [](ECSEvent& e) { e.QueltaIO->Agent->CPUUsage = 0.5f; },
       R"({"queltaio":{"agent":{"cpu_usage":0.5}}})"},
      {"queltaio.host cpu_usage has omitempty", [](ECSEvent& e) { e.QueltaIO->Host->MemoryTotal = 8; },
       R"({"queltaio":{"host":{"memory_total":8}}})"},
      {"embedded records share one object",
       [](ECSEvent& e) {
         e.QueltaIO->SourceProcess->ProcessFields->Name = "bash";
         e.QueltaIO->SourceProcess->QueltaIOProcessFields->GUID = "g";
       },
       R"({"queltaio":{"source_process":{"name":"bash","guid":"g"}}})"},
      {"absent embedded reference drops its keys",
       [](ECSEvent& e) {
         e.QueltaIO->TargetProcess->ProcessFields.reset();
         e.QueltaIO->TargetProcess->QueltaIOProcessFields->ParentGUID = "p";
       },
       R"({"queltaio":{"target_process":{"parent_guid":"p"}}})"},
      {"embedded process keeps its nesting",
       [](ECSEvent& e) { e.QueltaIO->TargetProcess->ProcessFields->Parent->Hash->SHA1 = "ab"; },
       R"({"queltaio":{"target_process":{"parent":{"hash":{"sha1":"ab"}}}}})"},
      {"deep nested user", [](ECSEvent& e) { e.User->Effective->Group->Name = "wheel"; },
       R"({"user":{"effective":{"group":{"name":"wheel"}}}})"},
      {"empty grand-parent stays out",
       [](ECSEvent& e) {
         e.Process->Parent->Parent = std::make_unique<ProcessFields>();
         e.Process->Parent->Parent->Hash = std::make_unique<HashFields>();
         e.Process->Pid = 1;
       },
       R"({"process":{"pid":1}})"},
      {"empty list behind a reference",
       [](ECSEvent& e) { e.DNS->Answers = std::make_unique<std::vector<DNSAnswerFields>>(); }, "{}"},
      {"list elements are written even when empty",
       [](ECSEvent& e) {
         e.DNS->Answers = std::make_unique<std::vector<DNSAnswerFields>>(2);
         (*e.DNS->Answers)[1].TTL = 60;
       },
       R"({"dns":{"answers":[{},{"ttl":60}]}})"},
      {"properties keep empty texts and false",
       [](ECSEvent& e) {
         e.Action->Properties["b"] = false;
         e.Action->Properties["a"] = "";
         e.Action->Properties["B"] = 0;
       },
       R"({"action":{"properties":{"B":0,"a":"","b":false}}})"},
      {"labels sorted",
       [](ECSEvent& e) {
         e.Container->Labels = {{"z", ""}, {"a", "1"}};
       },
       R"({"container":{"labels":{"a":"1","z":""}}})"},
      {"empty text in a list stays",
       [](ECSEvent& e) {
         e.Tags = {"", "x"};
       },
       R"({"tags":["","x"]})"},
      {"value sets",
       [](ECSEvent& e) {
         e.Event->Outcome = Outcome::kFailure;
         e.Action->Outcome = Outcome::kUnknown;
         e.Network->Direction = NetworkDirection::kOutbound;
       },
       R"({"action":{"outcome":"unknown"},"event":{"outcome":"failure"},"network":{"direction":"outbound"}})"},
      {"numbers of every width",
       [](ECSEvent& e) {
         e.Source->Port = -1;
         e.Action->ID = 65535;
         e.File->Size = 18446744073709551615ULL;
         e.QueltaIO->Host->CPUUsage = 0.1f;
       },
       R"({"file":{"size":18446744073709551615},"action":{"id":65535},)"
       R"("queltaio":{"host":{"cpu_usage":0.1}},"source":{"port":-1}})"},
  };
  for (const auto& c : cases) {
    auto ev = Tree();
    c.fill(*ev);
    EXPECT_EQ(Json(*ev), c.want) << c.name;
  }
}

TEST(EventJson, TextsAreEscapedLikeEveryAgentString) {
  auto ev = Tree();
  ev->Process->CommandLine = "sh -c \"a<b>&c\"\n\x1b\xff\u2028";
  EXPECT_EQ(Json(*ev), R"({"process":{"command_line":"sh -c \"a<b>&c\"\n\u001b\ufffd\u2028"}})");
}

TEST(EventJson, NaNFailsTheWholeEvent) {
  auto ev = Tree();
  ev->Agent->ID = "A";
  ev->QueltaIO->Host->MemoryUsage = std::nanf("");
  auto r = json::Marshal(*ev);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "json: unsupported value: NaN");
  ev->QueltaIO->Host->MemoryUsage = -INFINITY;
  r = json::Marshal(*ev);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "json: unsupported value: -Inf");
}

TEST(EventJson, RecordsMarshalOnTheirOwn) {
  ProcessFields p;
  EXPECT_EQ(*json::Marshal(p), "{}");
  p.Args = {"ls", "-l"};
  p.ArgsCount = 2;
  EXPECT_EQ(*json::Marshal(p), R"({"args":["ls","-l"],"args_count":2})");
  std::unique_ptr<ProcessFields> none;
  EXPECT_EQ(*json::Marshal(none), "null");
}

TEST(ValueSets, OutcomeMapping) {
  const struct {
    const char* in;
    Outcome want;
  } cases[] = {{"success", Outcome::kSuccess}, {"failure", Outcome::kFailure}, {"Success", Outcome::kUnknown},
               {"", Outcome::kUnknown},        {"unknown", Outcome::kUnknown}, {"FAILURE", Outcome::kUnknown}};
  for (const auto& c : cases) EXPECT_EQ(GetOutcome(c.in), c.want) << c.in;
}

TEST(ValueSets, DirectionMapping) {
  for (const char* d : {"ingress", "egress", "inbound", "outbound", "internal", "external"}) {
    EXPECT_EQ(ToString(GetNetworkDirection(d)), d);
  }
  for (const char* d : {"Outbound", "", "unknown", "in"}) {
    EXPECT_EQ(GetNetworkDirection(d), NetworkDirection::kUnknown) << d;
  }
}

TEST(RawEvents, JsonForm) {
  EXPECT_EQ(*RawEvent().MarshalJSON(), "null");
  EXPECT_EQ(*RawEvent("").MarshalJSON(), "\"\"");
  EXPECT_EQ(*RawEvent("a<b\xff").MarshalJSON(), R"("a<b\ufffd")");
  std::vector<RawEvent> list{RawEvent(R"({"a":"x"})"), RawEvent()};
  EXPECT_EQ(*json::Marshal(list), R"(["{\"a\":\"x\"}",null])");
}

TEST(RawEvents, RoundTripInsideAnotherDocument) {
  const std::string text = "{\"k\":\"line1\nline2\"}";
  auto quoted = RawEvent(text).MarshalJSON();
  ASSERT_TRUE(quoted.ok());
  EXPECT_EQ(*quoted, R"("{\"k\":\"line1\nline2\"}")");
  RawEvent back;
  ASSERT_FALSE(back.UnmarshalJSON(*quoted));
  EXPECT_FALSE(back.is_null());
  EXPECT_EQ(back.bytes(), text);
}

TEST(RawEvents, ReadingErrors) {
  RawEvent r("unchanged");
  auto err = r.UnmarshalJSON("42");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "json: cannot unmarshal number into value of type string");
  err = r.UnmarshalJSON("{\"a\":1}");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "json: cannot unmarshal object into value of type string");
  err = r.UnmarshalJSON("\"open");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unexpected end of JSON input");
  EXPECT_EQ(r.bytes(), "unchanged");

  err = UnmarshalRawEvent(nullptr, "\"x\"");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "json.RawMessage: UnmarshalJSON on nil pointer");

  RawEvent absent;
  ASSERT_FALSE(UnmarshalRawEvent(&absent, "null"));
  EXPECT_FALSE(absent.is_null());
  EXPECT_EQ(absent.bytes(), "");
}

}  // namespace
}  // namespace event
