// The management test server's protocol pieces against the independent
// known answers, so that the server and the agent cannot share a mistake.
#include "support/cnc_server.h"

#include <zlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cnc/identity.h"
#include "kit/text/hex.h"

namespace testsupport {
namespace {

const nlohmann::json& Vectors() {
  static const nlohmann::json v = [] {
    std::ifstream in(CNC_VECTORS_PATH);
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str());
  }();
  return v;
}

std::string Unhex(const nlohmann::json& j) {
  std::string hex = j.get<std::string>();
  std::string out(hex.size() / 2, '\0');
  EXPECT_TRUE(text::DecodeHex(hex, out.data())) << hex;
  return out;
}

std::string Hex(std::string_view s) { return text::HexEncode(s.data(), s.size()); }

std::string Inflate(std::string_view in) {
  std::string out(1 << 16, '\0');
  uLongf n = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()),
                       static_cast<uLong>(in.size())),
            Z_OK);
  out.resize(n);
  return out;
}

const nlohmann::json& M() { return Vectors().at("messages"); }

crypto::PKey AgentSigningPublic() {
  return *crypto::Ed25519PublicKeyFromRaw(Unhex(Vectors().at("agent_id").at("ed25519_public")));
}

TEST(ManagementServerVectorsTest, SealedQueryReplyEqualsTheVectorByteForByte) {
  const auto& q = M().at("query_reply");
  ReplySpec spec;
  spec.source = M().at("agent_id").get<std::string>();
  spec.nonce = Unhex(q.at("expected_nonce"));
  spec.transaction = M().at("transaction").get<std::string>();
  spec.server_x25519_private = *crypto::X25519PrivateKeyFromRaw(Unhex(Vectors().at("x25519").at("server_private")));
  spec.agent_x25519_public = Unhex(Vectors().at("x25519").at("agent_public"));
  spec.payload = Unhex(q.at("payload_plain"));
  spec.salt = Unhex(q.at("hkdf_salt"));
  spec.iv = Unhex(q.at("payload_iv"));
  spec.signing_key = *crypto::Ed25519PrivateKeyFromRaw(Unhex(M().at("server_ed25519_secret")));
  auto sealed = SealReply(spec);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  EXPECT_EQ(Hex(*sealed), q.at("sealed_message").get<std::string>());

  cnc::v1::Payload payload;
  ASSERT_TRUE(payload.ParseFromString(spec.payload));
  EXPECT_EQ(Hex(Inflate(payload.compressed_message())), q.at("query_serialised").get<std::string>());
}

TEST(ManagementServerVectorsTest, OpensThePollVector) {
  const auto& p = M().at("poll");
  const crypto::PKey key = AgentSigningPublic();
  auto opened = OpenAgentMessage(Unhex(p.at("sealed_message")), &key, nullptr);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_FALSE(opened->encrypted);
  EXPECT_EQ(Hex(opened->payload_bytes), p.at("payload").get<std::string>());
  EXPECT_EQ(Hex(opened->header_bytes), p.at("header").get<std::string>());
  EXPECT_EQ(opened->header.source(), M().at("agent_id").get<std::string>());
  EXPECT_EQ(opened->header.transaction(), M().at("transaction").get<std::string>());
  EXPECT_EQ(Hex(opened->header.nonce()), p.at("nonce").get<std::string>());
  EXPECT_EQ(opened->payload.message_type(), cnc::v1::Payload::MESSAGE_TYPE_EMPTY);

  // Another key's signature is refused.
  const crypto::PKey other = *crypto::PublicKeyOf(*crypto::GenerateEd25519());
  auto refused = OpenAgentMessage(Unhex(p.at("sealed_message")), &other, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "signature is not valid");
}

TEST(ManagementServerVectorsTest, DecryptsTheResultVector) {
  const auto& r = M().at("result");
  const crypto::PKey key = AgentSigningPublic();
  const crypto::PKey server = *crypto::X25519PrivateKeyFromRaw(Unhex(Vectors().at("x25519").at("server_private")));
  auto opened = OpenAgentMessage(Unhex(r.at("sealed_message")), &key, &server);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_TRUE(opened->encrypted);
  EXPECT_EQ(Hex(opened->payload_bytes), r.at("payload_plain").get<std::string>());
  EXPECT_EQ(opened->payload.message_type(), cnc::v1::Payload::MESSAGE_TYPE_QUERY_RESULT);
  EXPECT_EQ(Hex(Inflate(opened->payload.compressed_message())), r.at("query_result_serialised").get<std::string>());

  // Without the transaction's key, or with another, it does not open.
  EXPECT_FALSE(OpenAgentMessage(Unhex(r.at("sealed_message")), &key, nullptr).ok());
  const crypto::PKey wrong = *crypto::GenerateX25519();
  EXPECT_FALSE(OpenAgentMessage(Unhex(r.at("sealed_message")), &key, &wrong).ok());
}

TEST(ManagementServerVectorsTest, ChecksTheEnrolmentCSRVector) {
  std::string cn;
  auto key = CheckCSR(M().at("enroll_csr_pem").get<std::string>(), &cn);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(cn, M().at("agent_id").get<std::string>());
  EXPECT_EQ(Hex(*crypto::RawPublicKey(*key)), Vectors().at("agent_id").at("ed25519_public").get<std::string>());
  EXPECT_EQ(AgentIDOf(AgentSigningPublic()),
            Vectors().at("agent_id").at("agent_id_project_namespace").get<std::string>());
}

TEST(ManagementServerVectorsTest, RefusesCSRsTheServerMustNotAccept) {
  const crypto::PKey key = *crypto::GenerateEd25519();
  auto wrong_cn = cnc::BuildCSR("0f0e0d0c-0b0a-5908-8706-050403020100", key);
  ASSERT_TRUE(wrong_cn.ok());
  struct Case {
    std::string pem, want;
  };
  for (const auto& c : std::vector<Case>{
           {"", "CSR is not a PEM certificate request"},
           {"-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n",
            "CSR is not a PEM certificate request"},
           {*wrong_cn, "CSR common name is not the key's agent ID"},
       }) {
    auto got = CheckCSR(c.pem, nullptr);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace testsupport
