#include "sources/audit/collector.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include "config/config.h"
#include "kit/json/encode.h"
#include "kit/runtime/backoff.h"
#include "kit/runtime/supervisor.h"
#include "kit/runtime/task.h"
#include "kit/runtime/ticker.h"
#include "libaudit/libaudit.h"
#include "platform/logging/log.h"
#include "platform/utils/recover.h"
#include "sources/audit/format/format.h"

namespace audit {

using runtime::ChanStatus;
using runtime::Error;
using runtime::Result;

const Error& ErrNotRoot() {
  static const Error e = Error::New("you must be root to read audit logs on Linux");
  return e;
}

const Error& ErrNoRules() {
  static const Error e = Error::New("no rules are configured");
  return e;
}

namespace {

Error Wrapf(const Error& cause, std::string_view prefix) {
  return Error::WrapText(cause, std::string(prefix) + cause.message());
}

// The netlink audit client seen as a Clienter.
class netlinkClient : public Clienter {
 public:
  netlinkClient(std::unique_ptr<libaudit::AuditClient> c, bool multicast) : c_(std::move(c)), multicast_(multicast) {}
  Error AddRule(std::string_view rule) override { return c_->AddRule(rule); }
  Result<int> DeleteRules() override { return c_->DeleteRules(); }
  Result<std::vector<std::string>> GetRules() override { return c_->GetRules(); }
  Error Close() override { return c_->Close(); }
  Result<libaudit::AuditStatus> GetStatus() override { return c_->GetStatus(); }
  Result<libaudit::RawAuditMessage> Receive(bool nonBlocking) override { return c_->Receive(nonBlocking); }
  Error ReceiveBurst(std::vector<libaudit::RawAuditMessage>& out, size_t max) override {
    return c_->ReceiveBurst(out, max);
  }
  Error SetBacklogLimit(uint32_t limit, libaudit::WaitMode wm) override { return c_->SetBacklogLimit(limit, wm); }
  Error SetEnabled(bool enabled, libaudit::WaitMode wm) override { return c_->SetEnabled(enabled, wm); }
  Error SetFailure(libaudit::FailureMode fm, libaudit::WaitMode wm) override { return c_->SetFailure(fm, wm); }
  Error SetPID(libaudit::WaitMode wm) override { return c_->SetPID(wm); }
  void Interrupt() override { c_->Interrupt(); }
  bool Multicast() const override { return multicast_; }

 private:
  std::unique_ptr<libaudit::AuditClient> c_;
  bool multicast_;
};

std::string KernelRelease() {
  struct utsname u {};
  if (uname(&u) != 0) return "";
  return u.release;
}

bool ParseDecimal(std::string_view s, int& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// "%v" of a property value: texts as they are, numbers in decimal, an
// absent value as "<nil>".
std::string FormatProperty(const json::Object& props, std::string_view key) {
  auto it = props.find(key);
  if (it == props.end() || it->second.is_null()) return "<nil>";
  const json::Value& v = it->second;
  if (const auto* s = v.get_ptr<const std::string*>()) return *s;
  if (const auto* i = json::IntIf(v)) return std::to_string(*i);
  if (const auto* u = v.get_ptr<const uint64_t*>()) return std::to_string(*u);
  if (const auto* b = v.get_ptr<const bool*>()) return *b ? "true" : "false";
  auto text = json::Marshal(v);
  return text.ok() ? *text : "<nil>";
}

// The process an event belongs to: the "pid" field of its first record
// that has one (the syscall record leads kernel events), or -1.
int64_t EventPid(const std::vector<std::unique_ptr<auparse::AuditMessage>>& msgs) {
  for (const auto& m : msgs) {
    if (!m) continue;
    std::string_view text = m->RawData;
    for (size_t at = text.find("pid="); at != std::string_view::npos; at = text.find("pid=", at + 4)) {
      if (at != 0 && text[at - 1] != ' ') continue;  // "ppid=", "old-pid=" ...
      int64_t pid = 0;
      const char* first = text.data() + at + 4;
      auto [end, ec] = std::from_chars(first, text.data() + text.size(), pid);
      if (ec == std::errc() && end != first) return pid;
      break;
    }
  }
  return -1;
}

}  // namespace

// The reassembled events on their way to the workers. Each worker reads one
// lane, and every event of one process goes to the same lane, so a
// process's events are handled one after the other in the order they
// leave the reassembler: as they complete, not in serial order (an event
// that never gets its last record leaves at its timeout, after events sent
// later). A thread's system calls complete one after the other, so a
// process's start is still registered before its later events are
// completed. Events are staged while the reassembler produces them and
// handed over per receive burst, so a worker wakes once per burst, not per
// event. `capacity` bounds the events staged and queued together.
//
// When no worker holds an event, the receive thread may take what it
// staged and handle it itself (TakeIfIdle ... EndInline): at the rates a
// host usually runs, a hand-over to a sleeping worker costs more than the
// event's own handling. Nothing is published to the workers meanwhile, so
// the events of one process are still handled one after the other.
class Collector::eventLanes {
 public:
  eventLanes(size_t lanes, size_t capacity) : lanes_(lanes), staged_(lanes), capacity_(capacity) {}

