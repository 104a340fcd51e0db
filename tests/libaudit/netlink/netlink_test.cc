// The netlink socket itself: datagram parsing, sender and size checks,
// truncation, request headers, and stopping a blocked reader. None of these
// change the kernel's audit state (no registration, no rule, no setting).
#include "libaudit/netlink.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "libaudit/client.h"

namespace libaudit {
namespace {

using namespace std::chrono_literals;

std::string Header(uint32_t len, uint16_t type, uint16_t flags, uint32_t seq, uint32_t pid) {
  nlmsghdr h{len, type, flags, seq, pid};
  return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

// ---- The one-message-per-datagram parser ----

TEST(ParseNetlinkAuditMessageTest, Cases) {
  struct Case {
    const char* name;
    std::string datagram;
    bool ok;
    uint16_t type;
    uint32_t seq;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"15 bytes", std::string(15, 'x'), false, 0, 0, ""},
      {"empty", "", false, 0, 0, ""},
      {"header only", Header(16, 1300, 0, 0, 0), true, 1300, 0, ""},
      {"length field too small", Header(16, 1320, 0, 9, 0) + "abc", true, 1320, 9, "abc"},
      {"length field too large", Header(9999, 1300, 0, 0, 0) + "audit(1:2): x=1", true, 1300, 0, "audit(1:2): x=1"},
      {"second header kept as payload", Header(20, 1300, 0, 0, 0) + "abcd" + Header(16, 1301, 0, 0, 0), true, 1300, 0,
       "abcd" + Header(16, 1301, 0, 0, 0)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = ParseNetlinkAuditMessage(tc.datagram);
    if (!tc.ok) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().sys_errno(), EINVAL);
      continue;
    }
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].Header.nlmsg_type, tc.type);
    EXPECT_EQ((*r)[0].Header.nlmsg_seq, tc.seq);
    EXPECT_EQ((*r)[0].Data, tc.payload);
  }
}

// ---- A real socket ----

class NetlinkSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = NetlinkClient::New(NETLINK_AUDIT, 0, 64);
    if (!c.ok()) GTEST_SKIP() << "no audit netlink socket: " << c.error().message();
    client_ = std::move(*c);
  }

  // A second audit socket that sends datagrams to the client from user space.
  void SendFromPeer(const std::string& datagram) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_AUDIT);
    ASSERT_GE(fd, 0) << strerror(errno);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = client_->pid();
    ssize_t n = ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    int e = errno;
    ::close(fd);
    if (n < 0) GTEST_SKIP() << "user-space netlink send refused: " << strerror(e);
    ASSERT_EQ(n, static_cast<ssize_t>(datagram.size()));
  }

  std::unique_ptr<NetlinkClient> client_;
};

TEST_F(NetlinkSocketTest, ShortDatagramIsRefusedWithItsSize) {
  SendFromPeer(std::string(15, 'x'));
  auto r = client_->Receive(false, ParseNetlinkAuditMessage);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "not enough bytes (15) received to form a netlink header");
}

TEST_F(NetlinkSocketTest, DatagramFromUserSpaceIsRefused) {
  SendFromPeer(Header(20, 1300, 0, 0, 0) + "fake");
  auto r = client_->Receive(false, ParseNetlinkAuditMessage);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "message received was not from the kernel");
}

TEST_F(NetlinkSocketTest, OversizedDatagramIsDroppedNotCut) {
  // The client's buffer is 64 bytes: a 200-byte datagram must not come out
  // as its first 64 bytes.
  SendFromPeer(Header(200, 1300, 0, 0, 0) + std::string(184, 'a'));
  SendFromPeer(std::string(15, 'x'));
  auto r = client_->Receive(false, ParseNetlinkAuditMessage);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "not enough bytes (15) received to form a netlink header");
  EXPECT_EQ(client_->TruncatedForTest(), 1u);
}

