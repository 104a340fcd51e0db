#include "query/tolv/tolv.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "query/vql/stand_in_plugins.h"
#include "support/log_capture.h"
#include "support/own_user_child.h"
#include "support/threads.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;
using runtime::ChanStatus;
using Status = cnc::v1::QueryResult;

constexpr auto kBound = 60s;  // generous: CI may be slow

PluginFactory StandIns(std::shared_ptr<testvql::StandInState> state) {
  return [state] {
    return std::vector<std::shared_ptr<vql::Plugin>>{std::make_shared<testvql::StandIn>("stand_in", state)};
  };
}

// A runner on its own thread, fed and read by the test.
class Harness {
 public:
  explicit Harness(runtime::Duration interval = 50ms) {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    config_.PublishInterval = interval;
    auto r = New(config_, StandIns(state_));
    EXPECT_TRUE(r.ok()) << r.error().message();
    runner_ = std::move(r).value();
    loop_ = std::thread([this] {
      runner_->Run(ctx_);
      returned_ = true;
    });
  }
  ~Harness() {
    cancel_();
    DrainAll();
    loop_.join();
  }

  void Submit(const std::string& id, const std::string& text, const std::string& transaction = "tx") {
    auto q = std::make_unique<cnc::Query>();
    q->query.set_id(id);
    q->query.set_query(text);
    q->transaction = transaction;
    ASSERT_EQ(config_.Queries->Send(q, {}, runtime::SteadyClock::now() + kBound), ChanStatus::kOk);
  }

  std::unique_ptr<cnc::QueryResult> Next() {
    std::unique_ptr<cnc::QueryResult> r;
    EXPECT_EQ(config_.Results->Recv(r, {}, runtime::SteadyClock::now() + kBound), ChanStatus::kOk);
    return r;
  }

  // Every result of `id` up to and including its last one; results of
  // other queries are kept for their own call.
  std::vector<cnc::QueryResult> UntilFinal(const std::string& id) {
    std::vector<cnc::QueryResult> out;
    for (;;) {
      cnc::QueryResult r;
      auto& pending = others_[id];
      if (!pending.empty()) {
        r = pending.front();
        pending.erase(pending.begin());
      } else {
        auto next = Next();
        if (!next) return out;
        if (next->result.id() != id) {
          others_[next->result.id()].push_back(*next);
          continue;
        }
        r = *next;
      }
      out.push_back(r);
      if (r.result.status() != Status::QUERY_STATUS_RUNNING) return out;
    }
  }

  // Reads results until the runner closes Results.
  std::vector<cnc::QueryResult> DrainAll() {
    std::vector<cnc::QueryResult> out;
    std::unique_ptr<cnc::QueryResult> r;
    while (config_.Results->Recv(r, {}, runtime::SteadyClock::now() + kBound) == ChanStatus::kOk) out.push_back(*r);
    return out;
  }

  Config config_;
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  std::shared_ptr<testvql::StandInState> state_ = std::make_shared<testvql::StandInState>();
  std::unique_ptr<TOLV> runner_;
  std::thread loop_;
  std::atomic<bool> returned_{false};
  std::map<std::string, std::vector<cnc::QueryResult>> others_;
};

std::vector<std::string> AllRows(const std::vector<cnc::QueryResult>& results) {
  std::vector<std::string> rows;
  for (const auto& r : results)
    for (const auto& row : r.result.results()) rows.push_back(row);
  return rows;
}

std::string Row(int i, bool failed = false) {
  return "{\"Name\":\"row" + std::to_string(i) + "\",\"Pid\":" + std::to_string(i) +
         ",\"Failed\":" + (failed ? "true" : "false") + ",\"Error\":\"" +
         (failed ? "failed at " + std::to_string(i) : "") + "\"}";
}

