#include "sources/tail/tail.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "kit/runtime/fd.h"
#include "sources/util/fatal.h"

namespace tail {

namespace {

// Reads start small and double while they fill the buffer, up to the
// largest size; an idle tail gives its buffer back, so thousands of quiet
// files hold no read buffers.
constexpr size_t kFirstReadChunk = 4 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
// A buffer that grew for a long line is given back once it is mostly read.
constexpr size_t kKeepCapacity = 4 * kReadChunk;
// Lines one step hands over before it lets other tails have the thread.
constexpr int kLinesPerStep = 256;
constexpr std::chrono::seconds kLimiterPause{1};
constexpr const char* kTooMuchActivity = "Too much log activity; waiting a second before resuming tailing";
// Symbolic links followed on one path, at most (the kernel's own bound).
constexpr int kMaxLinks = 40;

std::string LocalTimePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y/%m/%d %H:%M:%S ", &tm);
  return b;
}

runtime::Error Reason(const std::string& what, const std::string& filename, const runtime::Error& cause) {
  return runtime::Error::WrapText(cause, what + " " + filename + ": " + cause.message());
}

// The lines go to the tail's own Lines queue.
class ChannelSink : public LineSink {
 public:
  explicit ChannelSink(runtime::Channel<Line>& ch) : ch_(ch) {}
  Offer Put(Line& line, std::function<void()> wake) override {
    switch (ch_.TrySendOrNotify(line, std::move(wake))) {
      case runtime::ChanStatus::kOk:
        return Offer::kTaken;
      case runtime::ChanStatus::kWouldBlock:
        return Offer::kParked;
      default:
        return Offer::kClosed;
    }
  }
  void Closed(const runtime::Error&) override { ch_.Close(); }

