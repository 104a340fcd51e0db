#include "intake.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "delivery/shipper/http_transport.h"
#include "delivery/shipper/shipper.h"
#include "event/raw_batch.h"
#include "kit/runtime/context.h"

extern char** environ;

namespace {

using localintake::DecodeBatch;

TEST(DecodeBatch, PrintsEachEventCompactInItsOwnOrder) {
  std::string body =
      R"({"intake_key":"k","jsons":["{ \"z\": 1,\n \"a\": {\"y\": [1, 2], \"b\": \"x y\"} }",null,"{\"@timestamp\":\"t\"}"]})";
  auto d = DecodeBatch(body);
  ASSERT_EQ(d.error, "");
  ASSERT_EQ(d.events.size(), 2u);
  EXPECT_EQ(d.events[0], R"({"z":1,"a":{"y":[1,2],"b":"x y"}})");
  EXPECT_EQ(d.events[1], R"({"@timestamp":"t"})");
}

TEST(DecodeBatch, EmptyBatchIsFine) {
  auto d = DecodeBatch(R"({"intake_key":"k","jsons":[]})");
  EXPECT_EQ(d.error, "");
  EXPECT_TRUE(d.events.empty());
}

TEST(DecodeBatch, RejectsMalformedBodies) {
  struct Case {
    const char* body;
    const char* error_part;
  } cases[] = {
      {"", "not JSON"},
      {"{\"intake_key\":\"k\",", "not JSON"},
      {"[]", "not a JSON object"},
      {R"({"jsons":[]})", "intake_key"},
      {R"({"intake_key":7,"jsons":[]})", "intake_key"},
      {R"({"intake_key":"k"})", "jsons"},
      {R"({"intake_key":"k","jsons":"{}"})", "jsons"},
      {R"({"intake_key":"k","jsons":["{}",{"a":1}]})", "event 1 is not a string"},
      {R"({"intake_key":"k","jsons":["raw",7]})", "event 1 is not a string"},
  };
  for (const auto& c : cases) {
    auto d = DecodeBatch(c.body);
    EXPECT_NE(d.error.find(c.error_part), std::string::npos) << c.body << " -> " << d.error;
    EXPECT_TRUE(d.events.empty()) << c.body;
  }
}

