// The runner under queries that ask for too much: one that asks for more
// memory than a query may use ends with an ERROR result naming the limit,
// the queries running at once share one pool, and a query that would run
// for days ends with CANCELED when the agent stops.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "query/tolv/tolv.h"
#include "query/vql/stand_in_plugins.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;
using runtime::ChanStatus;
using Status = cnc::v1::QueryResult;

constexpr auto kBound = 60s;  // generous: CI may be slow

// A runner on its own thread; the test feeds queries and reads results.
class Runner {
 public:
  Runner() {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    config_.PublishInterval = 1h;  // RUNNING, then the final result
    auto r = New(config_, [] {
      return std::vector<std::shared_ptr<vql::Plugin>>{std::make_shared<testvql::StandIn>("stand_in")};
    });
    EXPECT_TRUE(r.ok());
    runner_ = std::move(r).value();
    loop_ = std::thread([this] { runner_->Run(ctx_); });
  }
  ~Runner() {
    Stop();
    loop_.join();
  }

  void Submit(const std::string& id, const std::string& text) {
    auto q = std::make_unique<cnc::Query>();
    q->query.set_id(id);
    q->query.set_query(text);
    q->transaction = "tx";
    ASSERT_EQ(config_.Queries->Send(q, {}, runtime::SteadyClock::now() + kBound), ChanStatus::kOk);
  }

  // The next result of `id` (others are kept for their own call).
  cnc::v1::QueryResult Next(const std::string& id) {
    for (;;) {
      auto& mine = kept_[id];
      if (!mine.empty()) {
        auto r = mine.front();
        mine.erase(mine.begin());
        return r;
      }
      std::unique_ptr<cnc::QueryResult> r;
      if (config_.Results->Recv(r, {}, runtime::SteadyClock::now() + kBound) != ChanStatus::kOk) {
        ADD_FAILURE() << "no result for " << id;
        return {};
      }
      kept_[r->result.id()].push_back(r->result);
    }
  }

  // Stops the runner and reads what is left until it closes Results.
  void Stop() {
    cancel_();
    std::unique_ptr<cnc::QueryResult> r;
    while (config_.Results->Recv(r, {}, runtime::SteadyClock::now() + kBound) == ChanStatus::kOk)
      kept_[r->result.id()].push_back(r->result);
  }

 private:
  Config config_;
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  std::unique_ptr<TOLV> runner_;
  std::thread loop_;
  std::map<std::string, std::vector<cnc::v1::QueryResult>> kept_;
};

TEST(RunnerBoundsTest, AQueryPastItsMemoryEndsWithAnError) {
  Runner r;
  // Three columns of 60 MB: one row of 180 MB.
  r.Submit("big", "SELECT \"x\" * 60000000 AS a, \"y\" * 60000000 AS b, \"z\" * 60000000 AS c FROM scope()");
  EXPECT_EQ(r.Next("big").status(), Status::QUERY_STATUS_RUNNING);
  auto last = r.Next("big");
  EXPECT_EQ(last.status(), Status::QUERY_STATUS_ERROR);
  EXPECT_FALSE(last.success());
  EXPECT_EQ(last.error(), "query memory limit of 128 MiB reached");
  EXPECT_EQ(last.results_size(), 1);  // the error row
  // The runner goes on.
  r.Submit("small", "SELECT * FROM stand_in(rows=2)");
  EXPECT_EQ(r.Next("small").status(), Status::QUERY_STATUS_RUNNING);
  auto done = r.Next("small");
  EXPECT_EQ(done.status(), Status::QUERY_STATUS_FINISHED);
  EXPECT_EQ(done.results_size(), 2);
}

TEST(RunnerBoundsTest, QueriesRunningAtOnceShareOnePool) {
  Runner r;
  // Two queries that each hold 120 MB and keep running, then a third that
  // would hold 60 MB more than the 256 MiB of all queries at once.
  const std::string holder =
      "LET a <= \"x\" * 60000000 LET b <= \"y\" * 60000000 SELECT Name FROM stand_in(rows=1) SELECT Name FROM "
      "stand_in(rows=1000000, delay_ms=10)";
  for (const char* id : {"h1", "h2"}) {
    r.Submit(id, holder);
    EXPECT_EQ(r.Next(id).status(), Status::QUERY_STATUS_RUNNING);
    // The first result set's row goes out when the second set's first row
    // comes: by then the LETs are held.
    auto first_set = r.Next(id);
    EXPECT_EQ(first_set.status(), Status::QUERY_STATUS_RUNNING);
    EXPECT_EQ(first_set.results_size(), 1);
  }
  r.Submit("third", "LET a <= \"x\" * 60000000 SELECT len(list=a) AS n FROM scope()");
  EXPECT_EQ(r.Next("third").status(), Status::QUERY_STATUS_RUNNING);
  auto third = r.Next("third");
  EXPECT_EQ(third.status(), Status::QUERY_STATUS_ERROR);
  EXPECT_EQ(third.error(), "memory limit of 256 MiB for all queries at once reached");
  r.Stop();
  EXPECT_EQ(r.Next("h1").status(), Status::QUERY_STATUS_CANCELED);
  EXPECT_EQ(r.Next("h2").status(), Status::QUERY_STATUS_CANCELED);
}

TEST(RunnerBoundsTest, AStopEndsAQueryThatWouldRunForDays) {
  Runner r;
  r.Submit("forever",
           "SELECT count() AS c FROM range(end=1000000000000) WHERE len(list=split(string=\"x\" * 5000000, "
           "sep_string=\"\")) < 0");
  EXPECT_EQ(r.Next("forever").status(), Status::QUERY_STATUS_RUNNING);
  r.Stop();  // returns once the runner closed Results: every query ended
  auto last = r.Next("forever");
  EXPECT_EQ(last.status(), Status::QUERY_STATUS_CANCELED);
  EXPECT_EQ(last.results_size(), 0);
}

}  // namespace
}  // namespace tolv
