// main's engine (before) beside this tree's (after), in one run, on
// queries that ask for too much:
//   memory/...  short texts that ask for gigabytes, and a CSV file of
//               one endless field: the time to the query's end and the
//               peak resident memory of the process that ran it
//               (peak_MiB), with the end in the label (an error, or "out
//               of memory" at the cap);
//   cancel/...  queries that would run for days: the time from a cancel
//               (given while a row's costly work is under way) to the end
//               of its rows;
//   rows/...    a million short rows sorted, grouped and stored, and an
//               inner query filtering 300,000 rows: time, peak memory
//               and how it ended;
//   linear/...  enumerate() under GROUP BY, set() on a LET <= dict with a
//               look-up beside it, and a chain of dict unions, at doubling
//               sizes: linear work doubles its time with its input.
// Each case runs in a child process of its own, with its address space
// capped (kMemoryCap) and its time capped (kTimeCap: killed past it), so
// that what main's engine does with these queries cannot take the machine.
// Built by compare_with_main.sh: BENCH=vql_bounds_bench
// bench/query/vql/compare_with_main.sh [ref].
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "compare_side.h"

namespace {

constexpr size_t kMemoryCap = size_t{2} << 30;
constexpr int kTimeCap = 30;  // seconds

struct Report {
  double seconds = 0;  // as the child measured it
  long peak_kb = 0;    // the child's peak resident memory
  std::string label;
};

// Runs `work` in a child process (it returns seconds and a label) and
// gathers what it reports, its peak memory, or how it ended.
Report InChild(const std::function<std::pair<double, std::string>(vqlbench::Side&)>& work, bool after) {
  Report r;
  int fds[2];
  if (pipe(fds) != 0) return {0, 0, "no pipe"};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    rlimit cap{kMemoryCap, kMemoryCap};
    setrlimit(RLIMIT_AS, &cap);
    auto side = after ? vqlbench::MakeAfter() : vqlbench::MakeBefore();
    auto [seconds, label] = work(*side);
    std::string msg = std::to_string(seconds) + "\n" + label;
    (void)!write(fds[1], msg.data(), msg.size());
    _exit(0);
  }
  close(fds[1]);
  std::string msg;
  pollfd p{fds[0], POLLIN, 0};
  for (;;) {
    auto left = std::chrono::seconds(kTimeCap) - (std::chrono::steady_clock::now() - start);
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    if (ms <= 0 || poll(&p, 1, ms) <= 0) {
      kill(pid, SIGKILL);
      r.label = "still running after " + std::to_string(kTimeCap) + " s: killed";
      r.seconds = kTimeCap;
      break;
    }
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    msg.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  r.peak_kb = ru.ru_maxrss;
  if (r.label.empty()) {
    size_t nl = msg.find('\n');
    if (nl == std::string::npos) {
      r.label = WIFSIGNALED(status) ? std::string("died: ") + strsignal(WTERMSIG(status)) : "no report";
    } else {
      r.seconds = std::stod(msg.substr(0, nl));
      r.label = msg.substr(nl + 1);
    }
  }
  return r;
}

void Record(benchmark::State& state, const Report& r) {
  state.SetIterationTime(r.seconds);
  state.counters["peak_MiB"] = static_cast<double>(r.peak_kb) / 1024.0;
  state.SetLabel(r.label.substr(0, 90));
}

// A query to its end: its time, and how it ended.
std::pair<double, std::string> RunToEnd(vqlbench::Side& side, const std::string& text) {
  auto t0 = std::chrono::steady_clock::now();
  auto out = side.Run(text);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::string label = out.error.empty() ? std::to_string(out.rows) + " rows" : out.error;
  if (label.find("bad_alloc") != std::string::npos) label = "out of memory at the cap: " + label;
  return {s, label};
}

void Pair(const std::string& name, const std::function<std::pair<double, std::string>(vqlbench::Side&)>& work) {
  for (bool after : {false, true})
    benchmark::RegisterBenchmark((std::string(after ? "after/" : "before/") + name).c_str(),
                                 [work, after](benchmark::State& s) {
                                   for (auto _ : s) Record(s, InChild(work, after));
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1);
}

// A CSV file of a header and one field of `bytes` that never ends (NUL
// bytes: the file is sparse), removed when the program ends.
class EndlessField {
 public:
  EndlessField(const std::string& head, off_t bytes) {
    char name[] = "/tmp/vql-bounds-csv.XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0 || write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size()) || ftruncate(fd, bytes) != 0)
      std::abort();
    close(fd);
    path_ = name;
  }
  ~EndlessField() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const EndlessField kUnquotedField("a\n", off_t{1} << 30);
const EndlessField kQuotedField("a\n\"", off_t{1} << 30);

const bool kRegistered = [] {
  auto columns = [](int n, const char* size) {
    std::string q = "SELECT ";
    for (int i = 0; i < n; ++i) q += (i ? ", \"x\" * " : "\"x\" * ") + std::string(size) + " AS c" + std::to_string(i);
    return q + " FROM scope()";
  };
  const std::pair<const char*, std::string> memory[] = {
      {"memory/baseline_one_small_row", "SELECT 1 AS one FROM scope()"},
      {"memory/ten_columns_of_60MB", columns(10, "60000000")},
      {"memory/six_columns_of_256MB", columns(6, "256000000")},
      {"memory/len_of_a_200MB_repeat", "SELECT len(list=\"x\" * 200000000) AS L FROM scope()"},
      {"memory/split_64MiB_into_characters",
       "SELECT len(list=split(string=\"x\" * 67108864, sep_string=\"\")) AS n FROM scope()"},
      {"memory/order_by_2000_rows_of_4MB",
       "SELECT \"x\" * 4000000 + str(str=_value) AS s FROM range(end=2000) ORDER BY s"},
      {"memory/subquery_value_of_500MB",
       "SELECT len(list={SELECT \"x\" * 1000000 AS s FROM range(end=500)}) AS n FROM scope()"},
  };
  for (const auto& [name, text] : memory)
    Pair(name, [text = text](vqlbench::Side& side) { return RunToEnd(side, text); });
  // One field of 1 GiB, quoted or not, and one of 60 MB in the query's
  // text: the query's budget (128 MiB) ends each.
  const std::pair<const char*, std::string> csv[] = {
      {"memory/csv_endless_field", "SELECT * FROM parse_csv(filename='" + kUnquotedField.path() + "')"},
      {"memory/csv_endless_quoted_field", "SELECT * FROM parse_csv(filename='" + kQuotedField.path() + "')"},
      {"memory/csv_text_of_one_60MB_field",
       "SELECT * FROM parse_csv(filename='a\\n\"' + 'x' * 60000000, accessor='data')"},
  };
  for (const auto& [name, text] : csv) Pair(name, [text = text](vqlbench::Side& side) { return RunToEnd(side, text); });

  // Row 0 passes once its costly condition is done; the cancel comes as
  // soon as it is read, while row 1's condition is under way.
  const std::pair<const char*, const char*> forever[] = {
      {"cancel/rows_each_splitting_5M_items", "len(list=split(string=\"x\" * 5000000, sep_string=\"\"))"},
      {"cancel/rows_each_repeating_60MB", "len(list=\"x\" * 60000000)"},
      {"cancel/rows_each_replacing_in_10MB",
       "len(list=regex_replace(source=\"x\" * 10000000, re=\"x\", replace=\"y\"))"},
  };
  for (const auto& [name, costly] : forever) {
    std::string q =
        std::string("SELECT _value AS v FROM range(end=1000000000000) WHERE ") + costly + " < 0 OR _value = 0";
    Pair(name, [q](vqlbench::Side& side) {
      double s = side.SecondsToEndAfterCancel(q);
      return std::make_pair(s, std::string(s < 0 ? "did not start" : "ended"));
    });
  }

  // A million short rows sorted, grouped and stored, and inner queries
  // that filter hundreds of thousands of rows: ordinary queries that must
  // finish within one query's budget.
  const std::pair<const char*, std::string> many[] = {
      {"rows/order_by_1M_short_rows", "SELECT _value FROM range(end=1000000) ORDER BY _value DESC LIMIT 1"},
      {"rows/order_by_1M_log_lines",
       "SELECT format(format=\"%08d GET /index.html 200 user agent\", args=_value) AS Line FROM "
       "range(end=1000000) ORDER BY Line DESC LIMIT 1"},
      {"rows/group_by_1M_rows_into_1000",
       "SELECT str(str=_value)[-3:] AS K, count() AS C FROM range(end=1000000) GROUP BY K"},
      {"rows/group_by_1M_distinct", "SELECT _value AS K, count() AS C FROM range(end=1000000) GROUP BY K"},
      {"rows/stored_let_1M_rows",
       "LET x <= SELECT _value, str(str=_value) AS S FROM range(end=1000000) SELECT count() AS C FROM x GROUP BY 1"},
      {"rows/foreach_filtering_300k",
       "SELECT * FROM foreach(row={SELECT _value FROM range(end=300000)}, query={SELECT _value AS V FROM scope() "
       "WHERE str(str=_value) = \"299999\"})"},
  };
  for (const auto& [name, text] : many)
    Pair(name, [text = text](vqlbench::Side& side) { return RunToEnd(side, text); });

  // What a query keeps, counted however it is kept: a group's previous
  // point, the encoding of a large row, sort keys of large lists and dicts,
  // and the rows a LET stored read by position or as one list. Each ends
  // at the budget or answers, with its peak near the budget at most.
  std::string dict_text = "{";
  for (int i = 0; i < 5000; ++i) dict_text += (i ? ",\\\"k" : "\\\"k") + std::to_string(i) + "\\\":0";
  dict_text += "}";
  const std::pair<const char*, std::string> held[] = {
      {"held/rate_in_250k_groups",
       "SELECT _value AS K, rate(x=\"x\" * 4000, y=\"y\" * 4000) AS R FROM range(end=250000) GROUP BY K LIMIT 1"},
      {"held/stored_let_two_rows_of_55MB",
       "LET x <= SELECT \"x\" * 55000000 + str(str=_value) AS s FROM range(end=2) SELECT count() AS n FROM x GROUP "
       "BY 1"},
      {"held/order_by_10_lists_of_800k_items",
       "SELECT _value AS v, split(string=\"1,\" * 800000, sep=\",\") AS L FROM range(end=10) ORDER BY L LIMIT 1"},
      {"held/order_by_1000_dicts_of_5000_members",
       "LET j <= \"" + dict_text +
           "\" SELECT _value AS v, parse_json(data=j) AS D FROM range(end=1000) ORDER BY D "
           "LIMIT 1"},
      {"held/stored_let_1M_rows_by_position",
       "LET x <= SELECT _value AS v FROM range(end=1000000) SELECT x[5].v AS a, len(list=x) AS n FROM scope()"},
      {"held/stored_let_1M_rows_as_a_list",
       "LET S <= SELECT _value AS V FROM range(end=1000000) SELECT count() AS n FROM items(item=S) GROUP BY 1"},
      {"held/subquery_1M_rows_as_a_list",
       "SELECT count() AS n FROM items(item={SELECT _value AS V FROM range(end=1000000)}) GROUP BY 1"},
      {"held/foreach_over_a_list_of_one_60MB_item",
       "LET a <= \"x\" * 60000000 LET L <= [a] SELECT * FROM foreach(row=L, query={SELECT len(list=_value) AS n "
       "FROM scope()})"},
      {"held/foreach_over_1M_stored_rows",
       "LET L <= SELECT _value FROM range(end=1000000) SELECT count() AS c FROM foreach(row=L, query={SELECT * FROM "
       "range(end=int(int=1), step=int(int=1))}) GROUP BY 1"},
  };
  for (const auto& [name, text] : held)
    Pair(name, [text = text](vqlbench::Side& side) { return RunToEnd(side, text); });

  for (int n : {10000, 20000, 40000, 80000}) {
    std::string rows = std::to_string(n);
    Pair("linear/enumerate_inside_len/" + rows, [rows](vqlbench::Side& side) {
      return RunToEnd(side, "SELECT len(list=enumerate(items=_value)) AS n FROM range(end=" + rows + ") GROUP BY 1");
    });
  }
  for (int n : {2500, 5000, 10000, 20000}) {
    std::string q = "SELECT count() AS c0";
    for (int i = 1; i < n; ++i) q += ", count() AS c" + std::to_string(i);
    q += " FROM range(end=10) GROUP BY 1";
    Pair("linear/count_columns/" + std::to_string(n), [q](vqlbench::Side& side) { return RunToEnd(side, q); });
  }
  for (int n : {10000, 20000, 40000, 80000}) {
    std::string rows = std::to_string(n);
    Pair("linear/enumerate_group_by/" + rows, [rows](vqlbench::Side& side) {
      return RunToEnd(side,
                      "SELECT count() AS c, enumerate(items=_value) AS e FROM range(end=" + rows + ") GROUP BY 1");
    });
    Pair("linear/set_on_let_dict/" + rows, [rows](vqlbench::Side& side) {
      return RunToEnd(side, "LET d <= dict() SELECT count() AS c FROM range(end=" + rows +
                                ") WHERE set(item=d, field=str(str=_value), value=_value) AND str(str=_value) IN d "
                                "GROUP BY 1");
    });
  }
  for (int n : {5000, 10000, 20000, 40000}) {
    std::string chain = "SELECT len(list=dict(k0=0)";
    for (int i = 1; i < n; ++i) chain += " + dict(k" + std::to_string(i) + "=0)";
    chain += ") AS n FROM scope()";
    Pair("linear/dict_union_chain/" + std::to_string(n),
         [chain](vqlbench::Side& side) { return RunToEnd(side, chain); });
  }
  return true;
}();

}  // namespace
