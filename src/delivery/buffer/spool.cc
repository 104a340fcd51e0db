#include "delivery/buffer/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <random>

#include "platform/logging/log.h"
#include "platform/utils/file.h"

namespace buffer {

namespace {

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes a complete file next to `path` (as path + ".tmp", which the
// recovery at start recognises) and renames it there. With `no_replace`,
// an existing `path` is left alone and EEXIST is reported.
runtime::Error WriteAtomic(const std::string& path, std::string_view bytes, bool no_replace, bool& exists,
                           const std::string& temp_path = "") {
  utils::AtomicWriteOptions opts;
  opts.mode = kSpoolFileMode;
  opts.temp_path = temp_path.empty() ? path + kTmpSuffix : temp_path;
  opts.no_replace = no_replace;
  // A spool directory removed underneath us is made again.
  opts.remake_dir = [&path] { return !MakeSpoolDir(utils::DirName(path)); };
  utils::AtomicWriteStep step = utils::AtomicWriteStep::kNone;
  runtime::Error err = utils::WriteFileAtomic(path, bytes, opts, &step);
  exists = no_replace && err.sys_errno() == EEXIST;
  if (err && !exists) {
    logging::Error().Err(err).Msg(step == utils::AtomicWriteStep::kRename ? "Error renaming file"
                                                                          : "Error saving file to disk");
  }
  return err;
}

}  // namespace

std::string GenerateFileName() {
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<int> dist(0, 9999);
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return "events_" + std::to_string(ns) + "_" + std::to_string(dist(gen)) + ".json";
}

runtime::Error WriteFileAtomicForTest(const std::string& path, std::string_view bytes) {
  bool exists = false;
  return WriteAtomic(path, bytes, false, exists);
}

runtime::Result<std::string> SaveToFile(const std::vector<event::RawEvent>& events, const std::string& dir) {
  std::string body;
  event::AppendEventsArray(body, events);
  // A fresh name can only collide with another writer of the same
  // nanosecond and random part; take a new name rather than overwrite.
  for (int attempt = 0;; ++attempt) {
    std::string path = Join(dir, GenerateFileName());
    bool exists = false;
    runtime::Error err = WriteAtomic(path, body, true, exists);
    if (!err) return path;
    if (!exists || attempt >= 10) {
      if (exists) logging::Error().Err(err).Msg("Error saving file to disk");
      return err;
    }
  }
}

runtime::Result<std::string> SaveToClaimedFile(const std::vector<event::RawEvent>& events, const std::string& dir) {
  std::string body;
  event::AppendEventsArray(body, events);
  for (int attempt = 0;; ++attempt) {
    std::string ready = Join(dir, GenerateFileName());
    bool exists = false;
    // The temporary file carries the ready name, so a crash mid-write is
    // completed (or dropped) by the recovery like any other spool write.
    runtime::Error err = WriteAtomic(ready + kProcessingSuffix, body, true, exists, ready + kTmpSuffix);
    if (!err) return ready + kProcessingSuffix;
    if (!exists || attempt >= 10) {
      if (exists) logging::Error().Err(err).Msg("Error saving file to disk");
      return err;
    }
  }
}

runtime::Result<std::vector<std::string>> ListAvailableFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return runtime::ErrnoError("open directory " + dir, errno);
  std::vector<std::string> names;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view name(ent->d_name);
    if (!name.ends_with(".json")) continue;
    if (ent->d_type == DT_DIR) continue;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string MarkFileAsProcessing(const std::string& path) {
  std::string claimed = path + kProcessingSuffix;
  // No replace: a stale claimed name must not be overwritten by a new claim.
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, claimed.c_str(), RENAME_NOREPLACE) != 0) return "";
  return claimed;
}

void UnmarkFileAsProcessing(const std::string& path) {
  std::string_view suffix(kProcessingSuffix);
  if (!path.ends_with(suffix)) return;
  std::string ready = path.substr(0, path.size() - suffix.size());
  if (::rename(path.c_str(), ready.c_str()) != 0) {
    logging::Error()
        .Err(runtime::ErrnoError("rename " + path, errno))
        .Str("FilePath", path)
        .Msg("Failed to unmark file as processing");
  }
}

