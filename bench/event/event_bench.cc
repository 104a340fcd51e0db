// Encoding, pool and reset costs of the event record.
//
// The "executed" event is a typical audit process-start event (about 40
// filled leaves, ~1.3 KB of JSON). RapidJSON's Writer writes the very same
// text from the very same values in the same run, for comparison.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "event/event.h"
#include "kit/json/encode.h"
#include "support/alloc_count.h"

#ifdef EVENT_BENCH_RAPIDJSON
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

namespace {

using event::ECSEvent;

const std::vector<std::string> kArgs = {"/usr/bin/curl", "-sS", "--max-time", "10",
                                        "https://updates.example.org/check?channel=stable"};
const auto kIPs =
    std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"192.0.2.17", "2001:db8:0:1::17"});

void FillExecuted(ECSEvent& e) {
  e.Timestamp = "2024-05-14T09:21:33.123456789Z";
  e.Event->Action = "executed";
  e.Event->Kind = "event";
  e.Event->Provider = "auditd";
  e.Event->Outcome = event::Outcome::kSuccess;
  e.Event->Category = {"process"};
  e.Event->Type = {"start"};
  e.Event->Code = 1309;
  e.Action->Name = "execve";
  e.Action->ID = 59;
  e.Action->Outcome = event::Outcome::kSuccess;
  e.Action->Properties["arch"] = "x86_64";
  e.Action->Properties["sequence"] = int64_t{48213771};
  e.Action->Properties["syscall"] = "execve";
  e.Agent->ID = "6f1c2a0d9e8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d";
  e.Agent->Version = "v1.4.2+0123456789abcdef0123456789abcdef01234567";
  e.Host->Hostname = "build-runner-07.internal.example.org";
  e.Host->Os->Type = "linux";
  e.Host->Os->Kernel = "6.1.0-18-amd64";
  e.Host->Architecture = "x86_64";
  e.Host->IP = kIPs;
  e.Process->Pid = 184233;
  e.Process->Name = "curl";
  e.Process->Executable = "/usr/bin/curl";
  e.Process->CommandLine = "/usr/bin/curl -sS --max-time 10 https://updates.example.org/check?channel=stable";
  e.Process->WorkingDirectory = "/home/ci/work/project";
  e.Process->Args = kArgs;
  e.Process->ArgsCount = 5;
  e.Process->Start = "2024-05-14T09:21:33.120001Z";
  e.Process->Hash->SHA256 = "3b2f1e8a7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f";
  e.Process->Parent->Pid = 184200;
  e.Process->Parent->Name = "bash";
  e.Process->Parent->Executable = "/usr/bin/bash";
  e.User->ID = "1001";
  e.User->Name = "ci";
  e.User->Group->ID = "1001";
  e.User->Group->Name = "ci";
  e.User->Effective->ID = "1001";
  e.User->Effective->Name = "ci";
  e.QueltaIO->Process->GUID = "a3f1c2d4-5b6e-4f70-8a9b-0c1d2e3f4a5b";
  e.QueltaIO->Process->ParentGUID = "b4e2d3c5-6c7f-4081-9bac-1d2e3f4a5b6c";
  e.Tags = {"audit"};
}

#ifdef EVENT_BENCH_RAPIDJSON
template <class W>
void Str(W& w, const std::string& s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}
template <class W>
void StrList(W& w, const std::vector<std::string>& v) {
  w.StartArray();
  for (const auto& s : v) Str(w, s);
  w.EndArray();
}

