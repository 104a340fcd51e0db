// The sender of single log lines to the intake, shared by the watchdog and
// the install subcommands: each line goes alone as a batch of one agent log
// event, best effort (one POST, never retried, never spooled).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "delivery/shipper/shipper.h"
#include "event/raw_batch.h"
#include "kit/json/value.h"
#include "kit/runtime/context.h"
#include "kit/runtime/error.h"
#include "platform/utils/http/http.h"

namespace shipper {

// Where the lines go; read once by the caller.
struct LogLineSettings {
  std::string IntakeKey;  // empty: the lines stay local
  std::string URL;        // the intake batch URL; empty: the default
  utils::HTTPSettings HTTP;
};

// The event of one log line: logger and provider "QUELTA-IO-Endpoint", kind
// "event", category ["host"], the message as the reason, the level given,
// @timestamp now, and `properties` (null: none) as action.properties.
runtime::Result<event::RawEvent> LogLineEvent(std::string_view message, std::string_view level,
                                              const json::Value* properties = nullptr);

class LogLineSender {
 public:
  // Null without an intake key, or when no shipper can be made of the
  // settings (an intake URL refused, say): the lines then stay local.
  // `transport` null: the server transport of `settings.HTTP`. `ctx` ends
  // a request in flight.
  static std::unique_ptr<LogLineSender> New(const runtime::Context& ctx, const LogLineSettings& settings,
                                            std::shared_ptr<Transport> transport = nullptr);

  explicit LogLineSender(std::unique_ptr<Shipper> shipper) : shipper_(std::move(shipper)) {}

  // Posts the line's event; the answer is not looked at. Safe from several
  // threads at once.
  void Send(std::string_view message, std::string_view level, const json::Value* properties = nullptr) const;

 private:
  std::unique_ptr<Shipper> shipper_;
};

}  // namespace shipper
