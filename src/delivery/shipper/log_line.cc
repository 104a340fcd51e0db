#include "delivery/shipper/log_line.h"

#include <utility>
#include <vector>

#include "delivery/shipper/http_transport.h"
#include "event/event.h"

namespace shipper {

runtime::Result<event::RawEvent> LogLineEvent(std::string_view message, std::string_view level,
                                              const json::Value* properties) {
  event::ECSEvent* ev = event::NewLogEvent(message, level);
  ev->Action->Properties.clear();
  if (properties) {
    for (const auto& [k, v] : properties->items()) ev->Action->Properties.emplace(k, v);
  }
  return ev->ToRawEvent();
}

std::unique_ptr<LogLineSender> LogLineSender::New(const runtime::Context& ctx, const LogLineSettings& settings,
                                                  std::shared_ptr<Transport> transport) {
  if (settings.IntakeKey.empty()) return nullptr;
  Config c;
  c.Context = ctx;
  c.URL = settings.URL;
  c.IntakeKey = settings.IntakeKey;
  if (!transport) transport = NewServerTransport(settings.HTTP);
  auto made = NewShipper(std::move(c), std::move(transport));
  if (!made.ok()) return nullptr;
  return std::make_unique<LogLineSender>(std::move(*made));
}

void LogLineSender::Send(std::string_view message, std::string_view level, const json::Value* properties) const {
  auto raw = LogLineEvent(message, level, properties);
  if (!raw.ok()) return;
  // Best effort: a line that does not get through stays in the local log.
  Acknowledgment ignored = shipper_->Send(std::vector<event::RawEvent>{std::move(*raw)});
  (void)ignored;
}

}  // namespace shipper