  size_t Count() const { return lanes_.size(); }
  static size_t LaneOf(int64_t pid, uint32_t serial, size_t lanes) {
    // Events without a process spread by serial: nothing orders them.
    const uint64_t key = pid >= 0 ? static_cast<uint64_t>(pid) : serial;
    return static_cast<size_t>(key % lanes);
  }

  // Stages an event; false when the queue is full (unless `force`: a stop
  // keeps what was read, its bound is the drain deadline).
  bool Stage(Records& r, bool force) {
    std::lock_guard<std::mutex> lk(stage_mu_);
    if (!force && queued_.load(std::memory_order_acquire) + staged_count_ >= capacity_) return false;
    uint32_t serial = r.empty() || !r.front() ? 0 : r.front()->Sequence;
    staged_[LaneOf(EventPid(r), serial, lanes_.size())].push_back(std::move(r));
    ++staged_count_;
    return true;
  }

  // Hands what was staged to the workers.
  void Publish() {
    std::lock_guard<std::mutex> lk(stage_mu_);
    publishLocked();
  }

  // Takes every staged event when no worker holds one (queued or being
  // handled) and none is handled inline already; the caller handles them,
  // then calls EndInline. False, and nothing taken, otherwise.
  bool TakeIfIdle(std::vector<Records>& out) {
    std::lock_guard<std::mutex> lk(stage_mu_);
    if (inline_ || staged_count_ == 0 || unfinished_.load(std::memory_order_acquire) != 0) return false;
    for (auto& lane : staged_) {
      for (auto& r : lane) out.push_back(std::move(r));
      lane.clear();
    }
    staged_count_ = 0;
    inline_ = true;
    return true;
  }

  // The inline events are handled: what other threads staged meanwhile
  // goes to the workers now.
  void EndInline() {
    std::lock_guard<std::mutex> lk(stage_mu_);
    inline_ = false;
    publishLocked();
  }

  // A worker finished `n` of the events it took.
  void Done(size_t n) { unfinished_.fetch_sub(n, std::memory_order_acq_rel); }

 private:
  void publishLocked() {
    // While events are handled inline, later ones wait: a worker could
    // otherwise handle an event of the same process first.
    if (staged_count_ == 0 || inline_) return;
    unfinished_.fetch_add(staged_count_, std::memory_order_acq_rel);
    queued_.fetch_add(staged_count_, std::memory_order_acq_rel);
    staged_count_ = 0;
    for (size_t i = 0; i < lanes_.size(); ++i) {
      if (staged_[i].empty()) continue;
      lane& l = lanes_[i];
      {
        std::lock_guard<std::mutex> g(l.mu);
        for (auto& r : staged_[i]) l.items.push_back(std::move(r));
      }
      staged_[i].clear();
      l.cv.notify_one();
    }
  }

 public:
  // Waits for events of lane `i` and takes them all (Done says when they
  // are handled); kClosed once closed
  // and empty, kCanceled when `ctx` ended (what is left is then counted
  // by Abandon).
  ChanStatus Take(size_t i, std::vector<Records>& out, const runtime::Context& ctx) {
    lane& l = lanes_[i];
    std::unique_lock<std::mutex> lk(l.mu);
    l.cv.wait(lk, [&] { return !l.items.empty() || l.closed || ctx.Done(); });
    if (ctx.Done()) return ChanStatus::kCanceled;
    if (l.items.empty()) return ChanStatus::kClosed;
    out.swap(l.items);
    queued_.fetch_sub(out.size(), std::memory_order_acq_rel);
    return ChanStatus::kOk;
  }

  // Publishes what is staged, then ends the lanes once drained (never
  // while events are handled inline: the receive thread closes).
  void Close() {
    EndInline();
    for (auto& l : lanes_) {
      {
        std::lock_guard<std::mutex> g(l.mu);
        l.closed = true;
      }
      l.cv.notify_all();
    }
  }

  // Wakes every waiting worker (a stop's deadline passed).
  void Wake() {
    for (auto& l : lanes_) {
      { std::lock_guard<std::mutex> g(l.mu); }
      l.cv.notify_all();
    }
  }

  // Events still queued or staged.
  size_t Size() {
    std::lock_guard<std::mutex> lk(stage_mu_);
    return queued_.load(std::memory_order_acquire) + staged_count_;
  }

