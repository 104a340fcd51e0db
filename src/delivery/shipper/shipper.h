// The intake shipper: posts one batch of raw events to the intake batch
// API and says whether it was delivered, refused for good, or may be tried
// again. It never retries by itself.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "event/raw_batch.h"
#include "kit/runtime/context.h"
#include "kit/runtime/error.h"

namespace shipper {

inline constexpr const char* kDefaultIntakeBatchURL = "https://intake.quelta.example/batch";
// An intake error answer is read up to this size; the rest is dropped.
inline constexpr size_t kMaxErrorBody = 64 * 1024;

struct Config {
  std::optional<runtime::Context> Context;  // required; ends requests in flight
  std::string URL;                          // empty: the default intake batch URL
  std::string IntakeKey;                    // required; travels in the body only

  runtime::Error Validate() const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One HTTP exchange as the shipper needs it.
struct PostResult {
  runtime::Error err;  // set when no answer was had
  int status = 0;
  std::string body;     // at most the asked number of bytes
  bool body_ok = true;  // false when reading the body failed
};

// The HTTP side of the shipper, so it can be replaced in tests.
class Transport {
 public:
  virtual ~Transport() = default;
  // POSTs `body` to `url`. Redirects are never followed. Reads at most
  // `max_body` bytes of the answer's body (the rest is discarded).
  virtual PostResult Post(const runtime::Context& ctx, const std::string& url, const Headers& headers,
                          std::string_view body, size_t max_body) = 0;
  // The proxy a post to `url` goes through (a proxy URL, possibly with
  // credentials: never logged); empty, the default, when it goes straight
  // to the URL's host.
  virtual std::string ProxyFor(const std::string& /*url*/) const { return ""; }
};

// The intake's answer outside 200-299.
struct RequestError {
  std::optional<std::string> Body;  // absent when empty or unreadable
  int StatusCode = 0;
  // "Request failed with status %d: %v".
  std::string Text() const;
};

// Identity of every request error: ack.Error.Is(ErrRequestFailed()).
const runtime::Error& ErrRequestFailed();

struct Acknowledgment {
  runtime::Error Error;  // empty on success
  bool Retryable = false;
  std::optional<RequestError> Request;  // set for an answer outside 200-299
};

// The request body: {"intake_key":<key>,"jsons":[<event text as string>,...]}.
std::string EncodePayload(std::string_view intake_key, const std::vector<event::RawEvent>& events);

class Shipper {
 public:
  Shipper(Config cfg, std::shared_ptr<Transport> http) : cfg_(std::move(cfg)), HTTPClient(std::move(http)) {}
  // Posts one batch; safe from several threads at once.
  Acknowledgment Send(const std::vector<event::RawEvent>& events);
  const Config& config() const { return cfg_; }

 private:
  Config cfg_;

 public:
  std::shared_ptr<Transport> HTTPClient;
};

// The user agent sent with every request.
std::string DefaultUserAgent();

// Validates `cfg` and makes the shipper, with the default URL when `cfg`
// has none. A null `http` means a server transport (NewServerTransport in
// http_transport.h) with default settings: the environment's proxy, no
// extra roots. Callers that have the configured settings pass that
// transport themselves. A plain-http URL is refused too when the transport
// sends it through a proxy off the loopback ("intake URL refused: ...").
runtime::Result<std::unique_ptr<Shipper>> NewShipper(Config cfg, std::shared_ptr<Transport> http = nullptr);

}  // namespace shipper
