#include "delivery/buffer/buffer.h"

#include <algorithm>
#include <utility>

#include "delivery/buffer/cleaner.h"
#include "delivery/buffer/spool.h"
#include "kit/runtime/task.h"
#include "kit/runtime/ticker.h"
#include "platform/logging/log.h"

namespace buffer {

runtime::Result<std::unique_ptr<Buffer>> NewBuffer(Config cfg) {
  if (cfg.Events == nullptr) return runtime::Error::New("events channel must be provided");
  if (cfg.Batches == nullptr) return runtime::Error::New("a batches channel must be provided");
  // Negative values come only from a bad configuration and cannot be
  // honoured (no list or timer of negative size): they get the defaults.
  if (cfg.MaxNumEvents <= 0) cfg.MaxNumEvents = kDefaultMaxNumEvents;
  if (cfg.FlushInterval <= std::chrono::nanoseconds::zero()) cfg.FlushInterval = kDefaultFlushInterval;
  if (cfg.FlushInterval < kMinFlushInterval) {
    logging::Warn()
        .Int("flush_interval_ns", cfg.FlushInterval.count())
        .Int("minimum_ns", std::chrono::nanoseconds(kMinFlushInterval).count())
        .Msg("FlushInterval is too short, the minimum is used");
    cfg.FlushInterval = kMinFlushInterval;
  }
  return std::make_unique<Buffer>(std::move(cfg));
}

namespace {
size_t Reservation(int max_num_events) {
  return std::min(static_cast<size_t>(std::max(max_num_events, 0)), kMaxReservedEvents);
}
}  // namespace

Buffer::Buffer(Config cfg) : cfg_(std::move(cfg)) { events_.reserve(Reservation(cfg_.MaxNumEvents)); }

void Buffer::Consume() {
  runtime::Ticker tick(cfg_.FlushInterval);
  const runtime::Context background;
  const auto max = static_cast<size_t>(cfg_.MaxNumEvents);
  for (;;) {
    // Publishers append to the channel under its lock and wake this
    // thread only once the batch is complete (or at the tick): one
    // wake-up per batch instead of one hand-off per event.
    runtime::ChanStatus st;
    const size_t before = events_.size();
    try {
      st = cfg_.Events->RecvBatch(events_, max - events_.size(), max - events_.size(), background, tick.Next());
    } catch (...) {
      // Only growing the batch throws; the event stays queued and the batch
      // goes as it is, so the next one starts with room reserved.
      logging::Error()
          .Err(runtime::DescribeException(std::current_exception()))
          .Msg("Recovered from panic while adding event to buffer");
      taken_ += events_.size() - before;
      flush(kMaxEventsReached);
      continue;
    }
    taken_ += events_.size() - before;
    if (events_.size() >= max) {
      flush(kMaxEventsReached);
      // The next timed batch comes a full interval after this one.
      tick.Reset(cfg_.FlushInterval);
      if (st != runtime::ChanStatus::kClosed) continue;
    }
    if (st == runtime::ChanStatus::kTimeout) {
      // Keeps its rhythm: a timed flush does not restart the period.
      if (tick.Fire()) {
        logging::Debug().Msg("Interval reached");
        flush(kMaxIntervalReached);
      }
    } else if (st == runtime::ChanStatus::kClosed) {
      logging::Info().Msg("Exiting Buffer");
      flush(kManualFlush);
      cfg_.Batches->Close();
      return;
    }
  }
}

void Buffer::flush(const Reason& reason) {
  if (events_.empty()) {
    logging::Debug().Msg("No event to flush");
    return;
  }
  logging::Debug().Str("reason", reason).Uint("events", events_.size()).Msg("Flushing buffer");
  auto batch = std::make_unique<Batch>();
  batch->reason = reason;
  batch->First = taken_ - events_.size();
  batch->Events = std::move(events_);
  events_ = std::vector<event::RawEvent>();
  events_.reserve(Reservation(cfg_.MaxNumEvents));
  if (cfg_.Batches->Send(batch) != runtime::ChanStatus::kOk) {
    // Only a closed batches queue refuses, and only this buffer closes it.
    logging::Error()
        .Int("events", static_cast<int64_t>(batch->Events.size()))
        .Msg("Batches queue closed, batch dropped");
  }
}

runtime::Result<std::unique_ptr<Router>> NewRouter(RouterConfig cfg) {
  if (cfg.FilePath.empty()) return runtime::Error::New("FilePath must be provided");
  if (cfg.IncomingBatches == nullptr) return runtime::Error::New("an incoming batches channel must be provided");
  if (cfg.OutgoingBatches == nullptr) return runtime::Error::New("an outgoing batches channel must be provided");
  if (auto err = MakeSpoolDir(cfg.FilePath)) {
    logging::Error().Err(err).Str("file_path", cfg.FilePath).Msg("Impossible to create dir");
    return runtime::Error::Wrap(err, "Impossible to create dir");
  }
  return std::make_unique<Router>(std::move(cfg));
}

void Router::Consume() {
  auto [stop, cancel_stop] = runtime::WithCancel(cfg_.Stop);
  runtime::Context input_closed = cfg_.IncomingBatches->ClosedContext();
  uint64_t hook = input_closed.OnCancel([cancel = cancel_stop] { cancel(); });
  for (;;) {
    BatchPtr batch;
    if (cfg_.IncomingBatches->Recv(batch) != runtime::ChanStatus::kOk) break;
    logging::Debug().Msg("New batch to route");
    routeBatch(std::move(batch), stop);
  }
  if (hook != 0) input_closed.RemoveCallback(hook);
  cancel_stop();
  cfg_.OutgoingBatches->Close();
  logging::Info().Msg("Exiting Router");
}

void Router::routeBatch(BatchPtr batch, const runtime::Context& stop) {
  if (cfg_.Blocking) {
    // A send on an ended context still hands over to a sender waiting now.
    if (cfg_.OutgoingBatches->Send(batch, stop) == runtime::ChanStatus::kOk) return;
    logging::Debug().Msg("Forwarder is not available, saving batch to file");
  } else {
    if (cfg_.OutgoingBatches->TrySend(batch) == runtime::ChanStatus::kOk) return;
    logging::Debug().Msg("Forwarder is not available, saving batch to file");
  }
  try {
    auto saved = SaveToFile(batch->Events, cfg_.FilePath);
    if (!saved.ok()) logging::Error().Err(saved.error()).Msg("Error saving batch to file");
    if (saved.ok() && cfg_.Quota != nullptr) cfg_.Quota->AddedFile(*saved);
    if (saved.ok() && cfg_.Delivered) cfg_.Delivered(batch->First, batch->Events.size());
  } catch (...) {
    logging::Error()
        .Err(runtime::DescribeException(std::current_exception()))
        .Msg("Recovered from panic while saving batch to file");
  }
}

}  // namespace buffer
