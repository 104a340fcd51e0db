// The audit protocol over a scripted transport: request encoding, the
// bounded reply wait, acknowledgement checks and every error path.
#include "libaudit/client.h"

#include <gtest/gtest.h>
#include <linux/audit.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libaudit/netlink/fake_transport.h"
#include "platform/logging/log.h"
#include "support/log_capture.h"

namespace libaudit {
namespace {

using namespace std::chrono_literals;
using testing::Ack;
using testing::Err;
using testing::FakeTransport;
using testing::Record;
using testing::Reply;
using testing::Step;
using testing::WithSeq;

std::string StatusBytes(size_t n) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n / 4; ++i) {
    uint32_t v = static_cast<uint32_t>(100 + i);
    std::memcpy(b.data() + i * 4, &v, 4);
  }
  return b;
}

uint32_t U32At(const std::string& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = std::make_shared<FakeTransport::Shared>();
    AuditClient::Hooks hooks;
    hooks.sleep = [this](runtime::Duration d) {
      sleeps_.push_back(d);
      return true;
    };
    hooks.pid = [] { return 4242u; };
    client_ = std::make_unique<AuditClient>(std::make_unique<FakeTransport>(shared_), hooks);
  }

  void Script(std::vector<Step> steps) {
    for (auto& s : steps) shared_->script.push_back(std::move(s));
  }

  std::shared_ptr<FakeTransport::Shared> shared_;
  std::vector<runtime::Duration> sleeps_;
  std::unique_ptr<AuditClient> client_;
};

// ---- What each request puts on the wire ----

struct RequestCase {
  const char* name;
  std::function<void(AuditClient&)> call;
  uint16_t type;
  uint16_t flags;
  uint32_t mask;        // for AUDIT_SET: the status mask
  size_t field_off;     // for AUDIT_SET: offset of the field set
  uint32_t field_val;   // and its value
  std::string payload;  // for other requests: the exact payload
};

