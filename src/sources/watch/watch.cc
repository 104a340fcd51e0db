#include "sources/watch/watch.h"

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "sources/util/fatal.h"

namespace watch {

const runtime::Error& ErrDying() {
  static const runtime::Error e = runtime::Error::New("tomb: dying");
  return e;
}

// ---- Tomb ----

Tomb::Tomb() {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  dying_ = ctx;
  kill_ = cancel;
}

void Tomb::Kill(const runtime::Error& reason) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!reason_ && reason && !reason.Is(ErrDying())) reason_ = reason;
  }
  dying_flag_.store(true, std::memory_order_release);
  kill_();
}

void Tomb::Done() {
  dying_flag_.store(true, std::memory_order_release);
  kill_();
  {
    std::lock_guard<std::mutex> lk(mu_);
    done_ = true;
  }
  done_cv_.notify_all();
}

bool Tomb::IsDone() const {
  std::lock_guard<std::mutex> lk(mu_);
  return done_;
}

runtime::Error Tomb::Wait() const {
  std::unique_lock<std::mutex> lk(mu_);
  done_cv_.wait(lk, [this] { return done_; });
  return reason_;
}

runtime::Error Tomb::Err() const {
  std::lock_guard<std::mutex> lk(mu_);
  return reason_;
}

// ---- FileChanges ----

void FileChanges::Notify(bool State::*flag) {
  std::function<void()> listener;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    (*st_).*flag = true;
    listener = st_->listener;
  }
  st_->cv.notify_all();
  if (listener) listener();
}

void FileChanges::SetListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->listener = std::move(listener);
}

FileChanges::Change FileChanges::State::TakeLocked() {
  if (deleted) {
    deleted = false;
    return Change::kDeleted;
  }
  if (truncated) {
    truncated = false;
    return Change::kTruncated;
  }
  if (modified) {
    modified = false;
    return Change::kModified;
  }
  return Change::kNone;
}

FileChanges::Change FileChanges::Take() {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->TakeLocked();
}

FileChanges::Change FileChanges::Wait(const runtime::Context& ctx) {
  std::weak_ptr<State> weak = st_;
  uint64_t id = ctx.OnCancel([weak] {
    if (auto st = weak.lock()) {
      // Taking the lock orders the wake-up after the waiter's check.
      std::lock_guard<std::mutex> lk(st->mu);
      st->cv.notify_all();
    }
  });
  Change c;
  {
    std::unique_lock<std::mutex> lk(st_->mu);
    for (;;) {
      c = st_->TakeLocked();
      if (c != Change::kNone || ctx.Done()) break;
      st_->cv.wait(lk);
    }
  }
  if (id != 0) ctx.RemoveCallback(id);
  return c;
}

namespace {

// A callback that runs at most once, whoever calls it first.
class Once {
 public:
  explicit Once(ExistsCallback fn) : fn_(std::move(fn)) {}
  void operator()(const runtime::Error& err) {
    ExistsCallback fn;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!fn_) return;
      fn.swap(fn_);
    }
    fn(err);
  }

 private:
  std::mutex mu_;
  ExistsCallback fn_;
};

// Turns the asynchronous wait into the blocking one.
runtime::Error BlockOn(FileWatcher& w, Tomb& tomb) {
  struct Result {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    runtime::Error err;
  };
  auto r = std::make_shared<Result>();
  w.NotifyWhenExists(tomb, [r](runtime::Error err) {
    {
      std::lock_guard<std::mutex> lk(r->mu);
      r->done = true;
      r->err = std::move(err);
    }
    r->cv.notify_all();
  });
  runtime::Error err;
  {
    std::unique_lock<std::mutex> lk(r->mu);
    r->cv.wait(lk, [&] { return r->done; });
    err = r->err;
  }
  w.StopExists();
  return err;
}

}  // namespace

// ---- PollingFileWatcher ----

runtime::Error StatError(const std::string& filename, int err) {
  auto cause = runtime::ErrnoError("stat " + filename, err);
  return runtime::Error::WrapText(cause, "Failed to stat file " + filename + ": " + cause.message());
}

