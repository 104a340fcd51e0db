#include "libaudit/netlink.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/logging/log.h"

namespace libaudit {

namespace {

constexpr size_t kHeaderLen = sizeof(nlmsghdr);
static_assert(kHeaderLen == 16);

// At most one line per this period about dropped oversized datagrams.
constexpr auto kTruncLogPeriod = std::chrono::seconds(10);

}  // namespace

runtime::Error SyscallError(int errnum) {
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return runtime::Error::WrapText(runtime::ErrnoError("errno", errnum), text);
}

const runtime::Error& ErrInterrupted() {
  static const runtime::Error e = runtime::Error::New("netlink receive interrupted: the client is stopping");
  return e;
}

const runtime::Error& ErrClosed() {
  static const runtime::Error e = runtime::Error::New("netlink client is closed");
  return e;
}

runtime::Result<std::vector<NetlinkMessage>> ParseNetlinkAuditMessage(std::string_view datagram) {
  if (datagram.size() < kHeaderLen) return SyscallError(EINVAL);
  std::vector<NetlinkMessage> out(1);
  std::memcpy(&out[0].Header, datagram.data(), kHeaderLen);
  out[0].Data.assign(datagram.substr(kHeaderLen));
  return out;
}

runtime::Result<std::unique_ptr<NetlinkClient>> NetlinkClient::New(int protocol, uint32_t groups, size_t readBufSize,
                                                                   RespWriter resp) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) return SyscallError(errno);

  sockaddr_nl src{};
  src.nl_family = AF_NETLINK;
  src.nl_pid = 0;  // the kernel picks a unique port ID
  src.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    int e = errno;
    ::close(fd);
    return runtime::Error::Wrap(SyscallError(e), "bind failed");
  }

  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    int e = errno;
    ::close(fd);
    return SyscallError(e);
  }
  if (bound.ss_family != AF_NETLINK || len < sizeof(sockaddr_nl)) {
    ::close(fd);
    return runtime::Error::New("unexpected socket address type");
  }
  uint32_t pid = reinterpret_cast<const sockaddr_nl*>(&bound)->nl_pid;

  int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    int e = errno;
    ::close(fd);
    return runtime::Error::Wrap(SyscallError(e), "eventfd failed");
  }

  if (readBufSize == 0) readBufSize = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return std::unique_ptr<NetlinkClient>(new NetlinkClient(fd, stop_fd, pid, readBufSize, std::move(resp)));
}

NetlinkClient::NetlinkClient(int fd, int stop_fd, uint32_t pid, size_t readBufSize, RespWriter resp)
    : fd_(fd), stop_fd_(stop_fd), pid_(pid), readBuf_(readBufSize), resp_(std::move(resp)) {}

NetlinkClient::~NetlinkClient() {
  (void)Close();  // nobody to tell from a destructor; the socket is released either way
  ::close(stop_fd_);
}

void NetlinkClient::Interrupt() {
  interrupted_.store(true, std::memory_order_release);
  uint64_t one = 1;
  // The counter stays non-zero (nobody reads it), so every later poll sees
  // the stop at once. A full counter (EAGAIN) is just as readable.
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
}

runtime::Error NetlinkClient::Close() {
  Interrupt();
  std::unique_lock lock(life_mu_);
  if (closed_) return {};
  closed_ = true;
  if (::close(fd_) != 0) return SyscallError(errno);
  return {};
}

void NetlinkClient::WaitReadable(std::chrono::nanoseconds timeout) {
  std::shared_lock lock(life_mu_);
  if (closed_) return;
  pollfd fd{fd_, POLLIN, 0};
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  ::poll(&fd, 1, static_cast<int>(ms));
}

runtime::Result<int> NetlinkClient::SetReceiveBufferSize(int bytes) {
  std::shared_lock lock(life_mu_);
  if (closed_) return ErrClosed();
  // SO_RCVBUFFORCE passes net.core.rmem_max when privileged; else the
  // plain option gives what the system allows.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0 &&
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    return runtime::Error::Wrap(SyscallError(errno), "setsockopt SO_RCVBUF failed");
  }
  lock.unlock();
  return ReceiveBufferSize();
}

runtime::Result<int> NetlinkClient::ReceiveBufferSize() {
  std::shared_lock lock(life_mu_);
  if (closed_) return ErrClosed();
  int got = 0;
  socklen_t len = sizeof got;
  if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) return SyscallError(errno);
  return got;
}

runtime::Result<uint32_t> NetlinkClient::Send(const NetlinkMessage& msg) {
  std::shared_lock lock(life_mu_);
  if (closed_) return ErrClosed();

  nlmsghdr h = msg.Header;
  if (h.nlmsg_pid == 0) h.nlmsg_pid = pid_;
  uint32_t seq = seq_.fetch_add(1, std::memory_order_relaxed) + 1;
  h.nlmsg_seq = seq;
  h.nlmsg_len = static_cast<uint32_t>(kHeaderLen + msg.Data.size());

  std::string buf(h.nlmsg_len, '\0');
  std::memcpy(buf.data(), &h, kHeaderLen);
  if (!msg.Data.empty()) std::memcpy(buf.data() + kHeaderLen, msg.Data.data(), msg.Data.size());

  sockaddr_nl dest{};
  dest.nl_family = AF_NETLINK;
  ssize_t n = ::sendto(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
  if (n < 0) return SyscallError(errno);
  return seq;
}

runtime::Error NetlinkClient::WaitForData() {
  for (;;) {
    if (interrupted_.load(std::memory_order_acquire)) return ErrInterrupted();
    // Wait on the socket and the stop descriptor together: a plain
    // blocking read could never be woken by a stop.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return SyscallError(errno);
    }
    if (fds[1].revents != 0) return ErrInterrupted();
    if (fds[0].revents & POLLNVAL) return SyscallError(EBADF);
    return {};
  }
}

