// The steps that RunCnC and EnrollAgent assemble the client from, and the
// hourly refresh of the server's certificate; apart for tests.
#pragma once

#include <memory>

#include "cnc/client.h"
#include "cnc/clock.h"
#include "cnc/crypto.h"
#include "cnc/http_medium.h"
#include "cnc/poller.h"
#include "cnc/sender.h"

namespace cnc {

inline constexpr runtime::Duration kDefaultCertRefreshInterval = std::chrono::hours(1);

runtime::Result<std::shared_ptr<HTTPMedium>> CreateMedium(const runtime::Context& ctx, const Config& config);
runtime::Result<std::shared_ptr<IncomingReader>> CreateIncomingReader(std::shared_ptr<Medium> medium,
                                                                      std::shared_ptr<CryptoManager> crypto,
                                                                      const runtime::Context& ctx,
                                                                      const Config& config);
runtime::Result<std::shared_ptr<ResultSender>> CreateResultSender(std::shared_ptr<Medium> medium,
                                                                  std::shared_ptr<CryptoManager> crypto,
                                                                  std::shared_ptr<IncomingReader> reader,
                                                                  const runtime::Context& ctx, const Config& config);

// Reloads the server's signing key at each tick until the context ends;
// a failure is logged and the previous key stays. No load at start: the
// first one happens at the first unseal.
void RefreshServerCert(const runtime::Context& ctx, CryptoManager& crypto, runtime::Duration interval, Clock& clock);

}  // namespace cnc