 private:
  runtime::Channel<Line>& ch_;
};

// Splits a path into its components, in order; a trailing slash becomes a
// last "." (what it names must be a directory).
std::vector<std::string> PathParts(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  if (!parts.empty() && path.back() == '/') parts.emplace_back(".");
  return parts;
}

// A symbolic link met on the way, for the owner rule.
struct Link {
  std::string path;
  uid_t owner;
};

// Walks `name` one component at a time on O_PATH descriptors, following
// its symbolic links as the kernel would. An O_PATH descriptor opens
// nothing: a FIFO at the end is not opened (its blocked writers stay
// blocked), a device is not touched. Each link's owner and text come from
// its own descriptor, so what is checked is what is followed. Returns the
// descriptor of what the path leads to.
runtime::Result<runtime::Fd> Walk(const std::string& name, std::vector<Link>* links) {
  if (name.empty()) return runtime::ErrnoError("open " + name, ENOENT);
  const bool absolute = name.front() == '/';
  runtime::Fd dir(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return runtime::ErrnoError("open " + name, errno);
  // The path walked so far, for messages only.
  std::string done = absolute ? "" : ".";
  std::deque<std::string> todo;
  for (auto& p : PathParts(name)) todo.push_back(std::move(p));
  // "/" alone: the root directory itself.
  if (todo.empty()) todo.emplace_back(".");
  int followed = 0;
  runtime::Fd last;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    runtime::Fd next(::openat(dir.Get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.Valid()) return runtime::ErrnoError("open " + name, errno);
    struct stat st;
    if (::fstat(next.Get(), &st) != 0) return runtime::ErrnoError("fstat " + name, errno);
    std::string path = part == "." ? done : part == ".." ? done.substr(0, done.rfind('/')) : done + "/" + part;
    if (S_ISLNK(st.st_mode)) {
      if (++followed > kMaxLinks) return runtime::ErrnoError("open " + name, ELOOP);
      char buf[PATH_MAX];
      ssize_t n = ::readlinkat(next.Get(), "", buf, sizeof buf);
      if (n < 0) return runtime::ErrnoError("readlink " + path, errno);
      if (n == 0) return runtime::ErrnoError("open " + name, ENOENT);
      if (static_cast<size_t>(n) >= sizeof buf) return runtime::ErrnoError("open " + name, ENAMETOOLONG);
      links->push_back(Link{path, st.st_uid});
      std::string target(buf, static_cast<size_t>(n));
      if (target.front() == '/') {
        dir.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir.Valid()) return runtime::ErrnoError("open " + name, errno);
        done.clear();
      }
      auto parts = PathParts(target);
      if (parts.empty()) parts.emplace_back(".");
      todo.insert(todo.begin(), parts.begin(), parts.end());
      continue;
    }
    done = std::move(path);
    if (todo.empty()) {
      last = std::move(next);
    } else if (!S_ISDIR(st.st_mode)) {
      return runtime::ErrnoError("open " + name, ENOTDIR);
    } else {
      dir = std::move(next);
    }
  }
  return last;
}

// Opens `name` for reading, never opening anything but a regular file
// (or a FIFO when `fifo`): the path is walked and checked first (see
// Walk), then the very file checked is opened through its descriptor,
// and the opened descriptor is checked once more. `*wrong_type` tells a
// file refused for its type; `*opened` gets the status of the file opened.
runtime::Result<int> OpenChecked(const std::string& name, bool fifo, bool* wrong_type, struct stat* opened) {
  *wrong_type = false;
  std::vector<Link> links;
  auto walked = Walk(name, &links);
  if (!walked.ok()) return walked.error();
  runtime::Fd path_fd = std::move(*walked);
  struct stat target;
  if (::fstat(path_fd.Get(), &target) != 0) return runtime::ErrnoError("fstat " + name, errno);
  // A link is followed only when root or the owner of the file it leads to
  // owns it: a user who owns a watched directory cannot make the agent read
  // another user's file through a link.
  for (const auto& l : links) {
    if (l.owner != 0 && l.owner != target.st_uid) {
      return runtime::Error::New("symbolic link " + l.path + " is owned by uid " + std::to_string(l.owner) +
                                 ", neither root nor the owner of the file it leads to (uid " +
                                 std::to_string(target.st_uid) + "): not followed");
    }
  }
  auto allowed = [fifo](mode_t mode) { return S_ISREG(mode) || (fifo && S_ISFIFO(mode)); };
  if (!allowed(target.st_mode)) {
    *wrong_type = true;
    if (S_ISDIR(target.st_mode)) return runtime::ErrnoError("open " + name, EISDIR);
    return runtime::Error::New("open " + name + ": not a regular file");
  }
  // Through /proc the descriptor's own file is opened, whatever the path
  // names by now.
  const std::string self = "/proc/self/fd/" + std::to_string(path_fd.Get());
  runtime::Fd fd(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.Valid()) {
    const int e = errno;
    // Not an errno error: an absent /proc must not read as an absent file.
    return runtime::Error::New("open " + name + ": cannot reopen it through " + self + ": " + runtime::ErrnoText(e));
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return runtime::ErrnoError("fstat " + name, errno);
  if (st.st_dev != target.st_dev || st.st_ino != target.st_ino || !allowed(st.st_mode)) {
    return runtime::Error::New("the path " + name + " changed while it was opened");
  }
  *opened = st;
  return fd.Release();
}

std::mutex g_default_mu;

}  // namespace

Logger DefaultLogger() {
  return [](const std::string& message) {
    std::string line = LocalTimePrefix() + message + "\n";
    // Standard error is the last resort: nothing is left to report a failure to.
    (void)!::write(2, line.data(), line.size());
  };
}

Logger DiscardLogger() {
  return [](const std::string&) {};
}

const runtime::Error& ErrStop() {
  static const runtime::Error e = runtime::Error::New("tail should now stop");
  return e;
}

runtime::Result<int> OpenFile(const std::string& name) {
  bool wrong_type = false;
  struct stat st;
  return OpenChecked(name, false, &wrong_type, &st);
}

// ---- Runner ----

runtime::Result<std::shared_ptr<Runner>> Runner::Start(size_t workers) {
  std::shared_ptr<Runner> r(new Runner());
  auto timer = watch::Timer::Start();
  if (!timer.ok()) return timer.error();
  r->timer_ = *timer;
  runtime::Error last;
  for (size_t i = 0; i < std::max<size_t>(workers, 1); ++i) {
    auto err = r->tasks_.Go("tail worker", [raw = r.get()] {
      std::function<void()> job;
      while (raw->jobs_->Recv(job) == runtime::ChanStatus::kOk) {
        job();
        job = nullptr;
      }
    });
    if (err) {
      // Fewer workers only make the tails slower; none makes them stop.
      last = runtime::ErrnoError("cannot start a thread for the tails", err.sys_errno());
      break;
    }
    ++r->workers_;
  }
  if (r->workers_ == 0) return last;
  return r;
}

runtime::Result<std::shared_ptr<Runner>> Runner::Default() {
  std::lock_guard<std::mutex> lk(g_default_mu);
  // Kept for the life of the process (joined at its end); made again only
  // when the first try found no thread.
  static std::shared_ptr<Runner> runner;
  if (!runner) {
    auto r = Start();
    if (!r.ok()) return r.error();
    runner = *r;
  }
  return runner;
}

Runner::~Runner() {
  jobs_->Close();
  tasks_.Wait();
  timer_.reset();
}

void Runner::Post(std::function<void()> job) {
  // The channel has no bound: a send never waits. It fails only once the
  // Runner is going away, when no tail may be left.
  (void)jobs_->Send(job);
}

// ---- the tail's state ----

struct Tail::Core : std::enable_shared_from_this<Core> {
  // What a step does next.
  enum class Next {
    kOpen,         // open the file (waiting for it when it is missing)
    kWaitExists,   // waiting for the file to appear
    kAfterOpen,    // apply Location (first open) and set the reader up
    kRead,         // read and hand over lines
    kAfterLine,    // the limiter's turn, once a line's pieces went out
    kPauseStart,   // the limiter refused: pause one second
    kPause,        // pausing
    kWaitChanges,  // at the end of the file
    kDrain,        // the file went away: read what the open one still holds
    kAfterDrain,   // then stop, or reopen the new file of that name
    kEnd,
  };

