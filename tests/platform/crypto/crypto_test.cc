#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>

#include "kit/text/hex.h"

namespace {

std::string Unhex(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  EXPECT_TRUE(text::DecodeHex(hex, out.data())) << hex;
  return out;
}
std::string Hex(std::string_view s) { return text::HexEncode(s.data(), s.size()); }

TEST(CryptoTest, X25519Rfc7748) {
  // RFC 7748, section 6.1.
  auto alice =
      crypto::X25519PrivateKeyFromRaw(Unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = crypto::X25519PrivateKeyFromRaw(Unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice.ok() && bob.ok());
  auto alice_pub = crypto::RawPublicKey(*alice);
  ASSERT_TRUE(alice_pub.ok());
  EXPECT_EQ(Hex(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto bob_pub =
      crypto::X25519PublicKeyFromRaw(Unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  ASSERT_TRUE(bob_pub.ok());
  auto shared = crypto::X25519(*alice, *bob_pub);
  ASSERT_TRUE(shared.ok()) << shared.error().message();
  EXPECT_EQ(Hex(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  auto alice_as_public = crypto::PublicKeyOf(*alice);
  ASSERT_TRUE(alice_as_public.ok());
  auto other_side = crypto::X25519(*bob, *alice_as_public);
  ASSERT_TRUE(other_side.ok());
  EXPECT_EQ(*other_side, *shared);
}

TEST(CryptoTest, X25519RefusesLowOrderPeerAndWrongSizes) {
  auto priv = crypto::GenerateX25519();
  ASSERT_TRUE(priv.ok());
  // The all-zero point has order 1: every private key gives an all-zero secret.
  auto zero = crypto::X25519PublicKeyFromRaw(std::string(32, '\0'));
  ASSERT_TRUE(zero.ok());
  auto shared = crypto::X25519(*priv, *zero);
  EXPECT_FALSE(shared.ok());
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_FALSE(crypto::X25519PublicKeyFromRaw(std::string(31, 'a')).ok());
  EXPECT_FALSE(crypto::X25519PublicKeyFromRaw(std::string(33, 'a')).ok());
  auto ed = crypto::GenerateEd25519();
  ASSERT_TRUE(ed.ok());
  EXPECT_FALSE(crypto::X25519(*priv, *ed).ok());
}

TEST(CryptoTest, HkdfSha256) {
  auto okm = crypto::HkdfSha256(Unhex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"),
                                Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"), "", 32);
  ASSERT_TRUE(okm.ok()) << okm.error().message();
  EXPECT_EQ(Hex(*okm), "5e3de18e0c3c819d0c43066d9aaae6397fbb6be92466adb5392b36061625cd8c");
  // RFC 5869 test case 1 (with info, 42 bytes).
  auto rfc = crypto::HkdfSha256(Unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                                Unhex("000102030405060708090a0b0c"), Unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(rfc.ok());
  EXPECT_EQ(Hex(*rfc), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(CryptoTest, Aes256Gcm) {
  const std::string key = Unhex("5e3de18e0c3c819d0c43066d9aaae6397fbb6be92466adb5392b36061625cd8c");
  const std::string iv = Unhex("000102030405060708090a0b");
  auto sealed = crypto::Aes256GcmEncrypt(key, iv, "hello");
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  EXPECT_EQ(Hex(*sealed), "115c4048b9e3ef6670c0520528c074e89cbb9b17f8");
  auto opened = crypto::Aes256GcmDecrypt(key, iv, *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "hello");

  auto empty = crypto::Aes256GcmEncrypt(key, iv, "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), crypto::kAesGcmTagSize);
  auto empty_back = crypto::Aes256GcmDecrypt(key, iv, *empty);
  ASSERT_TRUE(empty_back.ok());
  EXPECT_EQ(*empty_back, "");
}

TEST(CryptoTest, Aes256GcmFailures) {
  const std::string key(32, 'k'), iv(12, 'i');
  auto sealed = crypto::Aes256GcmEncrypt(key, iv, "payload");
  ASSERT_TRUE(sealed.ok());
  std::string tampered_tag = *sealed;
  tampered_tag.back() ^= 1;
  std::string tampered_body = *sealed;
  tampered_body[0] ^= 1;
  struct Case {
    const char* name;
    std::string key, iv, data, error;
  } cases[] = {
      {"tag", key, iv, tampered_tag, "message authentication failed"},
      {"body", key, iv, tampered_body, "message authentication failed"},
      {"other key", std::string(32, 'x'), iv, *sealed, "message authentication failed"},
      {"8-byte IV", key, std::string(8, 'i'), *sealed, "invalid payload IV length"},
      {"16-byte IV", key, std::string(16, 'i'), *sealed, "invalid payload IV length"},
      {"shorter than the tag", key, iv, std::string(15, 'c'), "ciphertext too short"},
      {"empty", key, iv, "", "ciphertext too short"},
      {"short key", std::string(16, 'k'), iv, *sealed, "invalid AES-256 key length"},
  };
  for (const auto& c : cases) {
    auto r = crypto::Aes256GcmDecrypt(c.key, c.iv, c.data);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
  }
}

TEST(CryptoTest, Ed25519Rfc8032) {
  // RFC 8032, section 7.1, test 1 (empty message).
  auto key =
      crypto::Ed25519PrivateKeyFromRaw(Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(key.ok());
  auto pub = crypto::RawPublicKey(*key);
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(Hex(*pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = crypto::Ed25519Sign(*key, "");
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(
      Hex(*sig),
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
      "e24655141438e7a100b");
  auto pub_key = crypto::Ed25519PublicKeyFromRaw(*pub);
  ASSERT_TRUE(pub_key.ok());
  EXPECT_TRUE(crypto::Ed25519Verify(*pub_key, "", *sig));
  EXPECT_TRUE(crypto::Ed25519Verify(*key, "", *sig));

  std::string bad = *sig;
  bad[10] ^= 1;
  EXPECT_FALSE(crypto::Ed25519Verify(*pub_key, "", bad));
  EXPECT_FALSE(crypto::Ed25519Verify(*pub_key, "x", *sig));
  EXPECT_FALSE(crypto::Ed25519Verify(*pub_key, "", sig->substr(0, 63)));
  EXPECT_FALSE(crypto::Ed25519Verify(*pub_key, "", *sig + "x"));
  EXPECT_FALSE(crypto::Ed25519Verify(crypto::PKey(), "", *sig));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(CryptoTest, Pkcs8AndSpki) {
  auto key =
      crypto::Ed25519PrivateKeyFromRaw(Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(key.ok());
  auto spki = crypto::PublicKeyToSpkiDer(*key);
  ASSERT_TRUE(spki.ok());
  EXPECT_EQ(Hex(*spki), "302a300506032b6570032100d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto der = crypto::PrivateKeyToPkcs8Der(*key);
  ASSERT_TRUE(der.ok());
  auto back = crypto::PrivateKeyFromPkcs8Der(*der);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->type(), EVP_PKEY_ED25519);
  EXPECT_EQ(*crypto::RawPublicKey(*back), *crypto::RawPublicKey(*key));

  EXPECT_FALSE(crypto::PrivateKeyFromPkcs8Der("").ok());
  EXPECT_FALSE(crypto::PrivateKeyFromPkcs8Der("garbage").ok());
  EXPECT_FALSE(crypto::PrivateKeyFromPkcs8Der(der->substr(0, der->size() - 1)).ok());
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(CryptoTest, PemFirstBlockWhateverItsLabel) {
  const std::string body = "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g";
  struct Case {
    const char* name;
    std::string text;
    bool found;
    std::string type;
  } cases[] = {
      {"private key", "-----BEGIN PRIVATE KEY-----\n" + body + "\n-----END PRIVATE KEY-----\n", true, "PRIVATE KEY"},
      {"other label", "-----BEGIN TEST THING-----\n" + body + "\n-----END TEST THING-----\n", true, "TEST THING"},
      {"text before", "some words\n-----BEGIN A-----\n" + body + "\n-----END A-----\n", true, "A"},
      {"two blocks",
       "-----BEGIN FIRST-----\n" + body + "\n-----END FIRST-----\n-----BEGIN SECOND-----\n" + body +
           "\n-----END SECOND-----\n",
       true, "FIRST"},
      {"empty", "", false, ""},
      {"no block", "not pem at all", false, ""},
      {"no end", "-----BEGIN A-----\n" + body + "\n", false, ""},
      {"bad base64", "-----BEGIN A-----\n!!!!\n-----END A-----\n", false, ""},
  };
  for (const auto& c : cases) {
    auto block = crypto::DecodeFirstPemBlock(c.text);
    EXPECT_EQ(block.has_value(), c.found) << c.name;
    if (block && c.found) {
      EXPECT_EQ(block->type, c.type) << c.name;
      EXPECT_EQ(block->bytes.size(), 48u) << c.name;
    }
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
  }
  auto pem = crypto::EncodePem("X", std::string(100, 'a'));
  auto round = crypto::DecodeFirstPemBlock(pem);
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(round->bytes, std::string(100, 'a'));
  EXPECT_EQ(pem.rfind("-----BEGIN X-----\n", 0), 0u);
}

TEST(CryptoTest, RandomAndDigest) {
  auto a = crypto::RandomBytes(32), b = crypto::RandomBytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(crypto::RandomBytes(0)->size(), 0u);
  EXPECT_EQ(Hex(crypto::Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
