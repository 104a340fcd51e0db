// The repeat aggregator: folds repeated events into one summary.
//
// The first event of a key is encoded once, sent at once and kept as
// encoded, behind its start time, in a byte cache; further events of the
// key are counted (the cache's hit count, no copy read) and dropped. When
// the copy leaves the cache (its life window of 15 minutes, lack of room,
// or the flush at stop) and there were repeats, the copy is sent with
// "event.start", "queltaio.repeat.count", "event.end" and "@timestamp"
// set.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "event/activity.h"
#include "event/event.h"
#include "kit/runtime/channel.h"
#include "kit/runtime/context.h"
#include "kit/runtime/error.h"
#include "platform/utils/cache/cache.h"

namespace aggregator {

// The collector's folding rules.
class EventAggregation {
 public:
  virtual ~EventAggregation() = default;
  // The key under which repeats are counted.
  virtual std::string AggregationKey(const event::ECSEvent& ev) = 0;
  // Whether the event takes part in folding.
  virtual bool CanBeAggregated(const event::ECSEvent& ev) = 0;
};

using Output = runtime::Channel<event::RawEvent>;

struct Options {
  // Seconds clock of the cache; nullptr: the Unix time.
  utils::CacheClock cache_clock;
  // Wall clock for "event.end" when no last time is recorded.
  std::function<std::chrono::system_clock::time_point()> now;
  // Replaces the cache settings (tests: small caps, one shard, a failing
  // configuration); the removal callback is always the aggregator's.
  std::optional<utils::CacheConfig> cache;
  // Period of the statistics line.
  std::chrono::nanoseconds stats_period = std::chrono::hours(1);
  // Touched for every event sent (the inactivity watcher's view); optional.
  std::shared_ptr<event::Activity> activity;
};

class Aggregator {
 public:
  // Prefer New(); `out` must outlive the aggregator.
  Aggregator(runtime::Context ctx, std::shared_ptr<EventAggregation> metadata, Output& out, size_t size_mb,
             Options opts);
  ~Aggregator();
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  // Consumes the event (serialised or released) and, for a first event or
  // one that is not folded, sends it on the output queue, waiting until it
  // is taken. Returns serialisation, edit and store failures, and a closed
  // output queue.
  runtime::Error Aggregate(event::ECSEvent* ev);

  // The background task: logs the statistics line every period and, when
  // the context ends, sends the pending summaries and returns. Run it on a
  // task of its own (TaskGroup::Go); the group's Wait covers the flush.
  void Monitor();

  // For tests, which drive the cache's clean-up: the cache (nullptr
  // without one).
  bool HasCacheForTest() const { return cache_ != nullptr; }
  utils::Cache* CacheForTest() { return cache_.get(); }
  // Entries stored and bytes of storage (the statistics line's figures).
  size_t CachedItems() const { return cache_ ? cache_->Len() : 0; }
  size_t CacheSize() const { return cache_ ? cache_->Capacity() : 0; }

 private:
  void OnRemove(const std::string& key, const std::string& text, uint32_t hits);
  void Flush();
  runtime::Error Send(std::string bytes);
  runtime::Error Send(event::RawEvent& raw);
  std::string Now() const;
  static size_t StripeOf(const std::string& key);
  void PutEnd(size_t stripe, const std::string& key, const std::string& time);
  std::optional<std::string> TakeEnd(const std::string& key);

  runtime::Context ctx_;
  std::shared_ptr<EventAggregation> metadata_;
  Output& out_;
  Options opts_;
  std::unique_ptr<utils::Cache> cache_;

  // Latest "@timestamp" of a key's repeats, striped to keep the repeat path
  // cheap.
  struct EndStripe {
    std::mutex mu;
    std::unordered_map<std::string, std::string> times;
  };
  static constexpr size_t kStripes = 32;
  std::array<EndStripe, kStripes> ends_;
  // Serialises the first-event decision per key stripe.
  std::array<std::mutex, kStripes> firstMu_;
  std::atomic<bool> flushed_{false};
};

// True when UTC timestamp text `a` ("2006-01-02T15:04:05.999Z" shape,
// trailing fraction zeros cut) is later than `b`.
bool LaterTimestamp(std::string_view a, std::string_view b);

// The audit collector's aggregator uses 25 MB, the DNS collector's 100 MB.
std::unique_ptr<Aggregator> New(runtime::Context ctx, std::shared_ptr<EventAggregation> metadata, Output& out,
                                size_t size_mb, Options opts = {});

// The cache settings of an aggregator of `size_mb` MB.
utils::CacheConfig DefaultCacheConfig(size_t size_mb);

}  // namespace aggregator
