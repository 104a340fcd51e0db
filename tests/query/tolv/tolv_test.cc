#include "query/tolv/tolv.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "query/tolv/runner_harness.h"
#include "query/vql/stand_in_plugins.h"
#include "support/log_capture.h"
#include "support/test_child.h"
#include "support/threads.h"
#include "support/wait.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;
using runtime::ChanStatus;
using Status = cnc::v1::QueryResult;

template <typename Pred>
bool WaitFor(Pred pred) {
  return testsupport::WaitFor(pred, kBound, 1ms);
}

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
      // An unknown function is null and an unknown plugin gives no rows: the
      // query runs on.
      {"unknown names",
       "SELECT * FROM nope() SELECT nope(a=1) AS v FROM stand_in(rows=1)",
       1h,
       {Status::QUERY_STATUS_RUNNING, Status::QUERY_STATUS_FINISHED},
       Status::QUERY_STATUS_FINISHED,
       true,
       "",
       {R"({"v":null})"}},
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
      "SELECT upper(Name) FROM stand_in()",  // a positional argument
      "SELECT * FROM stand_in(prefix='open",
      "SELECT * FROM stand_in() WHERE Name =~ '('",
      "SELECT * FROM stand_in() WHERE " + std::string(100, '(') + "x" + std::string(100, ')'),
      "SELECT * FROM stand_in(prefix='" + std::string(2 << 20, 'a') + "')",
      // A cut at 1 KiB would split this two-byte character: it is left out whole.
      "SELECT * FROM nope(prefix='" + std::string(1024 - 28, 'a') + "\xc3\xa9" + std::string(5000, 'b') + "') WHERE",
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

TEST(RunnerTest, AnEmptyQueryIsIgnored) {
  Harness h(1h);
  std::unique_ptr<cnc::Query> empty;
  ASSERT_EQ(h.config_.Queries->Send(empty, {}, runtime::SteadyClock::now() + kBound), ChanStatus::kOk);
  h.Submit("a", "SELECT * FROM stand_in(rows=1)");
  auto r = h.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result.id(), "a");
}

std::unique_ptr<cnc::Query> MakeQuery(const std::string& id, const std::string& text) {
  auto q = std::make_unique<cnc::Query>();
  q->query.set_id(id);
  q->query.set_query(text);
  q->transaction = "tx-" + id;
  return q;
}

std::vector<Status::QueryStatus> Statuses(const std::vector<cnc::QueryResult>& results) {
  std::vector<Status::QueryStatus> out;
  for (const auto& r : results) out.push_back(r.result.status());
  return out;
}

// Results stuck in their hand-over (the sender retrying an upload that the
// server refuses) hold one thread per running query, never more than the
// bound: queries past it wait without a thread, and once the waiting list
// is full the runner takes no more, so the poller waits. When results flow
// again, every query gets its results once, in order, and none runs twice.
TEST(BoundTest, PastTheBoundQueriesWaitWithoutAThreadAndEachFinishesOnce) {
  constexpr size_t kQueries = kMaxRunningQueries + kMaxWaitingQueries + 4;
  Harness h(1h);
  ASSERT_TRUE(WaitFor([&] { return h.config_.Queries->WaitingReceiversForTest() == 1; }));
  // The poller: hands the queries over one by one, as polls bring them.
  std::promise<void> go;
  std::atomic<size_t> handed{0};
  std::thread poller([&, started = go.get_future()] {
    started.wait();
    for (size_t i = 0; i < kQueries; ++i) {
      auto q = MakeQuery("q" + std::to_string(i), "SELECT * FROM stand_in(rows=2)");
      if (h.config_.Queries->Send(q, h.ctx_) != ChanStatus::kOk) return;
      handed++;
    }
  });
  const size_t before = testsupport::ProcessThreads();
  go.set_value();

  // Nobody takes a result: every running query waits at its first hand-over
  // (so none ends and the count only grows), the waiting list fills up,
  // and the poller is left holding the next query.
  ASSERT_TRUE(WaitFor([&] {
    return handed.load() == kMaxRunningQueries + kMaxWaitingQueries &&
           testsupport::ProcessThreads() >= before + kMaxRunningQueries;
  })) << handed.load()
      << " queries taken, " << testsupport::ProcessThreads() << " threads from " << before;
  // The next one is not taken, and no thread comes.
  EXPECT_TRUE(testsupport::HoldsFor(
      [&] {
        return handed.load() == kMaxRunningQueries + kMaxWaitingQueries &&
               testsupport::ProcessThreads() == before + kMaxRunningQueries;
      },
      300ms, 1ms))
      << handed.load() << " queries taken; threads: " << testsupport::ProcessThreadNames();
  EXPECT_EQ(h.state_->calls.load(), 0);

  // Results flow again: each query's results, in their order, once.
  std::map<std::string, std::vector<cnc::QueryResult>> got;
  size_t finals = 0;
  while (finals < kQueries) {
    auto r = h.Next();
    ASSERT_TRUE(r);
    got[r->result.id()].push_back(*r);
    if (r->result.status() != Status::QUERY_STATUS_RUNNING) ++finals;
  }
  poller.join();
  EXPECT_EQ(handed.load(), kQueries);
  ASSERT_EQ(got.size(), kQueries);
  for (const auto& [id, results] : got) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Statuses(results),
              (std::vector<Status::QueryStatus>{Status::QUERY_STATUS_RUNNING, Status::QUERY_STATUS_FINISHED}));
    EXPECT_EQ(AllRows(results), (std::vector<std::string>{Row(0), Row(1)}));
    for (const auto& r : results) EXPECT_EQ(r.transaction, "tx-" + id);
  }
  EXPECT_EQ(h.state_->calls.load(), static_cast<int>(kQueries));  // none ran twice
  h.cancel_();
  EXPECT_TRUE(h.DrainAll().empty());
}

