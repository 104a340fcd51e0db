#include "cnc/crypto.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "cnc/compress.h"
#include "cnc_test_util.h"
#include "kit/runtime/uuid.h"
#include "support/log_capture.h"

namespace {

using cnctest::FakeMedium;
using cnctest::Hex;
using cnctest::Unhex;
using cnctest::V;

crypto::PKey Key(runtime::Result<crypto::PKey> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : crypto::PKey();
}

// The agent and the server of the known answers: agent key RFC 8032 test 1,
// server signing key RFC 8032 test 2, agent X25519 RFC 7748 Alice, server
// X25519 RFC 7748 Bob.
struct Fixture {
  crypto::PKey agent_key = Key(crypto::Ed25519PrivateKeyFromRaw(Unhex(V("agent_id", "ed25519_secret"))));
  crypto::PKey server_key = Key(crypto::Ed25519PrivateKeyFromRaw(Unhex(V("messages", "server_ed25519_secret"))));
  crypto::PKey alice = Key(crypto::X25519PrivateKeyFromRaw(Unhex(V("x25519", "agent_private"))));
  crypto::PKey bob = Key(crypto::X25519PrivateKeyFromRaw(Unhex(V("x25519", "server_private"))));
  std::shared_ptr<FakeMedium> medium = std::make_shared<FakeMedium>(cnctest::SelfSignedCertPem(server_key));
  std::deque<std::string> nonces;
  std::deque<std::string> randoms;
  int keys_made = 0;