  // Reaches the tail from the watchers' and the timer's threads, which
  // must not keep it alive: it goes away with its handle (and the steps
  // still queued), whatever they still hold.
  struct Waker {
    std::mutex mu;
    Core* core = nullptr;
    // Runs `fn` on the tail while it exists; `fn` must only set fields.
    template <typename Fn>
    void With(Fn&& fn) {
      std::lock_guard<std::mutex> lk(mu);
      if (core) fn(*core);
    }
    void Wake() {
      std::shared_ptr<Core> keep;
      {
        std::lock_guard<std::mutex> lk(mu);
        if (core) keep = core->weak_from_this().lock();
      }
      if (keep) keep->Schedule();
    }
  };

  std::string filename;
  Config cfg;
  std::weak_ptr<Runner> runner;
  std::shared_ptr<Runner::Jobs> jobs;               // the runner's queue (see Runner::JobQueue)
  std::shared_ptr<std::atomic<size_t>> open_files;  // the runner's count (see Runner::OpenFiles)
  bool fd_counted = false;
  runtime::Channel<Line> lines{0};
  std::shared_ptr<LineSink> sink;
  watch::Tomb tomb;
  std::unique_ptr<watch::FileWatcher> watcher;
  std::shared_ptr<watch::FileChanges> changes;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  std::function<void()> wake;
  uint64_t dying_cb = 0;

  // 0 idle, 1 queued, 2 running, 3 running and asked to run again.
  std::atomic<int> sched{0};

  // The open file and what has been read from it but not handed over
  // (steps only; Tell reads `consumed` from any thread).
  int fd = -1;
  watch::FileId id;
  std::atomic<int64_t> consumed{0};  // raw offset after the last line read
  std::string buf;                   // bytes [start, end) are read but not taken
  size_t start = 0, end = 0;
  size_t chunk = kFirstReadChunk;  // the next read's size
  std::unique_ptr<Decoder> decoder;
  std::string decoded;
  std::string acc;  // CompleteLines: the partial line held back
  int64_t line_num = 0;
  bool opened_once = false;

