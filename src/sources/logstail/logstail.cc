#include "sources/logstail/logstail.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "config/identity.h"
#include "event/event.h"
#include "kit/json/escape.h"
#include "kit/json/reader.h"
#include "kit/runtime/task.h"
#include "kit/runtime/ticker.h"
#include "kit/text/number.h"
#include "platform/logging/log.h"
#include "platform/utils/file.h"
#include "platform/utils/glob.h"
#include "sources/tail/tail.h"

namespace logstail {

namespace {

// "offsets.json" holds one short member per file; anything past this is
// not an offsets file.
constexpr size_t kMaxOffsetsFileBytes = 64 << 20;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The tails' own messages (waiting for a file, reopening) at info level.
tail::Logger InfoLogger() {
  return [](const std::string& message) { logging::Info().Msg(message); };
}

}  // namespace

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
      std::string_view t = value.text();
      // JSON numbers that are whole and fit: no fraction, no exponent.
      bool integral = std::string_view(value.kind()) == "number" && t.find_first_of(".eE") == std::string_view::npos;
      if (!integral || text::ParseSigned(t, 10, 64, offset) != text::NumberStatus::kOk) {
        return runtime::Error::New("json: cannot unmarshal " + std::string(value.kind()) + " " + std::string(t) +
                                   " into Go value of type int64");
      }
    }
    out[path] = offset;
  }
  return out;
}

// ---- records and tailers ----

struct Watcher::Record {
  std::string path;
  std::string intake_key;
  std::string encoding;
  std::atomic<int64_t> offset{0};
  std::atomic<bool> watched{false};
};

struct Watcher::IntakeTailer {
  std::string key;
  buffer::EventQueue channel{0};
  pipeline::Config config;
  bool running = false;
  std::thread pipeline;

  // The running file tailers of this key.
  std::mutex mu;
  std::condition_variable cv;
  int tailers = 0;
  // Tailer threads, joined once they have ended.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Task> tasks;

  void Reap() {
    std::vector<Task> keep;
    for (auto& t : tasks) {
      if (t.ended->load()) {
        t.thread.join();
      } else {
        keep.push_back(std::move(t));
      }
    }
    tasks.swap(keep);
  }
  void WaitTailers() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [this] { return tailers == 0; });
  }
};

namespace {

// One running tail and the loop that hands its lines to the key's queue.
void RunTailer(tail::Tail& t, buffer::EventQueue& events, std::atomic<int64_t>& offset, const std::string& path,
               const runtime::Context& ctx) {
  for (;;) {
    tail::Line line;
    auto st = t.Lines().Recv(line, ctx);
    if (st == runtime::ChanStatus::kOk) {
      std::string_view text = TrimSpace(line.Text);
      if (!text.empty()) {
        event::RawEvent ev{std::string(text)};
        if (events.Send(ev, ctx) != runtime::ChanStatus::kOk) {
          // Stopping: this line was not taken, so its offset stays where
          // it was and the line is read again at the next start.
          (void)t.Stop();  // the reason of a stop asked for here is not news
          return;
        }
      }
      offset.store(line.Seek.Offset);
      continue;
    }
    if (st == runtime::ChanStatus::kClosed) {
      if (auto reason = t.Tomb().Wait()) {
        logging::Error().Err(reason).Str("FilePath", path).Msg("Tail of file stopped");
      }
      return;
    }
    (void)t.Stop();  // the context ended; the stop's reason is not news
    return;
  }
}

}  // namespace

// ---- Watcher ----

runtime::Result<std::unique_ptr<Watcher>> NewWatcher(runtime::Context ctx, Files files, pipeline::Config tmpl,
                                                     Options opts) {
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
  if (opts.ScanInterval <= std::chrono::nanoseconds::zero()) opts.ScanInterval = kScanInterval;
  if (!opts.RunPipeline) opts.RunPipeline = pipeline::RunEventsPipeline;
  tmpl.Blocking = true;
  return std::unique_ptr<Watcher>(new Watcher(std::move(ctx), std::move(files), std::move(tmpl), std::move(opts)));
}

Watcher::Watcher(runtime::Context ctx, Files files, pipeline::Config tmpl, Options opts)
    : ctx_(std::move(ctx)), patterns_(std::move(files)), template_(std::move(tmpl)), opts_(std::move(opts)) {}