TEST(NewTest, WritesDefaults) {
  Config c;
  auto ok = New(c, {});
  ASSERT_TRUE(ok.ok());
  ASSERT_TRUE(c.Queries && c.Results);
  EXPECT_EQ(c.Queries->capacity(), 0u);
  EXPECT_EQ(c.Results->capacity(), 0u);
  EXPECT_EQ(c.PublishInterval, std::chrono::seconds(30));
  EXPECT_EQ((*ok)->config().Results, c.Results);

  Config kept;
  kept.PublishInterval = -5s;  // only zero is replaced
  auto queue = std::make_shared<cnc::QueryQueue>(0);
  kept.Queries = queue;
  ASSERT_TRUE(New(kept, {}).ok());
  EXPECT_EQ(kept.PublishInterval, -5s);
  EXPECT_EQ(kept.Queries, queue);

  Config clash;
  auto twice = [] {
    return std::vector<std::shared_ptr<vql::Plugin>>{std::make_shared<testvql::StandIn>("exec"),
                                                     std::make_shared<testvql::StandIn>("exec")};
  };
  EXPECT_FALSE(New(clash, twice).ok());
}

TEST(IsSuccessTest, TheFailedFieldDecides) {
  struct Case {
    vql::Row row;
    bool success;
    std::string error;
  } cases[] = {
      {vql::Row::object({{"Failed", true}, {"Error", "boom"}}), false, "boom"},
      {vql::Row::object({{"Failed", true}}), false, ""},
      {vql::Row::object({{"Failed", true}, {"Error", 5}}), false, ""},
      {vql::Row::object({{"Failed", false}, {"Error", "ignored"}}), true, ""},
      {vql::Row::object({{"Failed", "true"}, {"Error", "x"}}), true, ""},
      {vql::Row::object({{"failed", true}, {"Error", "x"}}), true, ""},
      {vql::Row::object({{"Name", "a"}}), true, ""},
      {vql::Row::array({true}), true, ""},
      {vql::Row(), true, ""},
  };
  for (const auto& c : cases) {
    auto [success, error] = IsSuccess(c.row);
    EXPECT_EQ(success, c.success) << c.row.dump();
    EXPECT_EQ(error, c.error) << c.row.dump();
  }
}