  Next next = Next::kOpen;
  Next after_line = Next::kRead;
  size_t pour = 0;  // pieces of the last line, for the limiter
  std::deque<Line> outbox;
  std::string reopened_message;

  std::mutex wait_mu;  // the results of the waits below
  bool exists_done = false;
  runtime::Error exists_err;
  bool pause_done = false;
  watch::Timer::Id pause_id = 0;

  ~Core() {
    std::lock_guard<std::mutex> lk(waker->mu);
    waker->core = nullptr;
  }

  void Schedule() {
    int s = sched.load();
    for (;;) {
      if (s == 0) {
        if (sched.compare_exchange_weak(s, 1)) {
          Post();
          return;
        }
      } else if (s == 2) {
        if (sched.compare_exchange_weak(s, 3)) return;
      } else {
        return;
      }
    }
  }

  void Post() {
    auto self = weak_from_this().lock();
    if (!self || !jobs) return;
    // Fails only once the runner is going away: the step is dropped.
    (void)jobs->Send([self = std::move(self)] { self->RunStep(); });
  }

  void RunStep() {
    sched.store(2);
    Step();
    int s = 2;
    if (!sched.compare_exchange_strong(s, 0)) {
      sched.store(1);
      Post();
    }
  }

  void Log(const std::string& m) { cfg.Log(m); }

  void Step();
  void Finish(runtime::Error reason);
  // Opens the file; `missing` tells an absent file, which is no error when
  // `wrap` (the open error is returned as it is otherwise);
  // `not_readable` a file that is not to be read (the tail's reason).
  runtime::Error OpenNow(bool* missing, bool wrap = true, bool* not_readable = nullptr);
  void BeginReopen();
  void CloseFile();
  runtime::Error SeekTo(SeekInfo pos);
  void OpenReader();
  enum class Read { kLine, kEof, kError };
  Read ReadRaw(std::string* text, bool* complete, runtime::Error* err);
  Read ReadLine(std::string* text, runtime::Error* err);
  void SendLine(std::string text);
};

void Tail::Core::CloseFile() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  if (fd_counted) open_files->fetch_sub(1, std::memory_order_relaxed);
  fd_counted = false;
  consumed.store(0, std::memory_order_relaxed);
  buf.clear();
  start = end = 0;
}

void Tail::Core::BeginReopen() {
  acc.clear();
  CloseFile();
  line_num = 0;
  next = Next::kOpen;
}

runtime::Error Tail::Core::OpenNow(bool* missing, bool wrap, bool* not_readable) {
  *missing = false;
  if (not_readable) *not_readable = false;
  bool wrong_type = false;
  struct stat st;
  auto opened = OpenChecked(filename, cfg.Pipe, &wrong_type, &st);
  if (!opened.ok()) {
    if (wrong_type) {
      // A directory, a FIFO or a device is never opened (a FIFO's open
      // would complete a blocked writer's, a device's may act): it ends
      // the tail as a read would fail.
      if (not_readable) *not_readable = true;
      return Reason("Error reading", filename, runtime::Error::New("read " + filename + ": not a regular file"));
    }
    if (wrap && opened.error().sys_errno() == ENOENT) {
      *missing = true;
      return {};
    }
    return wrap ? Reason("Unable to open file", filename, opened.error()) : opened.error();
  }
  fd = *opened;
  id = watch::FileId{st.st_dev, st.st_ino};
  consumed.store(0, std::memory_order_relaxed);
  return {};
}

runtime::Error Tail::Core::SeekTo(SeekInfo pos) {
  if (cfg.Pipe) {
    // Nothing to seek on a pipe: what was read and not taken is dropped.
    if (pos.Offset != 0 || pos.Whence != 2) {
      return Reason("Seek error on", filename, runtime::ErrnoError("seek " + filename, ESPIPE));
    }
    buf.clear();
    start = end = 0;
    return {};
  }
  off_t off = ::lseek(fd, pos.Offset, pos.Whence);
  if (off < 0) return Reason("Seek error on", filename, runtime::ErrnoError("seek " + filename, errno));
  consumed.store(off, std::memory_order_relaxed);
  buf.clear();
  start = end = 0;
  return {};
}

