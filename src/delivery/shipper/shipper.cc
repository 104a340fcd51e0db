#include "delivery/shipper/shipper.h"

#include <utility>

#include "delivery/shipper/http_transport.h"
#include "kit/json/escape.h"
#include "platform/logging/log.h"
#include "platform/utils/url.h"

namespace shipper {

runtime::Error Config::Validate() const {
  if (IntakeKey.empty()) return runtime::Error::New("intake key must be provided");
  if (!Context) return runtime::Error::New("context must be provided");
  // The intake key travels in every request body.
  if (!URL.empty()) {
    if (auto err = utils::RequireHTTPSUnlessLoopback(URL)) return runtime::Error::Wrap(err, "intake URL refused");
  }
  return runtime::Error();
}

std::string RequestError::Text() const {
  return "Request failed with status " + std::to_string(StatusCode) + ": " + (Body ? *Body : std::string());
}

const runtime::Error& ErrRequestFailed() {
  static const runtime::Error e = runtime::Error::New("request failed");
  return e;
}

std::string EncodePayload(std::string_view intake_key, const std::vector<event::RawEvent>& events) {
  std::string out;
  out.reserve(32 + intake_key.size());
  out += "{\"intake_key\":";
  json::AppendQuoted(out, intake_key);
  out += ",\"jsons\":";
  event::AppendEventsArray(out, events);
  out += '}';
  return out;
}

runtime::Result<std::unique_ptr<Shipper>> NewShipper(Config cfg, std::shared_ptr<Transport> http) {
  if (auto err = cfg.Validate()) return err;
  if (cfg.URL.empty()) cfg.URL = kDefaultIntakeBatchURL;
  if (!http) http = NewServerTransport(utils::HTTPSettings{});
  // The key travels to where the transport sends the bytes first: a proxy
  // off the machine would read it over plain http.
  if (auto err = utils::RequireHTTPSUnlessLoopback(cfg.URL, http->ProxyFor(cfg.URL))) {
    return runtime::Error::Wrap(err, "intake URL refused");
  }
  return std::make_unique<Shipper>(std::move(cfg), std::move(http));
}

Acknowledgment Shipper::Send(const std::vector<event::RawEvent>& events) {
  Acknowledgment ack;
  std::string body;
  try {
    body = EncodePayload(cfg_.IntakeKey, events);
  } catch (const std::exception& e) {
    ack.Error = runtime::Error::New(e.what());
    logging::Error().Err(ack.Error).Msg("Failed to marshal events payload");
    return ack;
  }
  Headers headers{{"Content-Type", "application/json"}, {"User-Agent", DefaultUserAgent()}};
  PostResult r = HTTPClient->Post(*cfg_.Context, cfg_.URL, headers, body, kMaxErrorBody);
  if (r.err) {
    // A request that cannot be built (a malformed URL, say) is a local fault
    // that a corrected setting or a restart can clear: it is retried like a
    // transport failure, so the batch is kept rather than dropped.
    ack.Error = r.err;
    ack.Retryable = true;
    logging::Error().Err(r.err).Msg("HTTP request to send logs to QUELTAIO failed");
    return ack;
  }
  if (r.status >= 200 && r.status <= 299) {
    logging::Debug().Int("StatusCode", r.status).Msg("Events sent successfully");
    return ack;
  }
  RequestError re;
  re.StatusCode = r.status;
  if (r.body_ok && !r.body.empty()) re.Body = std::move(r.body);
  ack.Error = runtime::Error::WrapText(ErrRequestFailed(), re.Text());
  // 408 and 429 ask the client to come again; 3xx is never followed, so
  // the batch has not reached the intake and is tried again too.
  ack.Retryable = r.status < 400 || r.status >= 500 || r.status == 408 || r.status == 429;
  ack.Request = std::move(re);
  logging::Error().Int("StatusCode", r.status).Msg("HTTP request to send logs to QUELTAIO failed");
  return ack;
}

}  // namespace shipper
