// A fully built event for the rule tests, with a few fields set.
#pragma once

#include <memory>

#include "event/event.h"

namespace optimization::testutil {

inline std::unique_ptr<event::ECSEvent> MakeEvent() {
  auto ev = event::internal::AllocateTree();
  ev->Action->ID = 7;
  ev->Action->Name = "exec";
  ev->Action->Outcome = event::Outcome::kSuccess;
  ev->Event->Code = 4624;
  ev->Event->Action = "logged-in";
  ev->Event->Outcome = event::Outcome::kFailure;
  ev->Process->Executable = "/usr/bin/curl";
  ev->Process->Name = "curl";
  ev->Process->CommandLine = "curl -s http://example.test";
  ev->Process->Args = {"curl", "-s"};
  ev->Process->Pid = 4242;
  ev->Process->Parent->Name = "bash";
  ev->User->Name = "alice";
  ev->Source = std::make_unique<event::SourceDestFields>();
  ev->Source->IP = "10.1.2.3";
  ev->Source->Port = 443;
  ev->File->Size = 1234;
  ev->Network->Direction = event::NetworkDirection::kEgress;
  ev->QueltaIO->SourceProcess->ProcessFields->Name = "sshd";
  ev->QueltaIO->SourceProcess->QueltaIOProcessFields->GUID = "guid-1";
  ev->QueltaIO->Agent->CPUUsage = 1.5f;
  ev->Container = std::make_unique<event::ContainerFields>();
  ev->Container->Labels["app"] = "web";
  ev->Action->Properties["user"] = json::Value("root");
  ev->Action->Properties["count"] = json::Value(int64_t{5});
  ev->Action->Properties["ratio"] = json::Value(2.5);
  ev->Action->Properties["big"] = json::Value(uint64_t{1} << 63);
  ev->Action->Properties["flag"] = json::Value(true);
  ev->Action->Properties["list"] = json::Value(json::Array{json::Value("a")});
  ev->Action->Properties["obj"] = json::Value(json::Object{{"k", json::Value("v")}});
  ev->Action->Properties["nothing"] = json::Value(nullptr);
  ev->Action->Properties["Foo"] = json::Value("upper");
  ev->Action->Properties["foo"] = json::Value("lower");
  return ev;
}

}  // namespace optimization::testutil