void NetlinkClient::NoteTruncated(size_t size) {
  uint64_t count = truncated_.fetch_add(1, std::memory_order_relaxed) + 1;
  static std::atomic<int64_t> last_log{0};
  int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t prev = last_log.load(std::memory_order_relaxed);
  if (prev == 0 || now - prev >= std::chrono::nanoseconds(kTruncLogPeriod).count()) {
    last_log.store(now, std::memory_order_relaxed);
    logging::Warn()
        .Uint("size", size)
        .Uint("buffer_size", readBuf_.size())
        .Uint("dropped_total", count)
        .Msg("Dropped a netlink message larger than the receive buffer");
  }
}

runtime::Result<std::vector<NetlinkMessage>> NetlinkClient::Decode(std::string_view datagram, const sockaddr_nl& from,
                                                                   socklen_t fromlen, NetlinkParser parser) {
  if (datagram.size() < kHeaderLen) {
    return runtime::Error::New("not enough bytes (" + std::to_string(datagram.size()) +
                               ") received to form a netlink header");
  }
  if (fromlen < sizeof(sockaddr_nl) || from.nl_family != AF_NETLINK || from.nl_pid != 0) {
    return runtime::Error::New("message received was not from the kernel");
  }
  if (resp_) {
    if (auto err = resp_(datagram)) return err;
  }
  auto msgs = parser(datagram);
  if (!msgs.ok()) {
    return runtime::Error::Wrap(
        msgs.error(), "failed to parse netlink messages (bytes_received=" + std::to_string(datagram.size()) + ")");
  }
  return msgs;
}

runtime::Result<std::vector<NetlinkMessage>> NetlinkClient::Receive(bool nonBlocking, NetlinkParser parser) {
  std::shared_lock lock(life_mu_);
  if (closed_) return ErrClosed();

  // A blocking receive reads first and waits only when nothing is ready:
  // records come in bursts, and a wait before every read would double the
  // system calls per record.
  bool wait = false;
  for (;;) {
    if (!nonBlocking && interrupted_.load(std::memory_order_acquire)) return ErrInterrupted();
    if (!nonBlocking && wait) {
      if (auto err = WaitForData()) return err;
    }

    sockaddr_nl from{};
    socklen_t fromlen = sizeof from;
    // MSG_TRUNC makes the kernel report a datagram's real length even when
    // it did not fit, so a cut record is detected instead of passed on.
    ssize_t n = ::recvfrom(fd_, readBuf_.data(), readBuf_.size(), MSG_DONTWAIT | MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (n < 0) {
      int e = errno;
      if (!nonBlocking && (e == EAGAIN || e == EWOULDBLOCK || e == EINTR)) {
        wait = true;
        continue;
      }
      return SyscallError(e);
    }
    if (static_cast<size_t>(n) > readBuf_.size()) {
      NoteTruncated(static_cast<size_t>(n));
      continue;
    }
    return Decode(std::string_view(readBuf_.data(), static_cast<size_t>(n)), from, fromlen, parser);
  }
}

runtime::Error NetlinkClient::ReceiveBurst(NetlinkParser parser, size_t max, std::vector<NetlinkMessage>& out) {
  std::shared_lock lock(life_mu_);
  if (closed_) return ErrClosed();
  const size_t slots = std::clamp<size_t>(max, 1, kMaxBurst);
  const size_t slot = readBuf_.size();
  if (burstSlots_ < slots) {
    // Not zero-filled: only the pages the kernel writes become resident.
    burstBuf_.reset(new char[slots * slot]);
    burstSlots_ = slots;
  }
  mmsghdr hdrs[kMaxBurst];
  iovec iov[kMaxBurst];
  sockaddr_nl from[kMaxBurst];
  bool wait = false;
  for (;;) {
    if (interrupted_.load(std::memory_order_acquire)) return ErrInterrupted();
    if (wait) {
      if (auto err = WaitForData()) return err;
    }
    for (size_t i = 0; i < slots; ++i) {
      iov[i] = {burstBuf_.get() + i * slot, slot};
      hdrs[i] = {};
      hdrs[i].msg_hdr.msg_name = &from[i];
      hdrs[i].msg_hdr.msg_namelen = sizeof from[i];
      hdrs[i].msg_hdr.msg_iov = &iov[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_TRUNC: each length is the datagram's real one, so a cut record
    // is detected instead of passed on.
    int n = ::recvmmsg(fd_, hdrs, static_cast<unsigned>(slots), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) {
        wait = true;
        continue;
      }
      return SyscallError(e);
    }
    runtime::Error first;
    bool any = false;
    for (int i = 0; i < n; ++i) {
      const size_t len = hdrs[i].msg_len;
      if (len > slot) {
        NoteTruncated(len);
        continue;
      }
      auto msgs = Decode(std::string_view(burstBuf_.get() + static_cast<size_t>(i) * slot, len), from[i],
                         hdrs[i].msg_hdr.msg_namelen, parser);
      if (!msgs.ok()) {
        if (!first) first = msgs.error();
        continue;
      }
      for (auto& m : *msgs) out.push_back(std::move(m));
      any = true;
    }
    if (!any && !first) continue;  // only cut datagrams: wait for the next
    return first;
  }
}

}  // namespace libaudit
