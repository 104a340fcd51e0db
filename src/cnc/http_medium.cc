#include "cnc/http_medium.h"

#include <utility>

#include "cnc/limits.h"
#include "config/identity.h"
#include "platform/logging/log.h"

namespace cnc {
namespace {

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

runtime::Error HTTPMediumConfig::Validate() const {
  auto url = ParseRequestURI(ServerURL);
  if (!url) return url.error();
  if (auto err = RequireSecureTransport(*url, HTTPClient ? HTTPClient->ProxyFor(url->String()) : "")) return err;
  if (!Context) return runtime::Error::New("context must be provided");
  return {};
}

runtime::Result<std::shared_ptr<HTTPMedium>> NewHTTPMedium(HTTPMediumConfig config) {
  if (auto err = config.Validate()) return err;
  auto url = ParseRequestURI(config.ServerURL);
  if (!url) return url.error();
  if (!config.HTTPClient) {
    config.HTTPClient = utils::NewHTTPClient(config.HTTP);
    // The credentials go where the new client sends the bytes first.
    if (auto err = RequireSecureTransport(*url, config.HTTPClient->ProxyFor(url->String()))) return err;
  }
  // A jar of this medium's own: the server's session cookies never reach
  // another user of a shared client, and theirs never reach the server.
  config.HTTPClient->SetCookieJar(std::make_shared<utils::CookieJar>());
  logging::Debug().Msg("New HTTP Medium created");
  return std::shared_ptr<HTTPMedium>(new HTTPMedium(std::move(config), std::move(*url)));
}

runtime::Result<std::string> HTTPMedium::SendBytes(std::string_view path, std::string_view method,
                                                   std::string_view body) {
  const ServerURL target = url_.WithJoinedPath(path);
  // The URL as logged: a password in it is masked.
  const std::string shown = target.String(/*redact=*/true);
  logging::Debug()
      .Str("parsed_url", shown)
      .Int("sending_bytes", static_cast<int64_t>(body.size()))
      .Msg("Sending bytes to server");

  if (!IsToken(method)) {
    auto err = runtime::Error::New("invalid method \"" + std::string(method) + "\"");
    logging::Info().Str("url", shown).Err(err).Msg("Failed to send bytes to server");
    return err;
  }
  utils::HTTPRequest req;
  req.method = std::string(method);
  req.url = target.String();
  req.headers = {
      {"User-Agent", config::UserAgent()},
      {"Content-Type", "application/binary"},
      {"Authorization", config_.Token.empty() ? "IntakeKey " + config_.IntakeKey : "Bearer " + config_.Token},
  };
  // The client reads every body to its end (so the connection can be
  // reused) but never holds more than the cap: the reply is not yet
  // authenticated here.
  req.max_response_body = kMaxResponseBody;

  auto resp = config_.HTTPClient->Do(*config_.Context, req, body);
  if (!resp) {
    logging::Warn().Err(resp.error()).Msg("Failed to send bytes to server");
    return resp.error();
  }
  logging::Debug().Str("url", shown).Msg("Successfully sent bytes to server");

  const int status = resp->status;
  if (status >= 200 && status <= 299) {
    logging::Debug()
        .Int("received_bytes", static_cast<int64_t>(resp->body.size()))
        .Msg("Received the response payload");
    return std::move(resp->body);
  }
  if (status == 449) {
    logging::Info().Msg("Server has requested to enroll");
    return ErrEnrollRequested();
  }
  if (status == 401 || status == 403) {
    logging::Error().Msg("Agent is not authorized to contact Queltaio");
    return ErrAuth();
  }
  logging::Error().Int("status_code", status).Msg("Server failed to process the request");
  if (status >= 500) return ErrServerError();
  return runtime::Error::New("server failed to process the request");
}

}  // namespace cnc
