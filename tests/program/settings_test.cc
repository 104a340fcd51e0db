// Reading the settings of the lower components from a configuration store.
#include "program/settings.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/identity.h"

namespace {

using logging::Level;

TEST(LoggingSettings, LevelFromLogLevel) {
  struct Case {
    const char* text;
    Level want;
  } cases[] = {
      {"", Level::kInfo},       {"warn", Level::kWarn},   {"WARN", Level::kWarn},         {"verbose", Level::kInfo},
      {"debug", Level::kDebug}, {"Trace", Level::kTrace}, {"disabled", Level::kDisabled}, {"3", Level::kError}};
  config::Store store;
  EXPECT_EQ(program::LogLevelFrom(store), Level::kInfo) << "absent";
  for (const auto& c : cases) {
    store.Set("LogLevel", c.text);
    EXPECT_EQ(program::LogLevelFrom(store), c.want) << c.text;
    EXPECT_EQ(program::LoggingSettingsFrom(store).level, c.want) << c.text;
  }
}

TEST(LoggingSettings, RotationKeysWithTheirDefaults) {
  config::Store store;
  auto s = program::LoggingSettingsFrom(store);
  EXPECT_EQ(s.log_dir, config::LogDir());
  EXPECT_EQ(s.max_size, 100);
  EXPECT_EQ(s.max_backups, 5);
  EXPECT_TRUE(s.compress);
  EXPECT_EQ(s.size_unit, int64_t{1} << 20);

  ASSERT_FALSE(store.LoadYaml("LogMaxSize: 1\nLogMaxBackups: 0\nLogCompress: false\n"));
  s = program::LoggingSettingsFrom(store);
  EXPECT_EQ(s.max_size, 1);
  EXPECT_EQ(s.max_backups, 0) << "an explicit 0 keeps every copy";
  EXPECT_FALSE(s.compress);

  store.Set("LogMaxBackups", int64_t{1} << 40);
  EXPECT_EQ(program::LoggingSettingsFrom(store).max_backups, INT32_MAX);
  store.Set("LogMaxBackups", -(int64_t{1} << 40));
  EXPECT_EQ(program::LoggingSettingsFrom(store).max_backups, -1);
}

}  // namespace