 private:
  struct lane {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Records> items;
    bool closed = false;
  };
  std::vector<lane> lanes_;
  std::mutex stage_mu_;
  std::vector<std::vector<Records>> staged_;
  size_t staged_count_ = 0;
  bool inline_ = false;  // the receive thread handles events
  std::atomic<size_t> queued_{0};
  // Published and not yet handled: queued, or in a worker's hands.
  std::atomic<size_t> unfinished_{0};
  const size_t capacity_;
};

Error Clienter::ReceiveBurst(std::vector<libaudit::RawAuditMessage>& out, size_t max) {
  auto first = Receive(false);
  if (!first.ok()) return first.error();
  out.push_back(std::move(*first));
  while (out.size() < max) {
    auto next = Receive(true);
    if (!next.ok()) break;  // nothing more ready now; a real failure shows at the next blocking read
    out.push_back(std::move(*next));
  }
  return {};
}

std::unique_ptr<Clienter> WrapClient(std::unique_ptr<libaudit::AuditClient> client, bool multicast) {
  return std::make_unique<netlinkClient>(std::move(client), multicast);
}

bool MulticastSupported(std::string_view release) {
  // At most three parts: the third keeps whatever follows the second dot.
  size_t d1 = release.find('.');
  if (d1 == std::string_view::npos) return false;
  std::string_view rest = release.substr(d1 + 1);
  size_t d2 = rest.find('.');
  std::string_view minor_s = d2 == std::string_view::npos ? rest : rest.substr(0, d2);
  int major = 0, minor = 0;
  if (!ParseDecimal(release.substr(0, d1), major) || !ParseDecimal(minor_s, minor)) return false;
  return major > 3 || (major == 3 && minor >= 16);
}

Result<SocketType> ChooseSocketType(const libaudit::AuditStatus& status, std::string_view rules, bool useSystemRules,
                                    std::string_view kernelRelease) {
  const bool rulesLoadable = status.PID == 0 && !rules.empty() && !useSystemRules;
  const bool locked = status.Enabled == 2;
  if (MulticastSupported(kernelRelease)) {
    if (rulesLoadable && locked) {
      logging::Warn().Msg("rules in configuration cannot be applied since rules have been locked in the kernel");
      return SocketType::kMulticast;
    }
    return rulesLoadable ? SocketType::kUnicast : SocketType::kMulticast;
  }
  if (locked) {
    return Error::New(
        "cannot continue, audit configuration is locked in the kernel and multicast audit subscription is not "
        "available for this kernel");
  }
  return SocketType::kUnicast;
}

Result<std::unique_ptr<Clienter>> OpenAuditClient(const std::string& rules, bool useSystemRules) {
  if (geteuid() != 0) return ErrNotRoot();
  SocketType type;
  {
    auto probe = libaudit::NewAuditClient();
    if (!probe.ok()) return Wrapf(probe.error(), "failed to create audit client :");
    auto status = (*probe)->GetStatus();
    // The probe answered or failed already; closing it cannot change that.
    (void)(*probe)->Close();
    if (!status.ok()) {
      return Wrapf(Wrapf(status.error(), "failed to get audit status: "), "failed to get socket type: ");
    }
    auto t = ChooseSocketType(*status, rules, useSystemRules, KernelRelease());
    if (!t.ok()) return Wrapf(t.error(), "failed to get socket type: ");
    type = *t;
  }
  if (type == SocketType::kMulticast) {
    auto c = libaudit::NewMulticastAuditClient();
    if (!c.ok()) return c.error();
    return WrapClient(std::move(*c), true);
  }
  auto c = libaudit::NewAuditClient();
  if (!c.ok()) return c.error();
  return WrapClient(std::move(*c), false);
}

bool IsReassembled(uint16_t type) {
  if (type == 1329) return false;  // end of a multi-record event
  return (type >= 1100 && type <= 2999) || type == 1006;
}

// ---- aggregation ----

bool AuditEventAggregation::CanBeAggregated(const event::ECSEvent& ev) {
  static const std::string_view kActions[] = {
      "executed",          "opened-file",  "created-anonymous-file",   "renamed",       "deleted",
      "created-directory", "connected-to", "accepted-connection-from", "process-traced"};
  for (auto a : kActions) {
    if (ev.Event->Action == a) return true;
  }
  return false;
}

std::string AuditEventAggregation::AggregationKey(const event::ECSEvent& ev) {
  const std::string& action = ev.Event->Action;
  const auto& p = *ev.Process;
  if (action == "end" || action == "executed") {
    if (!ev.User->ID.empty()) return ev.User->ID + ":" + p.CommandLine + ":" + action;
    return std::to_string(p.Parent->Pid) + ":" + p.CommandLine + ":" + action;
  }
  if (action == "process-traced") {
    return action + ":" + p.Executable + ":" + std::to_string(p.Parent->Pid);
  }
  if (action == "connected-to" || action == "accepted-connection-from") {
    return std::to_string(p.Pid) + ":" + action + ":" + ev.Source->IP + ":" + ev.Destination->IP + ":" +
           std::to_string(ev.Destination->Port);
  }
  return std::to_string(p.Pid) + ":" + p.CommandLine + ":" + ev.File->Path + ":" + action + ":" +
         FormatProperty(ev.Action->Properties, "syscall");
}

// ---- the stream handler ----

namespace {

// One line per event at a stage of its way (trace level): its serial, its
// records' types and how long ago the kernel stamped it, to tell where an
// event waited.
void TraceStage(std::string_view stage, const std::vector<std::unique_ptr<auparse::AuditMessage>>& msgs) {
  std::string types;
  for (const auto& m : msgs) {
    if (!types.empty()) types += ',';
    types += std::to_string(static_cast<uint16_t>(m->RecordType));
  }
  auto age =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - msgs.front()->Timestamp);
  logging::Trace()
      .Uint("serial", msgs.front()->Sequence)
      .Str("types", types)
      .Int("age_ms", age.count())
      .Msg(std::string(stage));
}

}  // namespace

// Receives reassembled events. While the collector runs, a full queue drops
// the event (the netlink reader must never stall); once a stop began, the
// events flushed out of the reassembler are all kept (they were read
// already) and the workers handle them until the drain deadline, so a
// routine stop loses nothing.
class Collector::streamHandler : public libaudit::Stream {
 public:
  streamHandler(eventLanes& out, runtime::Context done, Stats& stats)
      : out_(out), done_(std::move(done)), stats_(stats) {}

