// The kernel audit protocol over a netlink transport: status read and
// change, rule list/add/delete, audit daemon registration, and receiving
// the records the kernel pushes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/runtime/backoff.h"
#include "kit/runtime/error.h"
#include "libaudit/netlink.h"
#include "libaudit/raw_message.h"

namespace libaudit {

// How a status change treats the kernel's acknowledgement.
enum WaitMode : uint8_t {
  WaitModeBlocking = 1,  // read and check it before returning
  WaitModeDeferred = 2,  // remember its sequence number and return at once
};

// The kernel's failure mode, passed through (0 silent, 1 printk, 2 panic).
using FailureMode = uint32_t;

// Which fields a status change sets (the kernel's AUDIT_STATUS_* bits).
enum AuditStatusMask : uint32_t {
  AuditStatusEnabled = 0x01,
  AuditStatusFailure = 0x02,
  AuditStatusPID = 0x04,
  AuditStatusRateLimit = 0x08,
  AuditStatusBacklogLimit = 0x10,
  AuditStatusBacklogWaitTime = 0x20,
};

// The kernel's audit_status record, which is also its wire format: eleven
// u32 in host byte order, 44 bytes.
struct AuditStatus {
  uint32_t Mask = 0;
  uint32_t Enabled = 0;
  uint32_t Failure = 0;
  uint32_t PID = 0;
  uint32_t RateLimit = 0;
  uint32_t BacklogLimit = 0;
  uint32_t Lost = 0;
  uint32_t Backlog = 0;
  uint32_t FeatureBitmap = 0;
  uint32_t BacklogWaitTime = 0;
  uint32_t BacklogWaitTimeActual = 0;

  static constexpr size_t kWireSize = 44;
  // Fewer bytes than this cannot be a status record.
  static constexpr size_t kMinWireSize = 32;

  std::string Marshal() const;
  // Fills the leading fields from `data` (at least 32 bytes; missing
  // trailing fields stay 0, extra bytes are ignored).
  static runtime::Result<AuditStatus> Unmarshal(std::string_view data);

  friend bool operator==(const AuditStatus&, const AuditStatus&) = default;
};

// The kernel already holds the rule being added.
const runtime::Error& ErrRuleExists();
// No answer arrived within the bounded reply wait.
const runtime::Error& ErrNoReply();

// One kernel audit rule as raw audit_rule_data bytes.
using RuleBytes = std::string;

class AuditClient {
 public:
  // Test seams. `sleep` waits for the given time and returns false when
  // the client was interrupted meanwhile; by default a wait that Interrupt
  // ends early. `pid` gives the process ID that SetPID registers.
  struct Hooks {
    std::function<bool(runtime::Duration)> sleep;
    std::function<uint32_t()> pid;
  };

  explicit AuditClient(std::unique_ptr<NetlinkSendReceiver> netlink, Hooks hooks = {});
  // Closes the client (clearing a registration it made).
  ~AuditClient();
  AuditClient(const AuditClient&) = delete;
  AuditClient& operator=(const AuditClient&) = delete;

  runtime::Error AddRule(std::string_view rule);
  // Once: clears the audit daemon registration when this client made it,
  // then closes the transport. Later calls do nothing.
  runtime::Error Close();
  runtime::Result<int> DeleteRules();
  runtime::Error DeleteRule(std::string_view rule);
  runtime::Result<std::vector<RuleBytes>> GetRules();
  runtime::Result<AuditStatus> GetStatus();
  runtime::Result<uint32_t> GetStatusAsync(bool requireACK);
  // Reads one record. Records that arrived while a request waited for its
  // reply come first. A blocking receive ends with ErrInterrupted once
  // Interrupt is called; a repeat of the previous receive error is
  // returned only after a growing pause, so a failing reader cannot spin.
  runtime::Result<RawAuditMessage> Receive(bool nonBlocking);
  // Blocks like Receive for the first record, then appends every record
  // ready at that moment (up to `max`, read together) to `out`. An error
  // may come with records in `out`: they are good.
  runtime::Error ReceiveBurst(std::vector<RawAuditMessage>& out, size_t max);
  runtime::Error SetBacklogLimit(uint32_t limit, WaitMode wm);
  runtime::Error SetBacklogWaitTime(uint32_t waitTime, WaitMode wm);
  runtime::Error SetEnabled(bool enabled, WaitMode wm);
  runtime::Error SetFailure(FailureMode fm, WaitMode wm);
  runtime::Error SetImmutable(WaitMode wm);
  runtime::Error SetPID(WaitMode wm);
  runtime::Error SetRateLimit(uint32_t perSecond, WaitMode wm);
  runtime::Error WaitForPendingACKs();

  // Ends a blocked Receive (and any back-off pause) at once; later
  // blocking receives return ErrInterrupted. Never blocks; any thread.
  void Interrupt();

  // Records known to be lost on this client: each ENOBUFS (the socket
  // buffer overflowed, at least one record dropped) and each record that
  // could not be kept while a request waited for its reply.
  uint64_t Lost() const { return lost_.load(std::memory_order_relaxed); }

  NetlinkSendReceiver& Netlink() { return *netlink_; }

 private:
  runtime::Error Set(const AuditStatus& status, WaitMode wm);
  // What Receive and ReceiveBurst do with a transport error: counts a
  // buffer overflow (true: keep reading) and paces repeated failures.
  bool KeepReadingAfter(const runtime::Error& err, bool nonBlocking);
  runtime::Result<NetlinkMessage> WaitForReply(uint32_t seq);
  runtime::Result<uint32_t> SendRequest(uint16_t type, uint16_t flags, std::string payload);
  bool Sleep(runtime::Duration d);
  void CountLost(uint64_t n, const char* why);

  std::unique_ptr<NetlinkSendReceiver> netlink_;
  Hooks hooks_;
  std::vector<uint32_t> pendingAcks_;
  std::deque<RawAuditMessage> early_;  // records read while waiting for a reply
  std::vector<NetlinkMessage> burst_;  // ReceiveBurst's messages, reused
  std::atomic<bool> clearPIDOnClose_{false};
  std::once_flag closeOnce_;

  std::atomic<uint64_t> lost_{0};
  std::atomic<int64_t> lastLostLog_{0};

  // Back-off for repeated identical receive errors.
  std::string lastErr_;
  runtime::ExponentialBackOff errBackOff_;

  std::mutex sleepMu_;
  std::condition_variable sleepCv_;
  bool interrupted_ = false;
};

// Opens a unicast audit client (records arrive once SetPID registered it).
runtime::Result<std::unique_ptr<AuditClient>> NewAuditClient(RespWriter resp = nullptr);
// Opens a client joined to the kernel's read-only audit log group.
runtime::Result<std::unique_ptr<AuditClient>> NewMulticastAuditClient(RespWriter resp = nullptr);

// The read buffer of an audit socket: far above the kernel's largest
// record (8970 payload bytes) so no record is ever cut.
inline constexpr size_t kAuditReadBufferSize = 64 * 1024;
// The socket receive buffer asked for at open, so bursts of records wait
// in the kernel instead of overflowing it.
inline constexpr int kAuditSocketReceiveBuffer = 8 * 1024 * 1024;
// At most this many records are kept while a request waits for a reply.
inline constexpr size_t kMaxEarlyRecords = 4096;

}  // namespace libaudit
