// The tail reader: follows one file as it grows and hands each line, with
// its number and the raw byte offset just after it, to a consumer through
// a hand-off queue. At the end of the file it waits for a change from its
// watcher and reads on; it starts again at the beginning of a truncated
// file and, with ReOpen, reopens a file that was deleted or moved away as
// soon as a file of that name exists again (after reading the old one to
// its end). Files in other character sets are decoded to UTF-8.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kit/runtime/channel.h"
#include "kit/runtime/error.h"
#include "sources/tail/charset.h"
#include "sources/watch/watch.h"

namespace tail {

struct SeekInfo {
  int64_t Offset = 0;
  int Whence = 0;  // 0 from the start, 1 from the current position, 2 from the end
};

struct Line {
  std::string Text;  // without its trailing CR and LF characters
  int64_t Num = 0;   // counted from 1 since the file was last opened
  SeekInfo Seek;     // the raw position just after the line, whence 0
  std::chrono::system_clock::time_point Time;
  runtime::Error Err;
};

// Where the tail's own messages go ("Waiting for %s to appear...", ...).
using Logger = std::function<void(const std::string& message)>;
// Standard error, each line prefixed with the local date and time.
Logger DefaultLogger();
// Drops everything.
Logger DiscardLogger();

struct Config {
  std::optional<SeekInfo> Location;  // applied once, when the tail starts
  bool ReOpen = false;               // reopen after deletion or rename; requires Follow
  bool Poll = false;                 // the polling watcher (the only one in this build)
  bool Follow = false;               // wait for more data at the end of the file
  Logger Log;                        // empty: DefaultLogger()
  std::string Encoding;              // character-set name; empty: detect
};

// A line longer than this (in raw bytes) is delivered in parts of this
// size, each with its exact raw offset, so a file without line feeds cannot
// exhaust memory.
inline constexpr size_t kMaxLineBytes = 1 << 20;

// The file is gone and is not to be reopened, or the tail is dying.
const runtime::Error& ErrStop();  // "tail should now stop"

class Tail {
 public:
  ~Tail();
  Tail(const Tail&) = delete;
  Tail& operator=(const Tail&) = delete;

  const std::string& Filename() const { return filename_; }
  // The lines, handed over one at a time; closed when the tail ends.
  runtime::Channel<Line>& Lines() { return lines_; }
  // The raw position after the last line read (0 with no open file).
  runtime::Result<int64_t> Tell() const;
  // Kills the tail with no reason, waits for its end and returns the
  // recorded reason.
  runtime::Error Stop();
  // The lifecycle handle: Dying, Wait, Err.
  watch::Tomb& Tomb() { return tomb_; }

 private:
  friend runtime::Result<std::unique_ptr<Tail>> TailFile(const std::string& filename, Config cfg);
  Tail(std::string filename, Config cfg);

  // One read step's outcome.
  enum class Read { kLine, kEof, kError };
  void TailFileSync();
  runtime::Error Run();
  Read ReadLine(std::string* text, runtime::Error* err);
  // Hands one line over; false when the tail is dying.
  bool SendLine(std::string text);
  runtime::Error WaitForChanges();
  // Reads the open file to its end and hands its lines over (the file was
  // replaced or removed: what was written before is still delivered).
  runtime::Error Drain();
  runtime::Error Reopen();
  void OpenReader();
  runtime::Error SeekTo(SeekInfo pos);
  void CloseFile();
  void Log(const std::string& message) { cfg_.Log(message); }

  const std::string filename_;
  Config cfg_;
  // A hand-off: the tail reads no further than its consumer has taken.
  runtime::Channel<Line> lines_{0};
  watch::Tomb tomb_;
  std::unique_ptr<watch::FileWatcher> watcher_;
  std::shared_ptr<watch::FileChanges> changes_;

  // The open file and what has been read from it but not handed over
  // (the tail's own thread only; Tell reads consumed_ from any thread).
  int fd_ = -1;
  watch::FileId id_;
  std::atomic<int64_t> consumed_{0};  // raw offset after the last line taken
  std::string buf_;                   // read buffer; bytes [start_, end_) are read but not taken
  size_t start_ = 0, end_ = 0;
  std::unique_ptr<Decoder> decoder_;
  std::string decoded_;

  int64_t line_num_ = 0;
  std::thread task_;
};

// Starts a tail of `filename`. Fails when the settings contradict
// themselves (ReOpen without Follow, Poll clear: only the polling watcher
// is built) or when Encoding is set to a name the IANA index does not hold.
runtime::Result<std::unique_ptr<Tail>> TailFile(const std::string& filename, Config cfg);

}  // namespace tail