  std::shared_ptr<cnc::CryptoManager> Manager(bool fixed_transaction_key = true) {
    cnc::CryptoManagerConfig cfg;
    cfg.agent_signing_key = agent_key;
    cfg.nonce_generator = [this]() -> runtime::Result<std::string> {
      if (nonces.empty()) return cnc::GenerateNonce();
      std::string n = nonces.front();
      nonces.pop_front();
      return n;
    };
    if (fixed_transaction_key) {
      cfg.transaction_key_generator = [this]() -> runtime::Result<crypto::PKey> {
        ++keys_made;
        return alice;
      };
    }
    cfg.random_bytes = [this](size_t n) -> runtime::Result<std::string> {
      if (randoms.empty()) return crypto::RandomBytes(n);
      std::string r = randoms.front();
      randoms.pop_front();
      return r;
    };
    auto m = cnc::NewCryptoManager(std::move(cfg), medium);
    EXPECT_TRUE(m.ok());
    return *m;
  }
};

cnc::v1::SealedMessage Parse(const std::string& hex) {
  cnc::v1::SealedMessage m;
  EXPECT_TRUE(m.ParseFromString(Unhex(hex)));
  return m;
}

TEST(SealTest, PollEqualsTheKnownAnswer) {
  Fixture f;
  f.nonces.push_back(Unhex(V("messages", "poll", "nonce")));
  auto manager = f.Manager();
  EXPECT_EQ(manager->AgentCertificateName(), V("messages", "agent_id"));
  auto sealed = manager->Seal(Unhex(V("messages", "poll", "payload")), V("messages", "transaction"));
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  EXPECT_EQ(Hex(sealed->nonce), V("messages", "poll", "nonce"));
  EXPECT_EQ(Hex(sealed->message.header()), V("messages", "poll", "header"));
  EXPECT_EQ(Hex(sealed->message.payload()), V("messages", "poll", "payload"));
  EXPECT_EQ(Hex(sealed->message.signature()), V("messages", "poll", "signature"));
  EXPECT_EQ(Hex(sealed->message.SerializeAsString()), V("messages", "poll", "sealed_message"));
  cnc::v1::Header header;
  ASSERT_TRUE(header.ParseFromString(sealed->message.header()));
  EXPECT_TRUE(header.hkdf_salt().empty());
  EXPECT_TRUE(header.payload_iv().empty());
  // Sealing needs no server key: nothing fetched.
  EXPECT_TRUE(f.medium->Calls().empty());
}

TEST(SealTest, QueryReplyAndResultEqualTheKnownAnswers) {
  Fixture f;
  const std::string tx = V("messages", "transaction");
  f.nonces.push_back(Unhex(V("messages", "poll", "nonce")));
  auto manager = f.Manager();
  ASSERT_TRUE(manager->Seal(Unhex(V("messages", "poll", "payload")), tx).ok());

  auto unsealed = manager->Unseal(Parse(V("messages", "query_reply", "sealed_message")),
                                  Unhex(V("messages", "query_reply", "expected_nonce")));
  ASSERT_TRUE(unsealed.ok()) << unsealed.error().message();
  EXPECT_EQ(unsealed->transaction, tx);
  EXPECT_EQ(Hex(unsealed->payload.SerializeAsString()), V("messages", "query_reply", "payload_plain"));
  ASSERT_EQ(unsealed->payload.message_type(), cnc::v1::Payload::MESSAGE_TYPE_QUERY);
  auto inner = cnc::DecompressPayload(unsealed->payload.compressed_message());
  ASSERT_TRUE(inner.ok());
  cnc::v1::Query query;
  ASSERT_TRUE(query.ParseFromString(*inner));
  EXPECT_EQ(query.id(), V("messages", "query_reply", "query_id"));
  EXPECT_EQ(query.query(), V("messages", "query_reply", "query_text"));
  EXPECT_TRUE(manager->HasTransactionPublicKeyForTest(tx));

  // The result on that transaction is encrypted: IV first, then the salt.
  f.nonces.push_back(Unhex(V("messages", "result", "nonce")));
  f.randoms.push_back(Unhex(V("messages", "result", "payload_iv")));
  f.randoms.push_back(Unhex(V("messages", "result", "hkdf_salt")));
  auto result = manager->Seal(Unhex(V("messages", "result", "payload_plain")), tx);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(Hex(result->message.SerializeAsString()), V("messages", "result", "sealed_message"));

  // What the server does with its own keys.
  cnc::v1::Header header;
  ASSERT_TRUE(header.ParseFromString(result->message.header()));
  auto alice_pub = Key(crypto::X25519PublicKeyFromRaw(header.public_key()));
  auto key = cnc::GetEncryptionKey(f.bob, alice_pub, header.hkdf_salt());
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(Hex(*key), V("messages", "result", "key"));
  auto plain = crypto::Aes256GcmDecrypt(*key, header.payload_iv(), result->message.payload());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(Hex(*plain), V("messages", "result", "payload_plain"));
  cnc::v1::Payload payload;
  ASSERT_TRUE(payload.ParseFromString(*plain));
  auto result_inner = cnc::DecompressPayload(payload.compressed_message());
  ASSERT_TRUE(result_inner.ok());
  EXPECT_EQ(Hex(*result_inner), V("messages", "result", "query_result_serialised"));
  // One transaction key pair only, one certificate fetch.
  EXPECT_EQ(f.keys_made, 1);
  EXPECT_EQ(f.medium->Calls(), std::vector<std::string>{"GET /v1/xdr-agent/cert 0"});
}

TEST(SealTest, EncryptedRoundTripWithFreshKeys) {
  Fixture f;
  auto manager = f.Manager(false);
  const std::string tx = cnc::GenerateTransactionID();
  auto poll = manager->Seal("poll", tx);
  ASSERT_TRUE(poll.ok());
  cnc::v1::Header poll_header;
  ASSERT_TRUE(poll_header.ParseFromString(poll->message.header()));
  auto agent_pub = Key(crypto::X25519PublicKeyFromRaw(poll_header.public_key()));

  // The server answers with its own transaction key, in plain.
  auto server_x = Key(crypto::GenerateX25519());
  cnc::v1::Header reply_header;
  reply_header.set_source(manager->AgentCertificateName());
  reply_header.set_public_key(*crypto::RawPublicKey(server_x));
  reply_header.set_nonce(poll->nonce);
  reply_header.set_transaction(tx);
  cnc::v1::SealedMessage reply;
  reply.set_header(reply_header.SerializeAsString());
  reply.set_signature(*crypto::Ed25519Sign(f.server_key, reply.header()));
  cnc::v1::Payload empty;
  empty.set_message_type(cnc::v1::Payload::MESSAGE_TYPE_EMPTY);
  reply.set_payload(empty.SerializeAsString());
  auto unsealed = manager->Unseal(reply, poll->nonce);
  ASSERT_TRUE(unsealed.ok()) << unsealed.error().message();
  EXPECT_EQ(unsealed->payload.message_type(), cnc::v1::Payload::MESSAGE_TYPE_EMPTY);

  auto next = manager->Seal("result bytes", tx);
  ASSERT_TRUE(next.ok());
  cnc::v1::Header h;
  ASSERT_TRUE(h.ParseFromString(next->message.header()));
  EXPECT_EQ(h.public_key(), poll_header.public_key());  // same transaction key
  EXPECT_EQ(h.hkdf_salt().size(), 32u);
  EXPECT_EQ(h.payload_iv().size(), 12u);
  EXPECT_NE(next->nonce, poll->nonce);
  auto key = cnc::GetEncryptionKey(server_x, agent_pub, h.hkdf_salt());
  ASSERT_TRUE(key.ok());
  auto plain = crypto::Aes256GcmDecrypt(*key, h.payload_iv(), next->message.payload());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "result bytes");
  EXPECT_TRUE(crypto::Ed25519Verify(f.agent_key, next->message.header(), next->message.signature()));

