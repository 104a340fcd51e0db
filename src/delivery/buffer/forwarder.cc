#include "delivery/buffer/forwarder.h"

#include <system_error>
#include <utility>

#include "delivery/buffer/cleaner.h"
#include "delivery/buffer/spool.h"
#include "delivery/buffer/thread_mark.h"
#include "kit/runtime/backoff.h"
#include "kit/runtime/task.h"
#include "platform/logging/log.h"

namespace buffer {

runtime::Result<std::unique_ptr<Forwarder>> NewForwarder(ForwarderConfig cfg) {
  if (cfg.FilePath.empty()) return runtime::Error::New("filePath must be provided");
  if (!cfg.Context) return runtime::Error::New("context must be provided");
  if (cfg.Shipper == nullptr) return runtime::Error::New("a shipper must be provided");
  if (cfg.Batches == nullptr) return runtime::Error::New("a batches channel must be provided");
  if (cfg.BackoffMaxInterval <= std::chrono::nanoseconds::zero()) cfg.BackoffMaxInterval = std::chrono::seconds(60);
  if (cfg.BackoffInitialInterval <= std::chrono::nanoseconds::zero())
    cfg.BackoffInitialInterval = std::chrono::milliseconds(500);
  if (cfg.BackoffMaxElapsedTime < std::chrono::nanoseconds::zero())
    cfg.BackoffMaxElapsedTime = std::chrono::nanoseconds::zero();
  if (cfg.NumConsumers <= 0) cfg.NumConsumers = 1;
  return std::make_unique<Forwarder>(std::move(cfg));
}

void Forwarder::Consume() {
  const void* own = OwnQueue();
  {
    runtime::TaskGroup senders;
    // One sender runs on this thread: a system that gives no further
    // thread leaves fewer senders, never none.
    for (int i = 1; i < cfg_.NumConsumers; ++i) {
      try {
        senders.Go([this, own] {
          ScopedOwnQueue mark(own);
          consume();
        });
      } catch (const std::system_error& e) {
        logging::Error().Err(e.what()).Int("senders", i).Msg("Could not start every sender");
        break;
      }
    }
    consume();
    senders.Wait();
  }
  consumeRemainingBatches();
}

void Forwarder::acknowledge(Work& w) {
  if (!w.from_queue || w.acknowledged) return;
  w.acknowledged = true;
  if (cfg_.Delivered) cfg_.Delivered(w.first, w.events.size());
}

void Forwarder::consume() {
  for (;;) {
    if (cfg_.Context->Done()) return;
    Work w;
    Got got = getEventsToSend(w);
    if (got == Got::kEnd) return;
    if (got == Got::kNone) continue;
    runtime::Error err = sendEvents(w);
    postSendEvent(w, err);
  }
}

std::string Forwarder::getFileToSend() {
  auto files = ListAvailableFiles(cfg_.FilePath);
  if (!files.ok()) {
    logging::Error().Err(files.error()).Msg("Impossible to list files from disk");
    return "";
  }
  for (const auto& name : *files) {
    std::string claimed = MarkFileAsProcessing(cfg_.FilePath + "/" + name);
    if (!claimed.empty()) return claimed;
  }
  return "";
}

Forwarder::Got Forwarder::getEventsToSend(Work& w) {
  std::string path = getFileToSend();
  if (!path.empty()) {
    logging::Debug().Str("file_path", path).Msg("Got a batch through a file");
    auto content = ReadWholeFile(path);
    if (!content.ok()) {
      logging::Error().Err(content.error()).Str("FilePath", path).Msg("Impossible read file from disk");
      // Release the claim so the file is tried again rather than stranded;
      // pause so a lasting read error does not spin.
      UnmarkFileAsProcessing(path);
      runtime::SleepFor(*cfg_.Context, cfg_.BackoffInitialInterval);
      return Got::kNone;
    }
    auto events = DecodeSpoolFile(*content);
    if (!events.ok()) {
      logging::Error()
          .Err(events.error())
          .Str("FilePath", path)
          .Str("FileContent", *content)
          .Msg("Impossible to unmarshall events from file");
      RemoveFileOrMarkFailed(path);
      return Got::kNone;
    }
    w.path = std::move(path);
    w.events = std::move(*events);
    return Got::kWork;
  }
  // A batch spooled while this sender was between its look at the
  // directory and this wait would otherwise sit on disk until the next
  // batch arrives: look again now and then.
  BatchPtr batch;
  auto st = cfg_.Batches->Recv(batch, runtime::Context::Background(), runtime::SteadyClock::now() + kIdleSpoolRecheck);
  if (st == runtime::ChanStatus::kTimeout) return Got::kNone;
  if (st != runtime::ChanStatus::kOk) return Got::kEnd;
  w.events = std::move(batch->Events);
  w.first = batch->First;
  w.from_queue = true;
  return Got::kWork;
}

runtime::Error Forwarder::sendEvents(Work& w) {
  const std::vector<event::RawEvent>& events = w.events;
  logging::Debug().Msg("Sending events using the shipper");
  runtime::ExponentialBackOff::Settings s;
  s.initial_interval = cfg_.BackoffInitialInterval;
  s.max_interval = cfg_.BackoffMaxInterval;
  s.max_elapsed_time = cfg_.BackoffMaxElapsedTime;
  s.randomization_factor = 0.5;
  s.multiplier = 1.5;
  runtime::ExponentialBackOff backoff(s);
  const runtime::Context& ctx = *cfg_.Context;
  for (;;) {
    shipper::Acknowledgment ack = cfg_.Shipper->Send(events);
    if (!ack.Error) {
      acknowledge(w);
      return runtime::Error();
    }
    if (!ack.Retryable) {
      logging::Error().Err(ack.Error).Msg("Non retryable error returned by the shipper");
      // Refused for good: sending it again would be refused again.
      acknowledge(w);
      return runtime::Error();
    }
    if (w.path.empty()) {
      // Held only in memory, the batch would die with the process however
      // long the outage lasts.
      auto saved = SaveToClaimedFile(events, cfg_.FilePath);
      if (saved.ok()) {
        if (cfg_.Quota != nullptr) cfg_.Quota->AddedFile(*saved);
        w.path = std::move(*saved);
        acknowledge(w);
      } else {
        logging::Error().Err(saved.error()).Msg("Error saving batch to file");
      }
    }
    if (ctx.Done()) return ctx.Err();
    runtime::Duration wait = backoff.NextBackOff();
    if (wait == runtime::ExponentialBackOff::kStop) return ack.Error;
    if (!runtime::SleepFor(ctx, wait)) return ctx.Err();
  }
}

void Forwarder::postSendEvent(Work& w, const runtime::Error& err) {
  if (!err) {
    if (!w.path.empty()) RemoveFileOrMarkFailed(w.path);
    return;
  }
  if (!err.Is(runtime::Canceled()) && !err.Is(runtime::DeadlineExceeded())) {
    logging::Error().Err(err).Msg("Sending events failed");
  }
  if (!w.path.empty()) {
    UnmarkFileAsProcessing(w.path);
    return;
  }
  if (spool(w.events)) acknowledge(w);
}

bool Forwarder::spool(const std::vector<event::RawEvent>& events) {
  auto saved = SaveToFile(events, cfg_.FilePath);
  if (!saved.ok()) {
    logging::Error().Err(saved.error()).Msg("Error saving batch to file");
    return false;
  }
  if (cfg_.Quota != nullptr) cfg_.Quota->AddedFile(*saved);
  return true;
}

void Forwarder::consumeRemainingBatches() {
  for (;;) {
    BatchPtr batch;
    if (cfg_.Batches->Recv(batch) != runtime::ChanStatus::kOk) return;
    if (spool(batch->Events) && cfg_.Delivered) cfg_.Delivered(batch->First, batch->Events.size());
  }
}

}  // namespace buffer