void RemoveFileOrMarkFailed(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return;
  logging::Error()
      .Err(runtime::ErrnoError("remove " + path, errno))
      .Str("FilePath", path)
      .Msg("Impossible to remove file from disk");
  std::string failed = path + kFailedSuffix;
  if (::rename(path.c_str(), failed.c_str()) != 0) {
    logging::Error()
        .Err(runtime::ErrnoError("rename " + path, errno))
        .Str("FilePath", path)
        .Msg("Could not mark file as failed");
  }
}

void CleanupFailedFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    logging::Error()
        .Err(runtime::ErrnoError("open directory " + dir, errno))
        .Msg("Failed to read directory for cleanup");
    return;
  }
  std::vector<std::string> failed;
  while (struct dirent* ent = ::readdir(d)) {
    if (std::string_view(ent->d_name).ends_with(kFailedSuffix)) failed.emplace_back(ent->d_name);
  }
  ::closedir(d);
  for (const auto& name : failed) {
    std::string path = Join(dir, name);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) {
      logging::Error().Err(ec.message()).Str("FilePath", path).Msg("Failed to cleanup failed file");
    }
  }
}

runtime::Result<int64_t> DirSize(const std::string& dir) {
  namespace fs = std::filesystem;
  int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return runtime::Error::New("walk " + dir + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) {
      if (sec == std::errc::no_such_file_or_directory) continue;
      return runtime::Error::New("stat " + it->path().string() + ": " + sec.message());
    }
    if (fs::is_directory(st)) continue;
    struct stat s {};
    if (::lstat(it->path().c_str(), &s) != 0) {
      if (errno == ENOENT) continue;
      return runtime::ErrnoError("stat " + it->path().string(), errno);
    }
    total += static_cast<int64_t>(s.st_size);
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return runtime::Error::New("walk " + dir + ": " + ec.message());
  }
  return total;
}

// No cap: a spool file is a batch the agent wrote itself and must be read whole.
runtime::Result<std::string> ReadWholeFile(const std::string& path) {
  return utils::ReadSmallFile(path, std::numeric_limits<size_t>::max());
}

runtime::Result<std::vector<event::RawEvent>> DecodeSpoolFile(std::string_view content) {
  return event::DecodeEventsArray(content);
}

runtime::Error MakeSpoolDir(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p(dir);
  // Create each missing level with the spool mode.
  fs::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (cur.empty() || part == "/") continue;
    if (::mkdir(cur.c_str(), kSpoolDirMode) != 0) {
      int e = errno;
      if (e == EEXIST) {
        struct stat st {};
        if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return runtime::ErrnoError("mkdir " + cur.string(), ENOTDIR);
      }
      return runtime::ErrnoError("mkdir " + cur.string(), e);
    }
  }
  return runtime::Error();
}

int RecoverSpoolDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> names;
  while (struct dirent* ent = ::readdir(d)) names.emplace_back(ent->d_name);
  ::closedir(d);
  int recovered = 0;
  const std::string_view proc(kProcessingSuffix), tmp(kTmpSuffix);
  for (const auto& name : names) {
    std::string path = Join(dir, name);
    if (name.ends_with(proc)) {
      std::string ready = path.substr(0, path.size() - proc.size());
      if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, ready.c_str(), RENAME_NOREPLACE) == 0) {
        ++recovered;
        logging::Info().Str("file_path", ready).Msg("Interrupted spool file returned to the queue");
      } else {
        logging::Error()
            .Err(runtime::ErrnoError("rename " + path, errno))
            .Str("FilePath", path)
            .Msg("Failed to unmark file as processing");
      }
    } else if (name.ends_with(tmp)) {
      std::string final_path = path.substr(0, path.size() - tmp.size());
      auto content = ReadWholeFile(path);
      bool whole = content.ok() && final_path.ends_with(".json") && event::DecodeEventsArray(*content).ok();
      if (whole && ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) == 0) {
        ++recovered;
        logging::Info().Str("file_path", final_path).Msg("Completed spool file returned to the queue");
      } else {
        ::unlink(path.c_str());
        logging::Warn().Str("file_path", path).Msg("Removed incomplete spool file");
      }
    }
  }
  if (recovered > 0) SyncDir(dir);
  return recovered;
}

}  // namespace buffer