// One watch: its state lives on the timer's thread between polls.
struct PollingFileWatcher::Poll {
  std::string filename;
  Timer* timer;  // the watcher's, which stops this before it goes
  std::chrono::nanoseconds period;
  Tomb* tomb;
  std::shared_ptr<FileChanges> changes;
  std::shared_ptr<std::atomic<int64_t>> size;
  FileId open;
  int64_t prev_size = 0;
  bool have_mtime = false;
  struct timespec prev_mtime {};
  Timer::Id id = 0;

  // Returns false when the watch has ended.
  bool Step() {
    if (tomb->IsDying()) return false;
    struct stat st;
    if (::stat(filename.c_str(), &st) != 0) {
      int err = errno;
      if (err == ENOENT) {
        changes->NotifyDeleted();
      } else {
        // This file's tail ends with the reason; the agent goes on.
        tomb->Kill(StatError(filename, err));
      }
      return false;
    }
    if (FileId{st.st_dev, st.st_ino} != open) {
      changes->NotifyDeleted();
      return false;
    }
    const int64_t now_size = st.st_size;
    size->store(now_size, std::memory_order_relaxed);
    if (prev_size > 0 && now_size < prev_size) {
      changes->NotifyTruncated();
      prev_size = now_size;
      return true;
    }
    if (prev_size > 0 && now_size > prev_size) {
      changes->NotifyModified();
      prev_size = now_size;
      return true;
    }
    prev_size = now_size;
    if (!have_mtime || st.st_mtim.tv_sec != prev_mtime.tv_sec || st.st_mtim.tv_nsec != prev_mtime.tv_nsec) {
      have_mtime = true;
      prev_mtime = st.st_mtim;
      changes->NotifyModified();
    }
    return true;
  }

  // The first poll a period from now, then one every period.
  static void Start(const std::shared_ptr<Poll>& p) {
    Poll* raw = p.get();
    p->id = p->timer->Every(runtime::SteadyClock::now() + p->period, p->period, [raw] { return raw->Step(); });
  }

  // Waits for a poll that is running; none runs after.
  void Stop() { timer->Cancel(id); }
};

// One wait for the file to exist, polled on the timer's thread.
struct PollingFileWatcher::Exists {
  std::string filename;
  Timer* timer;  // the watcher's, which stops this before it goes
  std::chrono::nanoseconds period;
  std::shared_ptr<Once> done;
  runtime::Context dying;
  uint64_t dying_cb = 0;
  Timer::Id id = 0;

  // Returns true when the wait is over (done was called).
  bool Check() {
    struct stat st;
    if (::stat(filename.c_str(), &st) == 0) {
      (*done)(runtime::Error());
      return true;
    }
    int err = errno;
    if (err != ENOENT) {
      (*done)(runtime::ErrnoError("stat " + filename, err));
      return true;
    }
    return false;
  }

  static void Start(const std::shared_ptr<Exists>& e) {
    Exists* raw = e.get();
    e->id = e->timer->Every(runtime::SteadyClock::now() + e->period, e->period, [raw] { return !raw->Check(); });
  }

  void Stop() {
    if (id != 0) timer->Cancel(id);
    if (dying_cb != 0) dying.RemoveCallback(dying_cb);
  }
};

PollingFileWatcher::PollingFileWatcher(std::string filename, std::shared_ptr<Timer> timer,
                                       std::chrono::nanoseconds period)
    : filename_(std::move(filename)), timer_(std::move(timer)), period_(period) {}

PollingFileWatcher::~PollingFileWatcher() {
  StopChanges();
  StopExists();
}

runtime::Error PollingFileWatcher::BlockUntilExists(Tomb& tomb) {
  for (;;) {
    struct stat st;
    if (::stat(filename_.c_str(), &st) == 0) return {};
    if (errno != ENOENT) return runtime::ErrnoError("stat " + filename_, errno);
    if (tomb.Dying().WaitFor(period_)) return ErrDying();
  }
}

void PollingFileWatcher::NotifyWhenExists(Tomb& tomb, ExistsCallback done) {
  StopExists();
  auto e = std::make_shared<Exists>();
  e->filename = filename_;
  e->timer = timer_.get();
  e->period = period_;
  e->done = std::make_shared<Once>(std::move(done));
  e->dying = tomb.Dying();
  exists_ = e;
  if (e->Check()) return;
  std::weak_ptr<Once> once = e->done;
  e->dying_cb = e->dying.OnCancel([once] {
    if (auto d = once.lock()) (*d)(ErrDying());
  });
  Exists::Start(e);
}