Watcher::~Watcher() {
  // Run has ended everything; this covers a watcher that never ran.
  for (auto& [key, it] : tailers_) {
    it->WaitTailers();
    it->channel.Close();
    for (auto& t : it->tasks) t.thread.join();
    if (it->pipeline.joinable()) it->pipeline.join();
  }
}

void Watcher::Run() {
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
  std::lock_guard<std::mutex> lk(files_mu_);
  for (const auto& [path, rec] : tailed_) out[path] = rec->offset.load();
  return out;
}

void Watcher::WaitEndTailing() {
  // Each key's tailers end on the context; then its queue closes and its
  // pipeline drains, delivers or spools what it holds. The offsets are
  // saved after that, so a saved offset never runs ahead of what is on
  // disk or delivered.
  for (auto& [key, it] : tailers_) {
    it->WaitTailers();
    it->channel.Close();
  }
  for (auto& [key, it] : tailers_) {
    for (auto& t : it->tasks) t.thread.join();
    it->tasks.clear();
    if (it->pipeline.joinable()) it->pipeline.join();
  }
}

void Watcher::TailNewFiles() {
  for (auto& [key, it] : tailers_) it->Reap();
  auto records = NewFilesForPatterns();
  if (records.empty()) return;
  LoadOffsetsCache(records);
  for (const auto& rec : records) {
    logging::Info().Str("FilePath", rec->path).Msg("Watching new file");
    auto& it = tailers_[rec->intake_key];
    if (!it) {
      it = std::make_unique<IntakeTailer>();
      it->key = rec->intake_key;
      it->config = template_;
    }
    AddFile(*it, rec);
    std::lock_guard<std::mutex> lk(files_mu_);
    tailed_[rec->path] = rec;
  }
}

std::vector<std::shared_ptr<Watcher::Record>> Watcher::NewFilesForPatterns() {
  std::vector<std::shared_ptr<Record>> out;
  for (const auto& item : patterns_) {
    auto matches = utils::Glob(item.FilePath);
    if (!matches.ok()) {
      logging::Error().Err(matches.error()).Str("FilePath", item.FilePath).Msg("Impossible to expand pattern");
      continue;
    }
    for (const auto& path : *matches) {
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
  for (const auto& rec : records) {
    auto found = offsets->find(rec->path);
    if (found != offsets->end()) rec->offset.store(found->second);
  }
}

void Watcher::StoreOffsetsCache() {
  std::string data = EncodeOffsets(OffsetsForTest());
  if (auto err = utils::WriteFileAtomic(opts_.OffsetsPath, data, 0644)) {
    logging::Error().Err(err).Msg("Could not save offsets to file");
  }
}

void Watcher::StartPipeline(IntakeTailer& it) {
  pipeline::Config cfg = it.config;
  cfg.Events = &it.channel;
  cfg.IntakeKey = it.key;
  auto run = opts_.RunPipeline;
  it.pipeline = runtime::Spawn([cfg = std::move(cfg), run]() mutable {
    if (auto err = run(std::move(cfg))) {
      logging::Error().Err(err).Msg("The pipeline of watched log files could not start");
    }
  });
  it.running = true;
}

void Watcher::AddFile(IntakeTailer& it, const std::shared_ptr<Record>& rec) {
  if (!it.running) StartPipeline(it);
  tail::Config cfg;
  int64_t offset = rec->offset.load();
  if (offset != 0) cfg.Location = tail::SeekInfo{offset, 0};
  cfg.ReOpen = true;
  cfg.Poll = true;
  cfg.Follow = true;
  cfg.Log = InfoLogger();
  cfg.Encoding = rec->encoding;
  auto t = tail::TailFile(rec->path, cfg);
  if (!t.ok()) {
    logging::Error().Err(t.error()).Str("FilePath", rec->path).Msg("An error occurred trying to tail the file");
    return;
  }
  // Marked before the task starts, so the next scan never starts a second
  // tail of the same record.
  rec->watched.store(true);
  {
    std::lock_guard<std::mutex> lk(it.mu);
    ++it.tailers;
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<tail::Tail> running(std::move(*t));
  IntakeTailer* owner = &it;
  runtime::Context ctx = ctx_;
  std::thread th = runtime::Spawn([running, rec, owner, ended, ctx] {
    RunTailer(*running, owner->channel, rec->offset, rec->path, ctx);
    rec->watched.store(false);
    {
      std::lock_guard<std::mutex> lk(owner->mu);
      --owner->tailers;
    }
    owner->cv.notify_all();
    ended->store(true);
  });
  it.tasks.push_back({std::move(th), ended});
}

}  // namespace logstail