TEST_F(ClientTest, EachRequestCarriesItsTypeFlagsAndPayload) {
  const std::vector<RequestCase> cases = {
      {"SetEnabled(true)", [](AuditClient& c) { (void)c.SetEnabled(true, WaitModeDeferred); }, AUDIT_SET, 5, 0x01, 4, 1,
       ""},
      {"SetEnabled(false)", [](AuditClient& c) { (void)c.SetEnabled(false, WaitModeDeferred); }, AUDIT_SET, 5, 0x01, 4,
       0, ""},
      {"SetImmutable", [](AuditClient& c) { (void)c.SetImmutable(WaitModeDeferred); }, AUDIT_SET, 5, 0x01, 4, 2, ""},
      {"SetFailure", [](AuditClient& c) { (void)c.SetFailure(1, WaitModeDeferred); }, AUDIT_SET, 5, 0x02, 8, 1, ""},
      {"SetPID", [](AuditClient& c) { (void)c.SetPID(WaitModeDeferred); }, AUDIT_SET, 5, 0x04, 12, 4242, ""},
      {"SetRateLimit", [](AuditClient& c) { (void)c.SetRateLimit(77, WaitModeDeferred); }, AUDIT_SET, 5, 0x08, 16, 77,
       ""},
      {"SetBacklogLimit", [](AuditClient& c) { (void)c.SetBacklogLimit(8192, WaitModeDeferred); }, AUDIT_SET, 5, 0x10,
       20, 8192, ""},
      {"SetBacklogWaitTime", [](AuditClient& c) { (void)c.SetBacklogWaitTime(60000, WaitModeDeferred); }, AUDIT_SET, 5,
       0x20, 36, 60000, ""},
      {"GetStatusAsync(ack)", [](AuditClient& c) { (void)c.GetStatusAsync(true); }, AUDIT_GET, 5, 0, 0, 0, ""},
      {"GetStatusAsync(no ack)", [](AuditClient& c) { (void)c.GetStatusAsync(false); }, AUDIT_GET, 1, 0, 0, 0, ""},
      {"GetStatus", [](AuditClient& c) { (void)c.GetStatus(); }, AUDIT_GET, 5, 0, 0, 0, ""},
      {"GetRules", [](AuditClient& c) { (void)c.GetRules(); }, AUDIT_LIST_RULES, 5, 0, 0, 0, ""},
      {"AddRule", [](AuditClient& c) { (void)c.AddRule(std::string("rule\0bytes", 10)); }, AUDIT_ADD_RULE, 5, 0, 0, 0,
       std::string("rule\0bytes", 10)},
      {"DeleteRule", [](AuditClient& c) { (void)c.DeleteRule("listed"); }, AUDIT_DEL_RULE, 5, 0, 0, 0, "listed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetUp();
    tc.call(*client_);
    ASSERT_EQ(shared_->sent.size(), 1u);
    const NetlinkMessage& m = shared_->sent[0];
    EXPECT_EQ(m.Header.nlmsg_type, tc.type);
    EXPECT_EQ(m.Header.nlmsg_flags, tc.flags);
    EXPECT_EQ(m.Header.nlmsg_pid, 0u) << "the socket fills in its own port ID";
    if (tc.type == AUDIT_SET) {
      ASSERT_EQ(m.Data.size(), 44u);
      for (size_t off = 0; off < 44; off += 4) {
        uint32_t want = off == 0 ? tc.mask : off == tc.field_off ? tc.field_val : 0;
        EXPECT_EQ(U32At(m.Data, off), want) << "offset " << off;
      }
    } else {
      EXPECT_EQ(m.Data, tc.payload);
    }
  }
}

// ---- Acknowledgements of status changes ----

TEST_F(ClientTest, StatusChangeAcknowledgements) {
  struct Case {
    const char* name;
    Step answer;
    std::string want_error;  // empty: success
    int want_errno;
  };
  const std::vector<Case> cases = {
      {"errno 0 is success", Ack(0), "", 0},
      {"-1 is EPERM", Ack(EPERM), "Operation not permitted", EPERM},
      {"-EINVAL", Ack(EINVAL), "Invalid argument", EINVAL},
      {"2-byte payload", Reply(NLMSG_ERROR, std::string(2, '\0')),
       "received netlink error (data too short to read errno)", 0},
      {"wrong type", Reply(AUDIT_GET, StatusBytes(44)), "unexpected ACK to SET, type=1000", 0},
      {"wrong sequence", WithSeq(NLMSG_ERROR, testing::ErrnoPayload(0), 7),
       "unexpected sequence number for reply (expected 1 but got 7)", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetUp();
    Script({tc.answer});
    runtime::Error err = client_->SetBacklogLimit(10, WaitModeBlocking);
    EXPECT_EQ(err.message(), tc.want_error);
    EXPECT_EQ(err.sys_errno(), tc.want_errno);
  }
}

TEST_F(ClientTest, SendFailureIsWrapped) {
  shared_->send_errors = {ENOBUFS, ENOBUFS, ENOBUFS, ENOBUFS, ENOBUFS};
  EXPECT_EQ(client_->SetEnabled(true, WaitModeBlocking).message(), "failed sending request: No buffer space available");
  EXPECT_EQ(client_->GetStatus().error().message(), "failed sending request: No buffer space available");
  EXPECT_EQ(client_->GetRules().error().message(), "failed sending request: No buffer space available");
  EXPECT_EQ(client_->AddRule("r").message(), "failed sending add rule request: No buffer space available");
  EXPECT_EQ(client_->DeleteRule("r").sys_errno(), ENOBUFS);
}

// ---- The bounded reply wait ----

TEST_F(ClientTest, TenEagainsGiveNoReplyAfterTenWaits) {
  Script(std::vector<Step>(10, Err(EAGAIN)));
  auto st = client_->GetStatus();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to get audit status ack: no reply received");
  EXPECT_TRUE(st.error().Is(ErrNoReply()));
  EXPECT_EQ(shared_->waits, std::vector<std::chrono::nanoseconds>(10, 50ms));
}

TEST_F(ClientTest, EintrCountsAsAnAttemptWithoutPause) {
  std::vector<Step> steps(9, Err(EINTR));
  steps.push_back(Ack(0));
  Script(steps);
  EXPECT_TRUE(client_->SetEnabled(true, WaitModeBlocking).ok());
  EXPECT_TRUE(shared_->waits.empty());

  SetUp();
  Script(std::vector<Step>(10, Err(EINTR)));  // the eleventh would be the ack
  Script({Ack(0)});
  EXPECT_TRUE(client_->SetEnabled(true, WaitModeBlocking).Is(ErrNoReply()));
}

TEST_F(ClientTest, OtherReceiveErrorsEndTheWait) {
  Script({Err(EBADF)});
  auto st = client_->GetStatus();
  EXPECT_EQ(st.error().message(), "failed to get audit status ack: error receiving audit reply: Bad file descriptor");
  EXPECT_EQ(st.error().sys_errno(), EBADF);
}

TEST_F(ClientTest, RecordsDuringAWaitRestartTheCountAndAreKept) {
  std::vector<Step> steps;
  for (int i = 0; i < 9; ++i) steps.push_back(Err(EAGAIN));
  steps.push_back(Record(1300, "first"));
  for (int i = 0; i < 9; ++i) steps.push_back(Err(EAGAIN));
  steps.push_back(Record(1309, "second"));
  steps.push_back(Record(1320, "third"));
  steps.push_back(Ack(0));
  Script(steps);
  ASSERT_TRUE(client_->SetPID(WaitModeBlocking).ok());

  // The records come out of Receive in arrival order, before the socket.
  std::vector<std::pair<uint16_t, std::string>> got;
  for (int i = 0; i < 3; ++i) {
    auto r = client_->Receive(true);
    ASSERT_TRUE(r.ok()) << r.error().message();
    got.emplace_back(r->Type, r->Data);
  }
  EXPECT_EQ(got, (std::vector<std::pair<uint16_t, std::string>>{{1300, "first"}, {1309, "second"}, {1320, "third"}}));
  EXPECT_EQ(client_->Receive(true).error().sys_errno(), EAGAIN);
}

TEST_F(ClientTest, StaleDeferredAckIsSettledNotTakenForTheReply) {
  Script({Ack(EPERM, 1), Ack(0, 2), Reply(AUDIT_GET, StatusBytes(44), 2)});
  ASSERT_TRUE(client_->SetEnabled(true, WaitModeDeferred).ok());
  auto st = client_->GetStatus();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->Enabled, 101u);
  // The deferred ack was read and settled: nothing is left to wait for.
  EXPECT_TRUE(client_->WaitForPendingACKs().ok());
  EXPECT_TRUE(shared_->script.empty());
}

// ---- GetStatus ----

TEST_F(ClientTest, StatusReplySizes) {
  struct Case {
    size_t size;
    bool ok;
    uint32_t feature_bitmap, wait_time, wait_actual;
  };
  for (const Case& tc : std::vector<Case>{{44, true, 108, 109, 110},
                                          {48, true, 108, 109, 110},
                                          {36, true, 108, 0, 0},
                                          {32, true, 0, 0, 0},
                                          {20, false, 0, 0, 0}}) {
    SCOPED_TRACE(tc.size);
    SetUp();
    Script({Ack(0), Reply(AUDIT_GET, StatusBytes(tc.size))});
    auto st = client_->GetStatus();
    if (!tc.ok) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), "failed to unmarshal reply: unexpected EOF");
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(st->Mask, 100u);
    EXPECT_EQ(st->Enabled, 101u);
    EXPECT_EQ(st->Failure, 102u);
    EXPECT_EQ(st->PID, 103u);
    EXPECT_EQ(st->RateLimit, 104u);
    EXPECT_EQ(st->BacklogLimit, 105u);
    EXPECT_EQ(st->Lost, 106u);
    EXPECT_EQ(st->Backlog, 107u);
    EXPECT_EQ(st->FeatureBitmap, tc.feature_bitmap);
    EXPECT_EQ(st->BacklogWaitTime, tc.wait_time);
    EXPECT_EQ(st->BacklogWaitTimeActual, tc.wait_actual);
  }
}

