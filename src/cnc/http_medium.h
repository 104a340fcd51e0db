// The HTTP medium: the C&C client's transport over the agent's one HTTP
// client.
//
//   cnc::HTTPMediumConfig c;
//   c.ServerURL = "https://api.example";  c.Token = ...;  c.Context = ctx;
//   auto medium = cnc::NewHTTPMedium(c);      // Validate() first
//   auto body = (*medium)->SendBytes(cnc::kJobsPath, "POST", sealed);
//
// Every request carries "User-Agent" (config::UserAgent), "Content-Type:
// application/binary" and "Authorization" ("Bearer <token>" when a token
// is set, else "IntakeKey <intake key>"). The status decides the outcome:
// 2xx gives the body, 449 ErrEnrollRequested, 401/403 ErrAuth, 500 and
// above ErrServerError, anything else "server failed to process the
// request". A body over kMaxResponseBody is an error whatever the status.
// The medium holds a cookie jar of its own, set on its client, so cookies
// the server sets go out with the later requests of this medium.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cnc/medium.h"
#include "cnc/server_url.h"
#include "kit/runtime/context.h"
#include "kit/runtime/error.h"
#include "platform/utils/http/http.h"

namespace cnc {

struct HTTPMediumConfig {
  std::string IntakeKey;
  std::string Token;
  // The API base URL; its path and query stay on every request.
  std::string ServerURL;
  // Bounds every request; required.
  std::optional<runtime::Context> Context;
  // Absent: a new keep-alive server client made from HTTP.
  std::shared_ptr<utils::HTTPClient> HTTPClient;
  utils::HTTPSettings HTTP;

  // ServerURL parses as a request URI (the parser's error otherwise) and
  // is https, or http to a loopback host sent straight there or through a
  // loopback proxy by HTTPClient when one is set ("server URL must use
  // https"); then Context is present ("context must be provided").
  runtime::Error Validate() const;
};

class HTTPMedium : public Medium {
 public:
  runtime::Result<std::string> SendBytes(std::string_view path, std::string_view method,
                                         std::string_view body) override;

  const HTTPMediumConfig& Config() const { return config_; }

 private:
  friend runtime::Result<std::shared_ptr<HTTPMedium>> NewHTTPMedium(HTTPMediumConfig config);
  HTTPMedium(HTTPMediumConfig config, ServerURL url) : config_(std::move(config)), url_(std::move(url)) {}

  HTTPMediumConfig config_;
  ServerURL url_;
};

// Validates the settings, puts in a client when none is given (and checks
// the URL against that client's proxy too) and sets a new cookie jar on the
// client (also on a client passed in).
runtime::Result<std::shared_ptr<HTTPMedium>> NewHTTPMedium(HTTPMediumConfig config);

}  // namespace cnc
