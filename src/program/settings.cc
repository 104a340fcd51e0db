#include "program/settings.h"

#include <algorithm>
#include <cstdint>

#include "config/identity.h"

namespace program {

logging::Level LogLevelFrom(const config::Store& store) {
  std::string text = store.GetString("LogLevel");
  if (text.empty()) return logging::Level::kInfo;
  auto level = logging::ParseLevel(text);
  return level ? *level : logging::Level::kInfo;
}

logging::Settings LoggingSettingsFrom(const config::Store& store) {
  logging::Settings s;
  s.level = LogLevelFrom(store);
  s.log_dir = config::LogDir();
  s.max_size = store.GetInt("LogMaxSize");
  s.max_backups = static_cast<int>(std::clamp<int64_t>(store.GetInt("LogMaxBackups"), -1, INT32_MAX));
  s.compress = store.GetBool("LogCompress");
  return s;
}

}  // namespace program