TEST_F(ClientTest, StatusErrors) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ack of wrong type", {Reply(AUDIT_GET, StatusBytes(44))}, "unexpected ACK to GET, got type=1000"},
      {"refused", {Ack(EPERM)}, "Operation not permitted"},
      {"reply of wrong type", {Ack(0), Ack(0)}, "unexpected reply to GET, got type=2"},
      {"no reply",
       {Ack(0), Err(EAGAIN), Err(EAGAIN), Err(EAGAIN), Err(EAGAIN), Err(EAGAIN), Err(EAGAIN), Err(EAGAIN), Err(EAGAIN),
        Err(EAGAIN), Err(EAGAIN)},
       "failed to get audit status reply: no reply received"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetUp();
    Script(tc.steps);
    auto st = client_->GetStatus();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), tc.want);
  }
}

// ---- Rules ----

TEST_F(ClientTest, GetRulesCollectsPayloadsUntilDone) {
  Script({Ack(0), Reply(AUDIT_LIST_RULES, std::string("r1\0x", 4)), Reply(AUDIT_LIST_RULES, "rule two"),
          Reply(NLMSG_DONE, "")});
  auto rules = client_->GetRules();
  ASSERT_TRUE(rules.ok()) << rules.error().message();
  EXPECT_EQ(*rules, (std::vector<RuleBytes>{std::string("r1\0x", 4), "rule two"}));
}