TEST(RunnerTest, ResultSequences) {
  struct Case {
    const char* name;
    const char* query;
    runtime::Duration interval;
    std::vector<Status::QueryStatus> statuses;  // exact, when not empty
    Status::QueryStatus last;
    bool success;
    std::string error;
    std::vector<std::string> rows;
  } cases[] = {
      {"three fast rows",
       "SELECT * FROM stand_in(rows=3)",
       1h,
       {Status::QUERY_STATUS_RUNNING, Status::QUERY_STATUS_FINISHED},
       Status::QUERY_STATUS_FINISHED,
       true,
       "",
       {Row(0), Row(1), Row(2)}},
      {"failing last row",
       "SELECT * FROM stand_in(rows=3, fail_at=2)",
       50ms,
       {},
       Status::QUERY_STATUS_ERROR,
       false,
       "failed at 2",
       {Row(0), Row(1), Row(2, true)}},
      {"failing earlier row",
       "SELECT * FROM stand_in(rows=3, fail_at=0)",
       50ms,
       {},
       Status::QUERY_STATUS_FINISHED,
       true,
       "",
       {Row(0, true), Row(1), Row(2)}},
      {"no rows",
       "SELECT * FROM stand_in(rows=0)",
       50ms,
       {Status::QUERY_STATUS_RUNNING, Status::QUERY_STATUS_FINISHED},
       Status::QUERY_STATUS_FINISHED,
       true,
       "",
       {}},
      {"extraction error",
       "SELECT * FROM stand_in(rows='many')",
       1h,
       {Status::QUERY_STATUS_RUNNING, Status::QUERY_STATUS_ERROR},
       Status::QUERY_STATUS_ERROR,
       false,
       "stand_in: argument 'rows' must be an integer",
       {R"({"Failed":true,"Error":"stand_in: argument 'rows' must be an integer"})"}},
      {"filtered and projected",
       "SELECT Pid AS p FROM stand_in(rows=4) WHERE Pid IN [1, 3]",
       50ms,
       {},
       Status::QUERY_STATUS_FINISHED,
       true,
       "",
       {R"({"p":1})", R"({"p":3})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.interval);
    h.Submit("q1", c.query, "tx-1");
    auto results = h.UntilFinal("q1");
    ASSERT_GE(results.size(), 2u);
    EXPECT_EQ(results.front().result.status(), Status::QUERY_STATUS_RUNNING);
    EXPECT_EQ(results.front().result.results_size(), 0);
    EXPECT_FALSE(results.front().result.success());
    if (!c.statuses.empty()) {
      std::vector<Status::QueryStatus> got;
      for (const auto& r : results) got.push_back(r.result.status());
      EXPECT_EQ(got, c.statuses);
    }
    for (const auto& r : results) {
      EXPECT_EQ(r.transaction, "tx-1");
      EXPECT_EQ(r.result.id(), "q1");
    }
    const auto& last = results.back().result;
    EXPECT_EQ(last.status(), c.last);
    EXPECT_EQ(last.success(), c.success);
    EXPECT_EQ(last.error(), c.error);
    EXPECT_EQ(AllRows(results), c.rows);
  }
}

TEST(RunnerTest, AQueryThatDoesNotParseGetsOneErrorAndNothingElse) {
  const std::string texts[] = {
      "SELECT * FROM nope()",
      "SELECT * FROM stand_in(prefix='open",
      "SELECT * FROM stand_in() WHERE Name =~ '('",
      "SELECT * FROM stand_in() WHERE " + std::string(100, '(') + "x" + std::string(100, ')'),
      "SELECT * FROM stand_in(prefix='" + std::string(2 << 20, 'a') + "')",
      // A cut at 1 KiB would split this two-byte character: it is left out whole.
      "SELECT * FROM nope(prefix='" + std::string(1024 - 28, 'a') + "\xc3\xa9" + std::string(5000, 'b') + "')",
  };
  for (const auto& text : texts) {
    auto logs = testsupport::LogCapture::Install();
    Harness h;
    h.Submit("bad", text);
    auto r = h.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result.id(), "bad");
    EXPECT_EQ(r->result.status(), Status::QUERY_STATUS_ERROR);
    EXPECT_FALSE(r->result.success());
    EXPECT_EQ(r->result.error(), "Impossible to parse query");
    EXPECT_EQ(r->result.results_size(), 0);
    h.cancel_();
    EXPECT_TRUE(h.DrainAll().empty());  // nothing more before Results closed
    EXPECT_EQ(h.state_->calls.load(), 0);
    auto lines = logs->With("Impossible to parse query");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "error");
    // The log holds the first 1 KiB of the text (never a broken character)
    // and its length.
    std::string logged = lines[0]["query"];
    EXPECT_EQ(logged, text.substr(0, text.size() <= 1024 ? text.size() : text[1023] == '\xc3' ? 1023 : 1024));
    EXPECT_EQ(lines[0]["query_length"], text.size());
    EXPECT_FALSE(lines[0].value("error", "").empty());  // the parser's message stays in the log
  }
}

// Each SELECT of a text is a result set: a result never holds rows of two,
// and the last set's rows come with the final result, as a single SELECT's
// always did.
TEST(RunnerTest, EverySelectIsAResultSetOfItsOwn) {
  Harness h(1h);
  h.Submit("sets",
           "SELECT Name FROM stand_in(rows=2) LET x = 1 SELECT x AS X FROM stand_in(rows=1) "
           "SELECT Pid FROM stand_in(rows=0) SELECT Pid FROM stand_in(rows=2, prefix='z')");
  auto results = h.UntilFinal("sets");
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].result.status(), Status::QUERY_STATUS_RUNNING);
  EXPECT_EQ(results[0].result.results_size(), 0);
  auto rows = [&](size_t i) {
    return std::vector<std::string>(results[i].result.results().begin(), results[i].result.results().end());
  };
  EXPECT_EQ(results[1].result.status(), Status::QUERY_STATUS_RUNNING);
  EXPECT_EQ(rows(1), (std::vector<std::string>{R"({"Name":"row0"})", R"({"Name":"row1"})"}));
  EXPECT_EQ(results[2].result.status(), Status::QUERY_STATUS_RUNNING);
  EXPECT_EQ(rows(2), std::vector<std::string>{R"({"X":1})"});
  EXPECT_EQ(results[3].result.status(), Status::QUERY_STATUS_FINISHED);
  EXPECT_TRUE(results[3].result.success());
  EXPECT_EQ(rows(3), (std::vector<std::string>{R"({"Pid":0})", R"({"Pid":1})"}));

  // A single SELECT: RUNNING, then FINISHED with every row, as before.
  h.Submit("one", "SELECT Pid FROM stand_in(rows=3)");
  auto one = h.UntilFinal("one");
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[1].result.results_size(), 3);
}