// One burst read takes every datagram that is ready: the cut one is
// dropped and counted, the others refused one by one, the first refusal
// returned, and nothing is left behind for the next read.
TEST_F(NetlinkSocketTest, BurstReadTakesEveryReadyDatagramAtOnce) {
  SendFromPeer(Header(200, 1300, 0, 0, 0) + std::string(184, 'a'));
  SendFromPeer(std::string(15, 'x'));
  SendFromPeer(Header(20, 1300, 0, 0, 0) + "fake");
  std::vector<NetlinkMessage> out;
  auto err = client_->ReceiveBurst(ParseNetlinkAuditMessage, 8, out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "not enough bytes (15) received to form a netlink header");
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(client_->TruncatedForTest(), 1u);
  auto r = client_->Receive(true, ParseNetlinkAuditMessage);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().sys_errno(), EAGAIN) << "the burst left a datagram behind";
}

TEST_F(NetlinkSocketTest, BurstReadEndsOnInterrupt) {
  std::thread reader([&] {
    std::vector<NetlinkMessage> out;
    auto err = client_->ReceiveBurst(ParseNetlinkAuditMessage, 8, out);
    EXPECT_TRUE(err.Is(ErrInterrupted()));
  });
  client_->Interrupt();
  reader.join();
}

TEST_F(NetlinkSocketTest, NonBlockingReceiveOnAnEmptySocketIsEagain) {
  auto r = client_->Receive(true, ParseNetlinkAuditMessage);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().sys_errno(), EAGAIN);
}

// The kernel's acknowledgement echoes the request header, which shows the
// sequence number and port ID the client put there. A status read changes
// nothing (and an unprivileged caller is refused, still with the echo).
TEST_F(NetlinkSocketTest, FirstRequestCarriesSequenceOneAndOwnPortID) {
  NetlinkMessage req;
  req.Header.nlmsg_type = AUDIT_GET;
  req.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  req.Header.nlmsg_seq = 777;  // replaced by the client
  auto seq = client_->Send(req);
  ASSERT_TRUE(seq.ok()) << seq.error().message();
  EXPECT_EQ(*seq, 1u);
  EXPECT_NE(client_->pid(), 0u);

  NetlinkMessage ack;
  for (int i = 0; i < 100; ++i) {
    auto r = client_->Receive(true, ParseNetlinkAuditMessage);
    if (r.ok() && (*r)[0].Header.nlmsg_type == NLMSG_ERROR) {
      ack = (*r)[0];
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(ack.Header.nlmsg_type, NLMSG_ERROR);
  EXPECT_EQ(ack.Header.nlmsg_seq, 1u);
  ASSERT_GE(ack.Data.size(), 4u + 16u);
  nlmsghdr echoed;
  std::memcpy(&echoed, ack.Data.data() + 4, sizeof echoed);
  EXPECT_EQ(echoed.nlmsg_seq, 1u);
  EXPECT_EQ(echoed.nlmsg_pid, client_->pid());
  EXPECT_EQ(echoed.nlmsg_type, AUDIT_GET);
  EXPECT_EQ(echoed.nlmsg_len, 16u);

  auto seq2 = client_->Send(req);
  ASSERT_TRUE(seq2.ok());
  EXPECT_EQ(*seq2, 2u);
}

TEST_F(NetlinkSocketTest, RespWriterSeesEachDatagramAndCanFailTheRead) {
  std::string seen;
  auto c = NetlinkClient::New(NETLINK_AUDIT, 0, 0, [&](std::string_view d) {
    seen.assign(d);
    return runtime::Error::New("writer full");
  });
  ASSERT_TRUE(c.ok());
  client_ = std::move(*c);
  SendFromPeer(std::string(15, 'y'));                // refused before the writer
  SendFromPeer(Header(20, 1300, 0, 0, 0) + "data");  // refused: not from the kernel
  EXPECT_FALSE(client_->Receive(false, ParseNetlinkAuditMessage).ok());
  EXPECT_FALSE(client_->Receive(false, ParseNetlinkAuditMessage).ok());
  EXPECT_TRUE(seen.empty()) << "only accepted datagrams are copied";
}

TEST_F(NetlinkSocketTest, ReceiveBufferCanBeRaised) {
  auto before = client_->ReceiveBufferSize();
  ASSERT_TRUE(before.ok());
  auto got = client_->SetReceiveBufferSize(*before * 4);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_GT(*got, *before);
}

TEST(AuditClientOpenTest, AuditSocketsGetALargeReceiveBuffer) {
  for (bool multicast : {false, true}) {
    SCOPED_TRACE(multicast ? "multicast" : "unicast");
    auto c = multicast ? NewMulticastAuditClient() : NewAuditClient();
    if (!c.ok()) GTEST_SKIP() << c.error().message();
    auto& nl = dynamic_cast<NetlinkClient&>((*c)->Netlink());
    auto size = nl.ReceiveBufferSize();
    ASSERT_TRUE(size.ok());
    // Unprivileged callers are held to net.core.rmem_max; root gets it all.
    if (geteuid() == 0) {
      EXPECT_GE(*size, kAuditSocketReceiveBuffer);
    }
    EXPECT_TRUE((*c)->Close().ok());
  }
}

TEST_F(NetlinkSocketTest, WaitReadableReturnsWhenADatagramIsWaiting) {
  SendFromPeer(std::string(15, 'z'));
  client_->WaitReadable(std::chrono::minutes(10));  // a wrong wait would hang until the test times out
  EXPECT_EQ(client_->Receive(true, ParseNetlinkAuditMessage).error().message(),
            "not enough bytes (15) received to form a netlink header");
}

// Several threads may send at once: every request gets its own number.
TEST_F(NetlinkSocketTest, ConcurrentSendsGetDistinctSequenceNumbers) {
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::vector<uint32_t>> seqs(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      NetlinkMessage req;
      req.Header.nlmsg_type = AUDIT_GET;  // a read: changes nothing
      req.Header.nlmsg_flags = NLM_F_REQUEST;
      for (int i = 0; i < kEach; ++i) {
        auto s = client_->Send(req);
        if (s.ok()) seqs[t].push_back(*s);
      }
    });
  }
  for (auto& t : ts) t.join();
  std::vector<uint32_t> all;
  for (auto& v : seqs) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i + 1);
}