// The same JSON as the agent's encoder, written with RapidJSON from the
// same record: keys in the same order, only the filled fields.
template <class W>
void WriteRapid(W& w, const ECSEvent& e) {
  w.StartObject();
  w.Key("user");
  w.StartObject();
  w.Key("effective");
  w.StartObject();
  w.Key("id");
  Str(w, e.User->Effective->ID);
  w.Key("name");
  Str(w, e.User->Effective->Name);
  w.EndObject();
  w.Key("group");
  w.StartObject();
  w.Key("id");
  Str(w, e.User->Group->ID);
  w.Key("name");
  Str(w, e.User->Group->Name);
  w.EndObject();
  w.Key("id");
  Str(w, e.User->ID);
  w.Key("name");
  Str(w, e.User->Name);
  w.EndObject();
  w.Key("action");
  w.StartObject();
  w.Key("properties");
  w.StartObject();
  for (const auto& [k, v] : e.Action->Properties) {
    w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()));
    if (auto* s = v.template get_ptr<const std::string*>())
      Str(w, *s);
    else if (auto* i = v.template get_ptr<const int64_t*>())
      w.Int64(*i);
  }
  w.EndObject();
  w.Key("outcome");
  w.String("success");
  w.Key("id");
  w.Uint(e.Action->ID);
  w.Key("name");
  Str(w, e.Action->Name);
  w.EndObject();
  w.Key("event");
  w.StartObject();
  w.Key("action");
  Str(w, e.Event->Action);
  w.Key("kind");
  Str(w, e.Event->Kind);
  w.Key("provider");
  Str(w, e.Event->Provider);
  w.Key("outcome");
  w.String("success");
  w.Key("category");
  StrList(w, e.Event->Category);
  w.Key("type");
  StrList(w, e.Event->Type);
  w.Key("code");
  w.Uint(e.Event->Code);
  w.EndObject();
  w.Key("agent");
  w.StartObject();
  w.Key("id");
  Str(w, e.Agent->ID);
  w.Key("version");
  Str(w, e.Agent->Version);
  w.EndObject();
  w.Key("host");
  w.StartObject();
  w.Key("os");
  w.StartObject();
  w.Key("kernel");
  Str(w, e.Host->Os->Kernel);
  w.Key("type");
  Str(w, e.Host->Os->Type);
  w.EndObject();
  w.Key("hostname");
  Str(w, e.Host->Hostname);
  w.Key("ip");
  StrList(w, *e.Host->IP);
  w.Key("architecture");
  Str(w, e.Host->Architecture);
  w.EndObject();
  w.Key("process");
  w.StartObject();
  w.Key("hash");
  w.StartObject();
  w.Key("sha256");
  Str(w, e.Process->Hash->SHA256);
  w.EndObject();
  w.Key("parent");
  w.StartObject();
  w.Key("executable");
  Str(w, e.Process->Parent->Executable);
  w.Key("name");
  Str(w, e.Process->Parent->Name);
  w.Key("pid");
  w.Int64(e.Process->Parent->Pid);
  w.EndObject();
  w.Key("command_line");
  Str(w, e.Process->CommandLine);
  w.Key("executable");
  Str(w, e.Process->Executable);
  w.Key("name");
  Str(w, e.Process->Name);
  w.Key("working_directory");
  Str(w, e.Process->WorkingDirectory);
  w.Key("args");
  StrList(w, e.Process->Args);
  w.Key("args_count");
  w.Int64(e.Process->ArgsCount);
  w.Key("pid");
  w.Int64(e.Process->Pid);
  w.Key("start");
  Str(w, e.Process->Start);
  w.EndObject();
  w.Key("queltaio");
  w.StartObject();
  w.Key("process");
  w.StartObject();
  w.Key("guid");
  Str(w, e.QueltaIO->Process->GUID);
  w.Key("parent_guid");
  Str(w, e.QueltaIO->Process->ParentGUID);
  w.EndObject();
  w.EndObject();
  w.Key("@timestamp");
  Str(w, e.Timestamp);
  w.Key("tags");
  StrList(w, e.Tags);
  w.EndObject();
}
#endif

std::unique_ptr<ECSEvent> Executed() {
  auto e = event::internal::AllocateTree();
  FillExecuted(*e);
  return e;
}

void Report(benchmark::State& state, size_t bytes, uint64_t allocs_before) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["allocs/iter"] = benchmark::Counter(static_cast<double>(benchsupport::Allocations() - allocs_before) /
                                                     static_cast<double>(state.iterations()));
}

void BM_EncodeExecuted_Agent(benchmark::State& state) {
  auto e = Executed();
  json::Writer w;
  size_t bytes = 0;
  uint64_t a0 = benchsupport::Allocations();
  for (auto _ : state) {
    w.Clear();
    event::AppendJSON(w, *e);
    benchmark::DoNotOptimize(w.data());
    bytes = w.size();
  }
  Report(state, bytes, a0);
}
BENCHMARK(BM_EncodeExecuted_Agent);

#ifdef EVENT_BENCH_RAPIDJSON
void BM_EncodeExecuted_RapidJSON(benchmark::State& state) {
  auto e = Executed();
  // Same text, or the comparison means nothing.
  {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    WriteRapid(w, *e);
    if (std::string(sb.GetString(), sb.GetSize()) != *json::Marshal(*e)) {
      state.SkipWithError("RapidJSON output differs from the agent's");
      return;
    }
  }
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  size_t bytes = 0;
  uint64_t a0 = benchsupport::Allocations();
  for (auto _ : state) {
    sb.Clear();
    w.Reset(sb);
    WriteRapid(w, *e);
    benchmark::DoNotOptimize(sb.GetString());
    bytes = sb.GetSize();
  }
  Report(state, bytes, a0);
}
BENCHMARK(BM_EncodeExecuted_RapidJSON);
#endif

