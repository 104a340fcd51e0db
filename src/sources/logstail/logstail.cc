#include "sources/logstail/logstail.h"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <utility>

#include "config/identity.h"
#include "delivery/shipper/http_transport.h"
#include "event/event.h"
#include "kit/json/escape.h"
#include "kit/json/reader.h"
#include "kit/runtime/supervisor.h"
#include "kit/runtime/ticker.h"
#include "kit/text/number.h"
#include "platform/logging/log.h"
#include "platform/utils/descriptors.h"
#include "platform/utils/file.h"
#include "platform/utils/glob.h"

namespace logstail {

namespace {

// "offsets.json" holds one short member per file; anything past this is
// not an offsets file.
constexpr size_t kMaxOffsetsFileBytes = 64 << 20;

// The tails' own messages (waiting for a file, reopening) at info level.
tail::Logger InfoLogger() {
  return [](const std::string& message) { logging::Info().Msg(message); };
}

bool IsWhiteSpace(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t begin = 0, end = static_cast<int32_t>(s.size());
  while (begin < end) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(p, i, end, c);
    if (!IsWhiteSpace(c)) break;
    begin = i;
  }
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, begin, i, c);
    if (!IsWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

const config::RecordFields<File>& FileFields() {
  static const auto* fields = [] {
    auto* f = new config::RecordFields<File>();
    f->Str("FilePath", &File::FilePath).Str("IntakeKey", &File::IntakeKey).Str("Encoding", &File::Encoding);
    return f;
  }();
  return *fields;
}

runtime::Result<Settings> Settings::From(const config::Store& store) {
  Settings s;
  if (store.Get("LogFiles").is_null()) return s;
  if (auto err = store.UnmarshalKey("LogFiles", s.LogFiles, FileFields())) return err;
  s.Configured = true;
  auto agent = pipeline::AgentSettings::From(store);
  s.Pipeline = pipeline::AgentConfig(nullptr, agent);
  // Made by the watcher when it runs, from HTTP: a value read here stays
  // a value.
  s.Pipeline.Transport = nullptr;
  s.HTTP = agent.HTTP;
  s.Pipeline.IntakeKey.clear();
  s.Pipeline.NumConsumers = 2;
  s.Pipeline.Blocking = false;
  s.Pipeline.BufferCacheSize = 0;
  s.OffsetsPath = config::ConfigDir() + "/" + kOffsetsFileName;
  return s;
}

const runtime::Error& ErrNoLogFiles() {
  static const runtime::Error e = runtime::Error::New("no log files to watch");
  return e;
}
const runtime::Error& ErrFilePathRequired() {
  static const runtime::Error e = runtime::Error::New("file path is required");
  return e;
}
const runtime::Error& ErrIntakeKeyRequired() {
  static const runtime::Error e = runtime::Error::New("intake key is required");
  return e;
}

// ---- offsets.json ----

std::string EncodeOffsets(const std::map<std::string, int64_t>& offsets) {
  std::string out = "{";
  for (const auto& [path, offset] : offsets) {
    if (out.size() > 1) out += ',';
    json::AppendQuotedBytes(out, path, true);
    out += ':';
    out += std::to_string(offset);
  }
  out += '}';
  return out;
}

namespace {

// A JSON number that is whole (no fraction, no exponent) and fits.
bool IsWholeNumber(const json::RawView& value) {
  return std::string_view(value.kind()) == "number" && value.text().find_first_of(".eE") == std::string_view::npos;
}

runtime::Error NotA(const json::RawView& value, const char* type) {
  return runtime::Error::New("json: cannot unmarshal " + std::string(value.kind()) + " " + std::string(value.text()) +
                             " into Go value of type " + type);
}

runtime::Error DecodeInteger(const json::RawView& value, int64_t* out) {
  if (!IsWholeNumber(value) || text::ParseSigned(value.text(), 10, 64, *out) != text::NumberStatus::kOk) {
    return NotA(value, "int64");
  }
  return {};
}

runtime::Error DecodeUnsigned(const json::RawView& value, uint64_t* out) {
  if (!IsWholeNumber(value) || text::ParseUnsigned(value.text(), 10, UINT64_MAX, *out) != text::NumberStatus::kOk) {
    return NotA(value, "uint64");
  }
  return {};
}

}  // namespace

runtime::Result<std::map<std::string, int64_t>> DecodeOffsets(std::string_view text) {
  auto view = json::RawView::Of(text);
  if (!view.ok()) return view.error();
  if (!view->is_object()) {
    return runtime::Error::New(std::string("json: cannot unmarshal ") + view->kind() +
                               " into Go value of type map[string]int64");
  }
  std::map<std::string, int64_t> out;
  size_t pos = 0;
  json::RawView key, value;
  while (view->NextMember(pos, key, value)) {
    std::string path;
    if (auto err = json::UnmarshalBytes(key, &path)) return err;
    int64_t offset = 0;
    if (!value.is_null()) {
      if (auto err = DecodeInteger(value, &offset)) return err;
    }
    out[path] = offset;
  }
  return out;
}

std::string IdentitiesPathFor(const std::string& offsets_path) {
  constexpr std::string_view kJson = ".json";
  std::string_view base = offsets_path;
  if (base.size() > kJson.size() && base.substr(base.size() - kJson.size()) == kJson) {
    base.remove_suffix(kJson.size());
  }
  return std::string(base) + ".identity.json";
}

std::string EncodeIdentities(const std::map<std::string, FileIdentity>& ids) {
  std::string out = "{";
  for (const auto& [path, id] : ids) {
    if (out.size() > 1) out += ',';
    json::AppendQuotedBytes(out, path, true);
    out += ":{\"dev\":" + std::to_string(id.Dev) + ",\"ino\":" + std::to_string(id.Ino) +
           ",\"offset\":" + std::to_string(id.Offset) + "}";
  }
  out += '}';
  return out;
}

runtime::Result<std::map<std::string, FileIdentity>> DecodeIdentities(std::string_view text) {
  auto view = json::RawView::Of(text);
  if (!view.ok()) return view.error();
  if (!view->is_object()) return runtime::Error::New(std::string("identities: not an object but ") + view->kind());
  std::map<std::string, FileIdentity> out;
  size_t pos = 0;
  json::RawView key, value;
  while (view->NextMember(pos, key, value)) {
    std::string path;
    if (auto err = json::UnmarshalBytes(key, &path)) return err;
    if (!value.is_object()) {
      return runtime::Error::New("identity of " + path + ": not an object but " + value.kind());
    }
    FileIdentity id;
    bool dev = false, ino = false, offset = false;
    size_t p = 0;
    json::RawView k, v;
    while (value.NextMember(p, k, v)) {
      std::string name;
      if (auto err = json::Unmarshal(k, &name)) return err;
      runtime::Error err;
      if (name == "offset") {
        err = DecodeInteger(v, &id.Offset);
        offset = true;
      } else if (name == "dev") {
        err = DecodeUnsigned(v, &id.Dev);
        dev = true;
      } else if (name == "ino") {
        err = DecodeUnsigned(v, &id.Ino);
        ino = true;
      }
      if (err) return runtime::Error::Wrap(err, "identity of " + path);
    }
    if (!dev || !ino || !offset) return runtime::Error::New("identity of " + path + ": dev, ino and offset required");
    out[path] = id;
  }
  return out;
}

// ---- records and keys ----

// One tailed file. Its saved offset never runs ahead of its key's
// pipeline: a line counts once the pipeline has delivered or spooled it.
struct Watcher::Record {
  std::string path;
  std::string intake_key;
  std::string encoding;
  std::atomic<bool> watched{false};  // a tail runs for it
  // Run's task only: when the file was first seen gone.
  std::optional<runtime::TimePoint> gone_since;

  // Progress, written by the key's hand-off thread, read by the saves.
  struct Pending {
    uint64_t pos;    // the line's position in the key's pipeline
    int64_t before;  // the offset before it
  };
  mutable std::mutex mu;
  int64_t taken = 0;  // after the last line handed on (or blank)
  std::deque<Pending> pending;
  // The file these offsets count in: the one they were loaded for, then
  // the one the tail opened; none while unknown (an offset an older agent
  // saved, a file not opened yet).
  std::optional<watch::FileId> id;
  // The key's positions below this are safe; shared, as a key whose
  // pipeline failed is replaced while its records stay.
  std::shared_ptr<const std::atomic<uint64_t>> acked;

  // Lines the pipeline has acknowledged leave the list.
  void DropAckedLocked() {
    const uint64_t below = acked ? acked->load() : 0;
    while (!pending.empty() && pending.front().pos < below) pending.pop_front();
  }
  Saved Get();
};

// What a save writes for one file: the offset and the file it counts in.
struct Watcher::Saved {
  int64_t offset = 0;
  std::optional<watch::FileId> id;
};

Watcher::Saved Watcher::Record::Get() {
  std::lock_guard<std::mutex> lk(mu);
  DropAckedLocked();
  return Saved{pending.empty() ? taken : pending.front().before, id};
}

// How many more tails a scan may start (see DescriptorBudget).
struct Watcher::Budget {
  uint64_t limit = 0;  // the soft open-file limit
  uint64_t open = 0;   // descriptors open when counted
  size_t left = SIZE_MAX;
};

// What a tail hands its key's hand-off thread, in order.
struct Watcher::Item {
  enum class Kind { kLine, kReopened, kEnded } kind;
  std::shared_ptr<Record> rec;
  tail::Line line;
  runtime::Error reason;
  watch::FileId id;  // kReopened: the file opened
};

struct Watcher::IntakeTailer {
  std::string key;
  buffer::EventQueue channel{0};
  pipeline::Config config;
  bool running = false;  // its threads run
  // The pipeline could not run: the key's tails end, and the key starts
  // again once they have.
  std::atomic<bool> failed{false};

  // Acknowledged positions: every one below `acked` is safe.
  std::shared_ptr<std::atomic<uint64_t>> acked = std::make_shared<std::atomic<uint64_t>>(0);
  std::mutex ack_mu;
  std::map<uint64_t, uint64_t> done;  // ranges acknowledged above `acked`: first -> end

  // Lines read by the tails and not yet handed on; tails that found it
  // full wait in `parked` and are woken one per line taken out.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> inbox;
  size_t bytes = 0;
  bool closed = false;
  std::deque<std::function<void()>> parked;
  int tailers = 0;  // running tails of this key
  std::condition_variable tailers_cv;

  // Two, so that the pipeline is joined before the hand-off's inbox closes.
  // Last: their tasks use the members above until they are joined.
  runtime::Supervisor pipeline_task;
  runtime::Supervisor handoff_task;

  void Acknowledge(uint64_t first, size_t count) {
    std::lock_guard<std::mutex> lk(ack_mu);
    done[first] = first + count;
    uint64_t below = acked->load();
    for (auto it = done.begin(); it != done.end() && it->first <= below; it = done.erase(it)) {
      below = std::max(below, it->second);
    }
    acked->store(below);
  }

  void Push(Item item) {
    {
      std::lock_guard<std::mutex> lk(mu);
      bytes += item.line.Text.size();
      inbox.push_back(std::move(item));
    }
    cv.notify_one();
  }

  void Fail() {
    failed.store(true);
    // Whatever waits for the pipeline gives up; parked tails come back to
    // find the key closed.
    channel.Close();
    std::deque<std::function<void()>> wake;
    {
      std::lock_guard<std::mutex> lk(mu);
      wake.swap(parked);
    }
    for (auto& w : wake) w();
  }

  void WaitTailers() {
    std::unique_lock<std::mutex> lk(mu);
    tailers_cv.wait(lk, [this] { return tailers == 0; });
  }

  // Closes the inbox and joins the threads (the tails have all ended).
  void Join() {
    channel.Close();
    pipeline_task.Wait();
    {
      std::lock_guard<std::mutex> lk(mu);
      closed = true;
    }
    cv.notify_all();
    handoff_task.Wait();
    running = false;
  }

  void HandOff(const runtime::Context& ctx);
};

// Where one file's tail puts its lines: its key's inbox.
class Watcher::KeySink : public tail::LineSink {
 public:
  KeySink(IntakeTailer* it, std::shared_ptr<Record> rec) : it_(it), rec_(std::move(rec)) {}

  Offer Put(tail::Line& line, std::function<void()> wake) override {
    {
      std::lock_guard<std::mutex> lk(it_->mu);
      if (it_->closed || it_->failed.load()) return Offer::kClosed;
      const bool full =
          it_->inbox.size() >= kInboxLines || (!it_->inbox.empty() && it_->bytes + line.Text.size() > kInboxBytes);
      if (full) {
        it_->parked.push_back(std::move(wake));
        return Offer::kParked;
      }
      it_->bytes += line.Text.size();
      it_->inbox.push_back(Item{Item::Kind::kLine, rec_, std::move(line), {}});
    }
    it_->cv.notify_one();
    return Offer::kTaken;
  }
  void Opened(const watch::FileId& id) override {
    if (opened_) {
      // A reopen (truncation, replacement): after the old file's lines.
      it_->Push(Item{Item::Kind::kReopened, rec_, {}, {}, id});
      return;
    }
    opened_ = true;
    // No line of the record is on its way yet.
    bool replaced = false;
    {
      std::lock_guard<std::mutex> lk(rec_->mu);
      if (rec_->id && *rec_->id != id) {
        // Not the file the loaded offset was taken in: the tail reads it
        // from its start (tail::Config::LocationFile).
        replaced = rec_->taken != 0;
        rec_->taken = 0;
      }
      rec_->id = id;
    }
    if (replaced) {
      logging::Info().Str("FilePath", rec_->path).Msg("File replaced since its offset was saved, read from its start");
    }
  }
  void Closed(const runtime::Error& reason) override { it_->Push(Item{Item::Kind::kEnded, rec_, {}, reason}); }

 private:
  IntakeTailer* it_;
  std::shared_ptr<Record> rec_;
  bool opened_ = false;  // the tail's steps only
};

void Watcher::IntakeTailer::HandOff(const runtime::Context& ctx) {
  uint64_t sent = 0;
  // Cleared once the stop has begun or the pipeline is gone: later lines
  // are not taken, so their offsets stay where they were.
  bool delivering = true;
  for (;;) {
    Item item;
    std::deque<std::function<void()>> wake;
    {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [this] { return !inbox.empty() || closed; });
      if (inbox.empty()) return;
      item = std::move(inbox.front());
      inbox.pop_front();
      bytes -= item.line.Text.size();
      // One waiting tail per line taken out, in turn; all of them once
      // the inbox is empty (a woken tail that ended puts nothing in).
      if (inbox.empty()) {
        wake.swap(parked);
      } else if (!parked.empty()) {
        wake.push_back(std::move(parked.front()));
        parked.pop_front();
      }
    }
    for (auto& w : wake) w();
    Record& rec = *item.rec;
    switch (item.kind) {
      case Item::Kind::kLine: {
        if (!delivering) break;
        std::string_view text = TrimSpace(item.line.Text);
        const int64_t offset = item.line.Seek.Offset;
        if (text.empty()) {
          std::lock_guard<std::mutex> lk(rec.mu);
          rec.taken = offset;
          break;
        }
        int64_t before;
        {
          // Listed before the send: the acknowledgement may come first.
          std::lock_guard<std::mutex> lk(rec.mu);
          rec.DropAckedLocked();
          before = rec.taken;
          rec.pending.push_back({sent, before});
          rec.taken = offset;
        }
        event::RawEvent ev{std::string(text)};
        if (channel.Send(ev, ctx) == runtime::ChanStatus::kOk) {
          ++sent;
        } else {
          // Not taken: the line is read again at the next start.
          std::lock_guard<std::mutex> lk(rec.mu);
          rec.pending.pop_back();
          rec.taken = before;
          delivering = false;
        }
        break;
      }
      case Item::Kind::kReopened:
        if (delivering) {
          // A new file under the path: its offsets count from 0, and what
          // the old one still had in flight no longer concerns the path.
          // The file changes with them, for the saves. (Once the stop has
          // begun no line of it is taken: the offset stays the old
          // file's, with the old file's identity.)
          std::lock_guard<std::mutex> lk(rec.mu);
          rec.pending.clear();
          rec.taken = 0;
          rec.id = item.id;
        }
        break;
      case Item::Kind::kEnded:
        if (item.reason) {
          logging::Error().Err(item.reason).Str("FilePath", rec.path).Msg("Tail of file stopped");
        }
        rec.watched.store(false);
        {
          std::lock_guard<std::mutex> lk(mu);
          --tailers;
        }
        tailers_cv.notify_all();
        break;
    }
  }
}

// A tail and the record it runs for (Run's task only).
struct Watcher::RunningTail {
  std::shared_ptr<Record> rec;
  std::unique_ptr<tail::Tail> tail;
};

// ---- Watcher ----

runtime::Result<std::unique_ptr<Watcher>> NewWatcher(Files files, pipeline::Config tmpl, Options opts) {
  if (files.empty()) return ErrNoLogFiles();
  for (const auto& f : files) {
    if (f.FilePath.empty()) {
      logging::Error().Str("FilePath", f.FilePath).Msg("The file path is required");
      return ErrFilePathRequired();
    }
    if (f.IntakeKey.empty()) {
      logging::Error().Str("FilePath", f.FilePath).Msg("The intake key is required for each log file to watch");
      return ErrIntakeKeyRequired();
    }
  }
  if (opts.OffsetsPath.empty()) opts.OffsetsPath = config::ConfigDir() + "/" + kOffsetsFileName;
  if (opts.IdentitiesPath.empty()) opts.IdentitiesPath = IdentitiesPathFor(opts.OffsetsPath);
  if (opts.ScanInterval <= std::chrono::nanoseconds::zero()) opts.ScanInterval = kScanInterval;
  if (!opts.RunPipeline) opts.RunPipeline = pipeline::RunEventsPipeline;
  if (opts.Workers == 0) opts.Workers = tail::Runner::kDefaultWorkers;
  tmpl.Blocking = true;
  return std::unique_ptr<Watcher>(new Watcher(std::move(files), std::move(tmpl), std::move(opts)));
}

Watcher::Watcher(Files files, pipeline::Config tmpl, Options opts)
    : patterns_(std::move(files)), template_(std::move(tmpl)), opts_(std::move(opts)) {}

Watcher::~Watcher() {
  // Run has ended everything; this covers a watcher that never ran.
  WaitEndTailing();
}

void Watcher::Run(const runtime::Context& ctx) {
  ctx_ = ctx;  // the tails' hand-offs run under it too
  if (!template_.Transport && opts_.ServerHTTP) template_.Transport = shipper::NewServerTransport(*opts_.ServerHTTP);
  TailNewFiles();
  runtime::Ticker ticker(opts_.ScanInterval);
  while (ticker.Wait(ctx_)) {
    StoreOffsetsCache();
    TailNewFiles();
  }
  WaitEndTailing();
  StoreOffsetsCache();
}

std::map<std::string, int64_t> Watcher::OffsetsForTest() const {
  std::map<std::string, int64_t> out;
  for (const auto& [path, saved] : SavedOffsets()) out[path] = saved.offset;
  return out;
}

std::map<std::string, Watcher::Saved> Watcher::SavedOffsets() const {
  std::map<std::string, Saved> out;
  std::lock_guard<std::mutex> lk(files_mu_);
  for (const auto& [path, rec] : tailed_) out[path] = rec->Get();
  return out;
}

void Watcher::WaitEndTailing() {
  // Every tail ends; each key's hand-off thread takes their last items
  // (it stops handing lines on once the context has ended); then the key's
  // queue closes and its pipeline drains, delivers or spools what it
  // holds, acknowledging as it goes. The offsets are saved after that.
  for (auto& t : tails_) t.tail->Tomb().Kill(runtime::Error());
  for (auto& [key, it] : tailers_) {
    if (it->running) it->WaitTailers();
  }
  for (auto& [key, it] : tailers_) it->Join();
  tails_.clear();
  runner_.reset();
}

void Watcher::ReapTails() {
  std::vector<RunningTail> keep;
  for (auto& t : tails_) {
    if (!t.tail->Tomb().IsDone()) keep.push_back(std::move(t));
  }
  tails_.swap(keep);
}

void Watcher::EndFailedKeys() {
  // A tail waiting for changes would not learn that its key's pipeline is
  // gone: its key's failure ends it, and the next scan starts it again.
  for (auto& [key, it] : tailers_) {
    if (!it || !it->failed.load()) continue;
    for (auto& t : tails_) {
      if (t.rec->intake_key == key) t.tail->Tomb().Kill(runtime::Error());
    }
  }
}

void Watcher::TailNewFiles() {
  ReapTails();
  EndFailedKeys();
  std::set<std::string> matched;
  auto records = NewFilesForPatterns(&matched);
  DropGoneFiles(matched);
  if (records.empty()) return;
  LoadOffsetsCache(records);
  Budget budget = DescriptorBudget();
  size_t waiting = 0;
  std::string first_waiting;
  for (const auto& rec : records) {
    if (budget.left == 0) {
      // Kept with its offset, made again at the next scan.
      if (waiting++ == 0) first_waiting = rec->path;
    } else {
      logging::Info().Str("FilePath", rec->path).Msg("Watching new file");
      IntakeTailer* it = KeyFor(rec->intake_key);
      if (it != nullptr && AddFile(*it, rec)) --budget.left;
    }
    std::lock_guard<std::mutex> lk(files_mu_);
    tailed_[rec->path] = rec;
  }
  if (waiting > 0) {
    logging::Error()
        .Uint("waiting", waiting)
        .Str("FilePath", first_waiting)
        .Uint("open_files", budget.open)
        .Uint("limit", budget.limit)
        .Uint("reserve", kDescriptorReserve)
        .Msg("Too close to the open-file limit: new watched files wait for descriptors");
  }
}

Watcher::Budget Watcher::DescriptorBudget() const {
  // Each running tail counts for one descriptor, held or to come (a tail
  // waiting for its file opens it when it appears); everything else the
  // process has open now counts as it is, and the reserve is its room to
  // grow until the next scan.
  Budget b;
  auto limit = utils::GetOpenFileLimit();
  if (!limit.ok() || limit->soft == UINT64_MAX) return b;
  b.limit = limit->soft;
  const size_t held = runner_ ? runner_->OpenFiles() : 0;
  auto open = utils::CountOpenDescriptors();
  if (open.ok()) {
    b.open = *open;
  } else if (open.error().sys_errno() == EMFILE) {
    b.open = b.limit;
  } else {
    // Not countable (no /proc): the tails' own count.
    b.open = held;
  }
  const uint64_t others = b.open > held ? b.open - held : 0;
  const uint64_t used = others + tails_.size() + kDescriptorReserve;
  b.left = b.limit > used ? static_cast<size_t>(std::min<uint64_t>(b.limit - used, SIZE_MAX)) : 0;
  return b;
}

Watcher::IntakeTailer* Watcher::KeyFor(const std::string& key) {
  auto& it = tailers_[key];
  if (it && it->failed.load()) {
    // Its pipeline could not run: a new one is tried once every tail of
    // the old has ended (EndFailedKeys stops them).
    {
      std::lock_guard<std::mutex> lk(it->mu);
      if (it->tailers > 0) return nullptr;
    }
    it->Join();
    it.reset();
  }
  if (!it) {
    it = std::make_unique<IntakeTailer>();
    it->key = key;
    it->config = template_;
  }
  return it.get();
}

void Watcher::DropGoneFiles(const std::set<std::string>& matched) {
  // A file gone for a whole interval, which no pattern matches, is no
  // longer followed or remembered; should it come back, it is a new file.
  const auto now = runtime::SteadyClock::now();
  std::vector<std::shared_ptr<Record>> drop;
  {
    std::lock_guard<std::mutex> lk(files_mu_);
    for (auto it = tailed_.begin(); it != tailed_.end();) {
      Record& rec = *it->second;
      struct stat st;
      const bool gone = !matched.count(it->first) && ::lstat(it->first.c_str(), &st) != 0 && errno == ENOENT;
      if (!gone) {
        rec.gone_since.reset();
      } else if (!rec.gone_since) {
        rec.gone_since = now;
      } else if (now - *rec.gone_since >= opts_.ScanInterval) {
        drop.push_back(it->second);
        it = tailed_.erase(it);
        continue;
      }
      ++it;
    }
  }
  for (const auto& rec : drop) {
    logging::Info().Str("FilePath", rec->path).Msg("File gone, no longer watched");
    for (auto& t : tails_) {
      if (t.rec == rec) t.tail->Tomb().Kill(runtime::Error());
    }
  }
}

std::vector<std::shared_ptr<Watcher::Record>> Watcher::NewFilesForPatterns(std::set<std::string>* matched) {
  std::vector<std::shared_ptr<Record>> out;
  for (const auto& item : patterns_) {
    auto matches = utils::Glob(item.FilePath);
    if (!matches.ok()) {
      logging::Error().Err(matches.error()).Str("FilePath", item.FilePath).Msg("Impossible to expand pattern");
      continue;
    }
    for (const auto& path : *matches) {
      matched->insert(path);
      {
        std::lock_guard<std::mutex> lk(files_mu_);
        auto found = tailed_.find(path);
        if (found != tailed_.end() && found->second->watched.load()) continue;
      }
      auto rec = std::make_shared<Record>();
      rec->path = path;
      rec->intake_key = item.IntakeKey;
      rec->encoding = item.Encoding;
      out.push_back(std::move(rec));
    }
  }
  return out;
}

void Watcher::LoadOffsetsCache(const std::vector<std::shared_ptr<Record>>& records) {
  auto data = utils::ReadSmallFile(opts_.OffsetsPath, kMaxOffsetsFileBytes);
  if (!data.ok()) {
    if (data.error().sys_errno() != ENOENT) {
      logging::Error().Err(data.error()).Msg("Could not read offsets cache file");
    }
    return;
  }
  auto offsets = DecodeOffsets(*data);
  if (!offsets.ok()) {
    logging::Error().Err(offsets.error()).Msg("Could not unmarshall offsets from file");
    return;
  }
  // Without identities (an older agent's offsets) every offset applies to
  // whatever file has its path, as it always did.
  std::map<std::string, FileIdentity> ids;
  auto id_data = utils::ReadSmallFile(opts_.IdentitiesPath, kMaxOffsetsFileBytes);
  if (id_data.ok()) {
    auto decoded = DecodeIdentities(*id_data);
    if (decoded.ok()) {
      ids = std::move(*decoded);
    } else {
      logging::Error().Err(decoded.error()).Msg("Could not unmarshall offsets identities from file");
    }
  } else if (id_data.error().sys_errno() != ENOENT) {
    logging::Error().Err(id_data.error()).Msg("Could not read offsets identities file");
  }
  for (const auto& rec : records) {
    auto found = offsets->find(rec->path);
    if (found == offsets->end()) continue;
    int64_t offset = found->second;
    std::optional<watch::FileId> id;
    if (offset < 0) {
      logging::Warn()
          .Str("FilePath", rec->path)
          .Int("offset", offset)
          .Msg("Negative offset in the offsets cache, the file is read from its start");
      offset = 0;
    } else if (auto known = ids.find(rec->path); known != ids.end()) {
      // The two files may be a save apart: the smaller offset never skips
      // a line of the file the identity names (see FileIdentity).
      offset = std::max<int64_t>(0, std::min(offset, known->second.Offset));
      id = watch::FileId{static_cast<dev_t>(known->second.Dev), static_cast<ino_t>(known->second.Ino)};
    }
    std::lock_guard<std::mutex> lk(rec->mu);
    rec->taken = offset;
    rec->id = id;
  }
}

void Watcher::StoreOffsetsCache() {
  std::map<std::string, int64_t> offsets;
  std::map<std::string, FileIdentity> ids;
  for (const auto& [path, saved] : SavedOffsets()) {
    offsets[path] = saved.offset;
    if (saved.id) {
      ids[path] =
          FileIdentity{static_cast<uint64_t>(saved.id->dev), static_cast<uint64_t>(saved.id->ino), saved.offset};
    }
  }
  // "offsets.json" first, then its identities. Whichever a crash leaves
  // a save behind, a load repeats lines and never skips any: the smaller
  // offset for a file of the same identity, the start for another file.
  if (auto err = utils::WriteFileAtomic(opts_.OffsetsPath, EncodeOffsets(offsets), 0644)) {
    logging::Error().Err(err).Msg("Could not save offsets to file");
  }
  if (auto err = utils::WriteFileAtomic(opts_.IdentitiesPath, EncodeIdentities(ids), 0644)) {
    logging::Error().Err(err).Msg("Could not save offsets identities to file");
  }
}

bool Watcher::StartKey(IntakeTailer& it) {
  // The hand-off thread first: a key whose pipeline cannot start has
  // taken no line.
  if (auto err = it.handoff_task.Go("logs handoff", [raw = &it, ctx = ctx_] { raw->HandOff(ctx); })) {
    logging::Error()
        .Err(runtime::ErrnoError("cannot start a thread", err.sys_errno()))
        .Msg("The pipeline of watched log files could not start");
    return false;
  }
  pipeline::Config cfg = it.config;
  cfg.Events = &it.channel;
  cfg.IntakeKey = it.key;
  cfg.Delivered = [raw = &it](uint64_t first, size_t count) { raw->Acknowledge(first, count); };
  auto run = opts_.RunPipeline;
  auto started = it.pipeline_task.Go("logs pipeline", [cfg = std::move(cfg), run, raw = &it]() mutable {
    if (auto err = run(std::move(cfg))) {
      logging::Error().Err(err).Msg("The pipeline of watched log files could not start");
      raw->Fail();
    }
  });
  if (started) {
    logging::Error()
        .Err(runtime::ErrnoError("cannot start a thread", started.sys_errno()))
        .Msg("The pipeline of watched log files could not start");
    // Its queues are closed now: the next scan starts the key afresh.
    it.Join();
    it.failed.store(true);
    return false;
  }
  it.running = true;
  return true;
}

bool Watcher::AddFile(IntakeTailer& it, const std::shared_ptr<Record>& rec) {
  if (!runner_) {
    auto r = tail::Runner::Start(opts_.Workers);
    if (!r.ok()) {
      // Without a thread no tail runs: tried again at the next scan.
      logging::Error().Err(r.error()).Str("FilePath", rec->path).Msg("An error occurred trying to tail the file");
      return false;
    }
    runner_ = *r;
  }
  if (!it.running && !StartKey(it)) return false;
  tail::Config cfg;
  {
    std::lock_guard<std::mutex> lk(rec->mu);
    rec->acked = it.acked;
    if (rec->taken != 0) cfg.Location = tail::SeekInfo{rec->taken, 0};
    // The offset counts in that file only: another one is read from its
    // start (the hand-off then sets the offset to 0 on Opened).
    cfg.LocationFile = rec->id;
  }
  cfg.ReOpen = true;
  cfg.Poll = true;
  cfg.Follow = true;
  cfg.Log = InfoLogger();
  cfg.Encoding = rec->encoding;
  cfg.MaxReadBytes = kMaxLineBytes;
  cfg.Threads = runner_;
  cfg.Sink = std::make_shared<KeySink>(&it, rec);
  // Counted before the tail starts: its end is counted off by the
  // hand-off thread, after the tail's last line.
  rec->watched.store(true);
  {
    std::lock_guard<std::mutex> lk(it.mu);
    ++it.tailers;
  }
  auto t = tail::TailFile(rec->path, cfg);
  if (!t.ok()) {
    rec->watched.store(false);
    {
      std::lock_guard<std::mutex> lk(it.mu);
      --it.tailers;
    }
    it.tailers_cv.notify_all();
    logging::Error().Err(t.error()).Str("FilePath", rec->path).Msg("An error occurred trying to tail the file");
    return false;
  }
  tails_.push_back(RunningTail{rec, std::move(*t)});
  return true;
}

}  // namespace logstail