  // Removing the transaction forgets both keys: the next seal is plain on a new key.
  manager->RemoveTransaction(tx);
  manager->RemoveTransaction("unknown");
  auto after = manager->Seal("again", tx);
  ASSERT_TRUE(after.ok());
  ASSERT_TRUE(h.ParseFromString(after->message.header()));
  EXPECT_TRUE(h.payload_iv().empty());
  EXPECT_NE(h.public_key(), poll_header.public_key());
  EXPECT_EQ(after->message.payload(), "again");
}

// A reply of the server: fields set as given, signed with `signer`.
struct Reply {
  std::string source, public_key, nonce, salt, iv, transaction, payload;
  bool garbage_header = false;
};

cnc::v1::SealedMessage Build(const Reply& r, const crypto::PKey& signer) {
  cnc::v1::Header h;
  h.set_source(r.source);
  h.set_public_key(r.public_key);
  h.set_nonce(r.nonce);
  h.set_hkdf_salt(r.salt);
  h.set_payload_iv(r.iv);
  h.set_transaction(r.transaction);
  cnc::v1::SealedMessage m;
  m.set_version(1);
  m.set_header(r.garbage_header ? std::string("\xff\xff\xff", 3) : h.SerializeAsString());
  m.set_payload(r.payload);
  m.set_signature(*crypto::Ed25519Sign(signer, m.header()));
  return m;
}

