#include "cnc/identity.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cnc/crypto.h"
#include "cnc_test_util.h"
#include "config/identity.h"
#include "platform/utils/file.h"
#include "support/test_server.h"

namespace {

using cnctest::Hex;
using cnctest::Unhex;
using cnctest::V;

crypto::PKey Rfc8032Key() {
  auto key = crypto::Ed25519PrivateKeyFromRaw(Unhex(V("agent_id", "ed25519_secret")));
  EXPECT_TRUE(key.ok());
  return *key;
}

std::string ReadAll(const std::string& path) {
  auto r = utils::ReadFile(path);
  EXPECT_TRUE(r.ok()) << path;
  return r.ok() ? *r : "";
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(IdentityTest, AgentIDOfTheRfc8032Key) {
  EXPECT_EQ(cnc::GetCommonNameFromPublicKey(Rfc8032Key()), V("agent_id", "agent_id_project_namespace"));
  // The public half alone gives the same ID.
  auto pub = crypto::Ed25519PublicKeyFromRaw(Unhex(V("agent_id", "ed25519_public")));
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(cnc::GetCommonNameFromPublicKey(*pub), V("agent_id", "agent_id_project_namespace"));
  // And so does the key read from the committed PEM.
  auto from_pem = cnc::ED25519PrivateKeyFromPem(V("agent_id", "pkcs8_pem"));
  ASSERT_TRUE(from_pem.ok());
  EXPECT_EQ(cnc::GetCommonNameFromPublicKey(*from_pem), V("agent_id", "agent_id_project_namespace"));
  auto pem = cnc::PrivateKeyAsPem(*from_pem);
  ASSERT_TRUE(pem.ok());
  EXPECT_EQ(*pem, V("agent_id", "pkcs8_pem"));
  EXPECT_THROW((void)cnc::GetCommonNameFromPublicKey(crypto::PKey()), std::runtime_error);
}

std::string RsaPkcs8Pem() {
  auto rsa = cnctest::GenerateKey(EVP_PKEY_RSA, 2048);
  auto der = crypto::PrivateKeyToPkcs8Der(rsa);
  EXPECT_TRUE(der.ok());
  return crypto::EncodePem("PRIVATE KEY", *der);
}

TEST(IdentityTest, KeyFileTable) {
  const std::string pkcs8_pem = V("agent_id", "pkcs8_pem");
  std::string relabelled = pkcs8_pem;
  relabelled.replace(relabelled.find("PRIVATE KEY"), 11, "ED25519 KEY");
  relabelled.replace(relabelled.rfind("PRIVATE KEY"), 11, "ED25519 KEY");
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::string text;
    std::string error;     // "" for success
    std::string agent_id;  // expected ID on success ("" when new)
  } cases[] = {
      {"missing file is created", nullptr, "", "", ""},
      {"committed key", "", pkcs8_pem, "", V("agent_id", "agent_id_project_namespace")},
      {"other PEM label", "", relabelled, "", V("agent_id", "agent_id_project_namespace")},
      {"empty", "", "", "failed to parse PEM block containing the key", ""},
      {"not PEM", "", "just some text\n", "failed to parse PEM block containing the key", ""},
      {"PKCS#8 RSA", "", RsaPkcs8Pem(), "key type is not ED25519", ""},
      {"PEM of garbage", "", crypto::EncodePem("PRIVATE KEY", "garbage"), "failed to parse PKCS#8 private key", ""},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    const std::string path = dir.File("signing_key.pem");
    if (c.content) dir.Write("signing_key.pem", c.text);
    auto key = cnc::LoadOrCreateSigningKey(path);
    if (c.error.empty()) {
      ASSERT_TRUE(key.ok()) << c.name << ": " << key.error().message();
      EXPECT_EQ(key->type(), EVP_PKEY_ED25519) << c.name;
      if (!c.agent_id.empty()) {
        EXPECT_EQ(cnc::GetCommonNameFromPublicKey(*key), c.agent_id) << c.name;
      }
    } else {
      ASSERT_FALSE(key.ok()) << c.name;
      EXPECT_EQ(key.error().message().substr(0, c.error.size()), c.error) << c.name;
    }
    if (c.content) {
      // An existing file is never rewritten, good or bad.
      EXPECT_EQ(ReadAll(path), c.text) << c.name;
    } else {
      // Created: mode 0600, one PKCS#8 block that loads back as the same key.
      EXPECT_EQ(ModeOf(path), 0600u) << c.name;
      const std::string text = ReadAll(path);
      EXPECT_EQ(text.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
      auto again = cnc::LoadOrCreateSigningKey(path);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(cnc::GetCommonNameFromPublicKey(*again), cnc::GetCommonNameFromPublicKey(*key));
      EXPECT_EQ(ReadAll(path), text);
    }
  }
}

TEST(IdentityTest, FilesArePrivateWhateverTheUmask) {
  const std::string before = config::AgentID();
  for (mode_t mask : {mode_t{0}, mode_t{0777}}) {
    testsupport::TempDir dir;
    const mode_t old = ::umask(mask);
    auto manager = cnc::CreateCryptoManager(std::make_shared<cnctest::FakeMedium>(), dir.path());
    ::umask(old);
    ASSERT_TRUE(manager.ok()) << mask;
    EXPECT_EQ(ModeOf(dir.File("signing_key.pem")), 0600u) << mask;
    EXPECT_EQ(ModeOf(dir.File("agentid")), 0600u) << mask;
    EXPECT_EQ(ReadAll(dir.File("agentid")), (*manager)->AgentCertificateName());
    // No temporary file is left beside them.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2u) << mask;
  }
  config::SetAgentID(before);
}

TEST(IdentityTest, MissingDirectoryIsAnErrorAndNotCreated) {
  testsupport::TempDir dir;
  const std::string path = dir.File("absent/signing_key.pem");
  auto key = cnc::LoadOrCreateSigningKey(path);
  ASSERT_FALSE(key.ok());
  struct stat st {};
  EXPECT_NE(::stat(dir.File("absent").c_str(), &st), 0);
}

TEST(IdentityTest, UnreadableKeyIsNotReplaced) {
  // A directory where the key should be: a read error other than "does not exist".
  testsupport::TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("signing_key.pem").c_str(), 0700), 0);
  auto key = cnc::LoadOrCreateSigningKey(dir.File("signing_key.pem"));
  ASSERT_FALSE(key.ok());
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("signing_key.pem").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(IdentityTest, TwoAssembliesGiveOneIDAndWriteIt) {
  testsupport::TempDir dir;
  const std::string before = config::AgentID();
  auto first = cnc::CreateCryptoManager(std::make_shared<cnctest::FakeMedium>(), dir.path());
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::string id = (*first)->AgentCertificateName();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(config::AgentID(), id);
  EXPECT_EQ(ReadAll(dir.File("agentid")), id);  // no line end
  EXPECT_EQ(ModeOf(dir.File("agentid")), 0600u);
  EXPECT_EQ(ModeOf(dir.File("signing_key.pem")), 0600u);

  // A stale "agentid" is rewritten.
  dir.Write("agentid", "stale-id\n");
  auto second = cnc::CreateCryptoManager(std::make_shared<cnctest::FakeMedium>(), dir.path());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)->AgentCertificateName(), id);
  EXPECT_EQ(ReadAll(dir.File("agentid")), id);
  config::SetAgentID(before);
}

