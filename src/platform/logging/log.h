// The process-wide structured logger.
//
// Every entry is one JSON object per line with keys in this order: "level",
// the call's own fields in call order ("stack" first when asked for),
// "time", "caller" (only when the configured level is debug or trace), and
// "message". Usage:
//
//   logging::Info().Str("path", p).Err(err).Msg("Could not open file");
//
// A call below the active level costs one atomic load: no field is built.
// A "fatal" entry ends the process with status 1 after it is written; a
// "panic" entry throws logging::PanicError carrying the message.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kit/runtime/error.h"

namespace runtime {
template <typename T>
class Channel;
}  // namespace runtime

namespace logging {

enum class Level : int8_t {
  kTrace = -1,
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kFatal = 4,
  kPanic = 5,
  kNoLevel = 6,
  kDisabled = 7,
};

// "trace", "debug", ... ("" for kNoLevel and kDisabled).
std::string_view LevelName(Level l);
// A level name in any letter case, "disabled", or a level number.
std::optional<Level> ParseLevel(std::string_view text);

// An output of the logger. Write gets one complete line (with its final
// line break) and the entry's level. Implementations serialise themselves.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(Level level, std::string_view line) = 0;
  // What the logger calls: an output that can fail overrides it, and the
  // logger reports the failure on standard error and goes on with the
  // other outputs.
  virtual runtime::Error WriteLevel(Level level, std::string_view line) {
    Write(level, line);
    return runtime::Error();
  }
  virtual void Flush() {}
};

// Thrown after a "panic" entry is written. Carries the message and the
// call stack where it was raised.
class PanicError : public std::runtime_error {
 public:
  explicit PanicError(const std::string& msg);
  // Frames innermost first: function name, line text, source base name.
  struct Frame {
    std::string func;
    std::string line;
    std::string source;
  };
  const std::vector<Frame>& stack() const { return stack_; }

 private:
  std::vector<Frame> stack_;
};

// The current call stack, innermost first (frames of the logger dropped).
std::vector<PanicError::Frame> CaptureStack(int skip = 0);

namespace internal {
extern std::atomic<int8_t> g_min_level;
}

inline bool Enabled(Level l) { return static_cast<int8_t>(l) >= internal::g_min_level.load(std::memory_order_relaxed); }

// Where a log call stands in the source. SourceLocation is missing
// where the compiler lacks its builtin (clang 14 with libstdc++ 12, the
// fuzz build), so the logger takes the two builtins both compilers have.
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return SourceLocation{file, line};
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }
  const char* file_ = "";
  unsigned line_ = 0;
};

class Entry {
 public:
  Entry(Level level, SourceLocation loc);  // enabled entry
  Entry() = default;                       // disabled entry
  Entry(Entry&&) = default;
  Entry& operator=(Entry&&) = default;
  Entry(const Entry&) = delete;
  ~Entry() = default;

  bool enabled() const { return buf_ != nullptr; }

  // Each call is a single test when the entry is disabled.
  Entry& Str(std::string_view key, std::string_view value) {
    if (buf_) DoStr(key, value);
    return *this;
  }
  Entry& Strs(std::string_view key, const std::vector<std::string>& values) {
    if (buf_) DoStrs(key, values);
    return *this;
  }
  Entry& Int(std::string_view key, int64_t value) {
    if (buf_) DoInt(key, value);
    return *this;
  }
  Entry& Uint(std::string_view key, uint64_t value) {
    if (buf_) DoUint(key, value);
    return *this;
  }
  Entry& Float(std::string_view key, double value) {
    if (buf_) DoFloat(key, value);
    return *this;
  }
  Entry& Bool(std::string_view key, bool value) {
    if (buf_) DoBool(key, value);
    return *this;
  }
  // A duration, written in milliseconds as a number.
  Entry& Dur(std::string_view key, std::chrono::nanoseconds d) {
    if (buf_) DoDur(key, d);
    return *this;
  }
  // A JSON value written as is (must be valid JSON).
  Entry& RawJSON(std::string_view key, std::string_view json) {
    if (buf_) DoRawJSON(key, json);
    return *this;
  }
  // "error": the error's text; nothing is added for an empty error.
  Entry& Err(const runtime::Error& err) {
    if (buf_ && err) DoStr("error", err.message());
    return *this;
  }
  Entry& Err(std::string_view text) {
    if (buf_) DoStr("error", text);
    return *this;
  }
  // "stack": an array of frames (the crash handlers use it).
  Entry& Stack(const std::vector<PanicError::Frame>& frames) {
    if (buf_) DoStack(frames);
    return *this;
  }

  // Completes and writes the entry (then exits for fatal, throws for panic).
  void Msg(std::string_view message) {
    if (buf_) DoMsg(message);
  }
  void Send() { Msg(""); }
  // The explicit fatal-stop path: writes the entry like Msg but neither
  // exits nor throws; returns the PanicError that a panic entry would have
  // thrown, for the caller to end its task and hand to its crash hook.
  [[nodiscard]] std::exception_ptr Stop(std::string_view message);