TEST(UnsealTest, Table) {
  Fixture f;
  const std::string tx = "6f1c1a3e-5f55-4d3b-9a57-6c2b4f1e8d20";
  const std::string nonce = Unhex(V("messages", "poll", "nonce"));
  const std::string salt(32, 's'), iv(12, 'i');
  const std::string bob_pub = Unhex(V("x25519", "server_public"));
  cnc::v1::Payload payload;
  payload.set_message_type(cnc::v1::Payload::MESSAGE_TYPE_EMPTY);
  payload.set_timestamp(42);
  const std::string plain = payload.SerializeAsString();
  cnc::v1::Payload query_payload;
  query_payload.set_message_type(cnc::v1::Payload::MESSAGE_TYPE_QUERY);
  query_payload.set_compressed_message(*cnc::CompressPayload("\x0a\x01q"));
  const std::string plain_query = query_payload.SerializeAsString();
  auto key =
      cnc::GetEncryptionKey(f.bob, Key(crypto::X25519PublicKeyFromRaw(Unhex(V("x25519", "agent_public")))), salt);
  ASSERT_TRUE(key.ok());
  const std::string encrypted = *crypto::Aes256GcmEncrypt(*key, iv, plain);
  std::string bad_tag = encrypted;
  bad_tag.back() ^= 1;
  const std::string agent_id = V("messages", "agent_id");
  auto stranger = Key(crypto::GenerateEd25519());

  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // "" for success
    bool other_signer = false;
    bool flip_signature = false;
    bool server_key_kept = false;  // the reply's key stays remembered
  } cases[] = {
      {"plain", {agent_id, bob_pub, nonce, "", "", tx, plain}, "", false, false, true},
      {"encrypted", {agent_id, bob_pub, nonce, salt, iv, tx, encrypted}, "", false, false, true},
      {"bad signature", {agent_id, bob_pub, nonce, "", "", tx, plain}, "signature is not valid", false, true},
      {"other signer", {agent_id, bob_pub, nonce, "", "", tx, plain}, "signature is not valid", true},
      {"wrong source",
       {"0a0b0c0d-0000-5000-8000-000000000000", bob_pub, nonce, "", "", tx, plain},
       "source is not valid"},
      {"wrong nonce", {agent_id, bob_pub, std::string(16, 'n'), "", "", tx, plain}, "nonce is not valid"},
      {"missing nonce", {agent_id, bob_pub, "", "", "", tx, plain}, "nonce is not valid"},
      {"garbage header", {.garbage_header = true}, "failed to decode the header"},
      {"31-byte public key",
       {agent_id, bob_pub.substr(0, 31), nonce, "", "", tx, plain},
       "invalid X25519 public key: key must be 32 bytes"},
      {"no public key", {agent_id, "", nonce, "", "", tx, plain}, "invalid X25519 public key: key must be 32 bytes"},
      {"tampered tag",
       {agent_id, bob_pub, nonce, salt, iv, tx, bad_tag},
       "message authentication failed",
       false,
       false,
       true},
      {"8-byte IV",
       {agent_id, bob_pub, nonce, salt, iv.substr(0, 8), tx, encrypted},
       "invalid payload IV length",
       false,
       false,
       true},
      {"ciphertext shorter than the tag",
       {agent_id, bob_pub, nonce, salt, iv, tx, encrypted.substr(0, 15)},
       "ciphertext too short",
       false,
       false,
       true},
      {"unknown transaction",
       {agent_id, bob_pub, nonce, salt, iv, "other-transaction", encrypted},
       "transaction key not found",
       false,
       false,
       true},
      {"all-zero public key",
       {agent_id, std::string(32, '\0'), nonce, salt, iv, tx, encrypted},
       "key exchange failed",
       false,
       false,
       true},
      // Opened and told plain: what a plain payload may carry is the poller's call.
      {"plain query", {agent_id, bob_pub, nonce, "", "", tx, plain_query}, "", false, false, true},
      {"payload not a Payload",
       {agent_id, bob_pub, nonce, "", "", tx, "\xff\xff"},
       "failed to decode the payload",
       false,
       false,
       true},
  };
  for (const auto& c : cases) {
    auto manager = f.Manager();
    f.nonces.push_back(nonce);
    ASSERT_TRUE(manager->Seal("poll", tx).ok());
    auto message = Build(c.reply, c.other_signer ? stranger : f.server_key);
    if (c.flip_signature) (*message.mutable_signature())[5] ^= 1;
    auto r = manager->Unseal(message, nonce);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->transaction, tx) << c.name;
      const bool encrypted = !c.reply.iv.empty();
      EXPECT_EQ(r->encrypted, encrypted) << c.name;
      EXPECT_EQ(r->payload.SerializeAsString(), encrypted ? plain : c.reply.payload) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error) << c.name << ": " << r.error().message();
    }
    EXPECT_EQ(manager->HasTransactionPublicKeyForTest(c.reply.transaction), c.server_key_kept) << c.name;
    EXPECT_TRUE(manager->HasTransactionPrivateKeyForTest(tx)) << c.name;
  }
}