void Tail::Core::OpenReader() {
  // The first bytes name the character set (when not configured) and the
  // byte order of the generic Unicode names; a pipe has none to spare.
  char head[kDetectBytes];
  ssize_t n = cfg.Pipe ? -1 : ::pread(fd, head, sizeof head, 0);
  std::string_view sample(head, n > 0 ? static_cast<size_t>(n) : 0);
  std::string name = cfg.Encoding.empty() ? DetectEncoding(sample) : cfg.Encoding;
  decoder = Decoder::Open(name, sample);
}

Tail::Core::Read Tail::Core::ReadRaw(std::string* text, bool* complete, runtime::Error* err) {
  const size_t unit = decoder ? decoder->Unit() : 1;
  const std::string_view lf = decoder ? std::string_view(decoder->LineFeed()) : std::string_view("\n");
  if (cfg.MaxLineSize > 0) chunk = std::max<size_t>(static_cast<size_t>(cfg.MaxLineSize) + 2, 16);
  const size_t cap = cfg.MaxReadBytes;
  size_t scan = start;
  auto take = [&](size_t len, bool whole) {
    const bool at_start = consumed.load(std::memory_order_relaxed) == 0;
    std::string_view raw(buf.data() + start, len);
    if (decoder) {
      decoder->Decode(raw, at_start, &decoded);
      raw = decoded;
    }
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
    text->assign(raw);
    start += len;
    consumed.fetch_add(static_cast<int64_t>(len), std::memory_order_relaxed);
    *complete = whole;
  };
  for (;;) {
    // The next line end in the buffered bytes, at a code-unit boundary.
    size_t found = std::string::npos;
    if (lf.size() == 1 && unit == 1) {
      if (scan < end) {
        const void* p = std::memchr(buf.data() + scan, lf[0], end - scan);
        if (p) found = static_cast<const char*>(p) - buf.data();
      }
      scan = end;
    } else {
      size_t i = start + (scan - start + unit - 1) / unit * unit;
      for (; i + lf.size() <= end; i += unit) {
        if (std::memcmp(buf.data() + i, lf.data(), lf.size()) == 0) {
          found = i;
          break;
        }
      }
      scan = i;
    }
    if (found != std::string::npos) {
      size_t len = found + lf.size() - start;
      if (cap > 0 && len > cap) {
        take(cap / unit * unit, true);
      } else {
        take(len, true);
      }
      return Read::kLine;
    }
    if (cap > 0 && end - start >= cap) {
      // The cap keeps memory bounded: the part goes out as a line of its
      // own, with its exact raw offset.
      take(cap / unit * unit, true);
      return Read::kLine;
    }
    // Need more bytes: drop what was taken, then read.
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      scan -= start;
      end -= start;
      start = 0;
    }
    if (buf.size() < end + chunk) {
      buf.resize(end + chunk);
    } else if (buf.size() > kKeepCapacity && end + chunk < kKeepCapacity) {
      buf.resize(end + chunk);
      buf.shrink_to_fit();
    }
    ssize_t n = ::read(fd, buf.data() + end, chunk);
    if (n > 0) {
      end += static_cast<size_t>(n);
      if (static_cast<size_t>(n) == chunk && chunk < kReadChunk && cfg.MaxLineSize <= 0) chunk *= 2;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      *err = runtime::ErrnoError("read " + filename, errno);
      return Read::kError;
    }
    // End of the data for now (a pipe without data answers EAGAIN): whole
    // code units of a partial line come out as they are.
    size_t whole = (end - start) / unit * unit;
    text->clear();
    *complete = false;
    if (whole > 0) take(whole, false);
    if (start == end) {
      std::string().swap(buf);
      start = end = 0;
      chunk = kFirstReadChunk;
    }
    return Read::kEof;
  }
}