TEST_F(ClientTest, GetRulesErrors) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ack of wrong type", {Reply(AUDIT_LIST_RULES, "r")}, "unexpected ACK to LIST_RULES, got type=1013"},
      {"refused", {Ack(EACCES)}, "Permission denied"},
      {"no ack", std::vector<Step>(10, Err(EAGAIN)), "failed to get audit ACK: no reply received"},
      {"foreign type",
       {Ack(0), Reply(AUDIT_LIST_RULES, "r"), Reply(AUDIT_GET, "x")},
       "unexpected message type 1000 while receiving rules"},
      {"receive error",
       {Ack(0), Err(EIO)},
       "failed receiving rule data: error receiving audit reply: Input/output error"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetUp();
    Script(tc.steps);
    auto rules = client_->GetRules();
    ASSERT_FALSE(rules.ok());
    EXPECT_EQ(rules.error().message(), tc.want);
  }
}

TEST_F(ClientTest, AddRuleAcknowledgements) {
  struct Case {
    const char* name;
    Step answer;
    std::string want;
    bool exists;
  };
  const std::vector<Case> cases = {
      {"accepted", Ack(0), "", false},
      {"already held", Ack(EEXIST), "rule exists", true},
      {"refused", Ack(EINVAL), "error adding audit rule: Invalid argument", false},
      {"wrong type", Reply(AUDIT_GET, ""), "unexpected ACK to AUDIT_ADD_RULE, got type=1000", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetUp();
    Script({tc.answer});
    runtime::Error err = client_->AddRule("rule");
    EXPECT_EQ(err.message(), tc.want);
    EXPECT_EQ(err.Is(ErrRuleExists()), tc.exists);
  }
  SetUp();
  EXPECT_EQ(client_->AddRule("rule").message(), "failed to get ACK to add rule request: no reply received");
}

TEST_F(ClientTest, DeleteRuleAcknowledgementIsChecked) {
  struct Case {
    const char* name;
    Step answer;
    std::string want;
    int want_errno;
  };
  const std::vector<Case> cases = {
      {"accepted", Ack(0), "", 0},
      {"no such rule", Ack(ENOENT), "error deleting audit rule: No such file or directory", ENOENT},
      {"not permitted", Ack(EPERM), "error deleting audit rule: Operation not permitted", EPERM},
      {"wrong type", Reply(AUDIT_LIST_RULES, "r"), "unexpected ACK to AUDIT_DEL_RULE, got type=1013", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetUp();
    Script({tc.answer});
    runtime::Error err = client_->DeleteRule("rule");
    EXPECT_EQ(err.message(), tc.want);
    EXPECT_EQ(err.sys_errno(), tc.want_errno);
  }
  SetUp();
  EXPECT_EQ(client_->DeleteRule("rule").message(), "failed to get ACK to rule delete request: no reply received");
}

TEST_F(ClientTest, DeleteRulesWithoutRulesSendsNoDelete) {
  Script({Ack(0), Reply(NLMSG_DONE, "")});
  auto n = client_->DeleteRules();
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 0);
  ASSERT_EQ(shared_->sent.size(), 1u);
  EXPECT_EQ(shared_->sent[0].Header.nlmsg_type, AUDIT_LIST_RULES);
}

TEST_F(ClientTest, DeleteRulesEchoesEachListedRule) {
  Script({Ack(0), Reply(AUDIT_LIST_RULES, "alpha"), Reply(AUDIT_LIST_RULES, "beta"), Reply(NLMSG_DONE, ""), Ack(0, 2),
          Ack(0, 3)});
  auto n = client_->DeleteRules();
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 2);
  ASSERT_EQ(shared_->sent.size(), 3u);
  EXPECT_EQ(shared_->sent[1].Header.nlmsg_type, AUDIT_DEL_RULE);
  EXPECT_EQ(shared_->sent[1].Data, "alpha");
  EXPECT_EQ(shared_->sent[2].Data, "beta");
}