TEST(IdentityTest, AssemblyIgnoresAnUnwritableAgentIDFile) {
  testsupport::TempDir dir;
  const std::string before = config::AgentID();
  ASSERT_EQ(::mkdir(dir.File("agentid").c_str(), 0700), 0);  // cannot be replaced by a file
  auto manager = cnc::CreateCryptoManager(std::make_shared<cnctest::FakeMedium>(), dir.path());
  ASSERT_TRUE(manager.ok());
  EXPECT_EQ(config::AgentID(), (*manager)->AgentCertificateName());
  config::SetAgentID(before);
}

TEST(IdentityTest, AssemblyRefusesABadKeyAndKeepsTheID) {
  testsupport::TempDir dir;
  config::SetAgentID("previous-id");
  dir.Write("signing_key.pem", "");
  auto manager = cnc::CreateCryptoManager(std::make_shared<cnctest::FakeMedium>(), dir.path());
  ASSERT_FALSE(manager.ok());
  EXPECT_EQ(manager.error().message(), "failed to parse PEM block containing the key");
  EXPECT_EQ(config::AgentID(), "previous-id");
  EXPECT_EQ(ReadAll(dir.File("signing_key.pem")), "");
}

crypto::X509ReqPtr ParseCsr(const std::string& pem) {
  auto block = crypto::DecodeFirstPemBlock(pem);
  EXPECT_TRUE(block.has_value());
  EXPECT_EQ(block->type, "CERTIFICATE REQUEST");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  return crypto::X509ReqPtr(d2i_X509_REQ(nullptr, &p, static_cast<long>(block->bytes.size())));
}

void ExpectValidCsr(const std::string& pem, const std::string& cn) {
  auto req = ParseCsr(pem);
  ASSERT_NE(req, nullptr);
  crypto::EvpPkeyPtr pub(X509_REQ_get_pubkey(req.get()));
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_id(pub.get()), EVP_PKEY_ED25519);
  EXPECT_EQ(X509_REQ_verify(req.get(), pub.get()), 1);
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_ED25519);
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value)), cn);
  EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 0);
  EXPECT_EQ(X509_REQ_get_version(req.get()), 0);
}

TEST(IdentityTest, CertificateRequest) {
  const std::string id = V("messages", "agent_id");
  auto csr = cnc::BuildCSR(id, Rfc8032Key());
  ASSERT_TRUE(csr.ok()) << csr.error().message();
  ExpectValidCsr(*csr, id);
  // Pure Ed25519 is deterministic: the request equals the known answer.
  EXPECT_EQ(*csr, V("messages", "enroll_csr_pem"));
  ExpectValidCsr(V("messages", "enroll_csr_pem"), id);

  auto fresh = crypto::GenerateEd25519();
  ASSERT_TRUE(fresh.ok());
  auto other = cnc::BuildCSR("another-name", *fresh);
  ASSERT_TRUE(other.ok());
  ExpectValidCsr(*other, "another-name");

  auto x = crypto::GenerateX25519();
  ASSERT_TRUE(x.ok());
  EXPECT_FALSE(cnc::BuildCSR(id, *x).ok());
}

}  // namespace
