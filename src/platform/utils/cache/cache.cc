#include "platform/utils/cache/cache.h"

namespace utils {

const runtime::Error& ErrEntryNotFound() {
  static const runtime::Error e = runtime::Error::New("Entry not found");
  return e;
}

const runtime::Error& ErrEntryTooBig() {
  static const runtime::Error e = runtime::Error::New("entry is bigger than max shard size");
  return e;
}

const runtime::Error& ErrInvalidCacheConfig() {
  static const runtime::Error e = runtime::Error::New("invalid cache configuration");
  return e;
}

namespace cache_detail {

size_t ShardHash(size_t key_hash) {
  uint64_t h = key_hash;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<size_t>(h);
}

}  // namespace cache_detail

runtime::Result<std::unique_ptr<Cache>> NewCache(const runtime::Context& ctx, CacheConfig cfg) {
  return NewBasicCache<std::string>(ctx, std::move(cfg));
}

}  // namespace utils