// Rows that pile up faster than the publish interval go out once they
// reach kMaxWaitingBytes, none lost.
TEST(RunnerTest, ManyRowsArePublishedBeforeTheTick) {
  Harness h(1h);
  h.Submit("fast", "SELECT format(format='%0100d', args=_value) AS pad FROM range(end=40000)");
  auto results = h.UntilFinal("fast");
  ASSERT_GE(results.size(), 3u);  // RUNNING, RUNNING with rows (early), FINISHED
  EXPECT_EQ(results[1].result.status(), Status::QUERY_STATUS_RUNNING);
  EXPECT_GT(results[1].result.results_size(), 0);
  EXPECT_EQ(results.back().result.status(), Status::QUERY_STATUS_FINISHED);
  size_t rows = 0;
  for (const auto& r : results) {
    size_t bytes = 0;
    for (const auto& row : r.result.results()) bytes += row.size();
    EXPECT_LT(bytes, kMaxWaitingBytes + 200);  // at most one row past the bound
    rows += static_cast<size_t>(r.result.results_size());
  }
  EXPECT_EQ(rows, 40000u);
  EXPECT_EQ(results.back().result.results(results.back().result.results_size() - 1),
            "{\"pad\":\"" + std::string(95, '0') + "39999\"}");
}

TEST(RunnerTest, ASlowSourceIsPublishedInPeriodicBatches) {
  Harness h(50ms);
  h.Submit("slow", "SELECT * FROM stand_in(rows=6, delay_ms=60)");
  auto results = h.UntilFinal("slow");
  int batches = 0;
  for (size_t i = 1; i + 1 < results.size(); ++i) {
    EXPECT_EQ(results[i].result.status(), Status::QUERY_STATUS_RUNNING);
    EXPECT_GT(results[i].result.results_size(), 0) << "a tick without rows sends nothing";
    ++batches;
  }
  EXPECT_GE(batches, 2);
  EXPECT_EQ(results.back().result.status(), Status::QUERY_STATUS_FINISHED);
  EXPECT_EQ(AllRows(results), (std::vector<std::string>{Row(0), Row(1), Row(2), Row(3), Row(4), Row(5)}));
}

TEST(RunnerTest, ACancelGivesCanceledWithoutRows) {
  Harness h(50ms);
  h.Submit("long", "SELECT * FROM stand_in(rows=1000000, delay_ms=5, cleanup=1)");
  auto first = h.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->result.status(), Status::QUERY_STATUS_RUNNING);
  auto second = h.Next();  // a batch: the query is producing
  ASSERT_TRUE(second);
  h.cancel_();
  auto rest = h.DrainAll();  // ends when the runner closes Results
  ASSERT_FALSE(rest.empty());
  for (size_t i = 0; i + 1 < rest.size(); ++i) EXPECT_EQ(rest[i].result.status(), Status::QUERY_STATUS_RUNNING);
  EXPECT_EQ(rest.back().result.status(), Status::QUERY_STATUS_CANCELED);
  EXPECT_EQ(rest.back().result.results_size(), 0);
  EXPECT_FALSE(rest.back().result.success());
  EXPECT_EQ(h.state_->cleanups.load(), 1);
}

