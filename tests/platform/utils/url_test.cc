#include "platform/utils/url.h"

#include <gtest/gtest.h>

namespace {

TEST(JoinURLTest, Table) {
  struct Case {
    std::string base;
    std::vector<std::string> segs;
    std::string want;
  } cases[] = {
      {"https://api.example/", {"v1", "xdr-agent", "compliance"}, "https://api.example/v1/xdr-agent/compliance"},
      {"https://api.example", {"v1", "xdr-agent", "compliance"}, "https://api.example/v1/xdr-agent/compliance"},
      {"https://api.example///", {"/v1/", "//x//"}, "https://api.example/v1/x"},
      {"https://api.example/api", {"v1/./a/../b"}, "https://api.example/api/v1/b"},
      {"https://api.example", {"a", "", "b"}, "https://api.example/a/b"},
      {"https://api.example", {"/.."}, "https://api.example/"},
      {"https://api.example", {".."}, "https://api.example/.."},
      {"https://api.example/", {}, "https://api.example/"},
      {"https://api.example", {"", ""}, "https://api.example/"},
      {"https://api.example/base/", {"file.json"}, "https://api.example/base/file.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::JoinURL(c.base, c.segs), c.want) << c.base;
}

TEST(JoinURLTest, VariadicForm) {
  EXPECT_EQ(utils::JoinURL("https://h/", "v1", std::string("download"), "agent"), "https://h/v1/download/agent");
  EXPECT_EQ(utils::JoinURL("https://h//"), "https://h/");
}

TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {"a/b", "a/b"},  {"a//b", "a/b"},         {"a/b/", "a/b"},
      {"/", "/"},         {"/../a", "/a"}, {"../a", "../a"},        {"a/../../b", "../b"},
      {"./a/./b", "a/b"}, {"a/..", "."},   {"/a/b/../c/.", "/a/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::CleanPath(c.in), c.want) << c.in;
}

// The host rule shared by every plain-http check: the loopback names and
// addresses, nothing that merely starts or ends like them.
TEST(LoopbackHost, Table) {
  for (const char* h : {"localhost", "LocalHost", "localhost.", "LOCALHOST.", "127.0.0.1", "127.255.255.254", "::1",
                        "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(utils::IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"", "10.0.0.1", "128.0.0.1", "localhost.example", "localhost..", "x.localhost", "127.1", "::2",
                        "::ffff:10.0.0.1", "0.0.0.0", "1.127.0.0", "127.0.0.1.nip.io", "[::1]"}) {
    EXPECT_FALSE(utils::IsLoopbackHost(h)) << h;
  }
}

TEST(RequireHTTPSUnlessLoopback, Table) {
  const std::string kRefused =
      "\" refused: the URL must be https unless its host is loopback (127.0.0.0/8, ::1, localhost)";
  struct Case {
    const char* url;
    std::string error;  // "": accepted
  };
  const Case cases[] = {
      {"https://anything.example/x", ""},
      {"HTTPS://anything.example", ""},
      {"https://user:secret@intake.example:8443/b?q=1", ""},
      {"http://localhost", ""},
      {"http://localhost./b", ""},
      {"http://LOCALHOST:8080/b", ""},
      {"http://127.0.0.1", ""},
      {"http://127.1.2.3:9/b", ""},
      {"http://127.1/b", ""},  // the short form libcurl connects to as 127.0.0.1
      {"http://[::1]:9/b", ""},
      {"http://user:pw@localhost/b", ""},
      {"http://localhost.example/b", "plain http to \"localhost.example" + kRefused},
      {"http://127.0.0.1.nip.io/b", "plain http to \"127.0.0.1.nip.io" + kRefused},
      {"http://localhost@evil.example/b", "plain http to \"evil.example" + kRefused},
      {"http://127.0.0.1:80@evil.example/b", "plain http to \"evil.example" + kRefused},
      {"http://user:secret@intake.example/b", "plain http to \"intake.example" + kRefused},
      {"http://[::2]/b", "plain http to \"::2" + kRefused},
      {"http://128.0.0.1/b", "plain http to \"128.0.0.1" + kRefused},
      {"ftp://127.0.0.1/b", "the URL scheme \"ftp\" is not https"},
      {"intake.example/batch", "the URL scheme \"\" is not https"},
      {"http://", "the URL cannot be parsed: No host part in the URL"},
      {"http://[::1/b", "the URL cannot be parsed: Bad IPv6 address"},
      {"http://local host/b", "the URL cannot be parsed: Bad hostname"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::RequireHTTPSUnlessLoopback(c.url).message(), c.error) << c.url;
    // No proxy: the same answer.
    EXPECT_EQ(utils::RequireHTTPSUnlessLoopback(c.url, "").message(), c.error) << c.url;
  }
}

// Through a proxy, plain http keeps the secret on the machine only when
// the proxy is on it too; https is tunnelled, whatever the proxy.
TEST(RequireHTTPSUnlessLoopback, ThroughAProxy) {
  const std::string kRefused =
      "\" refused: the URL must be https unless its host and the proxy's are loopback (127.0.0.0/8, ::1, localhost)";
  struct Case {
    const char* url;
    const char* proxy;
    std::string error;  // "": accepted
  };
  const Case cases[] = {
      // Plain http to a loopback host: the proxy decides.
      {"http://127.0.0.1:8080/b", "http://proxy.example:3128",
       "plain http to \"127.0.0.1\" through the proxy \"proxy.example" + kRefused},
      {"http://localhost/b", "https://proxy.example",
       "plain http to \"localhost\" through the proxy \"proxy.example" + kRefused},
      {"http://[::1]:9/b", "socks5h://10.0.0.1:1080", "plain http to \"::1\" through the proxy \"10.0.0.1" + kRefused},
      {"http://127.0.0.1/b", "proxy.example:3128",
       "plain http to \"127.0.0.1\" through the proxy \"proxy.example" + kRefused},
      {"http://127.0.0.1/b", "http://agent:s3cr3t@10.1.2.3:3128",
       "plain http to \"127.0.0.1\" through the proxy \"10.1.2.3" + kRefused},
      {"http://127.0.0.1/b", "http://0.0.0.0:3128",
       "plain http to \"127.0.0.1\" through the proxy \"0.0.0.0" + kRefused},
      {"http://127.0.0.1/b", "http://localhost.example:3128",
       "plain http to \"127.0.0.1\" through the proxy \"localhost.example" + kRefused},
      {"http://127.0.0.1/b", "http://127.0.0.1@proxy.example:3128",
       "plain http to \"127.0.0.1\" through the proxy \"proxy.example" + kRefused},
      {"http://127.0.0.1/b", "http://[::1", "plain http to \"127.0.0.1\" through the proxy \"" + kRefused},
      {"http://127.0.0.1:8080/b", "http://127.0.0.1:3128", ""},
      {"http://127.0.0.1:8080/b", "localhost:3128", ""},
      {"http://localhost/b", "https://agent:s3cr3t@[::1]:3128", ""},
      {"http://127.0.0.1/b", "socks5://127.0.0.2:1080", ""},
      // https: tunnelled through any proxy.
      {"https://intake.example/b", "http://proxy.example:3128", ""},
      {"https://127.0.0.1/b", "http://10.1.2.3:3128", ""},
      // The destination's own rule comes first, whatever the proxy.
      {"http://intake.example/b", "http://127.0.0.1:3128",
       "plain http to \"intake.example\" refused: the URL must be https unless its host is loopback (127.0.0.0/8, ::1, "
       "localhost)"},
      {"ftp://127.0.0.1/b", "http://127.0.0.1:3128", "the URL scheme \"ftp\" is not https"},
  };
  for (const auto& c : cases) {
    auto err = utils::RequireHTTPSUnlessLoopback(c.url, c.proxy);
    EXPECT_EQ(err.message(), c.error) << c.url << " through " << c.proxy;
    EXPECT_EQ(err.message().find("s3cr3t"), std::string::npos);
  }
}

TEST(IsLoopbackProxy, Table) {
  for (const char* p : {"http://127.0.0.1:3128", "localhost:3128", "https://agent:s3cr3t@[::1]:3128",
                        "socks5://127.0.0.2:1080", "HTTP://LOCALHOST"}) {
    EXPECT_TRUE(utils::IsLoopbackProxy(p)) << p;
  }
  for (const char* p :
       {"", "http://proxy.example:3128", "0.0.0.0:3128", "http://[::1", "http://127.0.0.1@proxy.example",
        "http://127.0.0.1.nip.io:3128", "http://[::ffff:10.0.0.1]:3128"}) {
    EXPECT_FALSE(utils::IsLoopbackProxy(p)) << p;
  }
}

}  // namespace
