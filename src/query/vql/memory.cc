#include "query/vql/memory.h"

namespace vql {

std::string BytesText(size_t n) {
  if (n >= (size_t{1} << 20) && n % (size_t{1} << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n >= (size_t{1} << 10) && n % (size_t{1} << 10) == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

bool MemoryPool::Reserve(size_t n) {
  size_t cur = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || cur > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

void MemoryPool::Return(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

MemoryBudget::MemoryBudget(size_t limit, std::shared_ptr<MemoryPool> pool) : limit_(limit), pool_(std::move(pool)) {}

MemoryBudget::~MemoryBudget() {
  if (pool_ && reserved_ > 0) pool_->Return(reserved_);
}

bool MemoryBudget::Grow() {
  size_t need = (used() - reserved_ + kChunk - 1) / kChunk * kChunk;
  if (pool_ && !pool_->Reserve(need)) return false;
  reserved_ += need;
  return true;
}

void MemoryBudget::GiveBack() {
  // Keep one chunk beyond what is used, so that a count going up and down
  // around a chunk's edge does not touch the pool each time.
  size_t keep = (used() + kChunk - 1) / kChunk * kChunk + kChunk;
  if (reserved_ <= keep) return;
  if (pool_) pool_->Return(reserved_ - keep);
  reserved_ = keep;
}

}  // namespace vql
