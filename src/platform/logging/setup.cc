// Logger set-up from typed settings.
#include <unistd.h>

#include "platform/logging/console.h"
#include "platform/logging/internal.h"
#include "platform/logging/log.h"
#include "platform/logging/rotating.h"

namespace logging {

void ConfigureLogger(bool console, bool file, const Settings& settings) {
  internal::Setup s;
  s.level = settings.level;
  if (file) {
    if (auto err = internal::MkdirAll(settings.log_dir, 0700)) {
      s.file_error = err;
    } else {
      RotatingFileWriter::Options o;
      o.path = settings.log_dir + "/agent.log";
      o.max_size = settings.max_size;
      o.size_unit = settings.size_unit;
      o.max_backups = settings.max_backups;
      o.compress = settings.compress;
      o.clock = [] { return internal::Now(); };
      s.file = std::make_shared<RotatingFileWriter>(std::move(o));
    }
  }
  if (console) s.console = std::make_shared<ConsoleWriter>(STDOUT_FILENO);
  internal::ApplySetup(s);
}

}  // namespace logging
