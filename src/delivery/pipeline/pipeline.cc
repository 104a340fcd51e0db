#include "delivery/pipeline/pipeline.h"

#include <algorithm>
#include <climits>
#include <map>
#include <mutex>
#include <system_error>

#include "config/config.h"
#include "config/identity.h"
#include "delivery/buffer/cleaner.h"
#include "delivery/buffer/forwarder.h"
#include "delivery/buffer/spool.h"
#include "delivery/buffer/thread_mark.h"
#include "delivery/shipper/http_transport.h"
#include "kit/runtime/task.h"
#include "kit/runtime/uuid.h"
#include "platform/logging/log.h"

namespace pipeline {

namespace {

// Spool directories in use by pipelines of this process. Files claimed in
// a directory nobody here uses were left by an earlier process, so only the
// first user of a directory may hand them back.
class DirUsers {
 public:
  // Registers a user; true when it is the only one.
  bool Enter(const std::string& dir) {
    std::lock_guard<std::mutex> lk(mu_);
    return ++users_[dir] == 1;
  }
  void Leave(const std::string& dir) {
    std::lock_guard<std::mutex> lk(mu_);
    if (--users_[dir] == 0) users_.erase(dir);
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> users_;
};

DirUsers& Users() {
  static DirUsers* u = new DirUsers();
  return *u;
}

struct DirUse {
  explicit DirUse(std::string d) : dir(std::move(d)), first(Users().Enter(dir)) {}
  ~DirUse() { Users().Leave(dir); }
  std::string dir;
  bool first;
};

}  // namespace

std::string SpoolDir(const std::string& file_path, const std::string& intake_key) {
  std::string name = runtime::NewSha1Uuid(runtime::AgentNamespace(), intake_key).ToString();
  if (file_path.empty()) return name;
  if (file_path.back() == '/') return file_path + name;
  return file_path + "/" + name;
}

runtime::Error RunEventsPipeline(Config cfg) {
  const std::string dir = SpoolDir(cfg.FilePath, cfg.IntakeKey);

  // Not derived from any caller's context: only closing the events queue
  // stops a pipeline.
  auto [ship_ctx, cancel_ship] = runtime::WithCancel(runtime::Context::Background());
  runtime::CancelOnReturn ship_guard(cancel_ship);

  buffer::BatchQueue batches(0);
  buffer::BatchQueue outgoing(0);

  buffer::Config buf_cfg{cfg.Events, &batches, cfg.MaxNumEvents, cfg.FlushInterval};
  auto buf = buffer::NewBuffer(std::move(buf_cfg));
  if (!buf.ok()) return buf.error();

  auto [clean_ctx, cancel_clean] = runtime::WithCancel(runtime::Context::Background());
  runtime::CancelOnReturn clean_guard(cancel_clean);
  buffer::CleanerConfig clean_cfg;
  clean_cfg.Context = clean_ctx;
  clean_cfg.FilePath = dir;
  clean_cfg.Interval = cfg.CleanerInterval;
  clean_cfg.MaxDirSize = cfg.BufferCacheSize;
  // Made before the stages that write to the spool: every spool write is
  // counted against the quota as it happens; the periodic run stays for
  // what the count cannot see.
  auto cleaner = buffer::NewCleaner(std::move(clean_cfg));
  if (!cleaner.ok()) return cleaner.error();

  buffer::RouterConfig router_cfg{&batches, &outgoing, dir, cfg.Blocking, cfg.Events->ClosedContext()};
  router_cfg.Quota = cleaner->get();
  router_cfg.Delivered = cfg.Delivered;
  auto router = buffer::NewRouter(std::move(router_cfg));
  if (!router.ok()) return router.error();

  shipper::Config ship_cfg{ship_ctx, cfg.IntakeBatchURL, cfg.IntakeKey};
  auto ship = shipper::NewShipper(std::move(ship_cfg), cfg.Transport);
  if (!ship.ok()) return ship.error();

  buffer::ForwarderConfig fwd_cfg;
  fwd_cfg.Context = ship_ctx;
  fwd_cfg.Batches = &outgoing;
  fwd_cfg.Shipper = ship->get();
  fwd_cfg.FilePath = dir;
  fwd_cfg.BackoffInitialInterval = cfg.BackoffInitialInterval;
  fwd_cfg.BackoffMaxInterval = cfg.BackoffMaxInterval;
  fwd_cfg.NumConsumers = cfg.NumConsumers;
  fwd_cfg.Quota = cleaner->get();
  fwd_cfg.Delivered = cfg.Delivered;
  auto fwd = buffer::NewForwarder(std::move(fwd_cfg));
  if (!fwd.ok()) return fwd.error();

  // Files a killed process had claimed or was writing go back to the queue
  // before any sender looks at the directory.
  DirUse use(dir);
  if (use.first) buffer::RecoverSpoolDir(dir);

  const auto grace = cfg.ShutdownGrace > std::chrono::nanoseconds::zero()
                         ? cfg.ShutdownGrace
                         : std::chrono::nanoseconds(kDefaultShutdownGrace);
  const void* own = cfg.Events;
  {
    runtime::TaskGroup group;
    // Structured bindings are named in the capture lists: not every compiler
    // this builds with captures them implicitly. The stages after the
    // buffer start first; the buffer, the only reader of Events, runs on
    // this thread once they all run: a thread the system will not give
    // stops the pipeline before any event was taken.
    try {
      group.Go([&, own, &ship_ctx = ship_ctx, &cancel_ship = cancel_ship] {
        buffer::ScopedOwnQueue mark(own);
        (*router)->Consume();
        // The senders get a grace period to deliver what is left; the wait
        // ends early when they are all done.
        ship_ctx.WaitFor(grace);
        cancel_ship();
      });
      group.Go([&, own, &cancel_ship = cancel_ship] {
        buffer::ScopedOwnQueue mark(own);
        (*fwd)->Consume();
        cancel_ship();
      });
      group.Go([&, own] {
        buffer::ScopedOwnQueue mark(own);
        (*cleaner)->Monitor();
      });
    } catch (const std::system_error& e) {
      batches.Close();
      cancel_ship();
      cancel_clean();
      group.Wait();
      return runtime::ErrnoError("Impossible to start the pipeline's threads", e.code().value());
    }
    {
      buffer::ScopedOwnQueue mark(own);
      (*buf)->Consume();
    }
    cancel_clean();
    group.Wait();
  }
  logging::Info().Msg("Event pipeline exited");
  return runtime::Error();
}

AgentSettings AgentSettings::From(const config::Store& store) {
  AgentSettings s;
  s.IntakeKey = store.GetString("IntakeKey");
  s.FilePath = config::DataDir() + "/events";
  s.IntakeBatchURL = config::IntakeBatchURL(store);
  s.MaxNumEvents = static_cast<int>(std::clamp<int64_t>(store.GetInt("MaxNumEvents"), INT_MIN, INT_MAX));
  s.FlushInterval = store.GetDuration("FlushInterval");
  s.BufferCacheSize = store.GetInt("EventBufferCacheSize");
  s.HTTP = config::ServerHTTPSettings(store);
  return s;
}

Config AgentConfig(buffer::EventQueue* events, const AgentSettings& settings) {
  Config c;
  c.Events = events;
  c.IntakeKey = settings.IntakeKey;
  c.FilePath = settings.FilePath;
  c.IntakeBatchURL = settings.IntakeBatchURL;
  c.MaxNumEvents = settings.MaxNumEvents;
  c.FlushInterval = settings.FlushInterval;
  c.NumConsumers = 2;
  c.Blocking = false;
  c.BufferCacheSize = settings.BufferCacheSize;
  c.Transport = shipper::NewServerTransport(settings.HTTP);
  return c;
}

std::exception_ptr RunAgentPipeline(buffer::EventQueue* events, const AgentSettings& settings) {
  if (auto err = RunEventsPipeline(AgentConfig(events, settings))) {
    return logging::Panic().Err(err).Stop("Impossible to start the events pipeline");
  }
  logging::Info().Msg("Event pipeline stopped");
  return nullptr;
}

}  // namespace pipeline
