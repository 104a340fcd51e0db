#include "platform/logging/log.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "kit/json/escape.h"
#include "kit/runtime/task.h"
#include "platform/logging/internal.h"

namespace logging {

namespace internal {
std::atomic<int8_t> g_min_level{static_cast<int8_t>(Level::kDebug)};

namespace {
struct Outputs {
  std::mutex mu;
  std::vector<std::shared_ptr<Writer>> list;
  std::shared_ptr<const std::vector<std::shared_ptr<Writer>>> in_force;
};
// Never destroyed: other threads may still log while the process exits,
// and static objects of other files may log before this file's are made.
Outputs& Out() {
  static Outputs* o = [] {
    auto* out = new Outputs();
    out->in_force = std::make_shared<const std::vector<std::shared_ptr<Writer>>>(
        std::vector<std::shared_ptr<Writer>>{NewStderrWriter()});
    return out;
  }();
  return *o;
}
std::atomic<bool> g_utc_millis{false};
std::atomic<bool> g_caller{false};
std::atomic<std::chrono::system_clock::time_point (*)()> g_clock{nullptr};
std::atomic<std::chrono::steady_clock::time_point (*)()> g_burst_clock{nullptr};
BurstLimiter g_burst;
}  // namespace

BurstLimiter& Burst() { return g_burst; }

std::chrono::steady_clock::time_point BurstNow() {
  auto f = g_burst_clock.load(std::memory_order_relaxed);
  return f ? f() : std::chrono::steady_clock::now();
}

void SetBurstClock(std::chrono::steady_clock::time_point (*now)()) { g_burst_clock.store(now); }

std::shared_ptr<const std::vector<std::shared_ptr<Writer>>> Writers() {
  std::lock_guard<std::mutex> lk(Out().mu);
  return Out().in_force;
}

void SetWriters(std::vector<std::shared_ptr<Writer>> w) {
  auto p = std::make_shared<const std::vector<std::shared_ptr<Writer>>>(w);
  std::lock_guard<std::mutex> lk(Out().mu);
  Out().list = std::move(w);
  Out().in_force = std::move(p);
}

void AppendWriter(std::shared_ptr<Writer> w) {
  std::lock_guard<std::mutex> lk(Out().mu);
  Out().list.push_back(std::move(w));
  Out().in_force = std::make_shared<const std::vector<std::shared_ptr<Writer>>>(Out().list);
}

void ResetWriters() {
  auto p = std::make_shared<const std::vector<std::shared_ptr<Writer>>>(
      std::vector<std::shared_ptr<Writer>>{NewStderrWriter()});
  std::lock_guard<std::mutex> lk(Out().mu);
  Out().list.clear();
  Out().in_force = std::move(p);
}

void SetFormat(bool utc_millis, bool caller) {
  g_utc_millis.store(utc_millis);
  g_caller.store(caller);
}

std::chrono::system_clock::time_point Now() {
  auto f = g_clock.load();
  return f ? f() : std::chrono::system_clock::now();
}

void SetClock(std::chrono::system_clock::time_point (*now)()) { g_clock.store(now); }

bool BurstLimiter::Allow(std::chrono::steady_clock::time_point now) {
  if (!enabled_.load(std::memory_order_relaxed)) return true;
  std::lock_guard<std::mutex> lk(mu_);
  if (count_ == 0 || now - start_ >= period_) {
    start_ = now;
    count_ = 0;
  }
  if (count_ >= burst_) return false;
  ++count_;
  return true;
}

void BurstLimiter::Configure(bool enabled, uint32_t burst, std::chrono::steady_clock::duration period) {
  std::lock_guard<std::mutex> lk(mu_);
  enabled_.store(enabled);
  burst_ = burst;
  period_ = period;
  count_ = 0;
}

// "2006-01-02T15:04:05.999Z": UTC, up to three fraction digits, trailing zeros cut.
void AppendUtcMillis(std::string& out, std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(tp.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  // Entries come many to a second: format each second once per thread.
  thread_local time_t cached_secs = -1;
  thread_local char cached[24];
  thread_local size_t cached_len = 0;
  if (secs != cached_secs || cached_len == 0) {
    struct tm tm;
    gmtime_r(&secs, &tm);
    cached_len = strftime(cached, sizeof cached, "%Y-%m-%dT%H:%M:%S", &tm);
    cached_secs = secs;
  }
  out.append(cached, cached_len);
  if (frac != 0) {
    char f[4] = {static_cast<char>('0' + frac / 100), static_cast<char>('0' + frac / 10 % 10),
                 static_cast<char>('0' + frac % 10), 0};
    int len = 3;
    while (len > 0 && f[len - 1] == '0') --len;
    out.push_back('.');
    out.append(f, len);
  }
  out.push_back('Z');
}

// RFC 3339 in local time with whole seconds, e.g. 2024-05-06T09:08:09+02:00.
void AppendRfc3339Local(std::string& out, std::chrono::system_clock::time_point tp) {
  time_t secs = std::chrono::system_clock::to_time_t(tp);
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[40];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out.append(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char z[32];
  snprintf(z, sizeof z, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
  out.append(z);
}

}  // namespace internal

namespace {

class StderrWriter : public Writer {
 public:
  void Write(Level, std::string_view line) override {
    std::lock_guard<std::mutex> lk(mu_);
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

 private:
  std::mutex mu_;
};

std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status == 0 && d) {
    std::string s(d);
    free(d);
    return s;
  }
  return name;
}

void ReportWriteError(const runtime::Error& err) {
  std::string line = "could not write log entry: " + err.message() + "\n";
  // Standard error is the last resort: nothing is left to report a failure to.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void AppendNumber(std::string& out, auto v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
    case Level::kPanic:
      return "panic";
    default:
      return "";
  }
}

std::optional<Level> ParseLevel(std::string_view text) {
  std::string t(text);
  for (char& c : t) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, Level> names[] = {
      {"trace", Level::kTrace}, {"debug", Level::kDebug},       {"info", Level::kInfo},
      {"warn", Level::kWarn},   {"error", Level::kError},       {"fatal", Level::kFatal},
      {"panic", Level::kPanic}, {"disabled", Level::kDisabled}, {"", Level::kNoLevel}};
  for (const auto& [n, l] : names) {
    if (t == n) return l;
  }
  int v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec == std::errc() && r.ptr == t.data() + t.size() && v >= -1 && v <= 7) return static_cast<Level>(v);
  return std::nullopt;
}

std::vector<PanicError::Frame> CaptureStack(int skip) {
  void* addrs[64];
  int n = backtrace(addrs, 64);
  char** syms = backtrace_symbols(addrs, n);
  std::vector<PanicError::Frame> frames;
  for (int i = 1 + skip; i < n; ++i) {
    PanicError::Frame f;
    std::string s = syms ? syms[i] : "";
    // Layout: "/path/binary(mangled+0x1f) [0x...]".
    auto lp = s.find('('), plus = s.find('+', lp == std::string::npos ? 0 : lp);
    std::string bin = lp == std::string::npos ? s : s.substr(0, lp);
    auto slash = bin.rfind('/');
    f.source = slash == std::string::npos ? bin : bin.substr(slash + 1);
    if (lp != std::string::npos && plus != std::string::npos && plus > lp + 1) {
      f.func = Demangle(s.substr(lp + 1, plus - lp - 1).c_str());
    } else {
      f.func = "???";
    }
    char buf[32];
    snprintf(buf, sizeof buf, "%p", addrs[i]);
    f.line = buf;
    frames.push_back(std::move(f));
  }
  free(syms);
  return frames;
}

PanicError::PanicError(const std::string& msg) : std::runtime_error(msg), stack_(CaptureStack(1)) {}

Entry::Entry(Level level, SourceLocation loc) : buf_(std::make_unique<std::string>()), level_(level), loc_(loc) {
  buf_->reserve(256);
  buf_->push_back('{');
  auto name = LevelName(level);
  if (!name.empty()) {
    buf_->append("\"level\":\"").append(name).push_back('"');
  }
}

void Entry::Key(std::string_view key) {
  if (buf_->size() > 1) buf_->push_back(',');
  json::AppendQuoted(*buf_, key);
  buf_->push_back(':');
}

void Entry::DoStr(std::string_view key, std::string_view value) {
  Key(key);
  json::AppendQuoted(*buf_, value);
}

void Entry::DoStrs(std::string_view key, const std::vector<std::string>& values) {
  Key(key);
  buf_->push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) buf_->push_back(',');
    json::AppendQuoted(*buf_, values[i]);
  }
  buf_->push_back(']');
}