TEST_F(ClientTest, DeleteRulesStopsAtTheFirstRefusal) {
  Script({Ack(0), Reply(AUDIT_LIST_RULES, "a"), Reply(AUDIT_LIST_RULES, "b"), Reply(AUDIT_LIST_RULES, "c"),
          Reply(NLMSG_DONE, ""), Ack(0, 2), Ack(EPERM, 3)});
  auto n = client_->DeleteRules();
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "failed to delete rule 1 of 3: error deleting audit rule: Operation not permitted");
  EXPECT_EQ(shared_->sent.size(), 3u) << "the third rule is not attempted";

  SetUp();
  Script({Ack(EPERM)});
  EXPECT_EQ(client_->DeleteRules().error().message(), "Operation not permitted");
}

// ---- Deferred acknowledgements ----

TEST_F(ClientTest, DeferredChangesAreCheckedLaterInOrder) {
  ASSERT_TRUE(client_->SetEnabled(true, WaitModeDeferred).ok());
  ASSERT_TRUE(client_->SetRateLimit(5, WaitModeDeferred).ok());
  EXPECT_TRUE(shared_->receive_modes.empty()) << "a deferred change reads nothing";
  Script({Ack(0, 1), Ack(EINVAL, 2)});
  EXPECT_EQ(client_->WaitForPendingACKs().sys_errno(), EINVAL);
  // Both were read: a second call has nothing to wait for.
  EXPECT_TRUE(client_->WaitForPendingACKs().ok());
}

TEST_F(ClientTest, AnyWaitModeOtherThanDeferredBlocks) {
  Script({Ack(EPERM)});
  EXPECT_EQ(client_->SetFailure(1, static_cast<WaitMode>(7)).sys_errno(), EPERM);
}

// ---- Close ----