void PollingFileWatcher::StopExists() {
  if (!exists_) return;
  exists_->Stop();
  exists_.reset();
}

void PollingFileWatcher::StopChanges() {
  if (!poll_) return;
  poll_->Stop();
  poll_.reset();
}

runtime::Result<std::shared_ptr<FileChanges>> PollingFileWatcher::ChangeEvents(Tomb& tomb, int64_t pos, FileId open) {
  StopChanges();
  auto changes = std::make_shared<FileChanges>();
  size_->store(pos, std::memory_order_relaxed);
  struct stat st;
  if (::stat(filename_.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT) return StatError(filename_, err);
    // Gone before the watch began: the reader reopens by name.
    changes->NotifyDeleted();
    return changes;
  }
  if (FileId{st.st_dev, st.st_ino} != open) {
    // The name already points at another file: it was moved away.
    changes->NotifyDeleted();
    return changes;
  }
  auto p = std::make_shared<Poll>();
  p->filename = filename_;
  p->timer = timer_.get();
  p->period = period_;
  p->tomb = &tomb;
  p->changes = changes;
  p->size = size_;
  p->open = open;
  p->prev_size = pos;
  poll_ = p;
  Poll::Start(p);
  return changes;
}

// ---- paths ----

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string DirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

runtime::Result<std::string> AbsPath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return runtime::ErrnoError("getcwd", errno);
  return CleanPath(std::string(buf) + "/" + path);
}

// ---- InotifyTracker ----

namespace {

constexpr uint32_t kWatchMask =
    IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
// Watches of a file that keeps leaving its path and coming back, at most,
// before the watch's error is returned.
constexpr int kWatchTries = 3;

void DefaultTrackerLog(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = b + message + "\n";
  // Standard error is the last resort: nothing is left to report a failure to.
  (void)!::write(2, line.data(), line.size());
}

}  // namespace

struct InotifyTracker::Request {
  Op op;
  std::string name;
  runtime::Channel<runtime::Error> reply{1};
};

runtime::Result<std::unique_ptr<InotifyTracker>> InotifyTracker::Create(Logger log) {
  std::unique_ptr<InotifyTracker> t(new InotifyTracker());
  t->log_ = log ? std::move(log) : DefaultTrackerLog;
  t->fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (t->fd_ < 0) return runtime::ErrnoError("inotify_init1", errno);
  t->wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (t->wake_fd_ < 0) return runtime::ErrnoError("eventfd", errno);
  if (auto err = t->tasks_.Go("inotify tracker", [raw = t.get()] { raw->Loop(); })) {
    return runtime::ErrnoError("cannot start the inotify thread", err.sys_errno());
  }
  return t;
}

InotifyTracker& InotifyTracker::Process() {
  // Made once and kept for the life of the process: every inotify watcher
  // of the process shares its one thread and its one inotify instance.
  static const std::unique_ptr<InotifyTracker> tracker = [] {
    auto t = Create();
    if (!t.ok()) util::Fatal("failed to create Watcher");
    return std::move(t).value();
  }();
  return *tracker;
}