// With every thread busy, a thread that frees up takes the oldest waiting
// query: the waiting ones run in the order they came.
TEST(BoundTest, WaitingQueriesRunInArrivalOrder) {
  Harness h(1h);
  for (size_t i = 0; i < kMaxRunningQueries; ++i) {
    h.Submit("g" + std::to_string(i), "SELECT * FROM gate(name='g" + std::to_string(i) + "')");
  }
  for (size_t i = 0; i < kMaxRunningQueries; ++i) {
    auto r = h.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result.status(), Status::QUERY_STATUS_RUNNING);
  }
  const std::vector<std::string> waiting = {"w0", "w1", "w2", "w3", "w4"};
  for (const auto& id : waiting) h.Submit(id, "SELECT * FROM stand_in(rows=1)");
  EXPECT_EQ(h.state_->calls.load(), 0);

  // One thread frees up and runs every waiting query, one after the other.
  h.gates_->Open("g7");
  std::vector<std::pair<std::string, Status::QueryStatus>> order;
  for (size_t i = 0; i < 1 + 2 * waiting.size(); ++i) {
    auto r = h.Next();
    ASSERT_TRUE(r);
    order.emplace_back(r->result.id(), r->result.status());
  }
  std::vector<std::pair<std::string, Status::QueryStatus>> want = {{"g7", Status::QUERY_STATUS_FINISHED}};
  for (const auto& id : waiting) {
    want.emplace_back(id, Status::QUERY_STATUS_RUNNING);
    want.emplace_back(id, Status::QUERY_STATUS_FINISHED);
  }
  EXPECT_EQ(order, want);

  for (size_t i = 0; i < kMaxRunningQueries; ++i) h.gates_->Open("g" + std::to_string(i));
  std::map<std::string, int> finished;
  for (size_t i = 0; i + 1 < kMaxRunningQueries; ++i) {
    auto r = h.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result.status(), Status::QUERY_STATUS_FINISHED);
    finished[r->result.id()]++;
  }
  EXPECT_EQ(finished.size(), kMaxRunningQueries - 1);
  EXPECT_EQ(finished.count("g7"), 0u);
}

