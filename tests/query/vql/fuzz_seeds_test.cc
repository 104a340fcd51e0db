// A fuzz target's seed inputs (FUZZ_SEEDS_DIR, at least FUZZ_SEEDS_MIN of
// them) through the fuzz target itself, in every build: each one ends
// within the target's own bounds and never crashes, so a fuzz run of a few
// seconds is never stalled by one input. The parser's seeds are queries
// that ask for gigabytes, would run for days or once left a view dangling
// (each ends within its 200 ms deadline and small budget); the zone
// reader's are zone files and rules, some at their bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using namespace std::chrono_literals;

// The suite is named after the target (FUZZ_SEEDS_SUITE), one per binary.
TEST(FUZZ_SEEDS_SUITE, EverySeedEndsWithinItsDeadline) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FUZZ_SEEDS_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string input = text.str();
    auto run = std::async(std::launch::async, [&input] {
      return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    });
    // Generous: the parser's deadline is 200 ms; the bound only catches an
    // input that ignores it.
    if (run.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << entry.path() << " still running after 60 s";
      std::quick_exit(1);  // the input's thread cannot be stopped from here
    }
    EXPECT_EQ(run.get(), 0) << entry.path();
    ++seeds;
  }
  EXPECT_GE(seeds, FUZZ_SEEDS_MIN);
}

}  // namespace