// Events that are raw text (log lines), JSON that is not an object
// included, are printed as JSON strings: one JSON value per line whatever
// the text holds.
TEST(DecodeBatch, RawTextEventsComeOutAsJsonStrings) {
  struct Case {
    const char* event;  // the event text as the agent sends it (JSON-escaped)
    const char* printed;
  } cases[] = {
      {"Dec 14 04:00:01 host sshd[1]: Accepted key", R"("Dec 14 04:00:01 host sshd[1]: Accepted key")"},
      {"", R"("")"},
      {R"({\"a\":)", R"("{\"a\":")"},
      {"[1]", R"("[1]")"},
      {R"(\"text\")", R"("\"text\"")"},
      {"42", R"("42")"},
      {R"(two\nlines\r\tand a tab)", R"("two\nlines\r\tand a tab")"},
      {R"(non-ASCII \u00ff kept)", R"("non-ASCII ÿ kept")"},
  };
  for (const auto& c : cases) {
    std::string body = std::string(R"({"intake_key":"k","jsons":["{\"n\":1}",")") + c.event + "\"]}";
    auto d = DecodeBatch(body);
    ASSERT_EQ(d.error, "") << body;
    ASSERT_EQ(d.events.size(), 2u) << body;
    EXPECT_EQ(d.events[0], R"({"n":1})");
    EXPECT_EQ(d.events[1], c.printed) << body;
    EXPECT_EQ(d.events[1].find('\n'), std::string::npos);
  }
}

TEST(ParseArgs, OptionsAndErrors) {
  auto ok = localintake::ParseArgs(
      {"--port", "8443", "--ca-out=/tmp/ca.pem", "--ready-file", "/tmp/r", "--events-file", "/tmp/e", "--quiet"});
  ASSERT_EQ(ok.error, "");
  EXPECT_EQ(ok.options.port, 8443);
  EXPECT_EQ(ok.options.ca_out, "/tmp/ca.pem");
  EXPECT_EQ(ok.options.ready_file, "/tmp/r");
  EXPECT_EQ(ok.options.events_file, "/tmp/e");
  EXPECT_TRUE(ok.options.quiet);
  EXPECT_FALSE(ok.help);

  auto none = localintake::ParseArgs({});
  EXPECT_EQ(none.error, "");
  EXPECT_EQ(none.options.port, 0);
  EXPECT_FALSE(none.options.quiet);

  EXPECT_TRUE(localintake::ParseArgs({"--help"}).help);
  const std::vector<std::vector<std::string>> bad = {
      {"--port"},  {"--port", "65536"}, {"--port", "-1"},  {"--port", "12a"},
      {"--port="}, {"--ca-out"},        {"--ready-file="}, {"--quiet=1"},
      {"extra"},   {"--bogus"},         {"--events-file"}, {"--events-file="},
  };
  for (const auto& args : bad) {
    EXPECT_NE(localintake::ParseArgs(args).error, "") << args[0];
  }
}

std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

testsupport::ServerRequest Request(std::string method, std::string path, std::string body) {
  testsupport::ServerRequest r;
  r.method = std::move(method);
  r.path = path;
  r.target = std::move(path);
  r.body = std::move(body);
  return r;
}

TEST(Printer, AnswersAndPrintsOnlyGoodBatches) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  localintake::Printer p(out, nullptr);

  auto r = p.Handle(Request("POST", "/batch", R"({"intake_key":"k","jsons":["{\"a\": 1}","{\"b\":2}"]})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(p.Handle(Request("POST", "/other", R"({"intake_key":"k","jsons":["{}"]})")).status, 404);
  EXPECT_EQ(p.Handle(Request("GET", "/batch", "")).status, 405);
  auto bad = p.Handle(Request("POST", "/batch", R"({"intake_key":"k","jsons":["{\"c\":3}",3]})"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("event 1"), std::string::npos);
  auto raw = p.Handle(Request("POST", "/batch", R"({"intake_key":"k","jsons":["a log line"]})"));
  EXPECT_EQ(raw.status, 200);

  EXPECT_EQ(ReadAll(out), "{\"a\":1}\n{\"b\":2}\n\"a log line\"\n");
  EXPECT_EQ(p.batches(), 2u);
  EXPECT_EQ(p.events(), 3u);
  EXPECT_EQ(p.rejected(), 1u);
  std::fclose(out);
}

TEST(Printer, CopiesEveryLineAndAnnouncesTheFirstEventsOnce) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::FILE* copy = std::tmpfile();
  ASSERT_TRUE(out && err && copy);
  localintake::Printer p(out, err, copy);
  // Neither an empty batch nor a rejected one counts as events arriving.
  EXPECT_EQ(p.Handle(Request("POST", "/batch", R"({"intake_key":"k","jsons":[]})")).status, 200);
  EXPECT_EQ(p.Handle(Request("POST", "/batch", R"({"intake_key":"k","jsons":[7]})")).status, 400);
  EXPECT_EQ(ReadAll(err), "local-intake: batch rejected: event 0 is not a string\n");
  EXPECT_EQ(p.Handle(Request("POST", "/batch", R"({"intake_key":"k","jsons":["{\"a\":1}","raw"]})")).status, 200);
  EXPECT_EQ(p.Handle(Request("POST", "/batch", R"({"intake_key":"k","jsons":["{\"b\":2}"]})")).status, 200);
  const std::string want = "{\"a\":1}\n\"raw\"\n{\"b\":2}\n";
  EXPECT_EQ(ReadAll(out), want);
  EXPECT_EQ(ReadAll(copy), want);
  EXPECT_EQ(ReadAll(err),
            "local-intake: batch rejected: event 0 is not a string\n"
            "local-intake: events arriving (the first batch held 2)\n");
  for (std::FILE* f : {out, err, copy}) std::fclose(f);
}

TEST(Printer, ConcurrentBatchesNeverInterleaveLines) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  localintake::Printer p(out, nullptr);
  constexpr int kThreads = 4, kBatches = 50, kPerBatch = 20;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&p, t] {
      for (int b = 0; b < kBatches; ++b) {
        std::string body = R"({"intake_key":"k","jsons":[)";
        for (int i = 0; i < kPerBatch; ++i) {
          if (i) body += ",";
          body += "\"{\\\"t\\\":" + std::to_string(t) + ",\\\"b\\\":" + std::to_string(b) +
                  ",\\\"i\\\":" + std::to_string(i) + "}\"";
        }
        body += "]}";
        EXPECT_EQ(p.Handle(Request("POST", "/batch", body)).status, 200);
      }
    });
  }
  for (auto& t : ts) t.join();
  std::istringstream lines(ReadAll(out));
  std::string line, prev_batch;
  int n = 0, expect_i = 0;
  while (std::getline(lines, line)) {
    // Each batch's lines come together and in order.
    auto ipos = line.find(",\"i\":");
    ASSERT_NE(ipos, std::string::npos) << line;
    std::string batch = line.substr(0, ipos);
    int i = std::stoi(line.substr(ipos + 5));
    if (i == 0) prev_batch = batch;
    EXPECT_EQ(batch, prev_batch);
    EXPECT_EQ(i, expect_i);
    expect_i = (i + 1) % kPerBatch;
    ++n;
  }
  EXPECT_EQ(n, kThreads * kBatches * kPerBatch);
  EXPECT_EQ(p.events(), static_cast<uint64_t>(n));
  std::fclose(out);
}