TEST(UnsealTest, CertificateFetchedAtTheFirstUnsealOnly) {
  Fixture f;
  auto logs = testsupport::LogCapture::Install();
  auto manager = f.Manager();
  const std::string agent_id = manager->AgentCertificateName();
  for (int i = 0; i < 3; ++i) {
    f.nonces.push_back(std::string(16, static_cast<char>('a' + i)));
    auto poll = manager->Seal("poll", "t");
    ASSERT_TRUE(poll.ok());
    auto reply = Build({agent_id, Unhex(V("x25519", "server_public")), poll->nonce, "", "", "t", ""}, f.server_key);
    auto r = manager->Unseal(reply, poll->nonce);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  EXPECT_EQ(f.medium->Calls(), std::vector<std::string>{"GET /v1/xdr-agent/cert 0"});
  auto validated = logs->With("Headers validated");
  ASSERT_EQ(validated.size(), 3u);
  EXPECT_EQ(validated[0]["level"], "debug");
  EXPECT_EQ(validated[0]["source"], agent_id);
}

TEST(UnsealTest, CertificateTable) {
  Fixture f;
  auto rsa = cnctest::GenerateKey(EVP_PKEY_RSA, 2048);
  auto ec = cnctest::GenerateKey(EVP_PKEY_EC, NID_X9_62_prime256v1);
  struct Case {
    const char* name;
    runtime::Result<std::string> body;
    std::string error;  // "" for success
    bool load_log = false;
  } cases[] = {
      {"Ed25519", cnctest::SelfSignedCertPem(f.server_key), ""},
      {"expired Ed25519", cnctest::SelfSignedCertPem(f.server_key, -30, -1), ""},
      {"not yet valid Ed25519", cnctest::SelfSignedCertPem(f.server_key, 10, 20), ""},
      {"other label",
       [&] {
         std::string pem = cnctest::SelfSignedCertPem(f.server_key);
         auto block = crypto::DecodeFirstPemBlock(pem);
         return crypto::EncodePem("SOMETHING", block->bytes);
       }(),
       ""},
      {"RSA", cnctest::SelfSignedCertPem(rsa), "failed to assert type of public key"},
      {"ECDSA", cnctest::SelfSignedCertPem(ec), "failed to assert type of public key"},
      {"not PEM", std::string("<html>hello</html>"), "failed to parse PEM block containing the server certificate"},
      {"empty", std::string(""), "failed to parse PEM block containing the server certificate"},
      {"PEM of garbage", crypto::EncodePem("CERTIFICATE", "garbage"), "failed to parse certificate", true},
      {"500", runtime::Error::New("server error"), "server error"},
  };
  for (auto& c : cases) {
    auto logs = testsupport::LogCapture::Install();
    auto manager = f.Manager();
    auto body = c.body;
    f.medium->SetHandler([body](std::string_view, std::string_view) { return body; });
    auto err = manager->LoadServerSigningKey();
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
      EXPECT_TRUE(manager->HasServerSigningKeyForTest()) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.message().substr(0, c.error.size()), c.error) << c.name << ": " << err.message();
      EXPECT_FALSE(manager->HasServerSigningKeyForTest()) << c.name;
      // The same failure through Unseal, with no key stored.
      auto r = manager->Unseal(cnc::v1::SealedMessage(), "");
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), err.message()) << c.name;
    }
    EXPECT_EQ(logs->With("failed to load certificate from PEM").size(), c.load_log ? 2u : 0u) << c.name;
  }
  f.medium->SetHandler(nullptr);
}

TEST(UnsealTest, FailedRefreshKeepsThePreviousKey) {
  Fixture f;
  auto manager = f.Manager();
  ASSERT_FALSE(manager->LoadServerSigningKey());
  f.medium->SetHandler([](std::string_view, std::string_view) -> runtime::Result<std::string> {
    return runtime::Error::New("server error");
  });
  EXPECT_TRUE(manager->LoadServerSigningKey());
  EXPECT_TRUE(manager->HasServerSigningKeyForTest());
  // Replies still verify with the kept key, without a new fetch.
  f.nonces.push_back(std::string(16, 'n'));
  auto poll = manager->Seal("poll", "t");
  ASSERT_TRUE(poll.ok());
  auto reply =
      Build({manager->AgentCertificateName(), Unhex(V("x25519", "server_public")), poll->nonce, "", "", "t", ""},
            f.server_key);
  EXPECT_TRUE(manager->Unseal(reply, poll->nonce).ok());
  EXPECT_EQ(f.medium->Calls().size(), 2u);
}