  void ReassemblyComplete(Records msgs) override {
    if (logging::Enabled(logging::Level::kTrace) && !msgs.empty()) TraceStage("Audit event reassembled", msgs);
    // While running a full queue drops rather than stall the reader; a stop
    // keeps everything already read.
    if (out_.Stage(msgs, done_.Done())) return;
    stats_.Dropped.fetch_add(1, std::memory_order_relaxed);
    if (auto n = drops_.Add(1)) {
      logging::Info().Int("count", *n).Msg("Dropping events because audit messages queue is full");
    }
  }

  void EventsLost(int count) override {
    stats_.Lost.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
    if (auto n = losses_.Add(count)) {
      logging::Info().Int("count", *n).Msg("events have been lost. We were unable to retrieve them.");
    }
  }

 private:
  // Counts occurrences and says when to log them: at the first, then at
  // most once per period, with everything counted since the last log.
  class periodicCount {
   public:
    std::optional<int64_t> Add(int64_t n) {
      std::lock_guard<std::mutex> lk(mu_);
      count_ += n;
      auto now = std::chrono::steady_clock::now();
      if (logged_ && now - last_ <= kDropLogPeriod) return std::nullopt;
      logged_ = true;
      last_ = now;
      return std::exchange(count_, 0);
    }

   private:
    std::mutex mu_;
    bool logged_ = false;
    std::chrono::steady_clock::time_point last_{};
    int64_t count_ = 0;
  };

