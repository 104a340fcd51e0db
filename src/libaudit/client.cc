#include "libaudit/client.h"

#include <linux/audit.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/logging/log.h"

namespace libaudit {

namespace {

constexpr uint16_t kFlagsRequest = NLM_F_REQUEST;
constexpr uint16_t kFlagsRequestAck = NLM_F_REQUEST | NLM_F_ACK;
static_assert(kFlagsRequestAck == 5);

constexpr int kReplyAttempts = 10;
constexpr auto kReplyRetryDelay = std::chrono::milliseconds(50);
constexpr auto kLostLogPeriod = std::chrono::seconds(10);

const runtime::Error& ErrUnexpectedEOF() {
  static const runtime::Error e = runtime::Error::New("unexpected EOF");
  return e;
}

runtime::Error Errorf(const runtime::Error& cause, std::string text) { return runtime::Error::Wrap(cause, text); }

// The errno an acknowledgement carries: 0 for success.
runtime::Result<int> AckErrno(const NetlinkMessage& msg) {
  if (msg.Data.size() < 4) return runtime::Error::New("received netlink error (data too short to read errno)");
  int32_t v;
  std::memcpy(&v, msg.Data.data(), 4);
  return -v;
}

// The ack's errno as an error value (empty on success), or the decoding error.
runtime::Error AckError(const NetlinkMessage& msg) {
  auto e = AckErrno(msg);
  if (!e.ok()) return e.error();
  if (*e == 0) return {};
  return SyscallError(*e);
}

runtime::Error Combine(const runtime::Error& a, const runtime::Error& b) {
  if (!a) return b;
  if (!b) return a;
  return runtime::Error::WrapText(a, a.message() + "\n" + b.message());
}

runtime::Result<std::unique_ptr<AuditClient>> Open(uint32_t groups, RespWriter resp) {
  auto nl = NetlinkClient::New(NETLINK_AUDIT, groups, kAuditReadBufferSize, std::move(resp));
  if (!nl.ok()) {
    int e = nl.error().sys_errno();
    if (e == EINVAL || e == EPROTONOSUPPORT || e == EAFNOSUPPORT) {
      return runtime::Error::Wrap(nl.error(), "audit not supported by kernel");
    }
    return runtime::Error::Wrap(nl.error(), "failed to open audit netlink socket");
  }
  // A larger socket buffer lets bursts of records wait in the kernel
  // instead of being dropped; the default one overflows easily.
  auto got = (*nl)->SetReceiveBufferSize(kAuditSocketReceiveBuffer);
  if (!got.ok()) {
    logging::Warn().Err(got.error()).Msg("Could not raise the audit socket receive buffer");
  }
  return std::make_unique<AuditClient>(std::move(*nl));
}

}  // namespace

const runtime::Error& ErrRuleExists() {
  static const runtime::Error e = runtime::Error::New("rule exists");
  return e;
}

const runtime::Error& ErrNoReply() {
  static const runtime::Error e = runtime::Error::New("no reply received");
  return e;
}

// ---- AuditStatus ----

std::string AuditStatus::Marshal() const {
  const uint32_t v[11] = {Mask,
                          Enabled,
                          Failure,
                          PID,
                          RateLimit,
                          BacklogLimit,
                          Lost,
                          Backlog,
                          FeatureBitmap,
                          BacklogWaitTime,
                          BacklogWaitTimeActual};
  std::string out(kWireSize, '\0');
  std::memcpy(out.data(), v, kWireSize);
  return out;
}

runtime::Result<AuditStatus> AuditStatus::Unmarshal(std::string_view data) {
  if (data.size() < kMinWireSize) return ErrUnexpectedEOF();
  uint32_t v[11] = {};
  std::memcpy(v, data.data(), std::min(data.size(), kWireSize) / 4 * 4);
  AuditStatus s;
  s.Mask = v[0];
  s.Enabled = v[1];
  s.Failure = v[2];
  s.PID = v[3];
  s.RateLimit = v[4];
  s.BacklogLimit = v[5];
  s.Lost = v[6];
  s.Backlog = v[7];
  s.FeatureBitmap = v[8];
  s.BacklogWaitTime = v[9];
  s.BacklogWaitTimeActual = v[10];
  return s;
}

static_assert(AuditStatusEnabled == AUDIT_STATUS_ENABLED);
static_assert(AuditStatusFailure == AUDIT_STATUS_FAILURE);
static_assert(AuditStatusPID == AUDIT_STATUS_PID);
static_assert(AuditStatusRateLimit == AUDIT_STATUS_RATE_LIMIT);
static_assert(AuditStatusBacklogLimit == AUDIT_STATUS_BACKLOG_LIMIT);
static_assert(AuditStatusBacklogWaitTime == AUDIT_STATUS_BACKLOG_WAIT_TIME);
static_assert(offsetof(audit_status, backlog_wait_time) == 36);

// ---- AuditClient ----

AuditClient::AuditClient(std::unique_ptr<NetlinkSendReceiver> netlink, Hooks hooks)
    : netlink_(std::move(netlink)), hooks_(std::move(hooks)), errBackOff_([] {
        runtime::ExponentialBackOff::Settings s;
        s.initial_interval = std::chrono::milliseconds(10);
        s.multiplier = 2;
        s.max_interval = std::chrono::seconds(2);
        s.max_elapsed_time = runtime::Duration::zero();
        s.randomization_factor = 0;
        s.random = [] { return 0.0; };
        return s;
      }()) {}

AuditClient::~AuditClient() {
  (void)Close();  // nobody to tell from a destructor: callers that care call Close first
}

runtime::Result<std::unique_ptr<AuditClient>> NewAuditClient(RespWriter resp) { return Open(0, std::move(resp)); }

runtime::Result<std::unique_ptr<AuditClient>> NewMulticastAuditClient(RespWriter resp) {
  return Open(AUDIT_NLGRP_READLOG, std::move(resp));
}

bool AuditClient::Sleep(runtime::Duration d) {
  if (hooks_.sleep) return hooks_.sleep(d);
  std::unique_lock lock(sleepMu_);
  return !sleepCv_.wait_for(lock, d, [this] { return interrupted_; });
}

void AuditClient::Interrupt() {
  {
    std::lock_guard lock(sleepMu_);
    interrupted_ = true;
  }
  sleepCv_.notify_all();
  netlink_->Interrupt();
}

void AuditClient::CountLost(uint64_t n, const char* why) {
  uint64_t total = lost_.fetch_add(n, std::memory_order_relaxed) + n;
  int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t prev = lastLostLog_.load(std::memory_order_relaxed);
  if (prev != 0 && now - prev < std::chrono::nanoseconds(kLostLogPeriod).count()) return;
  if (!lastLostLog_.compare_exchange_strong(prev, now, std::memory_order_relaxed)) return;
  logging::Warn().Str("reason", why).Uint("lost_total", total).Msg("Kernel audit records were lost");
}

runtime::Result<uint32_t> AuditClient::SendRequest(uint16_t type, uint16_t flags, std::string payload) {
  NetlinkMessage msg;
  msg.Header.nlmsg_type = type;
  msg.Header.nlmsg_flags = flags;
  msg.Data = std::move(payload);
  return netlink_->Send(msg);
}

runtime::Result<NetlinkMessage> AuditClient::WaitForReply(uint32_t seq) {
  for (;;) {
    std::vector<NetlinkMessage> msgs;
    for (int attempt = 0; attempt < kReplyAttempts; ++attempt) {
      auto r = netlink_->Receive(true, ParseNetlinkAuditMessage);
      if (!r.ok()) {
        int e = r.error().sys_errno();
        if (e == EINTR) continue;
        if (e == EAGAIN) {
          // Returns as soon as the reply is readable: the bound stays ten
          // times this delay, but an answer is taken without waiting it out.
          netlink_->WaitReadable(kReplyRetryDelay);
          continue;
        }
        if (e == ENOBUFS) {
          // Records were dropped by the kernel; the reply itself still
          // comes, so keep waiting.
          CountLost(1, "socket receive buffer overflow");
          continue;
        }
        return Errorf(r.error(), "error receiving audit reply");
      }
      if (r->empty()) continue;
      msgs = std::move(*r);
      break;
    }
    if (msgs.empty()) return ErrNoReply();

    NetlinkMessage& msg = msgs.front();
    if (msg.Header.nlmsg_seq == 0 && seq != 0) {
      // An audit record that arrived before the reply: keep it for the
      // next Receive instead of dropping it, and wait again.
      if (early_.size() < kMaxEarlyRecords) {
        early_.push_back(RawAuditMessage{msg.Header.nlmsg_type, std::move(msg.Data)});
      } else {
        CountLost(1, "record arrived while waiting for a reply");
      }
      continue;
    }
    if (msg.Header.nlmsg_seq != seq) {
      auto it = std::find(pendingAcks_.begin(), pendingAcks_.end(), msg.Header.nlmsg_seq);
      if (it != pendingAcks_.end() && msg.Header.nlmsg_type == NLMSG_ERROR) {
        // The acknowledgement of an earlier deferred status change: settle
        // it here rather than fail this request on it.
        pendingAcks_.erase(it);
        if (auto err = AckError(msg)) {
          logging::Warn()
              .Uint("seq", msg.Header.nlmsg_seq)
              .Err(err)
              .Msg("The kernel refused a deferred audit status change");
        }
        continue;
      }
      return runtime::Error::New("unexpected sequence number for reply (expected " + std::to_string(seq) + " but got " +
                                 std::to_string(msg.Header.nlmsg_seq) + ")");
    }
    return std::move(msg);
  }
}

runtime::Result<AuditStatus> AuditClient::GetStatus() {
  auto seq = SendRequest(AUDIT_GET, kFlagsRequestAck, {});
  if (!seq.ok()) return Errorf(seq.error(), "failed sending request");

  auto ack = WaitForReply(*seq);
  if (!ack.ok()) return Errorf(ack.error(), "failed to get audit status ack");
  if (ack->Header.nlmsg_type != NLMSG_ERROR) {
    return runtime::Error::New("unexpected ACK to GET, got type=" + std::to_string(ack->Header.nlmsg_type));
  }
  if (auto err = AckError(*ack)) return err;

  auto reply = WaitForReply(*seq);
  if (!reply.ok()) return Errorf(reply.error(), "failed to get audit status reply");
  if (reply->Header.nlmsg_type != AUDIT_GET) {
    return runtime::Error::New("unexpected reply to GET, got type=" + std::to_string(reply->Header.nlmsg_type));
  }
  auto status = AuditStatus::Unmarshal(reply->Data);
  if (!status.ok()) return Errorf(status.error(), "failed to unmarshal reply");
  return status;
}

runtime::Result<uint32_t> AuditClient::GetStatusAsync(bool requireACK) {
  return SendRequest(AUDIT_GET, requireACK ? kFlagsRequestAck : kFlagsRequest, {});
}

runtime::Result<std::vector<RuleBytes>> AuditClient::GetRules() {
  auto seq = SendRequest(AUDIT_LIST_RULES, kFlagsRequestAck, {});
  if (!seq.ok()) return Errorf(seq.error(), "failed sending request");

  auto ack = WaitForReply(*seq);
  if (!ack.ok()) return Errorf(ack.error(), "failed to get audit ACK");
  if (ack->Header.nlmsg_type != NLMSG_ERROR) {
    return runtime::Error::New("unexpected ACK to LIST_RULES, got type=" + std::to_string(ack->Header.nlmsg_type));
  }
  if (auto err = AckError(*ack)) return err;

  std::vector<RuleBytes> rules;
  for (;;) {
    auto msg = WaitForReply(*seq);
    if (!msg.ok()) return Errorf(msg.error(), "failed receiving rule data");
    switch (msg->Header.nlmsg_type) {
      case NLMSG_DONE:
        return rules;
      case AUDIT_LIST_RULES:
        rules.push_back(std::move(msg->Data));
        break;
      default:
        return runtime::Error::New("unexpected message type " + std::to_string(msg->Header.nlmsg_type) +
                                   " while receiving rules");
    }
  }
}

runtime::Result<int> AuditClient::DeleteRules() {
  auto rules = GetRules();
  if (!rules.ok()) return rules.error();
  const size_t n = rules->size();
  for (size_t i = 0; i < n; ++i) {
    if (auto err = DeleteRule((*rules)[i])) {
      return Errorf(err, "failed to delete rule " + std::to_string(i) + " of " + std::to_string(n));
    }
  }
  return static_cast<int>(n);
}

runtime::Error AuditClient::DeleteRule(std::string_view rule) {
  auto seq = SendRequest(AUDIT_DEL_RULE, kFlagsRequestAck, std::string(rule));
  if (!seq.ok()) return Errorf(seq.error(), "failed sending delete rule request");
  auto ack = WaitForReply(*seq);
  if (!ack.ok()) return Errorf(ack.error(), "failed to get ACK to rule delete request");
  // Checked like an addition: a refused deletion leaves the rule in place.
  if (ack->Header.nlmsg_type != NLMSG_ERROR) {
    return runtime::Error::New("unexpected ACK to AUDIT_DEL_RULE, got type=" + std::to_string(ack->Header.nlmsg_type));
  }
  if (auto err = AckError(*ack)) return Errorf(err, "error deleting audit rule");
  return {};
}

runtime::Error AuditClient::AddRule(std::string_view rule) {
  auto seq = SendRequest(AUDIT_ADD_RULE, kFlagsRequestAck, std::string(rule));
  if (!seq.ok()) return Errorf(seq.error(), "failed sending add rule request");
  auto ack = WaitForReply(*seq);
  if (!ack.ok()) return Errorf(ack.error(), "failed to get ACK to add rule request");
  if (ack->Header.nlmsg_type != NLMSG_ERROR) {
    return runtime::Error::New("unexpected ACK to AUDIT_ADD_RULE, got type=" + std::to_string(ack->Header.nlmsg_type));
  }
  auto e = AckErrno(*ack);
  if (!e.ok()) return Errorf(e.error(), "error adding audit rule");
  if (*e == EEXIST) return ErrRuleExists();
  if (*e != 0) return Errorf(SyscallError(*e), "error adding audit rule");
  return {};
}

runtime::Error AuditClient::Set(const AuditStatus& status, WaitMode wm) {
  auto seq = SendRequest(AUDIT_SET, kFlagsRequestAck, status.Marshal());
  if (!seq.ok()) return Errorf(seq.error(), "failed sending request");
  if (wm == WaitModeDeferred) {
    pendingAcks_.push_back(*seq);
    return {};
  }
  auto ack = WaitForReply(*seq);
  if (!ack.ok()) return ack.error();
  if (ack->Header.nlmsg_type != NLMSG_ERROR) {
    return runtime::Error::New("unexpected ACK to SET, type=" + std::to_string(ack->Header.nlmsg_type));
  }
  return AckError(*ack);
}

runtime::Error AuditClient::SetBacklogLimit(uint32_t limit, WaitMode wm) {
  AuditStatus s;
  s.Mask = AuditStatusBacklogLimit;
  s.BacklogLimit = limit;
  return Set(s, wm);
}

runtime::Error AuditClient::SetBacklogWaitTime(uint32_t waitTime, WaitMode wm) {
  AuditStatus s;
  s.Mask = AuditStatusBacklogWaitTime;
  s.BacklogWaitTime = waitTime;
  return Set(s, wm);
}

runtime::Error AuditClient::SetEnabled(bool enabled, WaitMode wm) {
  AuditStatus s;
  s.Mask = AuditStatusEnabled;
  s.Enabled = enabled ? 1 : 0;
  return Set(s, wm);
}

runtime::Error AuditClient::SetFailure(FailureMode fm, WaitMode wm) {
  AuditStatus s;
  s.Mask = AuditStatusFailure;
  s.Failure = fm;
  return Set(s, wm);
}

runtime::Error AuditClient::SetImmutable(WaitMode wm) {
  AuditStatus s;
  s.Mask = AuditStatusEnabled;
  s.Enabled = 2;
  return Set(s, wm);
}

runtime::Error AuditClient::SetPID(WaitMode wm) {
  AuditStatus s;
  s.Mask = AuditStatusPID;
  s.PID = hooks_.pid ? hooks_.pid() : static_cast<uint32_t>(::getpid());
  clearPIDOnClose_.store(true);
  return Set(s, wm);
}

runtime::Error AuditClient::SetRateLimit(uint32_t perSecond, WaitMode wm) {
  AuditStatus s;
  s.Mask = AuditStatusRateLimit;
  s.RateLimit = perSecond;
  return Set(s, wm);
}

runtime::Error AuditClient::WaitForPendingACKs() {
  // Settled acknowledgements leave the list, so a second call does not
  // wait for answers that were already read.
  while (!pendingAcks_.empty()) {
    uint32_t seq = pendingAcks_.front();
    pendingAcks_.erase(pendingAcks_.begin());
    auto ack = WaitForReply(seq);
    if (!ack.ok()) return ack.error();
    if (ack->Header.nlmsg_type != NLMSG_ERROR) {
      return runtime::Error::New("unexpected ACK to SET, type=" + std::to_string(ack->Header.nlmsg_type));
    }
    if (auto err = AckError(*ack)) return err;
  }
  return {};
}

bool AuditClient::KeepReadingAfter(const runtime::Error& err, bool nonBlocking) {
  if (err.Is(ErrInterrupted()) || err.Is(ErrClosed())) return false;
  int e = err.sys_errno();
  if (e == ENOBUFS) {
    // The kernel dropped records because the socket buffer was full;
    // the socket itself is fine, so count and keep reading.
    CountLost(1, "socket receive buffer overflow");
    return true;
  }
  if (nonBlocking && (e == EAGAIN || e == EWOULDBLOCK)) return false;
  if (err.message() == lastErr_) {
    Sleep(errBackOff_.NextBackOff());
  } else {
    lastErr_ = err.message();
    errBackOff_.Reset();
  }
  return false;
}

runtime::Result<RawAuditMessage> AuditClient::Receive(bool nonBlocking) {
  if (!early_.empty()) {
    RawAuditMessage m = std::move(early_.front());
    early_.pop_front();
    return m;
  }
  for (;;) {
    auto r = netlink_->Receive(nonBlocking, ParseNetlinkAuditMessage);
    if (!r.ok()) {
      if (KeepReadingAfter(r.error(), nonBlocking)) continue;
      return r.error();
    }
    lastErr_.clear();
    if (r->empty()) continue;
    NetlinkMessage& m = r->front();
    return RawAuditMessage{m.Header.nlmsg_type, std::move(m.Data)};
  }
}

runtime::Error AuditClient::ReceiveBurst(std::vector<RawAuditMessage>& out, size_t max) {
  if (!early_.empty()) {
    while (!early_.empty() && max-- > 0) {
      out.push_back(std::move(early_.front()));
      early_.pop_front();
    }
    return {};
  }
  for (;;) {
    burst_.clear();
    runtime::Error err = netlink_->ReceiveBurst(ParseNetlinkAuditMessage, max, burst_);
    for (auto& m : burst_) out.push_back(RawAuditMessage{m.Header.nlmsg_type, std::move(m.Data)});
    if (err) {
      if (!KeepReadingAfter(err, false)) return err;
      if (out.empty()) continue;
      return {};  // the overflow is counted; what was read is good
    }
    lastErr_.clear();
    if (!out.empty()) return {};
  }
}

runtime::Error AuditClient::Close() {
  runtime::Error result;
  std::call_once(closeOnce_, [&] {
    // Wake a blocked reader first; the transport's Close then waits for it
    // to leave the socket before closing the descriptor.
    Interrupt();
    runtime::Error clearErr;
    if (clearPIDOnClose_.load()) {
      AuditStatus s;
      s.Mask = AuditStatusPID;
      s.PID = 0;
      clearErr = Set(s, WaitModeDeferred);
    }
    result = Combine(clearErr, netlink_->Close());
  });
  return result;
}

}  // namespace libaudit
