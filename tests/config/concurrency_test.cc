// Readers and writers of the store and of the host address cache at once
// (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>

#include "config/config.h"
#include "config/identity.h"
#include "kit/runtime/context.h"
#include "kit/runtime/task.h"

namespace {

TEST(ConfigConcurrencyTest, GettersSettersAndWritesDoNotRace) {
  config::Store store;
  ASSERT_FALSE(store.LoadYaml("Region: usa1\naudit:\n  num_consumers: 1\n"));
  std::atomic<bool> bad{false};
  runtime::TaskGroup g;
  for (int w = 0; w < 2; ++w) {
    g.Go([w, &store] {
      for (int i = 0; i < 500; ++i) {
        store.Set("audit.num_consumers", i + 1);
        store.SetDefault("LogMaxSize", 100 + w);
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    g.Go([&bad, &store] {
      for (int i = 0; i < 500; ++i) {
        if (store.GetInt("audit.num_consumers") < 1) bad = true;
        if (config::ServerURL(store) != "https://api.usa1.quelta.example") bad = true;
        if (!store.AllSettings().contains("audit")) bad = true;
        (void)store.Get("audit");
      }
    });
  }
  g.Wait();
  EXPECT_FALSE(bad.load());
}

TEST(ConfigConcurrencyTest, HostIPsReadersSeeWholeLists) {
  std::atomic<int> n{0};
  auto lister = [&n] {
    int k = ++n % 2;
    std::vector<std::string> v =
        k ? std::vector<std::string>{"10.0.0.1/8", "10.0.0.2/8"} : std::vector<std::string>{"10.0.0.3/8", "10.0.0.4/8"};
    return runtime::Result<std::vector<std::string>>(v);
  };
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  std::atomic<bool> bad{false};
  runtime::TaskGroup g;
  g.Go([ctx = ctx, lister] { config::HostIPsUpdater(ctx, std::chrono::microseconds(200), lister); });
  for (int r = 0; r < 3; ++r) {
    g.Go([&bad] {
      for (int i = 0; i < 2000; ++i) {
        auto ips = config::HostIPs();
        if (!ips->empty() && ips->size() != 2) bad = true;
      }
    });
  }
  for (int i = 0; i < 2000 && n.load() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cancel();
  g.Wait();
  EXPECT_FALSE(bad.load());
  EXPECT_GE(n.load(), 1);
  config::ResetHostIPsForTest();
}

TEST(ConfigConcurrencyTest, AgentIdReplacementIsWhole) {
  config::SetAgentID(std::string(64, 'a'));
  std::atomic<bool> bad{false};
  runtime::TaskGroup g;
  g.Go([] {
    for (int i = 0; i < 2000; ++i) config::SetAgentID(std::string(64, i % 2 ? 'a' : 'b'));
  });
  g.Go([&bad] {
    for (int i = 0; i < 2000; ++i) {
      std::string id = config::AgentID();
      if (id != std::string(64, 'a') && id != std::string(64, 'b')) bad = true;
    }
  });
  g.Go([&bad] {
    std::string id;  // reused, as an event record's is
    for (int i = 0; i < 2000; ++i) {
      config::CopyAgentIDTo(id);
      if (id != std::string(64, 'a') && id != std::string(64, 'b')) bad = true;
    }
  });
  g.Wait();
  EXPECT_FALSE(bad.load());
}

}  // namespace
