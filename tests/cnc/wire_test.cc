#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "cnc/compress.h"
#include "cnc/v1/messages.pb.h"
#include "cnc/wire.h"
#include "cnc_test_util.h"
#include "platform/crypto/crypto.h"
#include "support/test_server.h"

namespace {

using cnctest::Hex;
using cnctest::Unhex;
using cnctest::V;

TEST(WireTest, GeneratedPoolFindsTheSchemaUnderItsFileName) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* file = pool->FindFileByName("cnc/v1/messages.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "cnc.v1");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  for (const char* name : {"cnc.v1.EnrollRequest", "cnc.v1.Query", "cnc.v1.QueryResult", "cnc.v1.AgentInfo",
                           "cnc.v1.Payload", "cnc.v1.Header", "cnc.v1.SealedMessage"})
    EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
  // JSON names are the lower-camel forms.
  const auto* payload = pool->FindMessageTypeByName("cnc.v1.Payload");
  EXPECT_EQ(payload->FindFieldByNumber(5)->json_name(), "compressedMessage");
  EXPECT_EQ(pool->FindMessageTypeByName("cnc.v1.Header")->FindFieldByNumber(5)->json_name(), "payloadIv");
}

TEST(WireTest, KnownEncodings) {
  cnc::v1::QueryResult running;
  running.set_id("q");
  running.set_status(cnc::v1::QueryResult::QUERY_STATUS_RUNNING);
  EXPECT_EQ(Hex(running.SerializeAsString()), V("encodings", "query_result_id_q_running"));

  cnc::v1::Payload empty;
  empty.set_timestamp(0);
  EXPECT_EQ(Hex(empty.SerializeAsString()), V("encodings", "payload_timestamp_0"));

  cnc::v1::Query query;
  query.set_id(V("messages", "query_reply", "query_id"));
  query.set_query(V("messages", "query_reply", "query_text"));
  EXPECT_EQ(Hex(query.SerializeAsString()), V("messages", "query_reply", "query_serialised"));

  // Enum values and names.
  EXPECT_EQ(cnc::v1::Payload::MESSAGE_TYPE_QUERY_RESULT, 4);
  EXPECT_EQ(cnc::v1::QueryResult::QUERY_STATUS_ERROR, 7);
  EXPECT_EQ(cnc::v1::Payload::MessageType_Name(cnc::v1::Payload::MESSAGE_TYPE_EMPTY), "MESSAGE_TYPE_EMPTY");
  cnc::v1::QueryResult::QueryStatus status{};
  ASSERT_TRUE(cnc::v1::QueryResult::QueryStatus_Parse("QUERY_STATUS_CANCELED", &status));
  EXPECT_EQ(status, 6);
}

TEST(WireTest, CompressRoundTripAtBestSpeed) {
  auto random = crypto::RandomBytes(1 << 20);
  ASSERT_TRUE(random.ok());
  for (const std::string& data : {std::string(), std::string("hello"), std::string(100000, 'a'), *random}) {
    auto z = cnc::CompressPayload(data);
    ASSERT_TRUE(z.ok());
    // RFC 1950 header: deflate, 32 KiB window, FLEVEL 0 (fastest), no dictionary.
    ASSERT_GE(z->size(), 2u);
    EXPECT_EQ(Hex(z->substr(0, 2)), "7801");
    auto back = cnc::DecompressPayload(*z);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, data);
  }
  auto empty = cnc::DecompressPayload(Unhex(V("encodings", "zlib_level1_of_empty")));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

std::string ZlibWithDictionary(std::string_view data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit(&zs, 1), Z_OK);
  const char dict[] = "dictionary";
  deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict), sizeof dict - 1);
  std::string out(256, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(WireTest, DecompressFailures) {
  auto z = cnc::CompressPayload(std::string(5000, 'x') + "tail");
  ASSERT_TRUE(z.ok());
  std::string corrupt = *z;
  corrupt[corrupt.size() / 2] ^= 0x55;
  std::string bad_checksum = *z;
  bad_checksum.back() ^= 1;
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"not zlib", "hello, world"},
      {"gzip, not zlib", testsupport::Gzip("abc")},
      {"truncated header", z->substr(0, 1)},
      {"truncated body", z->substr(0, z->size() / 2)},
      {"missing checksum", z->substr(0, z->size() - 4)},
      {"bad checksum", bad_checksum},
      {"corrupt", corrupt},
      {"preset dictionary", ZlibWithDictionary("abc")},
  };
  for (const auto& c : cases) {
    auto r = cnc::DecompressPayload(c.data);
    EXPECT_FALSE(r.ok()) << c.name;
  }
}

TEST(WireTest, DecompressIgnoresTrailingBytesAndCapsOutput) {
  auto z = cnc::CompressPayload("payload");
  ASSERT_TRUE(z.ok());
  auto trailing = cnc::DecompressPayload(*z + "trailing garbage");
  ASSERT_TRUE(trailing.ok());
  EXPECT_EQ(*trailing, "payload");

  // A small stream that inflates past the cap is refused, not held.
  auto bomb = cnc::CompressPayload(std::string(1 << 20, '\0'));
  ASSERT_TRUE(bomb.ok());
  EXPECT_LT(bomb->size(), 8000u);
  auto capped = cnc::DecompressPayload(*bomb, (1 << 20) - 1);
  ASSERT_FALSE(capped.ok());
  EXPECT_NE(capped.error().message().find("larger than"), std::string::npos);
  auto exact = cnc::DecompressPayload(*bomb, 1 << 20);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), size_t{1} << 20);
  EXPECT_EQ(cnc::kMaxInflatedMessage, size_t{16} << 20);
  EXPECT_EQ(cnc::kMaxResponseBody, size_t{16} << 20);
}

TEST(WireTest, QueryResultErrorMadeValidUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"a\xff\xfe\xfd"
       "b",
       "a\xef\xbf\xbd"
       "b"},                                           // one replacement per run
      {"\xc3", "\xef\xbf\xbd"},                        // cut sequence
      {"\xed\xa0\x80", "\xef\xbf\xbd"},                // surrogate
      {"\xc0\xaf", "\xef\xbf\xbd"},                    // overlong
      {"\xf0\x9f\x98\x80 ok", "\xf0\x9f\x98\x80 ok"},  // 4-byte sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cnc::ToValidUTF8(c.in), c.out) << Hex(c.in);
    cnc::v1::QueryResult r;
    r.set_id("q");
    r.set_error(c.in);
    cnc::PrepareQueryResultForWire(r);
    EXPECT_EQ(r.error(), c.out);
    cnc::v1::QueryResult back;
    ASSERT_TRUE(back.ParseFromString(r.SerializeAsString())) << Hex(c.in);
    EXPECT_EQ(back.error(), c.out);
  }
}

}  // namespace