// A stop while results cannot be handed over and queries wait: each running
// query and each waiting one gets CANCELED (the waiting ones nothing else),
// the query the poller still holds is never taken, and Run ends.
TEST(BoundTest, AStopCancelsRunningAndWaitingQueries) {
  Harness h(1h);
  std::set<std::string> running, waiting;
  for (size_t i = 0; i < kMaxRunningQueries; ++i) {
    std::string id = "g" + std::to_string(i);
    running.insert(id);
    h.Submit(id, "SELECT * FROM gate(name='" + id + "')");
  }
  for (size_t i = 0; i < kMaxRunningQueries; ++i) {
    auto r = h.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result.status(), Status::QUERY_STATUS_RUNNING);
  }
  for (size_t i = 0; i < kMaxWaitingQueries; ++i) {
    std::string id = "w" + std::to_string(i);
    waiting.insert(id);
    h.Submit(id, "SELECT * FROM stand_in(rows=1)");
  }
  ChanStatus held = ChanStatus::kOk;
  std::thread poller([&] {
    auto q = MakeQuery("held", "SELECT * FROM stand_in(rows=1)");
    held = h.config_.Queries->Send(q, h.ctx_);
  });

  h.cancel_();
  poller.join();
  EXPECT_EQ(held, ChanStatus::kCanceled);
  h.config_.Queries->Close();  // the poller's part
  std::map<std::string, std::vector<Status::QueryStatus>> got;
  for (const auto& r : h.DrainAll()) got[r.result.id()].push_back(r.result.status());
  ASSERT_TRUE(WaitFor([&] { return h.returned_.load(); }));
  EXPECT_TRUE(h.config_.Results->closed());
  EXPECT_EQ(got.size(), running.size() + waiting.size());
  for (const auto& [id, statuses] : got) {
    EXPECT_TRUE(running.count(id) || waiting.count(id)) << id;
    EXPECT_EQ(statuses, std::vector<Status::QueryStatus>{Status::QUERY_STATUS_CANCELED}) << id;
  }
  EXPECT_EQ(h.state_->calls.load(), 0);  // no waiting query started
}

// No thread to be had: in a child of this test, as a user of its own (the
// task limit counts a user's tasks on the whole machine) whose limit the
// test lowers to the tasks it has, then raises again.
constexpr const char* kTaskLimitVar = "TOLV_TEST_UNDER_A_TASK_LIMIT";

void UnderATaskLimit() {
  (void)testsupport::ProcessThreads();  // a sanitizer's own thread starts now, not under the limit
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &saved), 0);
  auto allow = [&](size_t more) {
    rlimit lim = saved;
    lim.rlim_cur = testsupport::ProcessThreads() + more;
    ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &lim), 0) << runtime::ErrnoText(errno);
  };
  auto logs = testsupport::LogCapture::Install();
  Harness h(1h);
  ASSERT_TRUE(WaitFor([&] { return h.config_.Queries->WaitingReceiversForTest() == 1; }));
  const std::string why = "Impossible to start the query: cannot start a thread: Resource temporarily unavailable";

  // No thread at all: the query's one result is an ERROR that says why.
  allow(0);
  h.Submit("no-thread", "SELECT * FROM stand_in(rows=1)");
  auto refused = h.UntilFinal("no-thread");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].result.status(), Status::QUERY_STATUS_ERROR);
  EXPECT_FALSE(refused[0].result.success());
  EXPECT_EQ(refused[0].result.error(), why);
  EXPECT_EQ(refused[0].transaction, "tx");

  // The query's own thread but none for its evaluation: RUNNING, then the
  // ERROR.
  allow(1);
  h.Submit("no-evaluation", "SELECT * FROM stand_in(rows=1)");
  auto half = h.UntilFinal("no-evaluation");
  EXPECT_EQ(Statuses(half),
            (std::vector<Status::QueryStatus>{Status::QUERY_STATUS_RUNNING, Status::QUERY_STATUS_ERROR}));
  EXPECT_EQ(half.back().result.error(), why);

  // Threads again: the next query runs.
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &saved), 0);
  h.Submit("later", "SELECT * FROM stand_in(rows=1)");
  auto later = h.UntilFinal("later");
  EXPECT_EQ(Statuses(later),
            (std::vector<Status::QueryStatus>{Status::QUERY_STATUS_RUNNING, Status::QUERY_STATUS_FINISHED}));
  EXPECT_EQ(AllRows(later), std::vector<std::string>{Row(0)});
  EXPECT_FALSE(h.returned_.load());

  auto lines = logs->With("Impossible to start the query");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["id"], "no-thread");
  EXPECT_EQ(lines[1]["id"], "no-evaluation");
  EXPECT_EQ(lines[0]["error"], "cannot start a thread: Resource temporarily unavailable");
}

TEST(RunnerTest, NoThreadForAQueryFailsThatQueryAndTheRunnerGoesOn) {
  if (std::getenv(kTaskLimitVar) != nullptr) return UnderATaskLimit();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the child as a user of its own";
  auto run = testsupport::RunTestInChild("RunnerTest.NoThreadForAQueryFailsThatQueryAndTheRunnerGoesOn",
                                         {.env = {std::string(kTaskLimitVar) + "=1"}, .own_user = true, .limit = 120s});
  if (!run.ran) GTEST_SKIP() << "cannot run a child as another user here";
  ASSERT_TRUE(testsupport::ChildTestPassed(run));
}

}  // namespace
}  // namespace tolv