TEST_F(ClientTest, CloseAfterSetPIDClearsTheRegistrationOnce) {
  Script({Ack(0)});
  ASSERT_TRUE(client_->SetPID(WaitModeBlocking).ok());
  size_t receives = shared_->receive_modes.size();
  EXPECT_TRUE(client_->Close().ok());
  ASSERT_EQ(shared_->sent.size(), 2u);
  const NetlinkMessage& clear = shared_->sent[1];
  EXPECT_EQ(clear.Header.nlmsg_type, AUDIT_SET);
  EXPECT_EQ(U32At(clear.Data, 0), 0x04u);
  EXPECT_EQ(U32At(clear.Data, 12), 0u);
  EXPECT_EQ(shared_->receive_modes.size(), receives) << "Close does not wait for the answer";
  EXPECT_EQ(shared_->closes, 1);

  EXPECT_TRUE(client_->Close().ok());
  EXPECT_EQ(shared_->sent.size(), 2u);
  EXPECT_EQ(shared_->closes, 1);
}

TEST_F(ClientTest, CloseWithoutSetPIDOnlyClosesAndReportsBothErrors) {
  EXPECT_TRUE(client_->Close().ok());
  EXPECT_TRUE(shared_->sent.empty());
  EXPECT_EQ(shared_->closes, 1);

  SetUp();
  Script({Ack(0)});
  ASSERT_TRUE(client_->SetPID(WaitModeBlocking).ok());
  shared_->send_errors = {EPERM};
  shared_->close_errno = EBADF;
  runtime::Error err = client_->Close();
  EXPECT_EQ(err.message(), "failed sending request: Operation not permitted\nBad file descriptor");
}

TEST_F(ClientTest, DestructionClearsTheRegistration) {
  Script({Ack(0)});
  ASSERT_TRUE(client_->SetPID(WaitModeBlocking).ok());
  client_.reset();
  ASSERT_EQ(shared_->sent.size(), 2u);
  EXPECT_EQ(U32At(shared_->sent[1].Data, 0), 0x04u);
  EXPECT_EQ(U32At(shared_->sent[1].Data, 12), 0u);
}

// ---- Receive ----

TEST_F(ClientTest, ReceiveReturnsTypeAndPayload) {
  Script({Record(1300, "audit(1.2:3): arch=c000003e")});
  auto r = client_->Receive(false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Type, 1300);
  EXPECT_EQ(r->Data, "audit(1.2:3): arch=c000003e");
}

TEST_F(ClientTest, OverflowIsCountedLoggedOnceAndReadingGoesOn) {
  auto capture = std::make_shared<testsupport::LogCapture>();
  logging::SetWritersForTest({capture});
  logging::SetMinLevelForTest(logging::Level::kInfo);
  Script({Err(ENOBUFS), Err(ENOBUFS), Err(ENOBUFS), Record(1300, "after")});
  auto r = client_->Receive(false);
  logging::ResetForTest();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Data, "after");
  EXPECT_EQ(client_->Lost(), 3u);
  ASSERT_EQ(capture->Size(), 1u) << "overflow lines are rate-limited";
  EXPECT_NE(capture->Lines()[0].find("Kernel audit records were lost"), std::string::npos);
  EXPECT_NE(capture->Lines()[0].find("\"lost_total\":1"), std::string::npos);
}

TEST_F(ClientTest, RepeatedIdenticalErrorsBackOff) {
  Script({Err(EIO), Err(EIO), Err(EIO), Err(EIO), Err(EBADF), Err(EBADF), Record(1300, "ok"), Err(EBADF), Err(EBADF)});
  for (int i = 0; i < 4; ++i) EXPECT_EQ(client_->Receive(false).error().sys_errno(), EIO);
  EXPECT_EQ(sleeps_, (std::vector<runtime::Duration>{10ms, 20ms, 40ms})) << "the first error returns at once";
  sleeps_.clear();
  EXPECT_EQ(client_->Receive(false).error().sys_errno(), EBADF);  // a new error: no pause, pause restarts
  EXPECT_EQ(client_->Receive(false).error().sys_errno(), EBADF);
  EXPECT_EQ(sleeps_, (std::vector<runtime::Duration>{10ms}));
  sleeps_.clear();
  ASSERT_TRUE(client_->Receive(false).ok());  // a success forgets the error
  EXPECT_EQ(client_->Receive(false).error().sys_errno(), EBADF);
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(client_->Receive(false).error().sys_errno(), EBADF);
  EXPECT_EQ(sleeps_, (std::vector<runtime::Duration>{10ms}));
}

