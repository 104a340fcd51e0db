// The test server itself, spoken to over raw sockets (as a container
// engine's client would over its Unix socket).
#include "support/test_server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {
namespace {

int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads one response with a Content-Length body.
std::string ReadResponse(int fd) {
  std::string buf;
  char tmp[4096];
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto cl = buf.find("Content-Length: ");
      size_t len = cl == std::string::npos ? 0 : std::stoul(buf.substr(cl + 16));
      if (buf.size() >= end + 4 + len) return buf.substr(0, end + 4 + len);
    }
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return buf;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

TEST(TestServerTest, UnixSocketServesScriptedRepliesInOrderOnOneConnection) {
  TempDir dir;
  auto server = TestServer::StartUnix(dir.File("engine.sock"));
  server->Enqueue(ServerReply::With(404, "{\"message\":\"no\"}", {{"Content-Type", "application/json"}}));
  server->SetHandler([](const ServerRequest& r) { return ServerReply::With(200, "handled " + r.path); });
  int fd = ConnectUnix(server->SocketPath());
  ASSERT_GE(fd, 0);
  std::string req1 = "GET /containers/abc/json HTTP/1.1\r\nHost: docker\r\n\r\n";
  std::string req2 = "POST /images/create?fromImage=x HTTP/1.1\r\nHost: docker\r\nContent-Length: 4\r\n\r\nbody";
  ASSERT_EQ(::send(fd, req1.data(), req1.size(), 0), static_cast<ssize_t>(req1.size()));
  std::string r1 = ReadResponse(fd);
  EXPECT_EQ(r1.rfind("HTTP/1.1 404 ", 0), 0u) << r1;
  EXPECT_NE(r1.find("{\"message\":\"no\"}"), std::string::npos);
  ASSERT_EQ(::send(fd, req2.data(), req2.size(), 0), static_cast<ssize_t>(req2.size()));
  std::string r2 = ReadResponse(fd);
  EXPECT_EQ(r2.rfind("HTTP/1.1 200 ", 0), 0u) << r2;
  EXPECT_NE(r2.find("handled /images/create"), std::string::npos) << r2;
  ::close(fd);

  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/containers/abc/json");
  EXPECT_EQ(reqs[1].target, "/images/create?fromImage=x");
  EXPECT_EQ(reqs[1].body, "body");
  EXPECT_EQ(reqs[1].connection, 1);
  EXPECT_EQ(server->ConnectionCount(), 1u);
}

TEST(TestServerTest, ChunkedBodyIsReassembledAndHangingRepliesEndAtStop) {
  TempDir dir;
  auto server = TestServer::StartUnix(dir.File("s.sock"));
  server->Enqueue(ServerReply::Hang());
  int fd = ConnectUnix(server->SocketPath());
  ASSERT_GE(fd, 0);
  std::string req = "PUT /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(server->WaitForRequests(1, std::chrono::seconds(30)));
  EXPECT_EQ(server->Requests()[0].body, "abcde");
  server->Stop();  // must return although a reply is hanging
  char c;
  EXPECT_LE(::recv(fd, &c, 1, 0), 0);  // the connection was closed
  ::close(fd);
}

// The whole stream inflates (its gzip frame and check value verified by
// zlib) to exactly the prefix, the MiB of fill and the suffix.
TEST(TestServerTest, GzipInflatingInflatesToWhatItSays) {
  const std::string gz = GzipInflating("{\"a\":[", 40, ' ', "]}");
  EXPECT_LT(gz.size(), 64u << 10);
  z_stream zs{};
  ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string head, tail;
  size_t total = 0;
  bool only_fill = true;
  int rc = Z_OK;
  std::vector<char> buf(1 << 16);
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t n = buf.size() - zs.avail_out;
    for (size_t i = 0; i < n; ++i, ++total) {
      const char c = buf[i];
      if (total < 6) {
        head.push_back(c);
      } else if (total >= 6 + (size_t{40} << 20)) {
        tail.push_back(c);
      } else {
        only_fill = only_fill && c == ' ';
      }
    }
  }
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(head, "{\"a\":[");
  EXPECT_TRUE(only_fill);
  EXPECT_EQ(tail, "]}");
  EXPECT_EQ(total, 6 + (size_t{40} << 20) + 2);
}

// An endless reply goes on, without a length, for as long as the client
// reads; it ends when the client hangs up, and a stop ends it too.
TEST(TestServerTest, EndlessReplyLastsUntilTheClientLeaves) {
  TempDir dir;
  auto server = TestServer::StartUnix(dir.File("s.sock"));
  server->Enqueue(ServerReply::Endless(200, "0123456789"));
  server->Enqueue(ServerReply::Endless(200, "abc"));
  for (int round = 0; round < 2; ++round) {
    int fd = ConnectUnix(server->SocketPath());
    ASSERT_GE(fd, 0);
    std::string req = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    std::string got;
    char tmp[65536];
    while (got.size() < (size_t{1} << 20)) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      ASSERT_GT(n, 0);
      got.append(tmp, static_cast<size_t>(n));
    }
    const size_t head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_EQ(got.substr(0, head_end).find("Content-Length"), std::string::npos);
    const std::string piece = round == 0 ? "0123456789" : "abc";
    EXPECT_EQ(got.substr(head_end + 4, 3 * piece.size()), piece + piece + piece);
    if (round == 1) server->Stop();  // returns although the reply has no end
    ::close(fd);
  }
  EXPECT_EQ(server->RequestCount(), 2u);
}

}  // namespace
}  // namespace testsupport
