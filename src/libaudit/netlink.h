// A raw netlink socket that exchanges one message per datagram with the
// kernel, and the small transport interface the audit client is written
// against (so tests can script every answer).
#pragma once

#include <linux/netlink.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/runtime/error.h"

namespace libaudit {

// One netlink message: the 16-byte header and the payload after it.
struct NetlinkMessage {
  nlmsghdr Header{};
  std::string Data;
};

// Turns one received datagram into netlink messages.
using NetlinkParser = runtime::Result<std::vector<NetlinkMessage>> (*)(std::string_view datagram);

// The audit protocol's parser: every datagram is exactly one message whose
// header is the first 16 bytes and whose payload is every byte after them,
// whatever the header's length field says. Fewer than 16 bytes: EINVAL.
runtime::Result<std::vector<NetlinkMessage>> ParseNetlinkAuditMessage(std::string_view datagram);

// Receives a copy of every datagram read, before parsing.
using RespWriter = std::function<runtime::Error(std::string_view datagram)>;

// A system error number as an error value: the text is the system's
// description and sys_errno() gives the number back.
runtime::Error SyscallError(int errnum);

// Returned by a blocking Receive once Interrupt was called: the owner is
// stopping and the reader should end.
const runtime::Error& ErrInterrupted();
// Returned by every operation after Close.
const runtime::Error& ErrClosed();

// The transport the audit client works through.
class NetlinkSendReceiver {
 public:
  virtual ~NetlinkSendReceiver() = default;
  virtual runtime::Error Close() = 0;
  // Reads one datagram and parses it. A blocking receive waits until a
  // datagram arrives or Interrupt is called.
  virtual runtime::Result<std::vector<NetlinkMessage>> Receive(bool nonBlocking, NetlinkParser parser) = 0;
  // Waits like a blocking Receive for the first datagram, then appends the
  // messages of every datagram ready at that moment (up to `max`) to `out`.
  // A datagram that fails (cut, not from the kernel, unparsable) is
  // skipped and its error returned after the others were appended. The
  // default reads one datagram.
  virtual runtime::Error ReceiveBurst(NetlinkParser parser, [[maybe_unused]] size_t max,
                                      std::vector<NetlinkMessage>& out) {
    auto r = Receive(false, parser);
    if (!r.ok()) return r.error();
    for (auto& m : *r) out.push_back(std::move(m));
    return {};
  }
  // Sends one message; returns the sequence number put in its header.
  virtual runtime::Result<uint32_t> Send(const NetlinkMessage& msg) = 0;
  // Wakes a blocked Receive and makes every later blocking Receive return
  // ErrInterrupted at once. Never blocks; callable from any thread.
  virtual void Interrupt() = 0;
  // Waits until a datagram can be read or `timeout` has passed. The kernel
  // sends some replies from a worker thread, after the request returned.
  virtual void WaitReadable(std::chrono::nanoseconds timeout) = 0;
};

// One netlink socket bound to the kernel.
class NetlinkClient final : public NetlinkSendReceiver {
 public:
  // Datagrams one ReceiveBurst reads at most.
  static constexpr size_t kMaxBurst = 32;

  // Opens a raw netlink socket of `protocol`, joined to the multicast
  // groups in `groups`, reading into a buffer of `readBufSize` bytes (one
  // page when 0). `resp` may be empty.
  static runtime::Result<std::unique_ptr<NetlinkClient>> New(int protocol, uint32_t groups, size_t readBufSize,
                                                             RespWriter resp = nullptr);

  ~NetlinkClient() override;
  NetlinkClient(const NetlinkClient&) = delete;
  NetlinkClient& operator=(const NetlinkClient&) = delete;

  // Waits until no Receive or Send is inside the socket, then closes it, so
  // a reader never reads a descriptor number that was reused meanwhile.
  // Later calls do nothing.
  runtime::Error Close() override;
  runtime::Result<std::vector<NetlinkMessage>> Receive(bool nonBlocking, NetlinkParser parser) override;
  // One recvmmsg for every datagram ready, after a poll when none is.
  runtime::Error ReceiveBurst(NetlinkParser parser, size_t max, std::vector<NetlinkMessage>& out) override;
  runtime::Result<uint32_t> Send(const NetlinkMessage& msg) override;
  void Interrupt() override;
  void WaitReadable(std::chrono::nanoseconds timeout) override;

  // Asks the kernel for a socket receive buffer of `bytes` (beyond the
  // system maximum when privileged). Returns the size the kernel granted.
  runtime::Result<int> SetReceiveBufferSize(int bytes);
  // The socket receive buffer the kernel holds for this socket.
  runtime::Result<int> ReceiveBufferSize();

  // The socket's own port ID, as the kernel assigned it at bind.
  uint32_t pid() const { return pid_; }
  // Datagrams dropped because they did not fit the read buffer (for tests).
  uint64_t TruncatedForTest() const { return truncated_.load(std::memory_order_relaxed); }

 private:
  NetlinkClient(int fd, int stop_fd, uint32_t pid, size_t readBufSize, RespWriter resp);
  // Waits until the socket is readable or Interrupt was called.
  runtime::Error WaitForData();
  // Counts (and now and then logs) a datagram longer than the read buffer.
  void NoteTruncated(size_t size);
  // Checks and parses one datagram.
  runtime::Result<std::vector<NetlinkMessage>> Decode(std::string_view datagram, const sockaddr_nl& from,
                                                      socklen_t fromlen, NetlinkParser parser);

  int fd_;
  int stop_fd_;  // eventfd that Interrupt makes readable for good
  uint32_t pid_;
  std::atomic<uint32_t> seq_{0};
  std::vector<char> readBuf_;
  // ReceiveBurst's buffers, one read buffer per datagram, made at its
  // first call; pages a burst never reaches are never touched.
  std::unique_ptr<char[]> burstBuf_;
  size_t burstSlots_ = 0;
  RespWriter resp_;
  std::atomic<bool> interrupted_{false};
  std::atomic<uint64_t> truncated_{0};
  // Shared by Send and Receive while they use fd_, exclusive for Close.
  std::shared_mutex life_mu_;
  bool closed_ = false;
};

}  // namespace libaudit
