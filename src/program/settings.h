// The settings of the components below the configuration layer, read from
// the store. The program is their only reader: the logger takes plain
// values and never sees the store.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "platform/logging/log.h"

namespace program {

// "LogLevel": a level name in any letter case, "disabled" or a level
// number; empty or unknown gives info.
logging::Level LogLevelFrom(const config::Store& store);

// The logger's settings: the level, the log directory and the rotation
// keys ("LogMaxSize", "LogMaxBackups", "LogCompress").
logging::Settings LoggingSettingsFrom(const config::Store& store);

}  // namespace program
