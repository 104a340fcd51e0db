#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "delivery/buffer/thread_mark.h"
#include "delivery/forward/forward.h"

using Json = nlohmann::json;

namespace logging {
namespace {

Json Take(buffer::EventQueue& q) {
  event::RawEvent e;
  EXPECT_EQ(q.TryRecv(e), runtime::ChanStatus::kOk);
  return Json::parse(e.bytes().empty() ? "null" : e.bytes());
}

TEST(ForwardWriter, InfoLineBecomesAnEventWithItsFields) {
  buffer::EventQueue q(10);
  QueltaWriter w(&q);
  std::string line =
      R"({"level":"info","error":"boom","file_path":"/x","status_code":200,"time":"2024-05-06T07:08:09.12Z","message":"Could not open"})";
  auto r = w.Forward(Level::kInfo, line + "\n");
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.n, line.size());
  Json ev = Take(q);
  EXPECT_EQ(ev["log"]["logger"], "QUELTA-IO-Endpoint");
  EXPECT_EQ(ev["log"]["level"], "info");
  EXPECT_EQ(ev["event"]["provider"], "QUELTA-IO-Endpoint");
  EXPECT_EQ(ev["event"]["kind"], "event");
  EXPECT_EQ(ev["event"]["category"], Json::array({"host"}));
  EXPECT_EQ(ev["event"]["reason"], "Could not open");
  EXPECT_EQ(ev["@timestamp"], "2024-05-06T07:08:09.12Z");
  EXPECT_EQ(ev["error"]["message"], "boom");
  EXPECT_EQ(ev["action"]["properties"], Json::parse(R"({"file_path":"/x","status_code":200})"));
  EXPECT_EQ(ev["host"]["os"]["type"], "linux");
}

TEST(ForwardWriter, CallerAndStackAreMapped) {
  buffer::EventQueue q(10);
  QueltaWriter w(&q);
  struct Case {
    std::string caller;
    std::string path, name;
    Json line;
  } cases[] = {
      {"src/event/buffer/forwarder.cc:87", "src/event/buffer/forwarder.cc", "forwarder.cc", 87},
      {"main.cc:12:5", "main.cc", "main.cc", 12},
      {"a/b.cc:x", "a/b.cc", "b.cc", nullptr},
      {"plain", "plain", "plain", nullptr},
  };
  for (const auto& c : cases) {
    Json in = {{"level", "error"}, {"stack", Json::array({{{"func", "f"}}})}, {"caller", c.caller}, {"message", "m"}};
    ASSERT_FALSE(w.WriteLine(in.dump()).err);
    Json ev = Take(q);
    EXPECT_EQ(ev["log"]["file"]["path"], c.path) << c.caller;
    EXPECT_EQ(ev["log"]["origin"]["file"]["name"], c.name) << c.caller;
    if (c.line.is_null()) {
      EXPECT_FALSE(ev["log"]["origin"]["file"].contains("line")) << c.caller;
    } else {
      EXPECT_EQ(ev["log"]["origin"]["file"]["line"], c.line) << c.caller;
    }
    EXPECT_EQ(ev["error"]["stack_trace"], R"([{"func":"f"}])");
    EXPECT_FALSE(ev.contains("action") && ev["action"].contains("properties")) << ev.dump();
  }
}

TEST(ForwardWriter, NonTextFieldsStayProperties) {
  buffer::EventQueue q(10);
  QueltaWriter w(&q);
  ASSERT_FALSE(w.WriteLine(R"({"level":3,"message":{"a":1},"error":null})").err);
  Json ev = Take(q);
  EXPECT_EQ(ev["action"]["properties"], Json::parse(R"({"level":3,"message":{"a":1},"error":null})"));
  EXPECT_FALSE(ev["event"].contains("reason"));
}

TEST(ForwardWriter, DebugIgnoredBadLinesReportedNonObjectsSkipped) {
  buffer::EventQueue q(10);
  QueltaWriter w(&q);
  for (Level l : {Level::kDebug, Level::kTrace}) {
    std::string line = R"({"level":"debug","message":"x"})";
    auto r = w.Forward(l, line);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.n, line.size());
  }
  auto bad = w.WriteLine("{not json");
  EXPECT_TRUE(bad.err);
  EXPECT_EQ(bad.n, 0u);
  auto arr = w.WriteLine("[1,2]");
  EXPECT_FALSE(arr.err);
  EXPECT_EQ(arr.n, 5u);
  EXPECT_EQ(q.size(), 0u);
}

TEST(ForwardWriter, StoppedSendsNothingAndClosedQueueFails) {
  buffer::EventQueue q(10);
  QueltaWriter w(&q);
  w.Stop();
  EXPECT_FALSE(w.WriteLine(R"({"level":"error","message":"x"})").err);
  EXPECT_EQ(q.size(), 0u);
  QueltaWriter w2(&q);
  q.Close();
  auto r = w2.WriteLine(R"({"level":"error","message":"x"})");
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.message(), "impossible to push agent log to QUELTAIO");
}

// A full queue never holds up the thread that logs: it may be the one
// that has to move for the queue to drain (a pipeline thread, or the start
// that has not started the pipeline yet). The line is dropped and counted.
TEST(ForwardWriter, FullQueueDropsAndCountsInsteadOfWaiting) {
  buffer::EventQueue q(1);
  QueltaWriter w(&q);
  ASSERT_FALSE(w.WriteLine(R"({"level":"info","message":"fills"})").err);
  for (bool pipeline_thread : {true, false}) {
    std::thread t([&] {
      std::optional<buffer::ScopedOwnQueue> mark;
      if (pipeline_thread) mark.emplace(&q);
      auto r = w.WriteLine(R"({"level":"error","message":"dropped"})");
      EXPECT_FALSE(r.err);
    });
    t.join();  // returns without anyone draining the queue
  }
  EXPECT_EQ(w.Dropped(), 2u);
  EXPECT_EQ(Take(q)["event"]["reason"], "fills");
  ASSERT_FALSE(w.WriteLine(R"({"level":"info","message":"room again"})").err);
  EXPECT_EQ(Take(q)["event"]["reason"], "room again");
  EXPECT_EQ(w.Dropped(), 2u);
}

TEST(ForwardWriter, RegisteredWriterForwardsTheLoggersLines) {
  logging::ResetForTest();
  logging::SetWritersForTest({});
  logging::SetMinLevelForTest(Level::kDebug);
  buffer::EventQueue q(10);
  auto w = RegisterQUELTAWriter(&q);
  logging::Debug().Msg("not forwarded");
  logging::Warn().Str("file_path", "/etc/x").Int("status_code", 404).Msg("forwarded");
  EXPECT_EQ(q.size(), 1u);
  Json ev = Take(q);
  EXPECT_EQ(ev["event"]["reason"], "forwarded");
  EXPECT_EQ(ev["log"]["level"], "warn");
  EXPECT_EQ(ev["action"]["properties"], Json::parse(R"({"file_path":"/etc/x","status_code":404})"));
  w->Stop();
  logging::Error().Msg("after stop");
  EXPECT_EQ(q.size(), 0u);
  logging::ResetForTest();
}

}  // namespace
}  // namespace logging