InotifyTracker::~InotifyTracker() {
  if (tasks_.Running() > 0) {
    stop_.store(true);
    uint64_t one = 1;
    // A full eventfd counter already wakes the thread.
    (void)!::write(wake_fd_, &one, sizeof one);
    tasks_.Wait();
  }
  requests_.Close();
  std::shared_ptr<Request> r;
  while (requests_.TryRecv(r) == runtime::ChanStatus::kOk)
    r->reply.Send(runtime::Error::New("inotify watcher has been closed"));
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

runtime::Error InotifyTracker::Send(Op op, const std::string& name) {
  auto r = std::make_shared<Request>();
  r->op = op;
  r->name = CleanPath(name);
  std::shared_ptr<Request> item = r;
  if (requests_.Send(item) != runtime::ChanStatus::kOk) return runtime::Error::New("inotify watcher has been closed");
  uint64_t one = 1;
  // A full eventfd counter already wakes the thread.
  (void)!::write(wake_fd_, &one, sizeof one);
  runtime::Error result;
  if (r->reply.Recv(result) != runtime::ChanStatus::kOk) return runtime::Error::New("inotify watcher has been closed");
  return result;
}

runtime::Error InotifyTracker::Watch(const std::string& name) { return Send(Op::kWatch, name); }
runtime::Error InotifyTracker::WatchCreate(const std::string& name) { return Send(Op::kWatchCreate, name); }
runtime::Error InotifyTracker::RemoveWatch(const std::string& name) { return Send(Op::kRemove, name); }
runtime::Error InotifyTracker::RemoveWatchCreate(const std::string& name) { return Send(Op::kRemoveCreate, name); }

uint64_t InotifyTracker::Subscribe(const std::string& name, Handler handler) {
  std::lock_guard<std::mutex> lk(mux_);
  uint64_t id = next_sub_++;
  subs_[CleanPath(name)].push_back({id, std::move(handler)});
  return id;
}

void InotifyTracker::Unsubscribe(const std::string& name, uint64_t id) {
  // Handlers run under mux_: once this holds it, none of them is running.
  std::lock_guard<std::mutex> lk(mux_);
  auto found = subs_.find(CleanPath(name));
  if (found == subs_.end()) return;
  auto& list = found->second;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->id == id) {
      list.erase(it);
      break;
    }
  }
  if (list.empty()) subs_.erase(found);
}

size_t InotifyTracker::KernelWatchesForTest() const {
  std::lock_guard<std::mutex> lk(mux_);
  return wd_paths_.size();
}

int InotifyTracker::UsersForTest(const std::string& path) const {
  std::lock_guard<std::mutex> lk(mux_);
  auto found = watch_nums_.find(CleanPath(path));
  return found == watch_nums_.end() ? 0 : found->second.users;
}

void InotifyTracker::Handle(Request& r) {
  const bool create = r.op == Op::kWatchCreate || r.op == Op::kRemoveCreate;
  const std::string path = create ? DirPath(r.name) : r.name;
  runtime::Error result;
  if (r.op == Op::kWatch || r.op == Op::kWatchCreate) {
    std::lock_guard<std::mutex> lk(mux_);
    Watched& w = watch_nums_[path];
    if (w.users == 0 || w.wd < 0) {
      int wd = ::inotify_add_watch(fd_, path.c_str(), kWatchMask);
      if (wd < 0) {
        result = runtime::ErrnoError("inotify_add_watch " + path, errno);
      } else {
        w.wd = wd;
        wd_paths_[wd].insert(path);
      }
    }
    if (result) {
      if (w.users == 0) watch_nums_.erase(path);
    } else {
      ++w.users;
    }
  } else {
    int remove_wd = -1;
    {
      std::lock_guard<std::mutex> lk(mux_);
      auto found = watch_nums_.find(path);
      if (found != watch_nums_.end() && --found->second.users <= 0) {
        int wd = found->second.wd;
        watch_nums_.erase(found);
        auto paths = wd_paths_.find(wd);
        if (paths != wd_paths_.end()) {
          paths->second.erase(path);
          // Another path may name the same inode and so share the watch.
          if (paths->second.empty()) {
            wd_paths_.erase(paths);
            remove_wd = wd;
          }
        }
      }
    }
    // Outside the lock: the removal waits for the kernel.
    if (remove_wd >= 0 && ::inotify_rm_watch(fd_, remove_wd) != 0 && errno != EINVAL) {
      result = runtime::ErrnoError("inotify_rm_watch " + path, errno);
    }
  }
  r.reply.Send(result);
}

void InotifyTracker::Loop() {
  struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) log_("Error in Watcher Error channel: " + runtime::ErrnoError("poll", errno).message());
      continue;
    }
    if (fds[1].revents != 0) {
      uint64_t n;
      // Only clears the wake-up; the poll loop rereads the state.
      (void)!::read(wake_fd_, &n, sizeof n);
      if (stop_.load()) return;
      std::shared_ptr<Request> r;
      while (requests_.TryRecv(r) == runtime::ChanStatus::kOk) Handle(*r);
    }
    if (fds[0].revents != 0) ReadEvents();
  }
}

void InotifyTracker::Dispatch(const std::string& name, const InotifyEvent& ev) {
  auto found = subs_.find(name);
  if (found == subs_.end()) return;
  for (auto& s : found->second) s.handler(ev);
}

