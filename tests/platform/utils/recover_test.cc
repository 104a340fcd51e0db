#include "platform/utils/recover.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "kit/runtime/task.h"
#include "support/log_capture.h"

namespace {

std::vector<std::string> Keys(const nlohmann::ordered_json& e) {
  std::vector<std::string> k;
  for (const auto& [key, v] : e.items()) k.push_back(key);
  return k;
}

TEST(LoggedRecoveryTest, LogsErrorWithStackAndSwallows) {
  auto logs = testsupport::LogCapture::Install(logging::Level::kTrace);
  bool after = false;
  runtime::RunGuarded([] { throw std::runtime_error("disk on fire"); }, utils::LoggedRecovery("Worker crashed"));
  after = true;  // reached: the error did not spread
  EXPECT_TRUE(after);
  auto e = logs->With("Worker crashed");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["level"], "error");
  EXPECT_EQ(e[0]["error"], "disk on fire");
  ASSERT_TRUE(e[0]["stack"].is_array());
  EXPECT_FALSE(e[0]["stack"].empty());
  EXPECT_TRUE(e[0]["stack"][0].contains("func"));
  EXPECT_EQ(Keys(e[0]), (std::vector<std::string>{"level", "stack", "error", "time", "message"}));
}

TEST(LoggedRecoveryTest, PanicKeepsTheStackCapturedWhereItWasRaised) {
  auto logs = testsupport::LogCapture::Install(logging::Level::kTrace);
  std::vector<logging::PanicError::Frame> raised;
  runtime::RunGuarded(
      [&] {
        try {
          logging::Panic().Msg("invariant broken");
        } catch (const logging::PanicError& p) {
          raised = p.stack();
          throw;
        }
      },
      utils::LoggedRecovery("Task failed"));
  auto e = logs->With("Task failed");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["error"], "invariant broken");
  ASSERT_EQ(e[0]["stack"].size(), raised.size());
  for (size_t i = 0; i < raised.size(); ++i) EXPECT_EQ(e[0]["stack"][i]["func"], raised[i].func);
}

TEST(LoggedRecoveryTest, ThrownValuesOtherThanErrors) {
  auto logs = testsupport::LogCapture::Install(logging::Level::kTrace);
  runtime::RunGuarded([] { throw std::string("plain text"); }, utils::LoggedRecovery("text"));
  runtime::RunGuarded([] { throw 42; }, utils::LoggedRecovery("other"));
  auto t = logs->With("text");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]["error"], "plain text");
  EXPECT_FALSE(t[0].contains("stack"));
  auto o = logs->With("other");
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(Keys(o[0]), (std::vector<std::string>{"level", "time", "message"}));
}

TEST(LoggedRecoveryTest, NormalEndLogsNothing) {
  auto logs = testsupport::LogCapture::Install(logging::Level::kTrace);
  runtime::RunGuarded([] {}, utils::LoggedRecovery("never"));
  EXPECT_EQ(logs->Size(), 0u);
}

TEST(LoggedPanicTest, LogsThenRaisesTheSameError) {
  auto logs = testsupport::LogCapture::Install(logging::Level::kTrace);
  std::exception_ptr original;
  try {
    throw std::logic_error("bad state");
  } catch (...) {
    original = std::current_exception();
  }
  const std::exception* original_obj = nullptr;
  try {
    std::rethrow_exception(original);
  } catch (const std::exception& ex) {
    original_obj = &ex;
  }
  auto handler = utils::LoggedPanic("Cleaner crashed");
  try {
    handler(original);
    FAIL() << "LoggedPanic must raise again";
  } catch (const std::logic_error& ex) {
    EXPECT_EQ(&ex, original_obj);
  }
  ASSERT_EQ(logs->With("Cleaner crashed").size(), 1u);
  EXPECT_EQ(logs->With("Cleaner crashed")[0]["error"], "bad state");
}

TEST(LoggedPanicDeathTest, ProcessStillEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runtime::RunGuarded([] { throw std::runtime_error("boom"); }, utils::LoggedPanic("Task died")),
              ::testing::ExitedWithCode(2), "boom");
}

}  // namespace