void Entry::DoInt(std::string_view key, int64_t value) {
  Key(key);
  AppendNumber(*buf_, value);
}

void Entry::DoUint(std::string_view key, uint64_t value) {
  Key(key);
  AppendNumber(*buf_, value);
}

void Entry::DoFloat(std::string_view key, double value) {
  Key(key);
  if (std::isnan(value))
    buf_->append("\"NaN\"");
  else if (std::isinf(value))
    buf_->append(value > 0 ? "\"+Inf\"" : "\"-Inf\"");
  else
    AppendNumber(*buf_, value);
}

void Entry::DoBool(std::string_view key, bool value) {
  Key(key);
  buf_->append(value ? "true" : "false");
}

void Entry::DoDur(std::string_view key, std::chrono::nanoseconds d) {
  Key(key);
  AppendNumber(*buf_, static_cast<double>(d.count()) / 1e6);
}

void Entry::DoRawJSON(std::string_view key, std::string_view js) {
  Key(key);
  buf_->append(js);
}

void Entry::DoStack(const std::vector<PanicError::Frame>& frames) {
  Key("stack");
  buf_->push_back('[');
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i) buf_->push_back(',');
    buf_->append("{\"func\":");
    json::AppendQuoted(*buf_, frames[i].func);
    buf_->append(",\"line\":");
    json::AppendQuoted(*buf_, frames[i].line);
    buf_->append(",\"source\":");
    json::AppendQuoted(*buf_, frames[i].source);
    buf_->push_back('}');
  }
  buf_->push_back(']');
}

