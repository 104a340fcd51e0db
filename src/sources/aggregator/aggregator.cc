#include "sources/aggregator/aggregator.h"

#include "kit/json/escape.h"
#include "kit/runtime/ticker.h"
#include "kit/text/time.h"
#include "platform/logging/log.h"
#include "sources/aggregator/json_path.h"

namespace aggregator {

CacheConfig DefaultCacheConfig(size_t size_mb) {
  CacheConfig c;
  c.shards = 32;
  c.life_window_s = 900;
  c.clean_window = std::chrono::seconds(1);
  c.max_entries_in_window = 2000;
  c.max_entry_size = 1600;
  c.hit_counts = true;
  c.hard_max_cache_size_mb = size_mb;
  return c;
}

Aggregator::Aggregator(runtime::Context ctx, std::shared_ptr<EventAggregation> metadata, Output& out, size_t size_mb,
                       Options opts)
    : ctx_(std::move(ctx)), metadata_(std::move(metadata)), out_(out), opts_(std::move(opts)) {
  CacheConfig cfg = opts_.cache ? *opts_.cache : DefaultCacheConfig(size_mb);
  if (opts_.cache_clock) cfg.clock = opts_.cache_clock;
  cfg.on_remove = [this](const std::string& key, const Stored& stored, uint32_t hits, utils::RemoveReason) {
    OnRemove(key, stored, hits);
  };
  auto c = utils::NewBasicCache(ctx_, std::move(cfg));
  if (!c.ok()) {
    logging::Error().Err(c.error()).Msg("impossible to instantiate the aggregator");
    return;
  }
  cache_ = std::move(*c);
}

Aggregator::~Aggregator() {
  if (cache_) cache_->Close();
}

std::unique_ptr<Aggregator> New(runtime::Context ctx, std::shared_ptr<EventAggregation> metadata, Output& out,
                                size_t size_mb, Options opts) {
  return std::make_unique<Aggregator>(std::move(ctx), std::move(metadata), out, size_mb, std::move(opts));
}

std::string Aggregator::Now() const {
  auto t = opts_.now ? opts_.now() : std::chrono::system_clock::now();
  return text::FormatRfc3339Nano(t);
}

// True when timestamp `a` is later than `b`. Both are UTC texts of one
// shape ("2006-01-02T15:04:05[.fraction]Z") whose fraction has no trailing
// zeros, so the fractions are compared digit by digit as if padded.
bool LaterTimestamp(std::string_view a, std::string_view b) {
  constexpr size_t kSeconds = 19;  // "2006-01-02T15:04:05"
  if (a.size() < kSeconds || b.size() < kSeconds) return a > b;
  if (int c = a.substr(0, kSeconds).compare(b.substr(0, kSeconds)); c != 0) return c > 0;
  auto fraction = [](std::string_view t) {
    t.remove_prefix(kSeconds);
    if (!t.empty() && t.front() == '.') t.remove_prefix(1);
    size_t digits = 0;
    while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
    return t.substr(0, digits);
  };
  std::string_view fa = fraction(a), fb = fraction(b);
  for (size_t i = 0; i < std::max(fa.size(), fb.size()); ++i) {
    char ca = i < fa.size() ? fa[i] : '0', cb = i < fb.size() ? fb[i] : '0';
    if (ca != cb) return ca > cb;
  }
  return false;
}

runtime::Error Aggregator::Send(std::string bytes) {
  event::RawEvent raw(std::move(bytes));
  return Send(raw);
}

runtime::Error Aggregator::Send(event::RawEvent& raw) {
  auto st = out_.Send(raw);
  if (st != runtime::ChanStatus::kOk) {
    return runtime::Error::New(std::string("cannot send event: ") + runtime::ChanStatusName(st));
  }
  if (opts_.activity) opts_.activity->Touch();
  return runtime::Error();
}

runtime::Error Aggregator::Aggregate(event::ECSEvent* ev) {
  if (!cache_ || !metadata_->CanBeAggregated(*ev)) {
    auto raw = ev->ToRawEvent();
    if (!raw.ok()) return raw.error();
    return Send(*raw);
  }
  const std::string key_text = metadata_->AggregationKey(*ev);
  const utils::CacheKey key = utils::KeyOf(key_text);
  const size_t stripe = key.hash % kStripes;
  event::RawEvent sent;
  {
    // The look-up and the store of a first event are one step per key:
    // otherwise events of one key handled at the same moment by several
    // workers would all be sent as firsts, and a repeat arriving while the
    // first waits to be sent would be sent too.
    std::lock_guard<std::mutex> lk(firstMu_[stripe]);
    // A repeat: counted, nothing sent. Only repeats note their time: the
    // first event's is the start stored with it, which the end is never
    // before. Workers hand events on in no fixed order: the end is the
    // latest time seen, not the time of the event handled last.
    const bool repeat = cache_->HitWith(key, [ev](Stored& s) {
      if (s.end.empty() || LaterTimestamp(ev->Timestamp, s.end)) s.end = ev->Timestamp;
    });
    if (repeat) {
      ev->Reset();
      return runtime::Error();
    }
    // Stored as encoded, behind its start time: the summary's fields are
    // added only when a summary is sent.
    Stored stored;
    stored.text = ev->Timestamp;
    auto raw = ev->ToRawEvent();
    if (!raw.ok()) return raw.error();
    sent = std::move(*raw);
    stored.text.reserve(stored.text.size() + 1 + sent.bytes().size());
    stored.text.append(1, '\n').append(sent.bytes());
    if (auto err = cache_->Set(key, std::move(stored))) {
      if (auto serr = Send(sent)) return serr;
      return err;
    }
  }
  if (auto err = Send(sent)) {
    // Never sent: no summary may follow for it.
    (void)cache_->Delete(key);
    return err;
  }
  return runtime::Error();
}

void Aggregator::OnRemove(const std::string& key, const Stored& stored, uint32_t hits) {
  if (hits == 0) return;
  // No summary after the flush at stop: it took every entry stored before
  // it, so one leaving later holds only events handled after the stop.
  if (flushed_.load(std::memory_order_acquire)) return;
  // What the first event stored: its start time, a newline, its JSON.
  const std::string& text = stored.text;
  const size_t cut = text.find('\n');
  if (cut == std::string::npos) {
    logging::Error().Str("key", key).Msg("impossible to set event start");
    return;
  }
  const std::string_view start = std::string_view(text).substr(0, cut);
  // The latest time of the key's events: the first one's or a repeat's.
  std::string end;
  if (!stored.end.empty()) {
    end = LaterTimestamp(start, stored.end) ? std::string(start) : stored.end;
  } else {
    end = Now();
  }
  auto started = SetJSONPath(std::string_view(text).substr(cut + 1), "event.start", json::Quote(start));
  if (!started.ok()) {
    logging::Error().Err(started.error()).Msg("impossible to set event start");
    return;
  }
  auto counted = SetJSONPath(*started, "queltaio.repeat.count", std::to_string(hits));
  if (!counted.ok()) {
    logging::Error().Err(counted.error()).Msg("impossible to set event count");
    return;
  }
  auto ended = SetJSONPath(*counted, "event.end", json::Quote(end));
  if (!ended.ok()) {
    logging::Error().Err(ended.error()).Msg("impossible to set event end");
    return;
  }
  auto stamped = SetJSONPath(*ended, "@timestamp", json::Quote(end));
  if (!stamped.ok()) {
    logging::Error().Err(stamped.error()).Msg("impossible to set event timestamp");
    return;
  }
  if (auto err = Send(std::move(*stamped))) {
    logging::Error().Err(err).Str("key", key).Msg("impossible to send aggregated event");
  }
}

void Aggregator::Flush() {
  if (!cache_) return;
  // The entries are taken out, not copied: the clean-up's last round may
  // still be running, and an entry it expired after the copy was made would
  // be summarised twice. An entry is summarised by whichever removes it.
  cache_->RemoveAll(
      [this](const std::string& key, const Stored& stored, uint32_t hits) { OnRemove(key, stored, hits); });
  flushed_.store(true, std::memory_order_release);
}

void Aggregator::Monitor() {
  if (!cache_) {
    ctx_.Wait();
    return;
  }
  runtime::Ticker ticker(opts_.stats_period);
  while (ticker.Wait(ctx_)) {
    logging::Info()
        .Int("CachedItems", static_cast<int64_t>(cache_->Len()))
        .Int("CacheSize", static_cast<int64_t>(cache_->Capacity()))
        .Msg("Aggregation statistics");
  }
  Flush();
}

}  // namespace aggregator
