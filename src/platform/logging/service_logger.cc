#include "kit/runtime/channel.h"
#include "platform/logging/log.h"

namespace logging {

std::shared_ptr<SystemLogger> ConfigureServiceLogger(ServiceLogger& service) {
  // The service manager may report errors at any time until the process
  // ends, so the queue is never destroyed.
  static auto* errs = new runtime::Channel<runtime::Error>(5);
  auto logger = service.Logger(errs);
  if (!logger) Fatal().Err(logger.error()).Msg("Failed to configure the service logger");
  return logger.ok() ? *logger : nullptr;
}

}  // namespace logging
