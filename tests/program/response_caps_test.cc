// Every place where the agent reads an answer over HTTP, driven against a
// server whose answer never ends and one whose 1 MB of gzip inflates to
// 1 GiB: each ends with its own outcome, and memory grows by no more than
// the bound below during the call (the peak resident size is reset before
// each call and read after it).
//
// The list is the agent's whole set of request sites; a new one belongs
// here. What each one reads with:
//   - remote ignore rules (LoadFromRemote): 1 MiB, fails;
//   - C&C medium (certificate, enrolment, jobs, results): 16 MiB, fails;
//   - update descriptor: 1 MiB, fails;
//   - update download: written to disk as it arrives, its cap counted on
//     the way (1 GiB in production, lowered here so the test writes little);
//   - compliance report answer and intake answers (shipper): the first
//     64 KiB kept, the rest read and dropped (only the status matters), so
//     an endless answer ends at the time limit;
//   - container engine: 8 MiB, fails; the pull progress is read and
//     dropped like the intake's answers;
//   - any other request: the client's default cap, 16 MiB, fails.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "cnc/http_medium.h"
#include "cnc/limits.h"
#include "cnc/medium.h"
#include "config/identity.h"
#include "delivery/shipper/http_transport.h"
#include "delivery/shipper/shipper.h"
#include "lifecycle/fakes.h"
#include "lifecycle/install/updater.h"
#include "optimization/rules.h"
#include "platform/docker/docker.h"
#include "platform/logging/log.h"
#include "platform/utils/http/http.h"
#include "sources/compliance/collector.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_server.h"

namespace {

using testsupport::ServerReply;

constexpr size_t kMiB = size_t{1} << 20;
// Far below what either answer would take if held (1 GiB inflated), far
// above what the largest cap takes, sanitizer overhead included.
constexpr long kMaxGrowthKiB = 256 * 1024;
// Truncating callers read an endless answer until their time limit.
constexpr auto kEndlessLimit = std::chrono::seconds(2);

long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  }
  return -1;
}

// Resets the peak resident size to the current one (Linux 4.0 and later).
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

std::string Text(const runtime::Error& err) { return err ? err.message() : ""; }

enum class Answer { kEndless, kInflating };

// What one caller ended with: its error text ("" when it succeeded).
using CallerRun = std::function<std::string(Answer)>;

// The error a caller must end with: its text starts with `prefix` and
// holds `cause`. An empty prefix: it must succeed.
struct Outcome {
  std::string prefix;
  std::string cause;
};

struct Caller {
  std::string name;
  CallerRun run;
  Outcome endless, inflating;
};

class ResponseCapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::SetMinLevelForTest(logging::Level::kDisabled);
    inflating_ = testsupport::GzipInflating("{", 1024, ' ', "}");
    ASSERT_LT(inflating_.size(), 2 * kMiB);
    server_ = testsupport::TestServer::StartHTTP();
    engine_ = testsupport::TestServer::StartUnix(dir_.File("engine.sock"));
    for (auto* s : {server_.get(), engine_.get()}) {
      s->SetHandler([this](const testsupport::ServerRequest&) {
        if (answer_ == Answer::kEndless) return ServerReply::Endless(200, std::string(64 << 10, 'x'));
        return ServerReply::With(200, inflating_, {{"Content-Encoding", "gzip"}});
      });
    }
    ASSERT_TRUE(ResetPeak()) << "no /proc/self/clear_refs";
  }
  void TearDown() override { logging::ResetForTest(); }

  std::string URL() const { return server_->URL(); }

  testsupport::TempDir dir_;
  std::string inflating_;
  std::atomic<Answer> answer_{Answer::kEndless};
  std::unique_ptr<testsupport::TestServer> server_;
  std::unique_ptr<testsupport::TestServer> engine_;
  testsupport::ScopedEnv no_proxy_{"HTTP_PROXY", nullptr};
  testsupport::ScopedEnv no_proxy_lower_{"http_proxy", nullptr};
};

