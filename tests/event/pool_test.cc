#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/identity.h"
#include "event/event.h"
#include "kit/json/encode.h"
#include "platform/logging/log.h"
#include "support/log_capture.h"

namespace event {
namespace {

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::ResetForTest();
    logging::SetWritersForTest({capture_});
  }
  void TearDown() override { logging::ResetForTest(); }
  std::shared_ptr<testsupport::LogCapture> capture_ = std::make_shared<testsupport::LogCapture>();
};

TEST_F(PoolTest, NewEventHoldsTheTreeAndTheDefaults) {
  ECSEvent* ev = NewEvent();
  // Pre-allocated records.
  for (const void* p :
       std::initializer_list<const void*>{ev->Agent.get(),
                                          ev->Action.get(),
                                          ev->Destination.get(),
                                          ev->DLL->Hash.get(),
                                          ev->DNS->Question.get(),
                                          ev->Event.get(),
                                          ev->Error.get(),
                                          ev->File->Hash.get(),
                                          ev->Host->Os.get(),
                                          ev->Log->File.get(),
                                          ev->Log->Origin->File.get(),
                                          ev->Network.get(),
                                          ev->Process->Hash.get(),
                                          ev->Process->Parent->Hash.get(),
                                          ev->Process->Thread.get(),
                                          ev->Registry->Data.get(),
                                          ev->QueltaIO->Agent.get(),
                                          ev->QueltaIO->Host.get(),
                                          ev->QueltaIO->Process.get(),
                                          ev->QueltaIO->SourceProcess->ProcessFields->Parent->Hash.get(),
                                          ev->QueltaIO->SourceProcess->ProcessFields->Thread.get(),
                                          ev->QueltaIO->TargetProcess->QueltaIOProcessFields.get(),
                                          ev->QueltaIO->SourceFile->Hash.get(),
                                          ev->Source.get(),
                                          ev->URL.get(),
                                          ev->User->Effective->Group.get(),
                                          ev->User->Changes->Group.get(),
                                          ev->User->Target->Group.get(),
                                          ev->User->Group.get(),
                                          ev->Container->Image.get()}) {
    EXPECT_NE(p, nullptr);
  }
  // Left for producers to create.
  EXPECT_EQ(ev->DNS->Answers, nullptr);
  EXPECT_EQ(ev->QueltaIO->Repeat, nullptr);
  EXPECT_EQ(ev->Process->Parent->Parent, nullptr);
  EXPECT_EQ(ev->Process->Parent->Thread, nullptr);
  EXPECT_EQ(ev->User->Effective->Effective, nullptr);
  EXPECT_TRUE(ev->Tags.empty());
  // Defaults.
  EXPECT_EQ(ev->Agent->ID, config::AgentID());
  EXPECT_EQ(ev->Agent->Version, config::AgentVersion());
  EXPECT_EQ(ev->Host->Hostname, config::Hostname());
  EXPECT_EQ(ev->Host->Os->Type, "linux");
  EXPECT_EQ(ev->Host->IP, config::HostIPs());
  EXPECT_TRUE(ev->Action->Properties.empty());
  ev->Reset();
}

TEST_F(PoolTest, ToRawEventEncodesAndReleases) {
  ECSEvent* ev = NewEvent();
  ev->Process->Name = "bash";
  ev->Process->Parent->Parent = std::make_unique<ProcessFields>();
  ev->Process->Parent->Parent->Pid = 7;
  ev->DNS->Answers = std::make_unique<std::vector<DNSAnswerFields>>(2);
  ev->Action->Properties["k"] = "v";
  ev->Tags = {"t"};
  ev->Agent->ID = "changed-by-producer";
  auto raw = ev->ToRawEvent();
  ASSERT_TRUE(raw.ok());
  auto doc = nlohmann::json::parse(raw->bytes());
  EXPECT_EQ(doc["process"]["name"], "bash");
  EXPECT_EQ(doc["process"]["parent"]["parent"]["pid"], 7);
  EXPECT_EQ(doc["action"]["properties"]["k"], "v");

  // The same record comes back on this thread, cleared, with its defaults
  // and with the records producers added still attached.
  ECSEvent* again = NewEvent();
  EXPECT_EQ(again, ev);
  ASSERT_NE(again->Process->Parent->Parent, nullptr);
  EXPECT_EQ(again->Process->Parent->Parent->Pid, 0);
  ASSERT_NE(again->DNS->Answers, nullptr);
  EXPECT_TRUE(again->DNS->Answers->empty());
  EXPECT_TRUE(again->Action->Properties.empty());
  EXPECT_TRUE(again->Tags.empty());
  EXPECT_EQ(again->Agent->ID, config::AgentID());
  again->Timestamp = "T";
  auto second = json::Marshal(*again);
  ASSERT_TRUE(second.ok());
  auto doc2 = nlohmann::json::parse(*second);
  EXPECT_FALSE(doc2.contains("process"));
  EXPECT_FALSE(doc2.contains("dns"));
  EXPECT_FALSE(doc2.contains("action"));
  EXPECT_TRUE(doc2.contains("agent"));
  again->Reset();
}

