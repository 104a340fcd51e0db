// The process-wide pool of event records and the event lifecycle.
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "config/identity.h"
#include "event/event.h"
#include "kit/json/encode.h"
#include "kit/text/time.h"
#include "platform/logging/log.h"

namespace event {

namespace internal {

std::unique_ptr<ECSEvent> AllocateTree() {
  auto process = [] {
    auto p = std::make_unique<ProcessFields>();
    p->Hash = std::make_unique<HashFields>();
    p->Parent = std::make_unique<ProcessFields>();
    p->Parent->Hash = std::make_unique<HashFields>();
    p->Thread = std::make_unique<ThreadFields>();
    return p;
  };
  auto extended = [&] {
    auto x = std::make_unique<QueltaIOExtendedProcessFields>();
    x->ProcessFields = process();
    x->QueltaIOProcessFields = std::make_unique<QueltaIOProcessFields>();
    return x;
  };
  auto user = [] {
    auto u = std::make_unique<UserFields>();
    u->Group = std::make_unique<GroupFields>();
    return u;
  };

  auto ev = std::make_unique<ECSEvent>();
  ev->Agent = std::make_unique<AgentFields>();
  ev->Action = std::make_unique<ActionFields>();
  ev->Destination = std::make_unique<SourceDestFields>();
  ev->DLL = std::make_unique<DLLFields>();
  ev->DLL->Hash = std::make_unique<HashFields>();
  ev->DNS = std::make_unique<DNSFields>();
  ev->DNS->Question = std::make_unique<DNSQuestionFields>();
  ev->Event = std::make_unique<EventFields>();
  ev->Error = std::make_unique<ErrorFields>();
  ev->File = std::make_unique<FileFields>();
  ev->File->Hash = std::make_unique<HashFields>();
  ev->Host = std::make_unique<HostFields>();
  ev->Host->Os = std::make_unique<OSFields>();
  ev->Log = std::make_unique<LogFields>();
  ev->Log->File = std::make_unique<LogFileFields>();
  ev->Log->Origin = std::make_unique<LogOriginFields>();
  ev->Log->Origin->File = std::make_unique<LogOriginFileFields>();
  ev->Network = std::make_unique<NetworkFields>();
  ev->Process = process();
  ev->Registry = std::make_unique<RegistryFields>();
  ev->Registry->Data = std::make_unique<RegistryDataFields>();
  ev->QueltaIO = std::make_unique<QueltaIOFields>();
  ev->QueltaIO->Agent = std::make_unique<QueltaIOAgentFields>();
  ev->QueltaIO->Host = std::make_unique<QueltaIOHostFields>();
  ev->QueltaIO->Process = std::make_unique<QueltaIOProcessFields>();
  ev->QueltaIO->SourceProcess = extended();
  ev->QueltaIO->TargetProcess = extended();
  ev->QueltaIO->SourceFile = std::make_unique<FileFields>();
  ev->QueltaIO->SourceFile->Hash = std::make_unique<HashFields>();
  ev->Source = std::make_unique<SourceDestFields>();
  ev->URL = std::make_unique<URLFields>();
  ev->User = user();
  ev->User->Effective = user();
  ev->User->Changes = user();
  ev->User->Target = user();
  ev->Container = std::make_unique<ContainerFields>();
  ev->Container->Image = std::make_unique<ContainerImageFields>();
  return ev;
}

void SetDefaultValues(ECSEvent& ev) {
  // A producer may have dropped one of these records: bring it back.
  if (!ev.Agent) ev.Agent = std::make_unique<AgentFields>();
  if (!ev.Action) ev.Action = std::make_unique<ActionFields>();
  if (!ev.Host) ev.Host = std::make_unique<HostFields>();
  if (!ev.Host->Os) ev.Host->Os = std::make_unique<OSFields>();
  config::CopyAgentIDTo(ev.Agent->ID);
  ev.Agent->Version = config::AgentVersion();
  ev.Action->Properties.clear();
  ev.Host->Hostname = config::Hostname();
  ev.Host->Os->Type = "linux";
  ev.Host->IP = config::HostIPs();
}

}  // namespace internal

namespace {

// Records rest in a small per-thread cache first, so that taking and
// releasing on one thread rarely touches the shared lock; the shared list
// absorbs what a thread releases beyond its cache (producers and encoders
// may be different threads) and is bounded: beyond it records are freed.
constexpr size_t kLocalMax = 32;
constexpr size_t kSharedMax = 8192;

struct Shared {
  std::mutex mu;
  std::vector<ECSEvent*> free;
};

Shared& SharedPool() {
  static Shared* s = new Shared();  // never destroyed: threads may release during exit
  return *s;
}

void PushShared(ECSEvent* const* items, size_t n) {
  Shared& s = SharedPool();
  size_t kept = 0;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    while (kept < n && s.free.size() < kSharedMax) s.free.push_back(items[kept++]);
  }
  for (size_t i = kept; i < n; ++i) delete items[i];
}

struct LocalCache {
  ECSEvent* items[kLocalMax];
  size_t n = 0;
  ~LocalCache() {
    PushShared(items, n);
    n = 0;
  }
};

thread_local LocalCache t_cache;

ECSEvent* NewRecord() {
  auto ev = internal::AllocateTree();
  internal::SetDefaultValues(*ev);
  return ev.release();
}

void Release(ECSEvent* ev) {
  LocalCache& c = t_cache;
  if (c.n == kLocalMax) {
    // Hand the older half over to the shared list.
    PushShared(c.items, kLocalMax / 2);
    std::copy(c.items + kLocalMax / 2, c.items + kLocalMax, c.items);
    c.n = kLocalMax - kLocalMax / 2;
  }
  c.items[c.n++] = ev;
}

}  // namespace