void Entry::DoMsg(std::string_view message) {
  bool written = Write(message);
  if (level_ == Level::kFatal) {
    FlushAll();
    runtime::ExitProcess(1, "");
  }
  if (level_ == Level::kPanic) {
    // A dropped entry still raises, without its message.
    throw PanicError(written ? std::string(message) : std::string());
  }
}

std::exception_ptr Entry::Stop(std::string_view message) {
  // Built here, where the stop is decided, so its stack names this caller.
  bool written = buf_ && Write(message);
  return std::make_exception_ptr(PanicError(written ? std::string(message) : std::string()));
}

bool Entry::Write(std::string_view message) {
  std::unique_ptr<std::string> buf = std::move(buf_);
  Level level = level_;
  // Fatal and panic entries reach here below the level too; only entries
  // that would be written count against the burst limit.
  bool written = Enabled(level) && internal::Burst().Allow(internal::BurstNow());
  if (written) {
    auto now = internal::Now();
    if (buf->size() > 1) buf->push_back(',');
    buf->append("\"time\":\"");
    if (internal::g_utc_millis.load(std::memory_order_relaxed))
      internal::AppendUtcMillis(*buf, now);
    else
      internal::AppendRfc3339Local(*buf, now);
    buf->push_back('"');
    if (internal::g_caller.load(std::memory_order_relaxed)) {
      std::string caller(loc_.file_name());
      caller.push_back(':');
      AppendNumber(caller, loc_.line());
      buf->append(",\"caller\":");
      json::AppendQuoted(*buf, caller);
    }
    if (!message.empty()) {
      buf->append(",\"message\":");
      json::AppendQuoted(*buf, message);
    }
    buf->append("}\n");
    if (auto writers = internal::Writers()) {
      for (const auto& w : *writers) {
        // An output failing must not affect the others or the caller; the
        // failure is reported where an operator still sees it.
        runtime::Error err;
        try {
          err = w->WriteLevel(level, *buf);
        } catch (...) {
          err = runtime::Error::New(runtime::DescribeException(std::current_exception()));
        }
        if (err) ReportWriteError(err);
      }
    }
  }
  return written;
}

void AddWriter(std::shared_ptr<Writer> w) { internal::AppendWriter(std::move(w)); }

namespace internal {
void ApplySetup(const Setup& s) {
  g_min_level.store(static_cast<int8_t>(s.level));
  bool verbose = s.level == Level::kDebug || s.level == Level::kTrace;
  SetFormat(true, verbose);
  if (s.file) AppendWriter(s.file);
  if (s.console) AppendWriter(s.console);
  // Without any output the list in force is empty: entries go nowhere.
  {
    std::lock_guard<std::mutex> lk(Out().mu);
    Out().in_force = std::make_shared<const std::vector<std::shared_ptr<Writer>>>(Out().list);
  }
  Burst().Configure(s.level > Level::kDebug, kBurstEntries, kBurstPeriod);
  if (s.file_error) Error().Err(s.file_error).Msg("An error occurred while configuring the logger");
}
}  // namespace internal

void FlushAll() {
  if (auto writers = internal::Writers()) {
    for (const auto& w : *writers) {
      try {
        w->Flush();
      } catch (...) {
      }
    }
  }
}

std::shared_ptr<Writer> NewStderrWriter() { return std::make_shared<StderrWriter>(); }

void ResetForTest() {
  internal::g_min_level.store(static_cast<int8_t>(Level::kDebug));
  internal::SetFormat(false, false);
  internal::Burst().Configure(false, 0, std::chrono::seconds(0));
  internal::ResetWriters();
  internal::SetClock(nullptr);
  internal::SetBurstClock(nullptr);
}
void SetWritersForTest(std::vector<std::shared_ptr<Writer>> writers) { internal::SetWriters(std::move(writers)); }
void SetMinLevelForTest(Level l) { internal::g_min_level.store(static_cast<int8_t>(l)); }
void SetClockForTest(std::chrono::system_clock::time_point (*now)()) { internal::SetClock(now); }
void SetBurstClockForTest(std::chrono::steady_clock::time_point (*now)()) { internal::SetBurstClock(now); }

namespace {
// Every exit through the fatal path flushes the outputs first.
struct InitDefaults {
  InitDefaults() {
    runtime::SetFatalHook([] { FlushAll(); });
  }
} g_init_defaults;
}  // namespace

}  // namespace logging
