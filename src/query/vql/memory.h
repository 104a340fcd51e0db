// The memory queries may use, counted in bytes: a budget per evaluation,
// and a pool that every evaluation running at once draws from, so that
// neither one query nor many together can take the agent's memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace vql {

// One query's budget: what it holds (LETs, rows kept by GROUP BY and ORDER
// BY, queries used as values, aggregates, the row being handed over) and
// what it builds for the row at hand, together.
inline constexpr size_t kQueryMemoryBytes = size_t{128} << 20;
// All queries at once. Beside the engines, the runner and the result
// sender hold a copy or two of a result while it is written and sent, so
// the agent's own growth stays a small multiple of this.
inline constexpr size_t kAllQueriesMemoryBytes = size_t{256} << 20;

// "128 MiB", "1000 bytes": how a limit is named in an error.
std::string BytesText(size_t n);

// The bytes every evaluation sharing this pool may hold together; shared
// between threads.
class MemoryPool {
 public:
  explicit MemoryPool(size_t limit = kAllQueriesMemoryBytes) : limit_(limit) {}
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;

  size_t limit() const { return limit_; }
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  // Takes `n` bytes when they fit under the limit.
  bool Reserve(size_t n);
  void Return(size_t n);

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// One evaluation's count, used by its thread alone. Held bytes stay until
// released; transient ones (built for the work at hand) until the row,
// item or statement that made them is done (Reset to the Mark taken
// before it). A count that passes a limit is kept (the caller stops the
// evaluation, and releases what it holds as usual).
class MemoryBudget {
 public:
  enum class Status { kOk, kQueryLimit, kPoolLimit };

  MemoryBudget(size_t limit, std::shared_ptr<MemoryPool> pool);
  ~MemoryBudget();
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  Status Hold(size_t n) {
    held_ += n;
    return Check();
  }
  void Release(size_t n) {
    held_ -= n;
    if (reserved_ > used() + 4 * kChunk) GiveBack();
  }
  Status Build(size_t n) {
    transient_ += n;
    return Check();
  }
  size_t Mark() const { return transient_; }
  void Reset(size_t mark) {
    if (mark >= transient_) return;
    transient_ = mark;
    if (reserved_ > used() + 4 * kChunk) GiveBack();
  }

  size_t used() const { return held_ + transient_; }
  size_t held() const { return held_; }
  size_t limit() const { return limit_; }
  const std::shared_ptr<MemoryPool>& pool() const { return pool_; }

 private:
  // Bytes are taken from the pool in chunks, so that the shared counter
  // is touched about once per chunk of growth.
  static constexpr size_t kChunk = size_t{1} << 20;
  Status Check() {
    if (used() > limit_) return Status::kQueryLimit;
    if (used() > reserved_ && !Grow()) return Status::kPoolLimit;
    return Status::kOk;
  }
  bool Grow();
  void GiveBack();

  const size_t limit_;
  std::shared_ptr<MemoryPool> pool_;
  size_t held_ = 0;
  size_t transient_ = 0;
  size_t reserved_ = 0;  // taken from the pool (without a pool: no bound of its own)
};

}  // namespace vql