// The full call producers make: text returned as a new string.
void BM_MarshalExecuted(benchmark::State& state) {
  auto e = Executed();
  size_t bytes = 0;
  uint64_t a0 = benchsupport::Allocations();
  for (auto _ : state) {
    auto r = event::Marshal(*e);
    bytes = r->size();
    benchmark::DoNotOptimize(r);
  }
  Report(state, bytes, a0);
}
BENCHMARK(BM_MarshalExecuted);

void BM_EncodeEmptyPooled(benchmark::State& state) {
  ECSEvent* e = event::NewEvent();
  json::Writer w;
  size_t bytes = 0;
  uint64_t a0 = benchsupport::Allocations();
  for (auto _ : state) {
    w.Clear();
    event::AppendJSON(w, *e);
    benchmark::DoNotOptimize(w.data());
    bytes = w.size();
  }
  Report(state, bytes, a0);
  e->Reset();
}
BENCHMARK(BM_EncodeEmptyPooled);

void BM_EncodeLogEvent(benchmark::State& state) {
  ECSEvent* e = event::NewLogEvent("Agent installed successfully on the host", "info");
  json::Writer w;
  size_t bytes = 0;
  uint64_t a0 = benchsupport::Allocations();
  for (auto _ : state) {
    w.Clear();
    event::AppendJSON(w, *e);
    benchmark::DoNotOptimize(w.data());
    bytes = w.size();
  }
  Report(state, bytes, a0);
  e->Reset();
}
BENCHMARK(BM_EncodeLogEvent);

void FillStats(ECSEvent& e) {
  e.Timestamp = "2024-05-14T09:21:33.5Z";
  e.Event->Kind = "metric";
  e.Event->Provider = "QUELTA-IO-Endpoint";
  e.Event->Category = {"host"};
  e.Event->Reason = "Agent statistics";
  e.QueltaIO->Agent->CPUUsage = 1.8734f;
  e.QueltaIO->Agent->MemoryUsage = 0.4172f;
  e.QueltaIO->Agent->Uptime = 86400;
  e.QueltaIO->Agent->HeapSize = 48234496;
  e.QueltaIO->Agent->StackSize = 1048576;
  e.QueltaIO->Host->MemoryTotal = 33554432000ULL;
  e.QueltaIO->Host->MemoryAvailable = 21474836480ULL;
  e.QueltaIO->Host->CPUUsage = 12.5f;
  e.QueltaIO->Host->MemoryUsage = 36.0999f;
  e.Host->Uptime = 1209600;
}

void BM_EncodeStatsEvent(benchmark::State& state) {
  ECSEvent* e = event::NewEvent();
  FillStats(*e);
  json::Writer w;
  size_t bytes = 0;
  uint64_t a0 = benchsupport::Allocations();
  for (auto _ : state) {
    w.Clear();
    event::AppendJSON(w, *e);
    benchmark::DoNotOptimize(w.data());
    bytes = w.size();
  }
  Report(state, bytes, a0);
  e->Reset();
}
BENCHMARK(BM_EncodeStatsEvent);

void BM_PoolTakeRelease(benchmark::State& state) {
  uint64_t a0 = benchsupport::Allocations();
  for (auto _ : state) {
    ECSEvent* e = event::NewEvent();
    benchmark::DoNotOptimize(e);
    e->Reset();
  }
  if (state.thread_index() == 0) Report(state, 0, a0);
}
BENCHMARK(BM_PoolTakeRelease)->Threads(1)->Threads(8)->UseRealTime();

// Fill a typical event, then reset it: compare with the fill alone.
void BM_FillOnly(benchmark::State& state) {
  auto e = event::internal::AllocateTree();
  for (auto _ : state) {
    FillExecuted(*e);
    benchmark::DoNotOptimize(e.get());
    e->Action->Properties.clear();  // keeps the map from growing across runs
  }
}
BENCHMARK(BM_FillOnly);

void BM_FillAndReset(benchmark::State& state) {
  uint64_t a0 = benchsupport::Allocations();
  for (auto _ : state) {
    ECSEvent* e = event::NewEvent();
    FillExecuted(*e);
    e->Reset();
  }
  Report(state, 0, a0);
}
BENCHMARK(BM_FillAndReset);

// The whole road of one event: take, fill, encode, release.
void BM_TakeFillToRawEvent(benchmark::State& state) {
  size_t bytes = 0;
  uint64_t a0 = benchsupport::Allocations();
  for (auto _ : state) {
    ECSEvent* e = event::NewEvent();
    FillExecuted(*e);
    auto raw = e->ToRawEvent();
    bytes = raw->size();
    benchmark::DoNotOptimize(raw);
  }
  Report(state, bytes, a0);
}
BENCHMARK(BM_TakeFillToRawEvent);

}  // namespace
