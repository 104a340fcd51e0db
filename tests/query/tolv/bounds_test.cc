// The runner under queries that ask for too much: one that asks for more
// memory than a query may use ends with an ERROR result naming the limit,
// the queries running at once share one pool, and a query that would run
// for days ends with CANCELED when the agent stops.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "query/tolv/runner_harness.h"
#include "query/tolv/tolv.h"

namespace tolv {
namespace {

using namespace std::chrono_literals;
using Status = cnc::v1::QueryResult;

TEST(RunnerBoundsTest, AQueryPastItsMemoryEndsWithAnError) {
  Harness r(1h);  // RUNNING, then the final result
  // Three columns of 60 MB: one row of 180 MB.
  r.Submit("big", "SELECT \"x\" * 60000000 AS a, \"y\" * 60000000 AS b, \"z\" * 60000000 AS c FROM scope()");
  EXPECT_EQ(r.NextOf("big").result.status(), Status::QUERY_STATUS_RUNNING);
  auto last = r.NextOf("big").result;
  EXPECT_EQ(last.status(), Status::QUERY_STATUS_ERROR);
  EXPECT_FALSE(last.success());
  EXPECT_EQ(last.error(), "query memory limit of 128 MiB reached");
  EXPECT_EQ(last.results_size(), 1);  // the error row
  // The runner goes on.
  r.Submit("small", "SELECT * FROM stand_in(rows=2)");
  EXPECT_EQ(r.NextOf("small").result.status(), Status::QUERY_STATUS_RUNNING);
  auto done = r.NextOf("small").result;
  EXPECT_EQ(done.status(), Status::QUERY_STATUS_FINISHED);
  EXPECT_EQ(done.results_size(), 2);
}

TEST(RunnerBoundsTest, QueriesRunningAtOnceShareOnePool) {
  Harness r(1h);  // RUNNING, then the final result
  // Two queries that each hold 120 MB and keep running, then a third that
  // would hold 60 MB more than the 256 MiB of all queries at once.
  const std::string holder =
      "LET a <= \"x\" * 60000000 LET b <= \"y\" * 60000000 SELECT Name FROM stand_in(rows=1) SELECT Name FROM "
      "stand_in(rows=1000000, delay_ms=10)";
  for (const char* id : {"h1", "h2"}) {
    r.Submit(id, holder);
    EXPECT_EQ(r.NextOf(id).result.status(), Status::QUERY_STATUS_RUNNING);
    // The first result set's row goes out when the second set's first row
    // comes: by then the LETs are held.
    auto first_set = r.NextOf(id).result;
    EXPECT_EQ(first_set.status(), Status::QUERY_STATUS_RUNNING);
    EXPECT_EQ(first_set.results_size(), 1);
  }
  r.Submit("third", "LET a <= \"x\" * 60000000 SELECT len(list=a) AS n FROM scope()");
  EXPECT_EQ(r.NextOf("third").result.status(), Status::QUERY_STATUS_RUNNING);
  auto third = r.NextOf("third").result;
  EXPECT_EQ(third.status(), Status::QUERY_STATUS_ERROR);
  EXPECT_EQ(third.error(), "memory limit of 256 MiB for all queries at once reached");
  r.Stop();
  EXPECT_EQ(r.NextOf("h1").result.status(), Status::QUERY_STATUS_CANCELED);
  EXPECT_EQ(r.NextOf("h2").result.status(), Status::QUERY_STATUS_CANCELED);
}

TEST(RunnerBoundsTest, AStopEndsAQueryThatWouldRunForDays) {
  Harness r(1h);  // RUNNING, then the final result
  r.Submit("forever",
           "SELECT count() AS c FROM range(end=1000000000000) WHERE len(list=split(string=\"x\" * 5000000, "
           "sep_string=\"\")) < 0");
  EXPECT_EQ(r.NextOf("forever").result.status(), Status::QUERY_STATUS_RUNNING);
  r.Stop();  // returns once the runner closed Results: every query ended
  auto last = r.NextOf("forever").result;
  EXPECT_EQ(last.status(), Status::QUERY_STATUS_CANCELED);
  EXPECT_EQ(last.results_size(), 0);
}

}  // namespace
}  // namespace tolv