TEST_F(ClientTest, BackOffIsCapped) {
  Script(std::vector<Step>(12, Err(EIO)));
  for (int i = 0; i < 12; ++i) (void)client_->Receive(false);
  ASSERT_EQ(sleeps_.size(), 11u);
  EXPECT_EQ(sleeps_[7], 1280ms);
  EXPECT_EQ(sleeps_[8], 2s);
  EXPECT_EQ(sleeps_.back(), 2s);
}

TEST_F(ClientTest, NonBlockingEmptySocketIsNotAnErrorToBackOffFrom) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client_->Receive(true).error().sys_errno(), EAGAIN);
  EXPECT_TRUE(sleeps_.empty());
}

// A blocked reader ends when another thread interrupts the client, and
// every later blocking receive ends at once.
TEST(ClientInterruptTest, InterruptEndsABlockedReceive) {
  auto shared = std::make_shared<FakeTransport::Shared>();
  AuditClient client(std::make_unique<FakeTransport>(shared));
  runtime::Error got;
  std::thread reader([&] { got = client.Receive(false).error(); });
  for (;;) {
    {
      std::lock_guard lock(shared->mu);
      if (!shared->receive_modes.empty()) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  client.Interrupt();
  reader.join();
  EXPECT_TRUE(got.Is(ErrInterrupted()));
  EXPECT_TRUE(client.Receive(false).error().Is(ErrInterrupted()));
}

TEST(ClientInterruptTest, CloseFromAnotherThreadEndsTheReader) {
  auto shared = std::make_shared<FakeTransport::Shared>();
  AuditClient client(std::make_unique<FakeTransport>(shared));
  runtime::Error got;
  std::thread reader([&] {
    for (;;) {
      auto r = client.Receive(false);
      if (!r.ok()) {
        got = r.error();
        return;
      }
    }
  });
  EXPECT_FALSE(client.Close());
  reader.join();
  EXPECT_TRUE(got.Is(ErrInterrupted()) || got.Is(ErrClosed())) << got.message();
}

// ---- Status record layout ----

TEST(AuditStatusTest, MarshalMatchesTheKernelLayout) {
  AuditStatus s;
  s.Mask = 1;
  s.Enabled = 2;
  s.Failure = 3;
  s.PID = 4;
  s.RateLimit = 5;
  s.BacklogLimit = 6;
  s.Lost = 7;
  s.Backlog = 8;
  s.FeatureBitmap = 9;
  s.BacklogWaitTime = 10;
  s.BacklogWaitTimeActual = 11;
  std::string b = s.Marshal();
  ASSERT_EQ(b.size(), 44u);
  audit_status k;
  std::memcpy(&k, b.data(), std::min(sizeof k, b.size()));
  EXPECT_EQ(k.mask, 1u);
  EXPECT_EQ(k.enabled, 2u);
  EXPECT_EQ(k.failure, 3u);
  EXPECT_EQ(k.pid, 4u);
  EXPECT_EQ(k.rate_limit, 5u);
  EXPECT_EQ(k.backlog_limit, 6u);
  EXPECT_EQ(k.lost, 7u);
  EXPECT_EQ(k.backlog, 8u);
  EXPECT_EQ(k.feature_bitmap, 9u);
  EXPECT_EQ(k.backlog_wait_time, 10u);
  auto back = AuditStatus::Unmarshal(b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace libaudit