TEST(SealTest, LeastRecentlyUsedTransactionIsForgotten) {
  Fixture f;
  auto manager = f.Manager(false);
  std::vector<std::string> txs;
  for (size_t i = 0; i < cnc::kTransactionCacheSize; ++i) {
    txs.push_back("tx-" + std::to_string(i));
    ASSERT_TRUE(manager->Seal("p", txs.back()).ok());
  }
  // Sealing on tx-0 again is a use: tx-1 is now the least recently used.
  ASSERT_TRUE(manager->Seal("p", txs[0]).ok());
  ASSERT_TRUE(manager->Seal("p", "tx-128").ok());
  EXPECT_TRUE(manager->HasTransactionPrivateKeyForTest(txs[0]));
  EXPECT_FALSE(manager->HasTransactionPrivateKeyForTest(txs[1]));
  EXPECT_TRUE(manager->HasTransactionPrivateKeyForTest(txs[2]));
  EXPECT_TRUE(manager->HasTransactionPrivateKeyForTest("tx-128"));

  // A reply for the forgotten transaction, encrypted, cannot be opened.
  cnc::v1::Header h;
  h.set_source(manager->AgentCertificateName());
  h.set_public_key(Unhex(V("x25519", "server_public")));
  h.set_nonce(std::string(16, 'n'));
  h.set_hkdf_salt(std::string(32, 's'));
  h.set_payload_iv(std::string(12, 'i'));
  h.set_transaction(txs[1]);
  cnc::v1::SealedMessage m;
  m.set_header(h.SerializeAsString());
  m.set_payload(std::string(40, 'c'));
  m.set_signature(*crypto::Ed25519Sign(f.server_key, m.header()));
  auto r = manager->Unseal(m, std::string(16, 'n'));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "transaction key not found");
}

TEST(SealTest, FailuresOfTheSources) {
  Fixture f;
  cnc::CryptoManagerConfig cfg;
  cfg.agent_signing_key = f.agent_key;
  cfg.nonce_generator = []() -> runtime::Result<std::string> { return runtime::Error::New("no nonce"); };
  auto manager = cnc::NewCryptoManager(cfg, f.medium);
  ASSERT_TRUE(manager.ok());
  auto r = (*manager)->Seal("p", "t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no nonce");
  EXPECT_FALSE((*manager)->HasTransactionPrivateKeyForTest("t"));

  cnc::CryptoManagerConfig bad;
  bad.agent_signing_key = Key(crypto::GenerateX25519());
  EXPECT_FALSE(cnc::NewCryptoManager(bad, f.medium).ok());
  EXPECT_FALSE(cnc::NewCryptoManager(cnc::CryptoManagerConfig(), f.medium).ok());
}

TEST(NonceTest, TimeThenRandom) {
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto a = cnc::GenerateNonce();
  const auto after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto b = cnc::GenerateNonce();
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a->size(), 16u);
  const auto* p = reinterpret_cast<const unsigned char*>(a->data());
  const uint32_t t = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  EXPECT_GE(t, static_cast<uint32_t>(before));
  EXPECT_LE(t, static_cast<uint32_t>(after));
  EXPECT_NE(a->substr(4), b->substr(4));

  const std::string id = cnc::GenerateTransactionID();
  auto uuid = runtime::Uuid::Parse(id);
  ASSERT_TRUE(uuid.has_value());
  EXPECT_EQ(uuid->bytes[6] >> 4, 4);
  EXPECT_NE(cnc::GenerateTransactionID(), id);
}

}  // namespace
