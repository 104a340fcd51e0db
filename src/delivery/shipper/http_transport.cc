#include "delivery/shipper/http_transport.h"

#include "config/identity.h"

namespace shipper {

std::string DefaultUserAgent() { return config::UserAgent(); }

PostResult ClientTransport::Post(const runtime::Context& ctx, const std::string& url, const Headers& headers,
                                 std::string_view body, size_t max_body) {
  utils::HTTPRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = headers;
  req.max_response_body = max_body;
  req.truncate_body = true;
  PostResult r;
  auto resp = client_->Do(ctx, req, body);
  if (!resp.ok()) {
    r.err = resp.error();
    return r;
  }
  r.status = resp->status;
  r.body = std::move(resp->body);
  return r;
}

std::shared_ptr<ClientTransport> NewServerTransport(const utils::HTTPSettings& settings) {
  auto s = utils::ServerClientSettings(settings, true);
  // A 3xx answer means the batch did not reach the intake: the shipper
  // reports it and the batch is tried again.
  s.redirects = utils::RedirectPolicy::kNone;
  return std::make_shared<ClientTransport>(std::make_shared<utils::HTTPClient>(std::move(s)));
}

}  // namespace shipper
