// The shipper's Transport over the agent's one HTTP client: never follows
// a redirect, keeps at most the asked part of an answer's body and reads
// the rest so the connection stays usable, ends with the request's context.
#pragma once

#include <memory>

#include "delivery/shipper/shipper.h"
#include "platform/utils/http/http.h"

namespace shipper {

class ClientTransport : public Transport {
 public:
  explicit ClientTransport(std::shared_ptr<utils::HTTPClient> client) : client_(std::move(client)) {}
  PostResult Post(const runtime::Context& ctx, const std::string& url, const Headers& headers, std::string_view body,
                  size_t max_body) override;
  std::string ProxyFor(const std::string& url) const override { return client_->ProxyFor(url); }
  const utils::HTTPClient& client() const { return *client_; }

 private:
  std::shared_ptr<utils::HTTPClient> client_;
};

// The intake client: the server client of `settings` (same roots, same
// proxy rules, pooled connections, 180 s), without redirects.
std::shared_ptr<ClientTransport> NewServerTransport(const utils::HTTPSettings& settings);

}  // namespace shipper
