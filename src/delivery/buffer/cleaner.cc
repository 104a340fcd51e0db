#include "delivery/buffer/cleaner.h"

#include <sys/stat.h>

#include <utility>

#include "delivery/buffer/spool.h"
#include "kit/runtime/task.h"
#include "platform/logging/log.h"

namespace buffer {

runtime::Result<std::unique_ptr<Cleaner>> NewCleaner(CleanerConfig cfg) {
  if (cfg.FilePath.empty()) return runtime::Error::New("filePath must be provided");
  if (!cfg.Context) return runtime::Error::New("context must be provided");
  if (cfg.Interval == std::chrono::nanoseconds::zero()) cfg.Interval = kDefaultCleanerInterval;
  // A quota of zero or less would delete every file at each run: it means
  // the default instead.
  if (cfg.MaxDirSize <= 0) cfg.MaxDirSize = kDefaultMaxDirSizeMB;
  return std::make_unique<Cleaner>(std::move(cfg));
}

void Cleaner::Monitor() {
  auto next = runtime::SteadyClock::now() + cfg_.Interval;
  while (!cfg_.Context->WaitUntil(next)) {
    CleanIfNeeded();
    next += cfg_.Interval;
    auto now = runtime::SteadyClock::now();
    if (next < now) next = now + cfg_.Interval;  // a slow run skips missed ticks
  }
  logging::Info().Msg("Stopping cleaner");
}

void Cleaner::CleanIfNeeded() {
  try {
    CleanupFailedFiles(cfg_.FilePath);
    auto size = DirSize(cfg_.FilePath);
    if (!size.ok()) {
      logging::Error().Err(size.error()).Msg("Impossible to retrieve directory size");
      return;
    }
    const int64_t quota = cfg_.MaxDirSize * kBytesPerMB;
    if (*size < quota) {
      logging::Debug().Msg("Event directory doesn't need to be cleaned");
      return;
    }
    logging::Info()
        .Int("max_dir_size", cfg_.MaxDirSize)
        .Int("current_dir_size", *size / kBytesPerMB)
        .Msg("Old events must be removed from disk");
    if (auto err = Clean(*size - quota)) logging::Error().Err(err).Msg("Events dir cleanup failed");
  } catch (...) {
    logging::Error()
        .Err(runtime::DescribeException(std::current_exception()))
        .Msg("Recovered from panic while cleaning local events");
  }
}

runtime::Error Cleaner::Clean(int64_t amount) {
  auto files = ListAvailableFiles(cfg_.FilePath);
  if (!files.ok()) return files.error();
  int64_t freed = 0, removed = 0;
  for (const auto& name : *files) {
    int64_t n = removeFile(name);
    if (n >= 0) {
      freed += n;
      ++removed;
    }
    if (freed >= amount) break;
  }
  logging::Info().Int("files", removed).Int("bytes", freed).Msg("Old events removed from disk");
  return runtime::Error();
}

void Cleaner::AddedFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  std::lock_guard<std::mutex> lk(mu_);
  const int64_t quota = cfg_.MaxDirSize * kBytesPerMB;
  if (running_ >= 0) running_ += static_cast<int64_t>(st.st_size);
  if (running_ >= 0 && running_ <= quota) return;
  // Over by the running count (or never measured): measure, as senders
  // delete what they deliver without telling.
  auto size = DirSize(cfg_.FilePath);
  if (!size.ok()) {
    logging::Error().Err(size.error()).Msg("Impossible to retrieve directory size");
    return;
  }
  running_ = *size;
  if (running_ <= quota) return;
  logging::Info()
      .Int("max_dir_size", cfg_.MaxDirSize)
      .Int("current_dir_size", running_ / kBytesPerMB)
      .Msg("Old events must be removed from disk");
  if (auto err = Clean(running_ - quota)) {
    logging::Error().Err(err).Msg("Events dir cleanup failed");
    return;
  }
  auto after = DirSize(cfg_.FilePath);
  running_ = after.ok() ? *after : -1;
}

int64_t Cleaner::removeFile(const std::string& name) {
  std::string path = cfg_.FilePath + "/" + name;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  std::string claimed = MarkFileAsProcessing(path);
  if (claimed.empty()) return -1;  // a sender has it
  RemoveFileOrMarkFailed(claimed);
  return static_cast<int64_t>(st.st_size);
}

}  // namespace buffer
