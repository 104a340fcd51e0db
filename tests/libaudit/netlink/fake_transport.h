// A scripted netlink transport: each Receive takes the next scripted
// answer (a message or a system error); Send records what was sent.
#pragma once

#include <linux/audit.h>
#include <linux/netlink.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "libaudit/netlink.h"

namespace libaudit::testing {

// One scripted answer. `seq_from_send` fills the header's sequence number
// with the one given to the n-th Send (1-based; 0 keeps Header.nlmsg_seq).
struct Step {
  int err = 0;
  NetlinkMessage msg;
  int seq_from_send = 0;
};

inline NetlinkMessage Msg(uint16_t type, std::string data, uint32_t seq = 0) {
  NetlinkMessage m;
  m.Header.nlmsg_type = type;
  m.Header.nlmsg_seq = seq;
  m.Header.nlmsg_len = static_cast<uint32_t>(16 + data.size());
  m.Data = std::move(data);
  return m;
}

inline std::string ErrnoPayload(int32_t negErrno) {
  std::string d(4, '\0');
  std::memcpy(d.data(), &negErrno, 4);
  d.append(16, '\0');  // the echoed request header, never read
  return d;
}

// An acknowledgement of the n-th send carrying -errnum.
inline Step Ack(int errnum = 0, int send = 1) { return Step{0, Msg(NLMSG_ERROR, ErrnoPayload(-errnum)), send}; }
// A reply of `type` to the n-th send.
inline Step Reply(uint16_t type, std::string data, int send = 1) { return Step{0, Msg(type, std::move(data)), send}; }
// An audit record (sequence 0).
inline Step Record(uint16_t type, std::string text) { return Step{0, Msg(type, std::move(text), 0), 0}; }
inline Step Err(int errnum) { return Step{errnum, {}, 0}; }
// A message with an explicit sequence number.
inline Step WithSeq(uint16_t type, std::string data, uint32_t seq) {
  return Step{0, Msg(type, std::move(data), seq), 0};
}

class FakeTransport : public NetlinkSendReceiver {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Step> script;
    std::vector<NetlinkMessage> sent;
    std::vector<uint32_t> seqs;
    std::vector<bool> receive_modes;              // nonBlocking flag of each Receive
    std::vector<std::chrono::nanoseconds> waits;  // each WaitReadable timeout
    std::deque<int> send_errors;                  // errno for the next sends (0 = ok)
    uint32_t next_seq = 0;
    int closes = 0;
    int close_errno = 0;
    bool interrupted = false;
    bool closed = false;
  };

  explicit FakeTransport(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  runtime::Error Close() override {
    std::lock_guard lock(s_->mu);
    s_->closes++;
    s_->closed = true;
    s_->interrupted = true;
    s_->cv.notify_all();
    return s_->close_errno ? SyscallError(s_->close_errno) : runtime::Error();
  }

  runtime::Result<std::vector<NetlinkMessage>> Receive(bool nonBlocking, NetlinkParser) override {
    std::unique_lock lock(s_->mu);
    s_->receive_modes.push_back(nonBlocking);
    if (s_->closed) return ErrClosed();
    if (s_->script.empty()) {
      if (nonBlocking) return SyscallError(EAGAIN);
      s_->cv.wait(lock, [&] { return s_->interrupted || !s_->script.empty(); });
      if (s_->script.empty()) return ErrInterrupted();
    }
    if (!nonBlocking && s_->interrupted) return ErrInterrupted();
    Step st = std::move(s_->script.front());
    s_->script.pop_front();
    if (st.err) return SyscallError(st.err);
    if (st.seq_from_send > 0) {
      size_t i = static_cast<size_t>(st.seq_from_send - 1);
      st.msg.Header.nlmsg_seq = i < s_->seqs.size() ? s_->seqs[i] : 0xdeadbeef;
    }
    std::vector<NetlinkMessage> out;
    out.push_back(std::move(st.msg));
    return out;
  }

  runtime::Result<uint32_t> Send(const NetlinkMessage& msg) override {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return ErrClosed();
    if (!s_->send_errors.empty()) {
      int e = s_->send_errors.front();
      s_->send_errors.pop_front();
      if (e) return SyscallError(e);
    }
    uint32_t seq = ++s_->next_seq;
    s_->sent.push_back(msg);
    s_->seqs.push_back(seq);
    return seq;
  }

  void WaitReadable(std::chrono::nanoseconds timeout) override {
    std::lock_guard lock(s_->mu);
    s_->waits.push_back(timeout);
  }

  void Interrupt() override {
    std::lock_guard lock(s_->mu);
    s_->interrupted = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace libaudit::testing