TEST_F(ResponseCapsTest, EveryCallerEndsWithItsOutcomeAndBoundedMemory) {
  const std::string kTooLarge = "response body too large";
  const std::string kTimeLimit = "context deadline exceeded";
  const Outcome kSuccess{};

  auto cnc_call = [this](std::string_view path, std::string_view method) -> CallerRun {
    return [this, path, method](Answer) {
      cnc::HTTPMediumConfig cfg;
      cfg.ServerURL = URL();
      cfg.IntakeKey = "key";
      cfg.Context = runtime::Context::Background();
      auto medium = cnc::NewHTTPMedium(cfg);
      if (!medium.ok()) return "medium: " + medium.error().message();
      auto reply = (*medium)->SendBytes(path, method, "x");
      return reply.ok() ? std::string() : reply.error().message();
    };
  };

  install::UpdaterSettings updater;
  updater.server_url = URL();
  updater.data_dir = dir_.path();
  updater.executable_path = dir_.File("agent");
  updater.agent_version = "v1.0.0";
  updater.max_download = 8 * kMiB;
  ASSERT_TRUE(std::filesystem::create_directories(dir_.File("downloads")));

  const std::vector<Caller> callers = {
      {"remote ignore rules",
       [this](Answer) {
         optimization::RemoteRulesRequest r;
         r.ServerURL = URL();
         auto rules = optimization::LoadFromRemote(runtime::Context::Background(), r);
         return rules.ok() ? std::string() : rules.error().message();
       },
       {"error while sending the optimization rules request: Get ", kTooLarge},
       {"error while sending the optimization rules request: Get ", kTooLarge}},
      {"C&C certificate", cnc_call(cnc::kCertPath, "GET"), {"Get ", kTooLarge}, {"Get ", kTooLarge}},
      {"C&C enrolment", cnc_call(cnc::kEnrollPath, "POST"), {"Post ", kTooLarge}, {"Post ", kTooLarge}},
      {"C&C jobs", cnc_call(cnc::kJobsPath, "POST"), {"Post ", kTooLarge}, {"Post ", kTooLarge}},
      {"C&C results", cnc_call(cnc::kResultsPath, "POST"), {"Post ", kTooLarge}, {"Post ", kTooLarge}},
      {"update descriptor",
       [&](Answer) {
         auto logs = testsupport::LogCapture::Install(logging::Level::kError);
         install::Updater u(std::make_shared<lifecycletest::FakeService>(), updater,
                            {.watchdog = std::make_shared<lifecycletest::FakeService>()});
         if (u.GetVersion("agent-latest-release-linux.json")) return std::string("read a descriptor");
         auto lines = logs->With("Error reading response body");
         return lines.empty() ? std::string("no error line") : lines[0].value("error", "");
       },
       {"Get ", kTooLarge},
       {"Get ", kTooLarge}},
      {"update download (to disk)",
       [&](Answer) {
         auto logs = testsupport::LogCapture::Install(logging::Level::kError);
         auto env = std::make_shared<install::UpdateEnv>();
         env->settings = updater;
         env->client = utils::NewHTTPClientNoKeepAlive({});
         env->context = runtime::Context::Background();
         install::AgentVersion v;
         v.Name = "agent-v2";
         v.env = env;
         if (v.Download()) return std::string("downloaded");
         auto lines = logs->With("Failed to download the new agent binary");
         return lines.empty() ? std::string("no error line") : lines[0].value("error", "");
       },
       {"Get ", kTooLarge},
       {"Get ", kTooLarge}},
      {"compliance report",
       [this](Answer a) {
         auto client = utils::NewHTTPClient({});
         if (a == Answer::kEndless) client->SetTimeout(kEndlessLimit);
         compliance::Settings s;
         s.ServerURL = URL();
         s.IntakeKey = "key";
         return Text(compliance::Collector(client, s).PostComplianceEvent(compliance::ComplianceEvent{}));
       },
       {"error while sending request: Post ", kTimeLimit},
       kSuccess},
      {"intake batch",
       [this](Answer a) {
         auto [ctx, cancel] = runtime::WithTimeout(
             runtime::Context::Background(),
             a == Answer::kEndless ? std::chrono::nanoseconds(kEndlessLimit) : std::chrono::minutes(5));
         shipper::Config cfg;
         cfg.Context = ctx;
         cfg.URL = URL() + "/batch";
         cfg.IntakeKey = "key";
         auto s = shipper::NewShipper(cfg, shipper::NewServerTransport({}));
         if (!s.ok()) return s.error().message();
         auto ack = (*s)->Send({event::RawEvent("{}")});
         cancel();
         return Text(ack.Error);
       },
       {"Post ", kTimeLimit},
       kSuccess},
      {"container engine: inspect",
       [this](Answer) {
         auto c = docker::Client::New({"unix://" + engine_->SocketPath(), "1.41", std::chrono::minutes(5)});
         if (!c.ok()) return c.error().message();
         auto got = (*c)->ContainerInspect(runtime::Context::Background(), "abc123");
         return got.ok() ? std::string() : got.error().message();
       },
       {"container engine answer too large", ""},
       {"container engine answer too large", ""}},
      {"container engine: image pull",
       [this](Answer a) {
         auto limit = a == Answer::kEndless ? std::chrono::nanoseconds(kEndlessLimit) : std::chrono::minutes(5);
         auto c = docker::Client::New({"unix://" + engine_->SocketPath(), "1.41", limit});
         if (!c.ok()) return c.error().message();
         return Text((*c)->ImagePull(runtime::Context::Background(), "alpine:3"));
       },
       {"container engine request: ", kTimeLimit},
       kSuccess},
      {"any other request (the client's default cap)",
       [this](Answer) {
         utils::HTTPClient client{utils::HTTPClientSettings{}};
         utils::HTTPRequest req;
         req.url = URL() + "/anything";
         auto resp = client.Do(runtime::Context::Background(), req);
         return resp.ok() ? std::string() : resp.error().message();
       },
       {"Get ", kTooLarge},
       {"Get ", kTooLarge}},
  };

  for (const Caller& c : callers) {
    bool bounded = true;
    for (Answer a : {Answer::kInflating, Answer::kEndless}) {
      SCOPED_TRACE(c.name + (a == Answer::kEndless ? ", endless answer" : ", 1 GiB inflating answer"));
      if (!bounded) {
        // Unbounded on a finite answer: an endless one would take all the
        // memory there is.
        ADD_FAILURE() << "endless answer not tried";
        continue;
      }
      answer_ = a;
      ASSERT_TRUE(ResetPeak());
      const long before = StatusKiB("VmRSS:");
      const std::string got = c.run(a);
      const long peak = StatusKiB("VmHWM:");
      logging::SetMinLevelForTest(logging::Level::kDisabled);  // a log capture may have changed it
      const Outcome& want = a == Answer::kEndless ? c.endless : c.inflating;
      if (want.prefix.empty()) {
        EXPECT_EQ(got, "");
      } else {
        EXPECT_EQ(got.rfind(want.prefix, 0), 0u) << got;
        EXPECT_NE(got.find(want.cause), std::string::npos) << got;
      }
      bounded = peak - before < kMaxGrowthKiB;
      EXPECT_TRUE(bounded) << "grew by " << (peak - before) / 1024 << " MiB";
    }
  }
}

}  // namespace