// The built program, driven the way the run script drives it: the agent's
// own shipper posts to it over HTTPS trusting the CA it wrote.
TEST(LocalIntakeProgram, ReceivesAgentBatchesAndStopsOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    testsupport::TempDir dir;
    const std::string ca = dir.File("ca.pem"), ready = dir.File("ready"), out = dir.File("out"),
                      copy = dir.File("events.jsonl");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {LOCAL_INTAKE_BIN, "--quiet", "--ca-out",      ca,
                                     "--ready-file",   ready,     "--events-file", copy};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, LOCAL_INTAKE_BIN, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);

    std::string url;
    for (int i = 0; i < 500 && url.empty(); ++i) {
      std::ifstream f(ready);
      std::getline(f, url);
      if (url.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(url, "") << "no ready file";
    EXPECT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;
    EXPECT_EQ(url.substr(url.size() - 6), "/batch");

    shipper::Config cfg;
    cfg.Context = runtime::Context::Background();
    cfg.URL = url;
    cfg.IntakeKey = "dummy-key";
    auto sh = shipper::NewShipper(cfg, shipper::NewServerTransport({.ca_bundle_path = ca}));
    ASSERT_TRUE(sh.ok());
    auto ack = (*sh)->Send(
        {event::MakeRaw(R"({"event":{"action":"executed"},"n":1})"), event::MakeRaw(R"({"message":"line \"two\""})")});
    EXPECT_FALSE(ack.Error) << ack.Error.message();
    // A raw-text event (a log line) is accepted and printed as a JSON string;
    // malformed bodies get 400 (Printer.AnswersAndPrintsOnlyGoodBatches).
    auto raw = (*sh)->Send({event::MakeRaw("not json")});
    EXPECT_FALSE(raw.Error) << raw.Error.message();

    ASSERT_EQ(::kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string want =
        "{\"event\":{\"action\":\"executed\"},\"n\":1}\n{\"message\":\"line \\\"two\\\"\"}\n\"not json\"\n";
    for (const auto& path : {out, copy}) {
      std::ifstream f(path);
      std::stringstream ss;
      ss << f.rdbuf();
      EXPECT_EQ(ss.str(), want) << path;
    }
  }
}

TEST(LocalIntakeProgram, RefusesABusyPort) {
  auto ca = testsupport::TestCA::Create("busy");
  auto busy = testsupport::TestServer::StartHTTPS(ca);
  std::string cmd =
      std::string(LOCAL_INTAKE_BIN) + " --quiet --port " + std::to_string(busy->Port()) + " >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