void InotifyTracker::ReadEvents() {
  alignas(struct inotify_event) char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN) return;
      // An interrupted call is no error.
      if (errno == EINTR) continue;
      log_("Error in Watcher Error channel: " + runtime::ErrnoError("read inotify", errno).message());
      return;
    }
    if (n == 0) return;
    std::lock_guard<std::mutex> lk(mux_);
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        log_("Error in Watcher Error channel: inotify queue overflow");
        // Changes may have been missed: every handler looks again.
        for (auto& [name, list] : subs_) {
          InotifyEvent e{name, IN_Q_OVERFLOW};
          for (auto& s : list) s.handler(e);
        }
        continue;
      }
      auto paths = wd_paths_.find(ev->wd);
      if (paths == wd_paths_.end()) continue;
      std::string entry = ev->len > 0 ? std::string(ev->name, ::strnlen(ev->name, ev->len)) : std::string();
      for (const auto& p : std::vector<std::string>(paths->second.begin(), paths->second.end())) {
        InotifyEvent e{entry.empty() ? p : CleanPath(p + "/" + entry), ev->mask};
        Dispatch(e.Name, e);
      }
      if (ev->mask & IN_IGNORED) {
        // The kernel dropped the watch (its file went away): the next user
        // of the path adds a new one.
        for (const auto& p : paths->second) {
          auto w = watch_nums_.find(p);
          if (w != watch_nums_.end()) w->second.wd = -1;
        }
        wd_paths_.erase(paths);
      }
    }
  }
}

// ---- InotifyFileWatcher ----

struct InotifyFileWatcher::Changes {
  std::string filename;
  Tomb* tomb;
  std::shared_ptr<FileChanges> changes;
  std::shared_ptr<std::atomic<int64_t>> size;
  FileId open;
  bool ended = false;  // the tracker's thread only
  uint64_t sub = 0;
  bool watching = false;

  void OnEvent(const InotifyEvent& ev) {
    if (ended) return;
    if (ev.Mask & (IN_DELETE_SELF | IN_DELETE | IN_MOVE_SELF | IN_MOVED_FROM)) {
      ended = true;
      changes->NotifyDeleted();
      return;
    }
    if (!(ev.Mask & (IN_ATTRIB | IN_MODIFY | IN_Q_OVERFLOW))) return;
    struct stat st;
    if (::stat(filename.c_str(), &st) != 0) {
      int err = errno;
      ended = true;
      if (err == ENOENT) {
        changes->NotifyDeleted();
      } else {
        // This file's tail ends with the reason; the agent goes on.
        tomb->Kill(StatError(filename, err));
      }
      return;
    }
    if (FileId{st.st_dev, st.st_ino} != open) {
      ended = true;
      changes->NotifyDeleted();
      return;
    }
    const int64_t prev = size->load(std::memory_order_relaxed);
    const int64_t now_size = st.st_size;
    size->store(now_size, std::memory_order_relaxed);
    if (prev > 0 && prev > now_size) {
      changes->NotifyTruncated();
    } else {
      changes->NotifyModified();
    }
  }
};

struct InotifyFileWatcher::Exists {
  std::string filename;
  std::string abs;
  std::shared_ptr<Once> done;
  runtime::Context dying;
  uint64_t dying_cb = 0;
  uint64_t sub = 0;
  bool watching = false;
};

InotifyFileWatcher::InotifyFileWatcher(const std::string& filename, InotifyTracker& tracker)
    : filename_(CleanPath(filename)), tracker_(tracker) {}

InotifyFileWatcher::~InotifyFileWatcher() {
  StopChanges();
  StopExists();
}

runtime::Error InotifyFileWatcher::BlockUntilExists(Tomb& tomb) { return BlockOn(*this, tomb); }