TEST(RunnerTest, TwoQueriesRunAtOnceWithTheirOwnScopes) {
  Harness h(1h);
  h.Submit("a", "SELECT * FROM stand_in(rows=3, delay_ms=100, cleanup=1)");
  h.Submit("b", "SELECT * FROM stand_in(rows=3, delay_ms=100, cleanup=1)");
  // Both report RUNNING before either can have finished (each takes 300 ms
  // at least, and a query that waited for the other would show it here).
  auto r1 = h.Next();
  auto r2 = h.Next();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->result.status(), Status::QUERY_STATUS_RUNNING);
  EXPECT_EQ(r2->result.status(), Status::QUERY_STATUS_RUNNING);
  EXPECT_NE(r1->result.id(), r2->result.id());
  auto a = h.UntilFinal("a");
  auto b = h.UntilFinal("b");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(a.back().result.status(), Status::QUERY_STATUS_FINISHED);
  EXPECT_EQ(b.back().result.status(), Status::QUERY_STATUS_FINISHED);
  EXPECT_EQ(AllRows(a).size(), 3u);
  EXPECT_EQ(AllRows(b).size(), 3u);
  EXPECT_EQ(h.state_->calls.load(), 2);
  EXPECT_EQ(h.state_->cleanups.load(), 2);  // one scope each, each closed once
}

// The stop order of the agent: the context ends, the poller closes Queries,
// the queries send their last result, the runner closes Results, and the
// sender drains until then. Queries are blocked on a hand-over (nobody
// reads Results) when the stop comes; one of them ignores its context.
TEST(RunnerTest, StopOrderNeverDeadlocksWhileAQueryWaitsOnAHandOver) {
  for (int round = 0; round < 5; ++round) {
    Harness h(10ms);
    h.Submit("a", "SELECT * FROM stand_in(rows=1000000, delay_ms=1)");
    h.Submit("b", "SELECT * FROM stand_in(rows=1000000, stubborn=1)");
    h.Submit("c", "SELECT * FROM stand_in(rows=2)");
    // Take the three RUNNING results (and whatever comes between them);
    // then the queries run into a blocked hand-over: Results is not read.
    std::map<std::string, Status::QueryStatus> last;
    while (last.size() < 3) {
      auto r = h.Next();
      ASSERT_TRUE(r);
      last[r->result.id()] = r->result.status();
    }
    auto until = runtime::SteadyClock::now() + kBound;
    while (h.state_->calls.load() < 3 && runtime::SteadyClock::now() < until) std::this_thread::sleep_for(1ms);
    h.cancel_();
    h.config_.Queries->Close();                                                  // the poller's part
    for (const auto& r : h.DrainAll()) last[r.result.id()] = r.result.status();  // the sender's part
    until = runtime::SteadyClock::now() + kBound;
    while (!h.returned_ && runtime::SteadyClock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(h.returned_) << "Run did not return";
    EXPECT_TRUE(h.config_.Results->closed());
    EXPECT_EQ(last["a"], Status::QUERY_STATUS_CANCELED);
    EXPECT_EQ(last["b"], Status::QUERY_STATUS_CANCELED);
    EXPECT_TRUE(last["c"] == Status::QUERY_STATUS_CANCELED || last["c"] == Status::QUERY_STATUS_FINISHED);
  }
}

TEST(RunnerTest, AClosedQueriesQueueLeavesTheRunnerWaitingOnTheContext) {
  Harness h(1h);
  h.Submit("a", "SELECT * FROM stand_in(rows=1)");
  h.config_.Queries->Close();
  auto a = h.UntilFinal("a");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a.back().result.status(), Status::QUERY_STATUS_FINISHED);
  EXPECT_FALSE(h.returned_);
  EXPECT_FALSE(h.config_.Results->closed());
  h.cancel_();
  EXPECT_TRUE(h.DrainAll().empty());
  EXPECT_TRUE(h.config_.Results->closed());
}