Tail::Core::Read Tail::Core::ReadLine(std::string* text, runtime::Error* err) {
  bool complete = false;
  Read r = ReadRaw(text, &complete, err);
  if (r == Read::kError || !cfg.CompleteLines) return r;
  acc += *text;
  if (complete) {
    text->swap(acc);
    acc.clear();
    return Read::kLine;
  }
  // A partial line waits for its end; without Follow it goes out as it is.
  if (cfg.Follow) {
    text->clear();
  } else {
    text->swap(acc);
    acc.clear();
  }
  return Read::kEof;
}

void Tail::Core::SendLine(std::string text) {
  const auto now = std::chrono::system_clock::now();
  const int64_t offset = consumed.load(std::memory_order_relaxed);
  const size_t max = cfg.MaxLineSize > 0 ? static_cast<size_t>(cfg.MaxLineSize) : 0;
  size_t pieces = 0;
  if (max == 0 || text.size() <= max) {
    outbox.push_back(Line{std::move(text), ++line_num, SeekInfo{offset, 0}, now, {}});
    pieces = 1;
  } else {
    // Cut at byte positions: a multi-byte character may be split.
    for (size_t i = 0; i < text.size(); i += max) {
      outbox.push_back(Line{text.substr(i, max), ++line_num, SeekInfo{offset, 0}, now, {}});
      ++pieces;
    }
  }
  pour = pieces;
}

void Tail::Core::Finish(runtime::Error reason) {
  if (reason && !reason.Is(watch::ErrDying()) && !reason.Is(ErrStop())) tomb.Kill(reason);
  if (watcher) {
    watcher->StopChanges();
    watcher->StopExists();
  }
  changes.reset();
  if (pause_id != 0) {
    if (auto r = runner.lock()) r->Timer()->Cancel(pause_id);
    pause_id = 0;
  }
  if (dying_cb != 0) {
    tomb.Dying().RemoveCallback(dying_cb);
    dying_cb = 0;
  }
  outbox.clear();
  // Lines closed first, then the file, then the handle marked done: a
  // consumer that sees the end can ask Wait for the reason.
  sink->Closed(tomb.Err());
  CloseFile();
  next = Next::kEnd;
  tomb.Done();
}

