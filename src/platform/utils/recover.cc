#include "platform/utils/recover.h"

#include "kit/runtime/error.h"
#include "platform/logging/log.h"

namespace utils {

void LogPanicError(std::exception_ptr e, std::string_view message) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const logging::PanicError& p) {
    logging::Error().Stack(p.stack()).Err(std::string_view(p.what())).Msg(message);
  } catch (const std::exception& ex) {
    logging::Error().Stack(logging::CaptureStack(1)).Err(std::string_view(ex.what())).Msg(message);
  } catch (const runtime::Error& err) {
    logging::Error().Stack(logging::CaptureStack(1)).Err(err).Msg(message);
  } catch (const std::string& s) {
    logging::Error().Err(std::string_view(s)).Msg(message);
  } catch (const char* s) {
    logging::Error().Err(std::string_view(s ? s : "")).Msg(message);
  } catch (...) {
    logging::Error().Msg(message);
  }
}

runtime::CrashHandler LoggedRecovery(std::string message) {
  return [message = std::move(message)](std::exception_ptr e) { LogPanicError(e, message); };
}

runtime::CrashHandler LoggedPanic(std::string message) {
  return [message = std::move(message)](std::exception_ptr e) {
    LogPanicError(e, message);
    std::rethrow_exception(e);
  };
}

}  // namespace utils