// Text properties set one after another over events that are reset in
// between (their map nodes are reused) come out as insert_or_assign would
// make them, whatever the earlier events' properties held.
TEST_F(PoolTest, TextPropertiesMatchInsertOrAssignAcrossResets) {
  using Props = std::vector<std::pair<std::string, std::string>>;
  json::Object many_before;
  for (int i = 0; i < 200; ++i) many_before["k" + std::to_string(i)] = "value " + std::to_string(i);
  Props many_set;
  for (int i = 0; i < 100; ++i) many_set.emplace_back("p" + std::to_string(1000 + i), std::to_string(i));
  struct Case {
    const char* name;
    json::Object before;  // the previous event's properties, reset before
    Props set;
  };
  const Case cases[] = {
      {"in key order", {}, {{"a0", "1"}, {"a1", "two"}, {"syscall", "execve"}}},
      {"out of order and repeated keys",
       {},
       {{"b", "1"}, {"a", "2"}, {"c", "3"}, {"b", "replaced"}, {"c", ""}, {"a", "a much longer text than before"}}},
      {"after numbers, objects, lists, bytes and large texts",
       {{"n", 7},
        {"o", json::Value{{"k", "v"}}},
        {"l", json::Value::array({1, 2})},
        {"t", std::string(5000, 'x')},
        {"u", json::Value::binary({1, 2, 3})},
        {"z", nullptr}},
       {{"a", "x"}, {"b", "y"}, {"c", "z"}, {"d", "w"}, {"e", "v"}, {"f", "u"}}},
      {"more than the spare nodes, both ways", many_before, many_set},
  };
  for (const auto& c : cases) {
    ECSEvent* prev = NewEvent();
    prev->Action->Properties = c.before;
    prev->Reset();

    ECSEvent* ev = NewEvent();
    EXPECT_TRUE(ev->Action->Properties.empty()) << c.name;
    json::Object want;
    for (const auto& [k, v] : c.set) {
      SetTextProperty(ev->Action->Properties, k, v);
      want.insert_or_assign(k, json::Value(v));
    }
    EXPECT_EQ(ev->Action->Properties, want) << c.name;
    ev->Timestamp = "T";
    auto got = json::Marshal(*ev);
    ev->Reset();
    ASSERT_TRUE(got.ok()) << c.name;
    auto doc = nlohmann::ordered_json::parse(*got);
    EXPECT_EQ(doc["action"]["properties"].dump(), json::Value(want).dump()) << c.name;
  }
}

TEST_F(PoolTest, ResetPicksUpAChangedAgentId) {
  const std::string before = config::AgentID();
  ECSEvent* ev = NewEvent();
  config::SetAgentID("replaced-id");
  EXPECT_EQ(ev->Agent->ID, before);  // read when it was last released
  ev->Reset();
  ECSEvent* again = NewEvent();
  EXPECT_EQ(again->Agent->ID, "replaced-id");
  config::SetAgentID(before);
  again->Reset();
}

TEST_F(PoolTest, EncodingThatThrowsIsRetriedWithoutProperties) {
  ECSEvent* ev = NewEvent();
  ev->Event->Provider = "audit";
  ev->Event->Code = 1300;
  ev->Process->Pid = 42;
  // A discarded value (left by a failed parse) makes the encoder throw.
  ev->Action->Properties["bad"] = json::Value::parse("{", nullptr, false);
  auto raw = ev->ToRawEvent();
  ASSERT_TRUE(raw.ok());
  auto doc = nlohmann::json::parse(raw->bytes());
  EXPECT_EQ(doc["process"]["pid"], 42);
  EXPECT_FALSE(doc.contains("action"));
  auto logs = capture_->Entries();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["level"], "error");
  EXPECT_EQ(logs[0]["message"], "panic during event marshalling, removing action properties");
  EXPECT_EQ(logs[0]["Provider"], "audit");
  EXPECT_EQ(logs[0]["Code"], 1300);
}

TEST_F(PoolTest, EncodingErrorIsLoggedAndTheRecordStillReleased) {
  ECSEvent* ev = NewEvent();
  ev->QueltaIO->Agent->CPUUsage = std::nanf("");
  auto raw = ev->ToRawEvent();
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().message(), "json: unsupported value: NaN");
  auto logs = capture_->Entries();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["message"], "Error while marshalling event");
  EXPECT_EQ(logs[0]["error"], "json: unsupported value: NaN");
  ECSEvent* again = NewEvent();
  EXPECT_EQ(again, ev);
  EXPECT_EQ(again->QueltaIO->Agent->CPUUsage, 0.0f);
  again->Reset();
}

TEST_F(PoolTest, LogEvent) {
  ECSEvent* ev = NewLogEvent("Agent installed", "info");
  auto raw = ev->ToRawEvent();
  ASSERT_TRUE(raw.ok());
  auto doc = nlohmann::ordered_json::parse(raw->bytes());
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "agent", "log", "host", "@timestamp"}));
  EXPECT_EQ(doc["log"], nlohmann::ordered_json::parse(R"({"level":"info","logger":"QUELTA-IO-Endpoint"})"));
  EXPECT_EQ(doc["event"], nlohmann::ordered_json::parse(
                              R"({"kind":"event","provider":"QUELTA-IO-Endpoint","reason":"Agent installed",)"
                              R"("category":["host"]})"));
  std::string ts = doc["@timestamp"];
  EXPECT_EQ(ts.back(), 'Z');
  EXPECT_EQ(ts.size() >= 20, true) << ts;
  EXPECT_EQ(doc["host"]["os"]["type"], "linux");
}

}  // namespace
}  // namespace event
