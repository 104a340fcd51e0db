#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cnc/crypto.h"
#include "cnc/lru.h"
#include "cnc_test_util.h"

namespace {

TEST(LruConcurrencyTest, EightThreadsKeepTheBound) {
  cnc::LruCache<int> cache(128);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        const std::string key = std::to_string(t) + ":" + std::to_string(i % 300);
        cache.Add(key, i);
        if (auto v = cache.Get(key); v && *v % 300 != i % 300) wrong++;
        if (i % 7 == 0) cache.Remove(key);
        if (cache.Size() > 128) wrong++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.Size(), 128u);
}

TEST(LruTest, LookupCountsAsUse) {
  cnc::LruCache<int> cache(2);
  cache.Add("a", 1);
  cache.Add("b", 2);
  ASSERT_EQ(cache.Get("a"), 1);
  cache.Add("c", 3);  // drops b, the least recently used
  EXPECT_TRUE(cache.Contains("a"));
  EXPECT_FALSE(cache.Contains("b"));
  EXPECT_TRUE(cache.Contains("c"));
  cache.Add("a", 10);  // replaces, no growth
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(cache.Get("a"), 10);
  cache.Remove("missing");
  cache.Remove("a");
  EXPECT_EQ(cache.Size(), 1u);
}

// Seals and unseals on many threads while the certificate is refreshed.
TEST(CryptoManagerConcurrencyTest, SealUnsealAndRefreshTogether) {
  auto server_key = crypto::GenerateEd25519();
  auto agent_key = crypto::GenerateEd25519();
  ASSERT_TRUE(server_key.ok() && agent_key.ok());
  auto medium = std::make_shared<cnctest::FakeMedium>(cnctest::SelfSignedCertPem(*server_key));
  auto manager = cnc::NewCryptoManager(cnc::CryptoManagerConfig{.agent_signing_key = *agent_key}, medium);
  ASSERT_TRUE(manager.ok());
  auto m = *manager;
  auto server_x = crypto::GenerateX25519();
  ASSERT_TRUE(server_x.ok());
  const std::string server_x_pub = *crypto::RawPublicKey(*server_x);

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread refresher([&] {
    while (!stop.load()) {
      if (m->LoadServerSigningKey()) failures++;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        const std::string tx = cnc::GenerateTransactionID();
        auto poll = m->Seal("poll", tx);
        if (!poll.ok()) {
          failures++;
          continue;
        }
        cnc::v1::Header h;
        h.set_source(m->AgentCertificateName());
        h.set_public_key(server_x_pub);
        h.set_nonce(poll->nonce);
        h.set_transaction(tx);
        cnc::v1::SealedMessage reply;
        reply.set_header(h.SerializeAsString());
        reply.set_signature(*crypto::Ed25519Sign(*server_key, reply.header()));
        if (!m->Unseal(reply, poll->nonce).ok()) failures++;
        auto result = m->Seal("result " + std::to_string(t), tx);
        if (!result.ok()) failures++;
        if (i % 2 == 0) m->RemoveTransaction(tx);
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  refresher.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
