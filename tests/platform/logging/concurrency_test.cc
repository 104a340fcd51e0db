// Many threads logging at once: the burst counter and the rotating file
// stay consistent. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <zlib.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/logging/capture.h"
#include "platform/logging/internal.h"
#include "platform/logging/rotating.h"

namespace {

namespace fs = std::filesystem;

TEST(LogConcurrencyTest, BurstLimitHoldsAcrossThreads) {
  logging::ResetForTest();
  auto out = std::make_shared<testsupport::LogCapture>();
  logging::internal::Setup s;
  s.level = logging::Level::kInfo;
  s.file = out;
  logging::internal::ApplySetup(s);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) logging::Info().Int("t", t).Int("i", i).Msg("x");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(out->Size(), 100u);
  logging::ResetForTest();
}

TEST(LogConcurrencyTest, RotatingFileKeepsEveryLineWhole) {
  char tmpl[] = "/tmp/logconc-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  constexpr int kThreads = 8, kLines = 300;
  {
    logging::RotatingFileWriter::Options o;
    o.path = (dir / "agent.log").string();
    o.max_size = 4;
    o.size_unit = 1024;
    o.compress = true;  // background compression races with rotation
    std::atomic<int64_t> tick{0};
    o.clock = [&tick] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(++tick)); };
    logging::RotatingFileWriter w(std::move(o));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&w, t] {
        for (int i = 0; i < kLines; ++i) {
          std::string line = "t" + std::to_string(t) + "-" + std::to_string(i);
          line.resize(60, '.');
          line.push_back('\n');
          EXPECT_FALSE(w.Append(line));
        }
      });
    }
    for (auto& th : threads) th.join();
    w.WaitIdle();
  }
  std::set<std::string> seen;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string body;
    if (e.path().extension() == ".gz") {
      gzFile f = gzopen(e.path().c_str(), "rb");
      ASSERT_NE(f, nullptr);
      char buf[4096];
      int n;
      while ((n = gzread(f, buf, sizeof buf)) > 0) body.append(buf, static_cast<size_t>(n));
      gzclose(f);
    } else {
      std::ifstream in(e.path());
      body.assign(std::istreambuf_iterator<char>(in), {});
    }
    size_t pos = 0;
    while (pos < body.size()) {
      size_t nl = body.find('\n', pos);
      ASSERT_NE(nl, std::string::npos);
      std::string line = body.substr(pos, nl - pos);
      ASSERT_EQ(line.size(), 60u) << line;
      seen.insert(line.substr(0, line.find('.')));
      pos = nl + 1;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  fs::remove_all(dir);
}

}  // namespace