void Tail::Core::Step() {
  int handed = 0;
  for (;;) {
    if (next == Next::kEnd) return;
    if (tomb.IsDying()) return Finish({});
    // Lines read come out first, in order; the consumer decides the pace.
    while (!outbox.empty()) {
      switch (sink->Put(outbox.front(), wake)) {
        case LineSink::Offer::kTaken:
          outbox.pop_front();
          ++handed;
          continue;
        case LineSink::Offer::kParked:
          return;
        case LineSink::Offer::kClosed:
          return Finish({});
      }
    }
    switch (next) {
      case Next::kOpen: {
        bool missing = false;
        if (auto err = OpenNow(&missing)) return Finish(err);
        if (!missing) {
          next = Next::kAfterOpen;
          continue;
        }
        Log("Waiting for " + filename + " to appear...");
        {
          std::lock_guard<std::mutex> lk(wait_mu);
          exists_done = false;
        }
        next = Next::kWaitExists;
        watcher->NotifyWhenExists(tomb, [w = waker](runtime::Error err) {
          w->With([&](Core& c) {
            std::lock_guard<std::mutex> g(c.wait_mu);
            c.exists_done = true;
            c.exists_err = std::move(err);
          });
          w->Wake();
        });
        continue;
      }
      case Next::kWaitExists: {
        runtime::Error err;
        {
          std::lock_guard<std::mutex> lk(wait_mu);
          if (!exists_done) return;
          err = exists_err;
        }
        watcher->StopExists();
        if (err) {
          if (err.Is(watch::ErrDying())) return Finish({});
          return Finish(Reason("Failed to detect creation of", filename, err));
        }
        next = Next::kOpen;
        continue;
      }
      case Next::kAfterOpen: {
        if (!fd_counted) {
          open_files->fetch_add(1, std::memory_order_relaxed);
          fd_counted = true;
        }
        sink->Opened(id);
        if (!opened_once) {
          opened_once = true;
          // A saved position is one in the file it was taken in.
          if (cfg.Location && (!cfg.LocationFile || *cfg.LocationFile == id)) {
            if (auto err = SeekTo(*cfg.Location)) return Finish(err);
          }
        } else {
          sink->Reopened();
          if (!reopened_message.empty()) Log(reopened_message);
        }
        OpenReader();
        next = Next::kRead;
        continue;
      }
      case Next::kRead:
      case Next::kDrain: {
        const bool drain = next == Next::kDrain;
        if (handed >= kLinesPerStep) {
          // Let other tails have the thread; this one comes back at once.
          Schedule();
          return;
        }
        std::string text;
        runtime::Error err;
        Read r = ReadLine(&text, &err);
        if (r == Read::kError) return Finish(Reason("Error reading", filename, err));
        if (r == Read::kLine) {
          SendLine(std::move(text));
          after_line = next;
          next = Next::kAfterLine;
          continue;
        }
        // End of the file for now.
        Next then = drain ? Next::kAfterDrain : cfg.Follow ? Next::kWaitChanges : Next::kEnd;
        if (text.empty()) {
          if (then == Next::kEnd) return Finish({});
          next = then;
          continue;
        }
        // A partial last line goes out as it is; reading goes on right
        // after it, so nothing appended meanwhile is skipped.
        SendLine(std::move(text));
        after_line = then;
        next = Next::kAfterLine;
        continue;
      }
      case Next::kAfterLine: {
        next = after_line;
        if (cfg.RateLimiter && pour > 0) {
          size_t n = pour;
          pour = 0;
          const bool poured = cfg.RateLimiter->Pour(static_cast<uint16_t>(std::min<size_t>(n, UINT16_MAX)));
          // Every refusal is logged; only a whole line read on pauses the
          // tail: a partial last line is followed by the wait for changes,
          // or the end.
          if (!poured) Log("Leaky bucket full (" + filename + "); entering 1s cooloff period.");
          if (!poured && (after_line == Next::kRead || after_line == Next::kDrain)) {
            Line notice;
            notice.Text = kTooMuchActivity;
            notice.Num = line_num;
            notice.Seek = SeekInfo{consumed.load(std::memory_order_relaxed), 0};
            notice.Time = std::chrono::system_clock::now();
            notice.Err = runtime::Error::New(kTooMuchActivity);
            outbox.push_back(std::move(notice));
            next = Next::kPauseStart;
            continue;
          }
        }
        pour = 0;
        if (next == Next::kEnd) return Finish({});
        continue;
      }
      case Next::kPauseStart: {
        auto r = runner.lock();
        if (!r) return Finish(ErrStop());
        {
          std::lock_guard<std::mutex> lk(wait_mu);
          pause_done = false;
        }
        next = Next::kPause;
        pause_id = r->Timer()->After(kLimiterPause, [w = waker] {
          w->With([](Core& c) {
            std::lock_guard<std::mutex> g(c.wait_mu);
            c.pause_done = true;
          });
          w->Wake();
        });
        return;
      }
      case Next::kPause: {
        {
          std::lock_guard<std::mutex> lk(wait_mu);
          if (!pause_done) return;
        }
        pause_id = 0;
        // What came meanwhile is skipped: reading goes on at the end.
        if (auto err = SeekTo(SeekInfo{0, 2})) return Finish(err);
        next = Next::kRead;
        continue;
      }
      case Next::kWaitChanges: {
        if (!changes) {
          // A pipe has no size to compare with: it is never truncated.
          const int64_t pos = cfg.Pipe ? 0 : consumed.load(std::memory_order_relaxed);
          auto c = watcher->ChangeEvents(tomb, pos, id);
          if (!c.ok()) return Finish(c.error());
          changes = *c;
          changes->SetListener(wake);
        }
        switch (changes->Take()) {
          case watch::FileChanges::Change::kNone:
            return;
          case watch::FileChanges::Change::kModified:
            next = Next::kRead;
            continue;
          case watch::FileChanges::Change::kDeleted:
            // The next wait asks for new changes. What was written to the
            // old file before it went away is still read through the open
            // descriptor.
            changes.reset();
            watcher->StopChanges();
            next = Next::kDrain;
            continue;
          case watch::FileChanges::Change::kTruncated:
            // A new watch follows the reopened file.
            changes.reset();
            watcher->StopChanges();
            Log("Re-opening truncated file " + filename + " ...");
            reopened_message = "Successfully reopened truncated " + filename;
            BeginReopen();
            continue;
        }
        return;
      }
      case Next::kAfterDrain: {
        if (!cfg.ReOpen) {
          Log("Stopping tail as file no longer exists: " + filename);
          return Finish({});
        }
        Log("Re-opening moved/deleted file " + filename + " ...");
        reopened_message = "Successfully reopened " + filename;
        BeginReopen();
        continue;
      }
      case Next::kEnd:
        return;
    }
  }
}