// Run by the test below, in a child that runs as a user of its own: the
// runner may have only TOLV_CHILD_THREADS more threads. The runner runs on
// this thread; a feeder made before the limit submits one query and reads
// its results.
TEST(RunnerChild, UnderATaskLimit) {
  const char* allowed = std::getenv("TOLV_CHILD_THREADS");
  if (allowed == nullptr) GTEST_SKIP() << "run by RunnerTest.AQueryWithoutAThreadFailsAloneAndTheRunnerStops";
  auto logs = testsupport::LogCapture::Install();
  Config config;
  config.PublishInterval = 1h;
  auto state = std::make_shared<testvql::StandInState>();
  auto r = New(config, StandIns(state));
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto runner = std::move(r).value();
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  auto [go, start] = runtime::WithCancel(runtime::Context::Background());
  std::vector<cnc::QueryResult> got;
  bool closed = false;
  std::thread feeder([&, go = go, cancel = cancel] {
    go.Wait();
    auto q = std::make_unique<cnc::Query>();
    q->query.set_id("q");
    q->query.set_query("SELECT Name FROM stand_in(rows=1)");
    q->transaction = "tx";
    if (config.Queries->Send(q, {}, runtime::SteadyClock::now() + kBound) == ChanStatus::kOk) {
      std::unique_ptr<cnc::QueryResult> res;
      while (config.Results->Recv(res, {}, runtime::SteadyClock::now() + kBound) == ChanStatus::kOk) {
        got.push_back(*res);
        if (res->result.status() != Status::QUERY_STATUS_RUNNING) break;
      }
    }
    cancel();
    std::unique_ptr<cnc::QueryResult> res;
    while (config.Results->Recv(res, {}, runtime::SteadyClock::now() + kBound) == ChanStatus::kOk) got.push_back(*res);
    closed = config.Results->closed();
  });
  const size_t before = testsupport::ProcessThreads();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &old), 0);
  rlimit lim = old;
  lim.rlim_cur = static_cast<rlim_t>(before + std::stoul(allowed));
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &lim), 0);
  start();
  runner->Run(ctx);
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &old), 0);
  feeder.join();

  EXPECT_TRUE(closed) << "Run closed Results";
  ASSERT_FALSE(got.empty());
  const auto& last = got.back().result;
  EXPECT_EQ(last.id(), "q");
  EXPECT_EQ(last.status(), Status::QUERY_STATUS_ERROR);
  EXPECT_FALSE(last.success());
  EXPECT_EQ(last.error(), kQueryNotStarted);
  EXPECT_EQ(last.results_size(), 0);
  EXPECT_EQ(logs->Count(kQueryNotStarted), 1u);
  EXPECT_EQ(state->calls.load(), 0) << "the query never ran";
  EXPECT_TRUE(testsupport::ThreadsSettleAtMost(before - 1)) << testsupport::ProcessThreadNames();
}

// A query that gets no thread, its own or its evaluation's, ends with one
// ERROR result and the runner runs on; its stop still closes Results, so
// the result sender (and the agent's stop) never waits forever.
TEST(RunnerTest, AQueryWithoutAThreadFailsAloneAndTheRunnerStops) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  for (int more : {0, 1}) {
    SCOPED_TRACE("threads allowed: " + std::to_string(more));
    auto run = testsupport::RunTestAsOwnUser("RunnerChild.UnderATaskLimit",
                                             "TOLV_CHILD_THREADS=" + std::to_string(more), kBound);
    if (!run.ran) GTEST_SKIP() << "cannot run a child as another user here";
    ASSERT_FALSE(run.timed_out) << "the runner hung:\n" << run.output;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
  }
}

TEST(RunnerTest, AnEmptyQueryIsIgnored) {
  Harness h(1h);
  std::unique_ptr<cnc::Query> empty;
  ASSERT_EQ(h.config_.Queries->Send(empty, {}, runtime::SteadyClock::now() + kBound), ChanStatus::kOk);
  h.Submit("a", "SELECT * FROM stand_in(rows=1)");
  auto r = h.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result.id(), "a");
}

}  // namespace
}  // namespace tolv