void InotifyFileWatcher::NotifyWhenExists(Tomb& tomb, ExistsCallback done) {
  StopExists();
  auto e = std::make_shared<Exists>();
  e->filename = filename_;
  e->done = std::make_shared<Once>(std::move(done));
  e->dying = tomb.Dying();
  exists_ = e;
  auto abs = AbsPath(filename_);
  if (!abs.ok()) {
    (*e->done)(abs.error());
    return;
  }
  e->abs = *abs;
  // Subscribed before the watch and the look at the file, so a creation
  // in between is not missed.
  std::weak_ptr<Once> once = e->done;
  e->sub = tracker_.Subscribe(filename_, [once, name = filename_, want = e->abs](const InotifyEvent& ev) {
    auto d = once.lock();
    if (!d) return;
    if (ev.Mask & IN_Q_OVERFLOW) {
      struct stat st;
      if (::stat(name.c_str(), &st) == 0) (*d)(runtime::Error());
      return;
    }
    auto got = AbsPath(ev.Name);
    if (!got.ok()) {
      (*d)(got.error());
    } else if (*got == want) {
      (*d)(runtime::Error());
    }
  });
  if (auto err = tracker_.WatchCreate(filename_)) {
    (*e->done)(err);
    return;
  }
  e->watching = true;
  struct stat st;
  if (::stat(filename_.c_str(), &st) == 0) {
    (*e->done)(runtime::Error());
    return;
  }
  if (errno != ENOENT) {
    (*e->done)(runtime::ErrnoError("stat " + filename_, errno));
    return;
  }
  e->dying_cb = e->dying.OnCancel([once] {
    if (auto d = once.lock()) (*d)(ErrDying());
  });
}

void InotifyFileWatcher::StopExists() {
  if (!exists_) return;
  auto e = std::move(exists_);
  if (e->dying_cb != 0) e->dying.RemoveCallback(e->dying_cb);
  if (e->sub != 0) tracker_.Unsubscribe(filename_, e->sub);
  // The create watch lasts only as long as the wait.
  if (e->watching) (void)tracker_.RemoveWatchCreate(filename_);
}

runtime::Result<std::shared_ptr<FileChanges>> InotifyFileWatcher::ChangeEvents(Tomb& tomb, int64_t pos, FileId open) {
  StopChanges();
  auto changes = std::make_shared<FileChanges>();
  size_->store(pos, std::memory_order_relaxed);
  auto c = std::make_shared<Changes>();
  c->filename = filename_;
  c->tomb = &tomb;
  c->changes = changes;
  c->size = size_;
  c->open = open;
  c->sub = tracker_.Subscribe(filename_, [c](const InotifyEvent& ev) { c->OnEvent(ev); });
  changes_ = c;
  for (int tries = 1;; ++tries) {
    auto err = tracker_.Watch(filename_);
    if (!err) break;
    // The path is looked at after the failed watch, as the polling watcher
    // looks at it: gone, or naming another file (a rotation that renamed
    // the file and created the next one between the watch and this look),
    // is a deletion, and the reader drains its file and reopens the name;
    // a status error is told as the polling watcher tells it.
    struct stat st;
    if (::stat(filename_.c_str(), &st) != 0) {
      int serr = errno;
      StopChanges();
      if (serr != ENOENT) return StatError(filename_, serr);
      changes->NotifyDeleted();
      return changes;
    }
    if (FileId{st.st_dev, st.st_ino} != open) {
      StopChanges();
      changes->NotifyDeleted();
      return changes;
    }
    // The reader's own file is there again: it was away only while the
    // watch was made, and another try watches it. Any other failure (no
    // watch left) is the watch's own error.
    if (err.sys_errno() != ENOENT || tries == kWatchTries) {
      StopChanges();
      return err;
    }
  }
  c->watching = true;
  // The path may already name another file, or none: the kernel watch
  // then follows an inode that is no longer the reader's.
  struct stat st;
  if (::stat(filename_.c_str(), &st) != 0) {
    int err = errno;
    StopChanges();
    if (err != ENOENT) return StatError(filename_, err);
    changes->NotifyDeleted();
    return changes;
  }
  if (FileId{st.st_dev, st.st_ino} != open) {
    StopChanges();
    changes->NotifyDeleted();
    return changes;
  }
  // A change between the reader's last read and the kernel watch made no
  // event: the size tells it.
  size_->store(st.st_size, std::memory_order_relaxed);
  if (pos > 0 && st.st_size < pos) {
    changes->NotifyTruncated();
  } else if (st.st_size != pos) {
    changes->NotifyModified();
  }
  return changes;
}

void InotifyFileWatcher::StopChanges() {
  if (!changes_) return;
  auto c = std::move(changes_);
  tracker_.Unsubscribe(filename_, c->sub);
  // The subscription is gone; a watch the kernel already dropped is no fault.
  if (c->watching) (void)tracker_.RemoveWatch(filename_);
}

}  // namespace watch