// ---- Tail ----

runtime::Result<std::unique_ptr<Tail>> TailFile(const std::string& filename, Config cfg) {
  if (cfg.ReOpen && !cfg.Follow) util::Fatal("cannot set ReOpen without Follow.");
  std::shared_ptr<Runner> runner = cfg.Threads;
  if (!runner) {
    auto r = Runner::Default();
    if (!r.ok()) return r.error();
    runner = *r;
  }
  auto core = std::make_shared<Tail::Core>();
  core->filename = filename;
  if (!cfg.Log) cfg.Log = DefaultLogger();
  if (cfg.PollPeriod <= std::chrono::nanoseconds::zero()) cfg.PollPeriod = watch::kPollPeriod;
  core->cfg = std::move(cfg);
  // Held weakly only: a queued step keeps the core alive, and the runner's
  // last reference must never go on one of its own workers, which cannot
  // join themselves. Its owner keeps it until its tails have ended.
  core->cfg.Threads = nullptr;
  core->runner = runner;
  core->jobs = runner->JobQueue();
  core->open_files = runner->OpenFilesCounter();
  core->sink = core->cfg.Sink ? core->cfg.Sink : std::make_shared<ChannelSink>(core->lines);
  if (core->cfg.Poll) {
    core->watcher = std::make_unique<watch::PollingFileWatcher>(filename, runner->Timer(), core->cfg.PollPeriod);
  } else {
    watch::InotifyTracker& tracker = core->cfg.Tracker ? *core->cfg.Tracker : watch::InotifyTracker::Process();
    core->watcher = std::make_unique<watch::InotifyFileWatcher>(watch::CleanPath(filename), tracker);
  }
  if (core->cfg.MustExist) {
    bool missing = false, not_readable = false;
    auto err = core->OpenNow(&missing, false, &not_readable);
    // A file that exists but is not to be read ends the tail, as a read of
    // it would: the task's first open finds it again.
    if (err && !not_readable) return err;
    if (!err) core->next = Tail::Core::Next::kAfterOpen;
  }
  if (!core->cfg.Encoding.empty()) {
    auto found = LookupIANA(core->cfg.Encoding);
    if (!found.ok()) {
      core->CloseFile();
      return found.error();
    }
  }
  core->waker->core = core.get();
  core->wake = [w = core->waker] { w->Wake(); };
  core->dying_cb = core->tomb.Dying().OnCancel(core->wake);
  std::unique_ptr<Tail> t(new Tail(core));
  core->Schedule();
  return t;
}

// Going away: a failed stop has no one left to tell.
Tail::~Tail() { (void)Stop(); }

const std::string& Tail::Filename() const { return core_->filename; }

runtime::Channel<Line>& Tail::Lines() { return core_->lines; }

runtime::Result<int64_t> Tail::Tell() const {
  // Zero while no file is open.
  return core_->consumed.load(std::memory_order_relaxed);
}

runtime::Error Tail::Stop() {
  core_->tomb.Kill(runtime::Error());
  return core_->tomb.Wait();
}

watch::Tomb& Tail::Tomb() { return core_->tomb; }

}  // namespace tail
