#include "sources/pcap/collector.h"

#include <net/if.h>

#include "kit/runtime/ticker.h"
#include "platform/logging/log.h"
#include "platform/utils/recover.h"

namespace pcap {

namespace {
constexpr const char* kCrashMessage = "Recovered from panic while capturing DNS events on device";
}  // namespace

// ---- one packet ----

PacketHandler::PacketHandler(Mapper& mapper, Stats& stats, std::string device)
    : mapper_(mapper), stats_(stats), device_(std::move(device)) {}

void PacketHandler::Handle(int link, std::string_view data, std::chrono::system_clock::time_point captured) {
  stats_.Packets.fetch_add(1, std::memory_order_relaxed);
  const char* reason = "";
  DecodeStatus st = DecodePacket(link, data, packet_, &reason);
  if (st == DecodeStatus::kMalformed) {
    stats_.Malformed.fetch_add(1, std::memory_order_relaxed);
    logging::Debug().Str("device", device_).Str("reason", reason).Msg("Malformed packet skipped");
    return;
  }
  if (packet_.Incomplete) {
    stats_.IncompleteTCP.fetch_add(1, std::memory_order_relaxed);
    logging::Debug().Str("device", device_).Msg("DNS over TCP split across segments is not reassembled");
  }
  if (st != DecodeStatus::kOk) return;
  packet_.Time = captured;
  // A failure in the handling of one packet loses that packet only.
  runtime::RunGuarded([this] { HandleMessages(); },
                      [this](std::exception_ptr e) {
                        stats_.Failures.fetch_add(1, std::memory_order_relaxed);
                        utils::LogPanicError(e, kCrashMessage);
                      });
}

void PacketHandler::HandleMessages() {
  for (std::string_view m : packet_.Messages) {
    const char* reason = "";
    DecodeStatus st = msg_.Decode(m, &reason);
    if (st == DecodeStatus::kMalformed) {
      stats_.Malformed.fetch_add(1, std::memory_order_relaxed);
      logging::Debug().Str("device", device_).Str("reason", reason).Msg("Malformed DNS message skipped");
      continue;
    }
    if (st == DecodeStatus::kPartial) {
      // A response longer than the snapshot length, or one bad record:
      // the question and the complete answers still make their events.
      if (msg_.Cut()) stats_.Truncated.fetch_add(1, std::memory_order_relaxed);
      stats_.SkippedAnswers.fetch_add(msg_.SkippedAnswers(), std::memory_order_relaxed);
      logging::Debug()
          .Str("device", device_)
          .Str("reason", reason)
          .Bool("cut", msg_.Cut())
          .Uint("skipped_answers", msg_.SkippedAnswers())
          .Msg("DNS message used in part");
    }
    stats_.Messages.fetch_add(1, std::memory_order_relaxed);
    if (auto err = mapper_.ManageSourcePacket(msg_, packet_)) {
      logging::Error().Err(err).Msg("Error while handing over a DNS event");
    }
  }
}

// ---- the collector ----

struct Collector::Capture {
  std::string device;
  unsigned ifindex = 0;
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  // Set before the task starts: the open error its predecessor logged
  // (not logged again), and whether to say so when this one opens.
  std::string logged_error;
  bool announce_open = false;
  // Written by the task before `ended`: whether the capture opened, else
  // the error it failed with.
  bool opened = false;
  std::string open_error;
  // Set (and waited for) when the task is over, or was never started.
  std::atomic<bool> ended{false};
};

runtime::Result<std::unique_ptr<Collector>> NewCollector(Collaborators with) {
  if (!with.Devices) with.Devices = PcapDevices;
  if (!with.Open) with.Open = OpenLive;
  if (!with.IfIndex) with.IfIndex = [](const std::string& n) { return if_nametoindex(n.c_str()); };
  if (with.RefreshPeriod <= std::chrono::nanoseconds::zero()) with.RefreshPeriod = kRefreshPeriod;
  NameFilter names;
  if (with.Names) {
    names = std::move(*with.Names);
  } else {
    auto builtin = BuiltinNameFilters();
    if (!builtin.ok()) return builtin.error();
    names = std::move(*builtin);
  }
  auto devices = GetInterfaceList(with.InterfaceDir, with.Devices);
  if (!devices.ok()) return devices.error();
  return std::unique_ptr<Collector>(new Collector(std::move(with), std::move(*devices), std::move(names)));
}

Collector::Collector(Collaborators with, std::vector<std::string> devices, NameFilter names)
    : with_(std::move(with)), devices_(std::move(devices)), names_(std::move(names)) {
  // The aggregator is made by Run before any capture task starts.
  mapper_ = std::make_unique<Mapper>(names_, with_.Ignorer,
                                     [this](event::ECSEvent* ev) { return aggregator_->Aggregate(ev); });
}

Collector::~Collector() { StopCaptures(); }

void Collector::StartCapture(const runtime::Context& ctx, const std::string& device) {
  auto& slot = captures_[device];
  auto c = std::make_shared<Capture>();
  if (slot) {
    slot->cancel();
    slot->ended.wait(false);
    // An interface that keeps failing to open logs its error once, until
    // the error changes or a capture has worked in between.
    if (!slot->opened) {
      c->logged_error = slot->open_error.empty() ? slot->logged_error : slot->open_error;
      c->announce_open = true;
    }
  }
  c->device = device;
  c->ifindex = with_.IfIndex(device);
  std::tie(c->ctx, c->cancel) = runtime::WithCancel(ctx);
  slot = c;
  auto err = tasks_.Go(
      "dns " + device,
      [this, c] {
        struct Ended {
          Capture& c;
          ~Ended() {
            c.ended.store(true, std::memory_order_release);
            c.ended.notify_all();
          }
        } ended{*c};
        CaptureDNS(*c);
      },
      utils::LoggedRecovery(kCrashMessage));
  if (err) {
    // Counted as ended: the next refresh tries again.
    logging::Error()
        .Err(err)
        .Str("Interface", device)
        .Msg("The capture of DNS traffic could not start on an interface");
    c->ended.store(true, std::memory_order_release);
  }
}

void Collector::CaptureDNS(Capture& c) {
  auto opened = with_.Open(c.device);
  if (!opened.ok()) {
    c.open_error = opened.error().message();
    // At error level, once: the start-up line named this interface, and
    // each refresh tries it again.
    if (c.open_error != c.logged_error) logging::Error().Msg(c.open_error);
    return;
  }
  c.opened = true;
  if (c.announce_open) logging::Info().Str("Interface", c.device).Msg("Capturing DNS traffic again on interface");
  std::shared_ptr<PacketSource> src = std::move(*opened);
  // The callback keeps the source alive while it runs.
  uint64_t hook = c.ctx.OnCancel([src] { src->Interrupt(); });
  PacketHandler handler(*mapper_, stats_, c.device);
  int link = src->LinkType();
  std::string_view data;
  std::chrono::system_clock::time_point ts;
  std::string err;
  bool failed = false;
  while (!c.ctx.Done()) {
    auto r = src->Next(&data, &ts, &err);
    if (r == PacketSource::Read::kPacket) {
      handler.Handle(link, data, ts);
    } else if (r == PacketSource::Read::kTimeout) {
      continue;
    } else {
      failed = r == PacketSource::Read::kError;
      break;
    }
  }
  c.ctx.RemoveCallback(hook);
  if (failed) {
    logging::Warn().Str("Interface", c.device).Err(err).Msg("The capture of DNS traffic ended on an interface");
  }
  if (uint64_t drops = src->Drops()) {
    stats_.KernelDrops.fetch_add(drops, std::memory_order_relaxed);
    logging::Warn().Str("Interface", c.device).Uint("drops", drops).Msg("DNS packets dropped by the kernel");
  }
}

void Collector::RefreshInterfaceList(const runtime::Context& ctx) {
  auto found = GetInterfaceList(with_.InterfaceDir, with_.Devices);
  if (!found.ok()) {
    logging::Error().Err(found.error()).Msg("Error refreshing interface list");
    return;
  }
  for (const auto& name : *found) {
    auto it = captures_.find(name);
    if (it == captures_.end()) {
      StartCapture(ctx, name);
      logging::Info().Str("Interface", name).Msg("Capturing DNS traffic on new interface");
      continue;
    }
    Capture& c = *it->second;
    unsigned now = with_.IfIndex(name);
    bool recreated = now != 0 && c.ifindex != 0 && now != c.ifindex;
    bool ended = c.ended.load(std::memory_order_acquire);
    if (ended || recreated) {
      // After a capture that never opened, the line waits until one does.
      if (!ended || c.opened) logging::Info().Str("Interface", name).Msg("Capturing DNS traffic again on interface");
      StartCapture(ctx, name);
    }
  }
}

void Collector::StopCaptures() {
  for (auto& [name, c] : captures_) c->cancel();
  tasks_.Wait();
}

runtime::Error Collector::Run(const runtime::Context& ctx, event::EventQueue& out) {
  if (ran_.exchange(true)) return runtime::Error::New("the DNS collector runs only once");
  // The aggregator flushes its summaries when its own context ends, after
  // every capture task has handed over its last event.
  auto [aggCtx, aggCancel] = runtime::WithCancel(runtime::Context::Background());
  aggregator_ =
      aggregator::New(aggCtx, std::make_shared<PcapEventAggregation>(), out, kAggregatorSizeMB, with_.Aggregator);
  runtime::Supervisor aggTask;
  if (auto err = aggTask.Go("dns aggregator", [this] { aggregator_->Monitor(); })) {
    aggregator_.reset();
    return err;
  }

  for (const auto& d : devices_) StartCapture(ctx, d);
  logging::Info().Strs("Interfaces", devices_).Msg("Capturing DNS traffic on all interfaces");

  runtime::Ticker ticker(with_.RefreshPeriod);
  while (ticker.Wait(ctx)) RefreshInterfaceList(ctx);

  StopCaptures();
  logging::Info().Msg("Stopping the capture of DNS traffic on all interfaces");
  aggCancel();
  aggTask.Wait();
  aggregator_.reset();
  return {};
}

event::SourceStatistics Collector::Statistics() const {
  auto get = [](const std::atomic<uint64_t>& v) { return v.load(std::memory_order_relaxed); };
  return {
      {"packets", get(stats_.Packets)},     {"dns_messages", get(stats_.Messages)},
      {"malformed", get(stats_.Malformed)}, {"incomplete_tcp", get(stats_.IncompleteTCP)},
      {"failures", get(stats_.Failures)},   {"kernel_drops", get(stats_.KernelDrops)},
      {"truncated", get(stats_.Truncated)}, {"skipped_answers", get(stats_.SkippedAnswers)},
      {"events", mapper_->Events()},        {"ignored", mapper_->Ignored()},
  };
}

}  // namespace pcap