  eventLanes& out_;
  runtime::Context done_;
  Stats& stats_;
  periodicCount drops_;
  periodicCount losses_;
};

// ---- creation ----

Result<Settings> Settings::From(const config::Store& store) {
  Settings s;
  // Read at full width so that a value past the int range is reported as
  // written, not as what a narrowing cast makes of it.
  const int64_t consumers = store.GetInt("audit.num_consumers");
  const int64_t buffer_size = store.GetInt("audit.event_buffer_size");
  if (consumers < INT_MIN || consumers > INT_MAX) {
    return Error::New("audit.num_consumers must be between 0 and " + std::to_string(INT_MAX) + ", got " +
                      std::to_string(consumers));
  }
  if (buffer_size < INT_MIN || buffer_size > INT_MAX) {
    return Error::New("audit.event_buffer_size must be between 0 and 16777216, got " + std::to_string(buffer_size));
  }
  s.NumConsumers = static_cast<int>(consumers);
  s.EventBufferSize = static_cast<int>(buffer_size);
  s.UseSystemRules = store.GetBool("audit.use_system_rules");
  s.Rules = store.GetString("audit.rules");
  auto tracker = collectors::ProcessTrackerSettings::From(store);
  if (!tracker.ok()) return tracker.error();
  s.Tracker = *tracker;
  auto enrichers = enricher::Settings::From(store);
  if (!enrichers.ok()) return enrichers.error();
  s.Enrichers = std::move(*enrichers);
  if (auto err = s.Check()) return err;
  return s;
}

Error Settings::Check() {
  // Queue capacities cannot be negative, and the kernel's 32-bit backlog
  // limit must stay in range.
  if (NumConsumers < 0) {
    return Error::New("audit.num_consumers must be 0 or more, got " + std::to_string(NumConsumers));
  }
  if (EventBufferSize < 0 || EventBufferSize > (1 << 24)) {
    return Error::New("audit.event_buffer_size must be between 0 and 16777216, got " + std::to_string(EventBufferSize));
  }
  if (NumConsumers == 0) NumConsumers = kDefaultNumConsumers;
  if (EventBufferSize == 0) EventBufferSize = kDefaultEventBufferSize;
  if (Rules.empty()) Rules = std::string(BuiltinRules());
  return {};
}

Collector::Collector(Settings settings, Collaborators with)
    : settings_(std::move(settings)),
      waits_(with.Waits),
      openClient_(with.OpenClient ? std::move(with.OpenClient) : ClientOpener(OpenAuditClient)),
      ignorer_(std::move(with.Ignorer)),
      aggregatorOptions_(std::move(with.Aggregator)),
      filter_(std::move(with.Filter)),
      enricher_(std::move(with.Enricher)) {
  // The tracker is made only when the agent's own filters or chain use it.
  if (!filter_ || !enricher_) {
    with.Tracker.settings = settings_.Tracker;
    tracker_ = std::make_unique<collectors::ProcessTracker>(std::move(with.Tracker));
  }
  if (!filter_) {
    filter_ = std::make_unique<filter::Filters>(filter::NewFilters(static_cast<int64_t>(::getpid()), *tracker_));
  }
  if (!enricher_) enricher_ = enricher::NewChain(settings_.Enrichers, *tracker_);
}

Result<std::unique_ptr<Collector>> NewAuditCollector(Settings settings, Collaborators with) {
  if (auto err = settings.Check()) return err;
  std::unique_ptr<Collector> c(new Collector(std::move(settings), std::move(with)));
  auto client = c->openClient_(c->settings_.Rules, c->settings_.UseSystemRules);
  if (!client.ok()) return client.error();
  c->client_ = std::move(*client);
  return c;
}

Collector::~Collector() {
  // Going away: a failed close has no one left to tell.
  if (client_) (void)client_->Close();
}

size_t Collector::WorkerCount() const {
  // The processors online (what the standard library's hardware count reads).
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  const size_t cores = online > 0 ? static_cast<size_t>(online) : 1;
  return std::min(static_cast<size_t>(settings_.NumConsumers), cores);
}

event::SourceStatistics Collector::Statistics() const {
  return {{"records", stats_.Received.load()}, {"filtered_types", stats_.FilteredTypes.load()},
          {"dropped", stats_.Dropped.load()},  {"lost", stats_.Lost.load()},
          {"events", stats_.Handled.load()},   {"abandoned", stats_.Abandoned.load()}};
}

// ---- starting ----

Result<libaudit::AuditStatus> Collector::waitForNoDaemon(const runtime::Context& ctx) {
  runtime::ExponentialBackOff::Settings s;
  s.initial_interval = waits_.BackOffInitialInterval;
  s.max_interval = waits_.BackOffMaxInterval;
  s.max_elapsed_time = waits_.BackOffMaxElapsedTime;
  runtime::ExponentialBackOff bo(s);
  std::optional<libaudit::AuditStatus> last;
  Error lastErr;
  for (;;) {
    auto st = client_->GetStatus();
    if (!st.ok()) {
      logging::Error().Err(st.error()).Msg("failed to retrieve status of audit client");
      lastErr = st.error();
    } else if (st->PID != 0) {
      last = *st;
      lastErr = Error::New("a process already listen to audit events");
    } else {
      return *st;
    }
    auto next = bo.NextBackOff();
    if (next == runtime::ExponentialBackOff::kStop) break;
    if (ctx.WaitFor(next)) {
      if (!lastErr) lastErr = ctx.Err();
      break;
    }
  }
  if (last) return *last;
  return lastErr ? lastErr : ctx.Err();
}

Error Collector::checkRules() {
  auto rules = client_->GetRules();
  if (!rules.ok()) return rules.error();
  if (rules->empty()) return ErrNoRules();
  return {};
}

Error Collector::checkAndUpdateStatus() {
  auto st = client_->GetStatus();
  if (!st.ok()) return Wrapf(st.error(), "failed to get status of auditclient err: ");
  if (st->Enabled == 0) {
    logging::Debug().Msg("enabling auditing the kernel");
    if (auto err = client_->SetEnabled(true, libaudit::WaitModeBlocking)) {
      return Wrapf(err, "failed to set enabled=true err :");
    }
  }
  if (auto err =
          client_->SetBacklogLimit(static_cast<uint32_t>(settings_.EventBufferSize), libaudit::WaitModeDeferred)) {
    return Wrapf(err, "setting backoff limit failed :");
  }
  if (auto err = client_->SetFailure(0, libaudit::WaitModeDeferred)) {
    return Wrapf(err, "setting failure level failed: ");
  }
  return {};
}

Error Collector::Run(const runtime::Context& ctx, EventQueue& out) {
  logging::Info().Msg("Starting audit collector");
  struct CloseOnReturn {
    Clienter& c;
    // Going away: a failed close has no one left to tell.
    ~CloseOnReturn() { (void)c.Close(); }
  } closer{*client_};

  auto status = waitForNoDaemon(ctx);
  if (!status.ok()) return status.error();

  const bool multicast = client_->Multicast();
  const bool loadable = !multicast && status->PID == 0 && !settings_.Rules.empty() && !settings_.UseSystemRules;
  bool rulesReplaced = false;
  if (loadable) {
    if (auto err = LoadRules(settings_.Rules, *client_)) {
      logging::Error().Err(err).Msg("failed to load rules, continuing with existing rules");
    } else {
      rulesReplaced = true;
    }
  } else {
    logging::Warn().Int("ListenerPID", status->PID).Msg("Custom rules can't be loaded");
  }

  auto fail = [](const Error& err) {
    logging::Error().Err(err).Msg("An error happened in the Linux audit collector, stopping");
    return err;
  };
  if (auto err = checkRules()) {
    logging::Error().Err(err).Msg("failed to retrieve rules");
    return fail(err);
  }
  if (multicast) {
    // Another audit daemon, or the system's own configuration, owns the
    // kernel's audit settings: only read.
    logging::Info().Msg(
        "Reading audit events from the multicast group, the kernel's audit settings are left as they are");
    if (status->Enabled == 0) {
      logging::Warn().Msg(
          "Auditing is disabled in the kernel and left to its owner: no audit events will arrive until it is enabled");
    }
  } else {
    if (auto err = checkAndUpdateStatus()) {
      logging::Error().Err(err).Msg("failed to check and update status");
      return fail(err);
    }
    logging::Debug().Msg("sending message to kernel registering our PID (" + std::to_string(getpid()) +
                         ") as audit daemon");
    // Waits for the kernel's answer: a refused registration would leave a
    // collector that never receives anything.
    if (auto err = client_->SetPID(libaudit::WaitModeBlocking)) {
      err = Wrapf(err, "failed to set audit PID err: ");
      logging::Error().Err(err).Msg("failed to set audit PID");
      return fail(err);
    }
  }
  // From here on the kernel hands records over (rules loaded, registered
  // or subscribed): what an operator, or a script that waits before it
  // runs something to watch, looks for.
  logging::Info().Bool("multicast", multicast).Msg(kCollectingMessage);
  if (auto err = run(ctx, out)) return fail(err);
  if (!multicast) {
    // The kernel keeps what the agent set after it is gone: say what, so
    // an operator is not left to guess.
    std::vector<std::string> left;
    auto change = [&](const char* name, uint32_t before, uint32_t after) {
      if (before != after)
        left.push_back(std::string(name) + " " + std::to_string(before) + " -> " + std::to_string(after));
    };
    change("enabled", status->Enabled, status->Enabled == 0 ? 1 : status->Enabled);
    change("backlog_limit", status->BacklogLimit, static_cast<uint32_t>(settings_.EventBufferSize));
    change("failure", status->Failure, 0);
    if (rulesReplaced) left.push_back("rules replaced by the agent's rules");
    if (!left.empty()) logging::Info().Strs("settings", left).Msg("Kernel audit settings left as the agent set them");
  }
  return {};
}

// ---- running ----

// What one run shares between its tasks: made by start, ended by drain.
struct Collector::runState {
  runState(Collector& c, const runtime::Context& parent, EventQueue& out)
      : runState(c, runtime::WithCancel(parent), out) {}
  runState(Collector& c, std::pair<runtime::Context, runtime::CancelFunc> own, EventQueue& out)
      : root(std::move(own.first)),
        stopRun(std::move(own.second)),
        out(out),
        events(c.WorkerCount(), static_cast<size_t>(c.settings_.EventBufferSize)),
        stream(events, root, c.stats_),
        reassembler(kReassemblerMaxInFlight, kReassemblerTimeout, stream) {
    std::tie(drain, drainCancel) = runtime::WithCancel(runtime::Context::Background());
    std::tie(pipeCtx, pipeCancel) = runtime::WithCancel(root);
    std::tie(finished, finishedCancel) = runtime::WithCancel(runtime::Context::Background());
    std::tie(stopOrFinish, stopOrFinishCancel) = runtime::WithCancel(root);
    std::tie(aggCtx, aggCancel) = runtime::WithCancel(runtime::Context::Background());
  }

