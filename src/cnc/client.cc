#include "cnc/client.h"

#include <system_error>
#include <utility>

#include "cnc/client_assembly.h"
#include "config/config.h"
#include "config/identity.h"
#include "kit/runtime/task.h"
#include "kit/runtime/ticker.h"
#include "platform/logging/log.h"

namespace cnc {

Config Config::From(const config::Store& store) {
  Config c;
  c.ServerURL = config::ServerURL(store);
  c.IntakeKey = store.GetString("IntakeKey");
  c.Token = store.GetString("Token");
  c.HTTP = config::ServerHTTPSettings(store);
  // Read here, once: the configuration does not change while the agent
  // runs, and the store is not read from the client's threads.
  c.Describe = [about = AgentDescription{store.GetString("AgentName"), store.GetStringSlice("Roles")}] {
    return about;
  };
  return c;
}

runtime::Result<std::shared_ptr<HTTPMedium>> CreateMedium(const runtime::Context& ctx, const Config& config) {
  HTTPMediumConfig m;
  m.IntakeKey = config.IntakeKey;
  m.Token = config.Token;
  m.ServerURL = config.ServerURL;
  m.Context = ctx;
  m.HTTPClient = config.HTTPClient;
  m.HTTP = config.HTTP;
  return NewHTTPMedium(std::move(m));
}

runtime::Result<std::shared_ptr<IncomingReader>> CreateIncomingReader(std::shared_ptr<Medium> medium,
                                                                      std::shared_ptr<CryptoManager> crypto,
                                                                      const runtime::Context& ctx,
                                                                      const Config& config) {
  IncomingReaderConfig r;
  r.Medium = std::move(medium);
  r.IntakeKey = config.IntakeKey;
  r.Context = ctx;
  r.Queries = config.Queries;
  r.Results = config.Results;
  r.ServerPollingInterval = config.PollInterval;
  r.Describe = config.Describe;
  return NewIncomingReader(std::move(r), std::move(crypto));
}

runtime::Result<std::shared_ptr<ResultSender>> CreateResultSender(std::shared_ptr<Medium> medium,
                                                                  std::shared_ptr<CryptoManager> crypto,
                                                                  std::shared_ptr<IncomingReader> reader,
                                                                  const runtime::Context& ctx, const Config& config) {
  ResultSenderConfig s;
  s.Medium = std::move(medium);
  s.Results = config.Results;
  s.Context = ctx;
  return NewResultSender(std::move(s), std::move(crypto), std::move(reader));
}

void RefreshServerCert(const runtime::Context& ctx, CryptoManager& crypto, runtime::Duration interval, Clock& clock) {
  runtime::Ticker ticker(interval, clock.Now());
  for (;;) {
    if (clock.WaitUntil(ctx, ticker.Next())) return;
    if (!ticker.Fire(clock.Now())) continue;
    logging::Debug().Msg("Refreshing server certificate");
    if (auto err = crypto.LoadServerSigningKey()) {
      logging::Error().Err(err).Msg("Error loading the server certificate");
    }
  }
}

runtime::Error RunCnC(const runtime::Context& parent, Config config) {
  // The poller answers a refused query on the sender's own queue.
  if (!config.Results) config.Results = std::make_shared<ResultQueue>(0);
  // The client's own scope: a start that cannot have every thread ends it
  // to stop the threads that did start.
  auto [ctx, stop] = runtime::WithCancel(parent);
  runtime::CancelOnReturn stop_on_return(stop);
  auto medium = CreateMedium(ctx, config);
  if (!medium) return medium.error();
  auto crypto = CreateCryptoManager(*medium);
  if (!crypto) return crypto.error();
  auto reader = CreateIncomingReader(*medium, *crypto, ctx, config);
  if (!reader) return reader.error();
  auto sender = CreateResultSender(*medium, *crypto, *reader, ctx, config);
  if (!sender) return sender.error();

  const runtime::Duration refresh =
      config.CertRefreshInterval > runtime::Duration::zero() ? config.CertRefreshInterval : kDefaultCertRefreshInterval;
  {
    runtime::TaskGroup group;
    try {
      group.Go([r = *reader] { r->Run(); }, config.OnCrash);
      group.Go([s = *sender] { s->ListenForResults(); }, config.OnCrash);
      group.Go([ctx = ctx, c = *crypto, refresh] { RefreshServerCert(ctx, *c, refresh, *SystemClock()); },
               config.OnCrash);
    } catch (const std::system_error& e) {
      // What started stops: the poller and the refresh with the scope, the
      // sender with its queue, closed as the sender itself would at its end
      // (the runner's results then fail at once instead of waiting for it).
      stop();
      config.Results->Close();
      group.Wait();
      return runtime::ErrnoError("Impossible to start the CnC threads", e.code().value());
    }
    group.Wait();
  }
  logging::Info().Msg("CnC stops");
  return {};
}

runtime::Error EnrollAgent(const runtime::Context& ctx, Config config) {
  auto medium = CreateMedium(ctx, config);
  if (!medium) return medium.error();
  auto crypto = CreateCryptoManager(*medium);
  if (!crypto) return crypto.error();
  auto reader = CreateIncomingReader(*medium, *crypto, ctx, config);
  if (!reader) return reader.error();
  return (*reader)->Enroll();
}

}  // namespace cnc
