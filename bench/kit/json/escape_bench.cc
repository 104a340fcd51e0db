// String escaping: the short field texts of an event, and an encoded event
// quoted whole into a batch (the intake takes each event as a JSON string).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kit/json/escape.h"
#include "kit/json/writer.h"

namespace {

const std::vector<std::string>& FieldTexts() {
  static const std::vector<std::string> texts = {"process",
                                                 "start",
                                                 "info",
                                                 "/usr/bin/true",
                                                 "true --version",
                                                 "root",
                                                 "0",
                                                 "x86_64",
                                                 "executed",
                                                 "2026-12-14T13:07:01.123456789Z",
                                                 "2f0f5a0e-2b7c-5c8e-9c1d-6f4b3a2e1d0c",
                                                 "bash",
                                                 "sshd: admin@pts/0",
                                                 "cat /etc/shadow",
                                                 "éléphant.txt"};
  return texts;
}

// An encoded event of the usual size and shape.
std::string EventJson() {
  std::string s = R"({"@timestamp":"2026-12-14T13:07:01.123456789Z","event":{"category":["process"],)";
  s += R"("type":["start"],"kind":"event","action":"executed","outcome":"success","module":"auditd"},)";
  s += R"("process":{"pid":41234,"ppid":41200,"executable":"/usr/bin/true","name":"true",)";
  s += R"("args":["/usr/bin/true","--version"],"args_count":2,"command_line":"true --version",)";
  s += R"("working_directory":"/home/admin","hash":{"sha1":"a9993e364706816aba3e25717850c26c9cd0d89d"},)";
  s += R"("parent":{"pid":41200,"executable":"/usr/bin/bash","name":"bash"}},)";
  s += R"("user":{"id":"1000","name":"admin","effective":{"id":"0","name":"root"}},)";
  s += R"("host":{"hostname":"build-7","os":{"type":"linux","kernel":"6.1.0-18-amd64"}},)";
  s += R"("queltaio":{"process":{"guid":"2f0f5a0e-2b7c-5c8e-9c1d-6f4b3a2e1d0c"}},)";
  s += R"("auditd":{"sequence":812345,"result":"success","data":{"syscall":"execve","a0":"55d1c0a0",)";
  s += R"("a1":"55d1c0b0","a2":"55d1c0c0","exit":"0","tty":"pts0","key":"exec"}}})";
  return s;
}

void BM_WriterFieldTexts(benchmark::State& state) {
  const auto& texts = FieldTexts();
  json::Writer w;
  for (auto _ : state) {
    w.Clear();
    for (const auto& t : texts) w.String(t);
    benchmark::DoNotOptimize(w.view().data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}
BENCHMARK(BM_WriterFieldTexts);

// 250 encoded events quoted into one body, as a batch is.
void BM_AppendQuotedEventBatch(benchmark::State& state) {
  const std::string ev = EventJson();
  std::string out;
  for (auto _ : state) {
    out.clear();
    out.reserve(250 * (ev.size() + ev.size() / 8 + 3));
    for (int k = 0; k < 250; ++k) json::AppendQuoted(out, ev);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * 250 * static_cast<int64_t>(ev.size()));
}
BENCHMARK(BM_AppendQuotedEventBatch)->Unit(benchmark::kMicrosecond);

}  // namespace