  // The run's own scope under the agent's context: a start that fails
  // ends it to stop what it had started.
  const runtime::Context root;
  const runtime::CancelFunc stopRun;
  EventQueue& out;
  // Ends drainTimeout after the stop began: the bound on processing what
  // was already read.
  runtime::Context drain;
  runtime::CancelFunc drainCancel;
  // Ends when the reassembler is done, whatever the reason.
  runtime::Context pipeCtx;
  runtime::CancelFunc pipeCancel;
  runtime::Context finished;
  runtime::CancelFunc finishedCancel;
  runtime::Context stopOrFinish;
  runtime::CancelFunc stopOrFinishCancel;
  // The aggregator's: it flushes its summaries when this ends.
  runtime::Context aggCtx;
  runtime::CancelFunc aggCancel;
  eventLanes events;
  streamHandler stream;
  libaudit::Reassembler reassembler;
  std::atomic<bool> socketGone{false};
  // The receive task runs: it closes the reassembler and the lanes at its end.
  bool receiving = false;
  uint64_t interruptHook = 0;
  uint64_t wakeHook = 0;
  // Last: the tasks use the members above until they are joined.
  runtime::Supervisor aggTask;
  runtime::Supervisor tasks;
  runtime::Supervisor workers;
};

Error Collector::run(const runtime::Context& root, EventQueue& out) {
  runState r(*this, root, out);
  Error startErr = start(r);
  if (startErr) {
    // A task the system gave no thread for ends the start: what did start
    // stops as at a stop, with nothing left to process.
    logging::Error().Err(startErr).Msg("failed to create receiveEvents routine");
    r.drainCancel();
    r.stopRun();
    if (!r.receiving) {
      r.pipeCancel();
      // Nothing was pushed into it; it fails only when closed already.
      (void)r.reassembler.Close();
      r.events.Close();
    }
  }
  Error err = drain(r);
  r.stopRun();  // the run's scope is no longer needed
  return startErr ? startErr : err;
}

Error Collector::start(runState& r) {
  // The aggregator flushes its summaries when its own context ends, which
  // happens only after every event in flight went through it. It is
  // there before the receive task starts: that task handles events too.
  aggregator_ = aggregator::New(r.aggCtx, std::make_shared<AuditEventAggregation>(), r.out, kAggregatorSizeMB,
                                aggregatorOptions_);
  if (auto err = r.aggTask.Go("audit aggregator", [this] { aggregator_->Monitor(); })) return err;

  if (auto err = r.tasks.Go("audit drain", [&r, this] {
        r.stopOrFinish.Wait();
        if (!r.finished.WaitFor(waits_.Drain)) r.drainCancel();
      })) {
    return err;
  }
  r.interruptHook = r.root.OnCancel([this] { client_->Interrupt(); });

  // Maintenance task.
  if (auto err = r.tasks.Go("audit maintain", [&r] {
        runtime::Ticker ticker(kMaintenanceInterval);
        while (ticker.Wait(r.pipeCtx)) {
          if (auto err = r.reassembler.Maintain()) {
            logging::Error().Err(err).Msg("failed to perform maintenance on reassembler");
          }
          r.events.Publish();  // events that were waiting for a missing record
        }
      })) {
    return err;
  }

  if (auto err = r.tasks.Go("audit receive", [&r, this] { receive(r); })) return err;
  r.receiving = true;

  const size_t numWorkers = r.events.Count();
  logging::Debug()
      .Int("NumConsumers", settings_.NumConsumers)
      .Msg("starting " + std::to_string(numWorkers) + " consumers to handle audit events");

  // One worker per lane: at most NumConsumers, no more than the machine
  // runs at once.
  r.wakeHook = r.drain.OnCancel([&r] { r.events.Wake(); });
  for (size_t i = 0; i < numWorkers; ++i) {
    if (auto err = r.workers.Go("audit worker", [&r, this, i] { work(r, i); })) return err;
  }
  return {};
}

// Reads every record ready in one go and reassembles it on the same thread
// (parsing a header costs less than a hand-over to another thread); the
// workers get what one burst made at once. At the stop it flushes the
// reassembler and closes the lanes.
void Collector::receive(runState& r) {
  std::vector<libaudit::RawAuditMessage> burst;
  burst.reserve(kReceiveBurst);
  std::vector<Records> inlineEvents;
  while (!r.root.Done()) {
    burst.clear();
    Error err = client_->ReceiveBurst(burst, kReceiveBurst);
    for (auto& msg : burst) {
      stats_.Received.fetch_add(1, std::memory_order_relaxed);
      if (logging::Enabled(logging::Level::kTrace)) {
        // The header holds the kernel's stamp and serial: "audit(<s>.<ms>:<serial>):".
        logging::Trace()
            .Uint("type", msg.Type)
            .Str("header", std::string_view(msg.Data).substr(0, std::min<size_t>(msg.Data.size(), 40)))
            .Msg("Audit record received");
      }
      if (!IsReassembled(msg.Type)) {
        stats_.FilteredTypes.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      // The record's buffer moves into the parsed message: no copy.
      if (auto perr = r.reassembler.PushOwned(msg.Type, std::move(msg.Data))) {
        logging::Error()
            .Err(perr)
            .Str("audit_message_type", auparse::AuditMessageType(msg.Type).MarshalText())
            .Msg("Failed to parse message");
      }
    }
    // A burst that did not fill up means the socket is drained: the
    // events are few and, when no worker is busy and the collectors'
    // queue has room (the reader must not stall on it), handled here.
    // A full burst means a backlog: the workers share it.
    if (burst.size() < kReceiveBurst && r.out.size() < r.out.capacity() && r.events.TakeIfIdle(inlineEvents)) {
      for (auto& rec : inlineEvents) {
        if (r.drain.Done()) {
          stats_.Abandoned.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        stats_.Inline.fetch_add(1, std::memory_order_relaxed);
        sendEvents(rec);
      }
      inlineEvents.clear();
      r.events.EndInline();
    } else {
      r.events.Publish();
    }
    if (err) {
      if (r.root.Done()) break;
      if (err.sys_errno() == EBADF || err.Is(libaudit::ErrClosed())) {
        logging::Error().Err(err).Msg("the audit socket was closed, no more audit events can be read");
        r.socketGone = true;
        break;
      }
      // The client paces repeated failures.
    }
  }
  r.pipeCancel();
  // Hands on what is in flight; it fails only when closed already.
  (void)r.reassembler.Close();
  r.events.Close();
}

void Collector::work(runState& r, size_t lane) {
  std::vector<Records> batch;
  for (;;) {
    ChanStatus st = r.events.Take(lane, batch, r.drain);
    if (st != ChanStatus::kOk) break;
    for (auto& rec : batch) {
      if (r.drain.Done()) {
        stats_.Abandoned.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      sendEvents(rec);
    }
    r.events.Done(batch.size());
    batch.clear();
  }
}

Error Collector::drain(runState& r) {
  r.workers.Wait();
  r.drain.RemoveCallback(r.wakeHook);
  stats_.Abandoned.fetch_add(r.events.Size(), std::memory_order_relaxed);
  // Every event went through the aggregator: now flush its summaries.
  r.aggCancel();
  r.aggTask.Wait();
  aggregator_.reset();

  r.root.RemoveCallback(r.interruptHook);
  r.finishedCancel();
  r.stopOrFinishCancel();
  r.pipeCancel();
  r.tasks.Wait();

  logging::Info()
      .Uint("records", stats_.Received.load())
      .Uint("events", stats_.Handled.load())
      .Uint("dropped", stats_.Dropped.load())
      .Uint("lost", stats_.Lost.load())
      .Msg("Audit collector stopped");
  uint64_t abandoned = stats_.Abandoned.load();
  if (abandoned > 0) {
    logging::Warn().Uint("count", abandoned).Msg("audit records or events abandoned when the collector stopped");
  }
  if (r.socketGone && !r.root.Done()) return Error::New("the audit socket was closed while the collector ran");
  return {};
}

void Collector::sendEvents(Records& msgs) {
  runtime::RunGuarded(
      [&] {
        if (auto err = handle(msgs)) logging::Error().Err(err).Msg("failed to handle messages");
      },
      utils::LoggedRecovery("Recovered from panic while handling audit message"));
}

Error Collector::handle(Records& msgs) {
  auto coalesced = aucoalesce::CoalesceMessages(msgs);
  if (!coalesced.ok()) return Wrapf(coalesced.error(), "failed to coalesce messages: ");
  aucoalesce::ResolveIDs(*coalesced);
  event::ECSEvent* ev = format(*coalesced);
  // Returns the event to the pool on every path that does not hand it on,
  // a crash in a filter or an enricher included.
  struct Release {
    event::ECSEvent* ev;
    ~Release() {
      if (ev) ev->Reset();
    }
  } release{ev};
  if (filter_->Filter(*ev)) return {};
  enricher_->Enrich(*ev);
  if (ignorer_ && ignorer_->ShouldIgnore(*ev)) return {};
  stats_.Handled.fetch_add(1, std::memory_order_relaxed);
  if (logging::Enabled(logging::Level::kTrace)) TraceStage("Audit event handed to the aggregator", msgs);
  release.ev = nullptr;  // the aggregator consumes it
  return aggregator_->Aggregate(ev);
}

}  // namespace audit