ECSEvent* NewEvent() {
  LocalCache& c = t_cache;
  if (c.n > 0) return c.items[--c.n];
  Shared& s = SharedPool();
  {
    std::lock_guard<std::mutex> lk(s.mu);
    while (!s.free.empty() && c.n < kLocalMax / 2) {
      c.items[c.n++] = s.free.back();
      s.free.pop_back();
    }
  }
  if (c.n > 0) return c.items[--c.n];
  return NewRecord();
}

void ECSEvent::Reset() {
  Clear(*this);
  internal::SetDefaultValues(*this);
  Release(this);
}

runtime::Result<std::string> Marshal(ECSEvent& ev) {
  try {
    return json::Marshal(ev);
  } catch (...) {
    std::string_view provider = ev.Event ? std::string_view(ev.Event->Provider) : std::string_view();
    uint64_t code = ev.Event ? ev.Event->Code : 0;
    logging::Error()
        .Str("Provider", provider)
        .Uint("Code", code)
        .Msg("panic during event marshalling, removing action properties");
    if (ev.Action) ev.Action->Properties.clear();
  }
  return json::Marshal(ev);
}

runtime::Result<RawEvent> ECSEvent::ToRawEvent() {
  auto text = Marshal(*this);
  Reset();
  if (!text.ok()) {
    logging::Error().Err(text.error()).Msg("Error while marshalling event");
    return text.error();
  }
  return RawEvent(std::move(*text));
}

ECSEvent* NewLogEvent(std::string_view reason, std::string_view level) {
  ECSEvent* ev = NewEvent();
  ev->Log->Logger = "QUELTA-IO-Endpoint";
  ev->Event->Provider = "QUELTA-IO-Endpoint";
  ev->Event->Kind = "event";
  ev->Event->Category.assign(1, "host");
  ev->Event->Reason = reason;
  ev->Log->Level = level;
  ev->Timestamp = text::FormatRfc3339Nano(std::chrono::system_clock::now());
  return ev;
}

}  // namespace event