 private:
  void Key(std::string_view key);
  void DoStr(std::string_view key, std::string_view value);
  void DoStrs(std::string_view key, const std::vector<std::string>& values);
  void DoInt(std::string_view key, int64_t value);
  void DoUint(std::string_view key, uint64_t value);
  void DoFloat(std::string_view key, double value);
  void DoBool(std::string_view key, bool value);
  void DoDur(std::string_view key, std::chrono::nanoseconds d);
  void DoRawJSON(std::string_view key, std::string_view json);
  void DoStack(const std::vector<PanicError::Frame>& frames);
  void DoMsg(std::string_view message);
  // Writes the entry; false when the level or the burst limit dropped it.
  bool Write(std::string_view message);
  std::unique_ptr<std::string> buf_;
  Level level_ = Level::kDisabled;
  SourceLocation loc_;
};

inline Entry WithLevel(Level l, SourceLocation loc = SourceLocation::current()) {
  // Fatal and panic entries are always built: their side effect must happen.
  if (Enabled(l) || l == Level::kFatal || l == Level::kPanic) return Entry(l, loc);
  return Entry();
}
inline Entry Trace(SourceLocation loc = SourceLocation::current()) { return WithLevel(Level::kTrace, loc); }
inline Entry Debug(SourceLocation loc = SourceLocation::current()) { return WithLevel(Level::kDebug, loc); }
inline Entry Info(SourceLocation loc = SourceLocation::current()) { return WithLevel(Level::kInfo, loc); }
inline Entry Warn(SourceLocation loc = SourceLocation::current()) { return WithLevel(Level::kWarn, loc); }
inline Entry Error(SourceLocation loc = SourceLocation::current()) { return WithLevel(Level::kError, loc); }
inline Entry Fatal(SourceLocation loc = SourceLocation::current()) { return WithLevel(Level::kFatal, loc); }
inline Entry Panic(SourceLocation loc = SourceLocation::current()) { return WithLevel(Level::kPanic, loc); }

// ---- Set-up ----

// What the set-up needs; the program reads it from the configuration
// ("LogLevel", "LogMaxSize", "LogMaxBackups", "LogCompress").
struct Settings {
  Level level = Level::kInfo;
  std::string log_dir;                   // where "agent.log" goes (created 0700)
  int64_t max_size = 0;                  // in units of size_unit; 0 means 100
  int max_backups = 0;                   // rotated copies kept; 0 keeps all
  bool compress = false;                 // gzip rotated copies
  int64_t size_unit = int64_t{1} << 20;  // bytes per max_size unit
};

// Sets the level, the UTC time layout, the outputs (the rotating
// "agent.log" in the log directory when `file`, standard output in human
// form when `console`) and, above debug, the burst limit. A log directory
// that cannot be made skips the file and is reported once the outputs
// are in place. In the library agent_platform_logging_setup.
void ConfigureLogger(bool console, bool file, const Settings& settings);

// Appends an output to the process's list and makes the list the logger's
// outputs (level, burst limit and caller field unchanged). The default
// standard-error output is not in the list: the first set-up replaces it.
void AddWriter(std::shared_ptr<Writer> w);

// Flushes every output (the fatal path calls it before exiting).
void FlushAll();

// The service manager's logger, as handed back by the service layer.
class SystemLogger {
 public:
  virtual ~SystemLogger() = default;
  virtual runtime::Error Info(std::string_view msg) = 0;
  virtual runtime::Error Warning(std::string_view msg) = 0;
  virtual runtime::Error Error(std::string_view msg) = 0;
};

// The service manager's side of the set-up: Logger receives a queue for
// the manager's error reports and returns the manager's system logger.
// Nothing reads that queue, so senders must use TrySend, never a blocking
// Send.
class ServiceLogger {
 public:
  virtual ~ServiceLogger() = default;
  virtual runtime::Result<std::shared_ptr<SystemLogger>> Logger(runtime::Channel<runtime::Error>* errs) = 0;
};

// Asks the service for its system logger, handing it a queue of capacity 5
// that lives as long as the process. On failure logs at fatal "Failed to
// configure the service logger" (the process ends with status 1).
std::shared_ptr<SystemLogger> ConfigureServiceLogger(ServiceLogger& service);

// ---- Test support ----
// The logger is one per process: tests put it in a known state with these.
// Back to the initial settings: JSON on standard error, level debug,
// RFC 3339 local time with whole seconds, no burst limit, no caller.
void ResetForTest();
// Replaces the outputs with exactly `writers` (no file, no console).
void SetWritersForTest(std::vector<std::shared_ptr<Writer>> writers);
void SetMinLevelForTest(Level l);
// Uses a fixed clock (system time) for entry times; nullptr restores.
void SetClockForTest(std::chrono::system_clock::time_point (*now)());
// Uses a fixed clock for the burst limit's periods; nullptr restores.
void SetBurstClockForTest(std::chrono::steady_clock::time_point (*now)());

}  // namespace logging
