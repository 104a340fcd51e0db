// Logger set-up from the configuration store.
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "config/config.h"
#include "config/identity.h"
#include "platform/logging/console.h"
#include "platform/logging/internal.h"
#include "platform/logging/log.h"
#include "platform/logging/rotating.h"

namespace logging {

Level GetLogLevel() {
  std::string text = config::GetString("LogLevel");
  if (text.empty()) return Level::kInfo;
  auto level = ParseLevel(text);
  return level ? *level : Level::kInfo;
}

void ConfigureLogger(bool console, bool file) {
  internal::Setup s;
  s.level = GetLogLevel();
  if (file) {
    const std::string& dir = config::LogDir();
    if (auto err = internal::MkdirAll(dir, 0700)) {
      s.file_error = err;
    } else {
      config::SetDefault("LogMaxSize", 100);
      config::SetDefault("LogMaxBackups", 5);
      config::SetDefault("LogCompress", true);
      RotatingFileWriter::Options o;
      o.path = dir + "/agent.log";
      o.max_size = config::GetInt("LogMaxSize");
      o.size_unit = internal::FileSizeUnit();
      o.max_backups = static_cast<int>(std::clamp<int64_t>(config::GetInt("LogMaxBackups"), -1, INT32_MAX));
      o.compress = config::GetBool("LogCompress");
      o.clock = [] { return internal::Now(); };
      s.file = std::make_shared<RotatingFileWriter>(std::move(o));
    }
  }
  if (console) s.console = std::make_shared<ConsoleWriter>(STDOUT_FILENO);
  internal::ApplySetup(s);
}

}  // namespace logging