// ---- Stopping a blocked reader ----

TEST_F(NetlinkSocketTest, InterruptWakesABlockedReceive) {
  std::atomic<bool> entered{false};
  runtime::Error got;
  std::thread reader([&] {
    entered = true;
    got = client_->Receive(false, ParseNetlinkAuditMessage).error();
  });
  while (!entered) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // let it reach poll(); correctness does not depend on it
  client_->Interrupt();
  reader.join();
  EXPECT_TRUE(got.Is(ErrInterrupted())) << got.message();
  // The stop is permanent for blocking reads; a non-blocking read still works.
  EXPECT_TRUE(client_->Receive(false, ParseNetlinkAuditMessage).error().Is(ErrInterrupted()));
  EXPECT_EQ(client_->Receive(true, ParseNetlinkAuditMessage).error().sys_errno(), EAGAIN);
}

TEST_F(NetlinkSocketTest, CloseWaitsForTheReaderThenRefusesEverything) {
  std::atomic<bool> entered{false};
  runtime::Error got;
  std::thread reader([&] {
    entered = true;
    got = client_->Receive(false, ParseNetlinkAuditMessage).error();
  });
  while (!entered) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(client_->Close().ok());
  reader.join();
  EXPECT_TRUE(got.Is(ErrInterrupted()) || got.Is(ErrClosed())) << got.message();

  // A descriptor opened now may reuse the closed number; the client must
  // not touch it.
  int other = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_AUDIT);
  EXPECT_TRUE(client_->Receive(true, ParseNetlinkAuditMessage).error().Is(ErrClosed()));
  EXPECT_TRUE(client_->Send(NetlinkMessage{}).error().Is(ErrClosed()));
  EXPECT_TRUE(client_->SetReceiveBufferSize(1 << 20).error().Is(ErrClosed()));
  EXPECT_TRUE(client_->Close().ok());
  if (other >= 0) ::close(other);
}

TEST(NetlinkOpenTest, UnknownProtocolIsASystemError) {
  auto c = NetlinkClient::New(31, 0, 0);  // MAX_LINKS - 1: no such protocol family member
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().sys_errno(), 0);
}

}  // namespace
}  // namespace libaudit
